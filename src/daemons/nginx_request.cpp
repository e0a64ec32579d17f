#include "daemons/nginx_request.h"

#include "base/json/json.h"

template <>
struct tolvane::base::json::Fields<tolvane::nginxInternalRequest> {
  using R = tolvane::nginxInternalRequest;
  static constexpr auto list =
      std::make_tuple(field("operation", &R::Operation), field("action", &R::Action, omitEmpty),
                      field("domain", &R::Domain, omitEmpty), field("upstream", &R::Upstream, omitEmpty),
                      field("email", &R::Email, omitEmpty), field("upload", &R::Upload, omitEmpty));
};

namespace tolvane {

base::Result<nginxInternalRequest> decodeNginxInternalRequest(std::string_view body) {
  if (body.size() > kNginxRequestMaxBytes) return base::fail("http: request body too large");
  nginxInternalRequest request;
  if (auto r = base::json::decodeFirst(body, request, {.refuseUnknown = true}); !r) return base::fail(r.error());
  return request;
}

}  // namespace tolvane
