// Domain provisioning requests: the route's request, the request the
// privileged request mode reads, their resolution, the invocation of the
// mode and the mode's own execution.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::http {
class ResponseWriter;
class Request;
}  // namespace tolvane::base::http

namespace tolvane {

// The cap of a provisioning body and of the mode's standard input.
inline constexpr size_t kNginxRequestMaxBytes = 64 * 1024;

// The body of POST /api/admin/nginx, and what the route sends to the mode.
struct nginxAdminRequest {
  std::string Operation;  // "apply" or "delete"
  std::string Domain;
  std::string Upstream;  // canonical servers joined with ","
  std::string Email;
  std::string Upload;
};

// What the request mode reads: a provisioning request, or a service action.
struct nginxInternalRequest {
  std::string Operation;  // "apply", "delete" or "service"
  std::string Action;     // "start", "stop" or "restart" for "service"
  std::string Domain;
  std::string Upstream;
  std::string Email;
  std::string Upload;
};

// Compact JSON of the requests (empty members other than the operation, and
// the domain of an admin request, are left out).
std::string encodeNginxAdminRequest(const nginxAdminRequest& request);
std::string encodeNginxInternalRequest(const nginxInternalRequest& request);

// Decodes the first JSON value of `body` (members matched without regard to
// letter case, unknown members refused); longer than the cap fails.
base::Result<nginxInternalRequest> decodeNginxInternalRequest(std::string_view body);

// Decodes the first JSON value of `body` strictly (cap as above), then
// resolves it. Decoding failures come back as "invalid request body: ...",
// resolution failures with their own text.
base::Result<nginxAdminRequest> decodeNginxAdminRequest(std::string_view body);

// The normalised provisioning request: the operation trimmed and
// lower-cased ("operation must be apply or delete" otherwise); for "apply"
// the site options resolved (their own messages), for "delete" the domain
// alone ("domain must be a valid fully qualified domain name").
base::Result<nginxAdminRequest> resolveNginxAdminRequest(std::string_view operation, std::string_view domain,
                                                        std::string_view upstream, std::string_view email,
                                                        std::string_view upload);

// The normalised mode request: "service" takes only a valid action ("service
// actions do not accept domain settings" when any site field is set);
// anything else resolves as a provisioning request.
base::Result<nginxInternalRequest> resolveNginxInternalRequest(std::string_view operation, std::string_view action,
                                                               std::string_view domain, std::string_view upstream,
                                                               std::string_view email, std::string_view upload);

// Carries a mode request out and returns its result lines. On this
// platform every resolved request is refused: a service action with
// "internal Nginx service actions require root", apply and delete with the
// unsupported-platform error.
base::Result<std::vector<std::string>> executeNginxInternalRequest(std::string_view operation, std::string_view action,
                                                                   std::string_view domain, std::string_view upstream,
                                                                   std::string_view email, std::string_view upload);
base::Result<std::vector<std::string>> executeNginxAdminRequest(std::string_view operation, std::string_view domain,
                                                                std::string_view upstream, std::string_view email,
                                                                std::string_view upload);

// Sends a normalised provisioning request to the request mode under
// nginxOperationLock (errNginxOperationBusy at once when held), within
// 31 minutes of `ctx`. Returns the non-empty trimmed output lines. Fails
// with "Nginx provisioning timed out after 31m0s" when the limit passed or
// `ctx` ended, else with nginxProvisioningError.
base::Result<std::vector<std::string>> invokeNginxAdminRequest(const base::Context& ctx, const nginxAdminRequest& request);

// "Nginx provisioning failed: DNS is not ready for <domain>. ..." when the
// output says the DNS records are missing, else "Nginx provisioning failed:
// " and the output's last 4000 bytes (the run error when it is empty).
base::Error nginxProvisioningError(std::string_view domain, std::string_view output, const base::Error& runError);

// POST /api/admin/nginx (any signed-in user with write access to the domain;
// deletes by administrators only).
void nginxAdminHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
