#include "cloud/cloudflare_purge.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <vector>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "server/api_response.h"
#include "server/config_env.h"

namespace tolvane {

namespace {

constexpr std::string_view kAPIBase = "https://api.cloudflare.com";
constexpr auto kPurgeTimeout = std::chrono::seconds(20);
// A purge answer is a few hundred bytes; anything near this is not one.
constexpr std::size_t kReplyLimit = std::size_t{1} << 20;
// The text the sample settings carry in place of real values.
constexpr std::string_view kPlaceholder = "your_cloudflare";

struct CloudflareError {
  std::string message;
};
struct CloudflareReply {
  bool success = false;
  std::vector<CloudflareError> errors;
};
struct PurgeRequest {
  bool purge_everything = true;
};
struct PurgeResult {
  std::string record_name;
  bool purge_everything = true;
};

}  // namespace
}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::CloudflareError> {
  static constexpr auto list = std::make_tuple(field("message", &tolvane::CloudflareError::message));
};
template <>
struct tolvane::base::json::Fields<tolvane::CloudflareReply> {
  using T = tolvane::CloudflareReply;
  static constexpr auto list = std::make_tuple(field("success", &T::success), field("errors", &T::errors));
};
template <>
struct tolvane::base::json::Fields<tolvane::PurgeRequest> {
  static constexpr auto list = std::make_tuple(field("purge_everything", &tolvane::PurgeRequest::purge_everything));
};
template <>
struct tolvane::base::json::Fields<tolvane::PurgeResult> {
  using T = tolvane::PurgeResult;
  static constexpr auto list =
      std::make_tuple(field("record_name", &T::record_name), field("purge_everything", &T::purge_everything));
};

namespace tolvane {

namespace {

void fail200(base::http::ResponseWriter& w, std::string error) { writeAPIError(w, 200, std::move(error)); }

}  // namespace

void purgeCloudflareCache(base::http::ResponseWriter& w, base::http::Request& /*r*/) {
  const CloudflareConfig& cf = cloudflareConfig();
  if (cf.APIToken.empty() || cf.ZoneID.empty() || cf.APIToken.find(kPlaceholder) != std::string::npos ||
      cf.ZoneID.find(kPlaceholder) != std::string::npos) {
    fail200(w, "Cloudflare configuration is incomplete");
    return;
  }
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = std::string(kAPIBase) + "/client/v4/zones/" + cf.ZoneID + "/purge_cache";
  if (!boost::urls::parse_uri(request.url)) {
    fail200(w, "Failed to create Cloudflare request");
    return;
  }
  request.body = base::json::encode(PurgeRequest{});
  request.headers.set("Authorization", "Bearer " + cf.APIToken);
  request.headers.set("Content-Type", "application/json");
  request.maxResponseBytes = kReplyLimit;

  // Not the request's context: a purge once sent is seen through.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kPurgeTimeout);
  base::Defer release(cancel);
  auto response = base::http::send(ctx, std::move(request));
  if (!response) {
    fail200(w, "Cloudflare request failed: " + response.error().message());
    return;
  }
  CloudflareReply reply;
  if (auto decoded = base::json::decodeFirst(response->body, reply); !decoded) {
    fail200(w, "Failed to parse Cloudflare response");
    return;
  }
  if (response->status >= 200 && response->status <= 299 && reply.success) {
    writeAPIData(w, 200, "Cloudflare cache purged successfully",
                 base::json::encode(PurgeResult{.record_name = cf.RecordName, .purge_everything = true}));
    return;
  }
  if (!reply.errors.empty() && !base::text::trimSpace(reply.errors.front().message).empty()) {
    fail200(w, reply.errors.front().message);
    return;
  }
  fail200(w, "Cloudflare purge failed");
}

}  // namespace tolvane
