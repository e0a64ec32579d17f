#include "daemons/nginx_request.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {

base::Result<nginxInternalRequest> decodeNginxInternalRequest(std::string_view body) {
  if (body.size() > kNginxRequestMaxBytes) return base::fail("http: request body too large");
  nlohmann::ordered_json value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;  // the first value only, as a stream decoder reads it
  } catch (const nlohmann::json::parse_error& e) {
    if (base::text::trimSpace(body).empty()) return base::fail(base::Error(base::errEOF, "EOF"));
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    return base::fail(what);
  }
  if (!value.is_object()) {
    if (value.is_null()) return nginxInternalRequest{};
    return base::fail(fmt::format("json: cannot unmarshal {} into nginxInternalRequest", value.type_name()));
  }
  nginxInternalRequest request;
  struct Member {
    std::string_view name;
    std::string nginxInternalRequest::*field;
  };
  constexpr Member members[] = {
      {"operation", &nginxInternalRequest::Operation}, {"action", &nginxInternalRequest::Action},
      {"domain", &nginxInternalRequest::Domain},       {"upstream", &nginxInternalRequest::Upstream},
      {"email", &nginxInternalRequest::Email},         {"upload", &nginxInternalRequest::Upload},
  };
  for (const auto& [key, member] : value.items()) {
    const Member* match = nullptr;
    for (const auto& m : members) {
      if (m.name == key) match = &m;
    }
    for (const auto& m : members) {
      if (match == nullptr && base::text::equalFold(m.name, key)) match = &m;
    }
    if (match == nullptr) return base::fail(fmt::format("json: unknown field {}", base::text::quote(key)));
    if (member.is_null()) continue;
    if (!member.is_string()) {
      return base::fail(fmt::format("json: cannot unmarshal {} into nginxInternalRequest.{} of type string",
                                    member.type_name(), match->name));
    }
    request.*(match->field) = member.get<std::string>();
  }
  return request;
}

}  // namespace tolvane
