/*
 * Normalises Nginx provisioning requests and carries them from the HTTP route to the process that
 * executes them. The route decodes and resolves a body, checks the user's rights to the resolved
 * domain, then sends the request as JSON to a separate invocation of the program while holding
 * nginxOperationLock. That invocation decodes the JSON as an internal request and resolves it
 * again before executing it, so resolving has to accept its own output. Failures travel back as
 * base::Error values, and the route turns them into HTTP statuses.
 */
#include "daemons/nginx_request.h"

#include <chrono>

#include "access/user_snapshot.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "daemons/nginx_control.h"
#include "daemons/nginx_options.h"
#include "server/api_response.h"
#include "server/domain_name.h"
#include "server/platform.h"
#include "store/permissions.h"

// The member names here are the wire format of the request mode. They have to include each name
// the admin request can write, because the route encodes an admin request and the mode decodes
// those bytes as this type with unknown members refused.
template <>
struct tolvane::base::json::Fields<tolvane::nginxInternalRequest> {
  using R = tolvane::nginxInternalRequest;
  static constexpr auto list =
      std::make_tuple(field("operation", &R::Operation), field("action", &R::Action, omitEmpty),
                      field("domain", &R::Domain, omitEmpty), field("upstream", &R::Upstream, omitEmpty),
                      field("email", &R::Email, omitEmpty), field("upload", &R::Upload, omitEmpty));
};

// There is no action member, so a route body containing one is refused as unknown. The domain is
// written even when empty, unlike the three members after it.
template <>
struct tolvane::base::json::Fields<tolvane::nginxAdminRequest> {
  using R = tolvane::nginxAdminRequest;
  static constexpr auto list =
      std::make_tuple(field("operation", &R::Operation), field("domain", &R::Domain),
                      field("upstream", &R::Upstream, omitEmpty), field("email", &R::Email, omitEmpty),
                      field("upload", &R::Upload, omitEmpty));
};

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A provisioning request may obtain a certificate; the mode gets this long.
constexpr auto kNginxProvisioningTimeout = 1860s;
// The tail of a failed mode's output that reaches the reply.
constexpr size_t kNginxFailureOutputBytes = 4000;

// The reply data of a provisioning request.
struct NginxAdminResult {
  std::string operation;
  std::string domain;
  std::string message;
};

}  // namespace
}  // namespace tolvane

// A specialisation must be declared in a namespace that encloses the template, which the unnamed
// one does not. That is why the namespaces close above and open again below.
template <>
struct tolvane::base::json::Fields<tolvane::NginxAdminResult> {
  using R = tolvane::NginxAdminResult;
  static constexpr auto list = std::make_tuple(field("operation", &R::operation), field("domain", &R::domain),
                                               field("message", &R::message));
};

namespace tolvane {

std::string encodeNginxAdminRequest(const nginxAdminRequest& request) { return base::json::encode(request); }
std::string encodeNginxInternalRequest(const nginxInternalRequest& request) { return base::json::encode(request); }

// Only decodes: the members are still raw text afterwards, and executeNginxInternalRequest does
// the normalising and refusing.
base::Result<nginxInternalRequest> decodeNginxInternalRequest(std::string_view body) {
  if (body.size() > kNginxRequestMaxBytes) return base::fail("http: request body too large");
  nginxInternalRequest request;
  if (auto r = base::json::decodeFirst(body, request, {.refuseUnknown = true}); !r) return base::fail(r.error());
  return request;
}

base::Result<nginxAdminRequest> decodeNginxAdminRequest(std::string_view body) {
  nginxAdminRequest request;
  // The size is tested before parsing, and both kinds of failure land in one result so that the
  // prefix below is added in a single place.
  base::Result<> decoded = body.size() > kNginxRequestMaxBytes
                               ? base::Result<>(base::fail("http: request body too large"))
                               : base::json::decodeFirst(body, request, {.refuseUnknown = true});
  if (!decoded) return base::fail(base::Error::wrapPrefix("invalid request body", std::move(decoded.error())));
  return resolveNginxAdminRequest(request.Operation, request.Domain, request.Upstream, request.Email, request.Upload);
}

base::Result<nginxAdminRequest> resolveNginxAdminRequest(std::string_view operation, std::string_view domain,
                                                        std::string_view upstream, std::string_view email,
                                                        std::string_view upload) {
  // Trimming and lower-casing come first, so " Apply " is compared, and later returned, as
  // "apply".
  const std::string op = base::text::toLower(base::text::trimSpace(operation));
  if (op == "apply") {
    auto options = resolveNginxServiceOptions(domain, upstream, email, upload);
    if (!options) return base::fail(std::move(options.error()));
    // The separator goes in front of each server but the first: "app1" and "app2" become
    // "app1,app2", and a single server stays as it is.
    std::string joined;
    for (const auto& server : options->upstreams) {
      if (!joined.empty()) joined += ",";
      joined += server;
    }
    return nginxAdminRequest{.Operation = op,
                             .Domain = std::move(options->domain),
                             .Upstream = std::move(joined),
                             .Email = std::move(options->email),
                             .Upload = std::move(options->upload)};
  }
  // Upstream, email and upload are ignored for a delete and stay empty in the result, so the
  // encoder leaves them out.
  if (op == "delete") {
    auto normalized = normalizeNginxDomain(domain);
    if (!normalized) return base::fail(std::move(normalized.error()));
    return nginxAdminRequest{.Operation = op, .Domain = std::move(*normalized)};
  }
  return base::fail("operation must be apply or delete");
}

// The action is looked at only for "service". For the other operations it is ignored, and the
// result leaves it empty.
base::Result<nginxInternalRequest> resolveNginxInternalRequest(std::string_view operation, std::string_view action,
                                                               std::string_view domain, std::string_view upstream,
                                                               std::string_view email, std::string_view upload) {
  const std::string op = base::text::toLower(base::text::trimSpace(operation));
  if (op == "service") {
    auto normalized = normalizeNginxControlAction(action);
    if (!normalized) return base::fail(std::move(normalized.error()));
    // The raw text is tested here, so even a single blank in one of these fields counts as a
    // domain setting.
    if (!domain.empty() || !upstream.empty() || !email.empty() || !upload.empty()) {
      return base::fail("service actions do not accept domain settings");
    }
    return nginxInternalRequest{.Operation = op, .Action = std::move(*normalized)};
  }
  auto resolved = resolveNginxAdminRequest(op, domain, upstream, email, upload);
  if (!resolved) return base::fail(std::move(resolved.error()));
  return nginxInternalRequest{.Operation = std::move(resolved->Operation),
                              .Domain = std::move(resolved->Domain),
                              .Upstream = std::move(resolved->Upstream),
                              .Email = std::move(resolved->Email),
                              .Upload = std::move(resolved->Upload)};
}

base::Result<std::vector<std::string>> executeNginxInternalRequest(std::string_view operation, std::string_view action,
                                                                   std::string_view domain, std::string_view upstream,
                                                                   std::string_view email, std::string_view upload) {
  // Resolving happens before the refusal below, so malformed input gets its own message rather
  // than the one about root.
  auto request = resolveNginxInternalRequest(operation, action, domain, upstream, email, upload);
  if (!request) return base::fail(std::move(request.error()));
  // Changing the Nginx service needs root and systemd, which this platform
  // does not offer to the console.
  if (request->Operation == "service") return base::fail("internal Nginx service actions require root");
  return executeNginxAdminRequest(request->Operation, request->Domain, request->Upstream, request->Email,
                                  request->Upload);
}

base::Result<std::vector<std::string>> executeNginxAdminRequest(std::string_view operation, std::string_view domain,
                                                                std::string_view upstream, std::string_view email,
                                                                std::string_view upload) {
  // The arguments are resolved here even when executeNginxInternalRequest has already done so,
  // because this function can also be called directly with raw text.
  auto request = resolveNginxAdminRequest(operation, domain, upstream, email, upload);
  if (!request) return base::fail(std::move(request.error()));
  if (request->Operation == "delete") {
    return base::fail(unsupportedPlatformError(std::string(kNginxHostProvisioningUnsupportedDetail)));
  }
  return base::fail(unsupportedPlatformError(std::string(kNginxProvisioningUnsupportedDetail)));
}

// The markers are searched in the whole output, before any shortening, so a DNS message near the
// start of a long log is still found.
base::Error nginxProvisioningError(std::string_view domain, std::string_view output, const base::Error& runError) {
  const std::string lowered = base::text::toLower(output);
  // These must stay in lower case, since they are compared with the lower-cased output: "DNS not
  // ready:" in the log matches the first one.
  for (std::string_view marker : {"dns not ready:", "no valid a records found", "no valid aaaa records found"}) {
    if (lowered.find(marker) != std::string::npos) {
      return base::Error(fmt::format(
          "Nginx provisioning failed: DNS is not ready for {}. Add the required public DNS record, wait for "
          "propagation, then retry.",
          domain));
    }
  }
  std::string detail;
  if (output.empty()) {
    detail = runError.message();
  } else if (output.size() > kNginxFailureOutputBytes) {
    // Keeps the end, where a failing command usually says why: with 4100 bytes of output the first
    // 100 are dropped.
    detail = std::string(output.substr(output.size() - kNginxFailureOutputBytes));
  } else {
    detail = std::string(output);
  }
  return base::Error("Nginx provisioning failed: " + detail);
}

base::Result<std::vector<std::string>> invokeNginxAdminRequest(const base::Context& ctx,
                                                               const nginxAdminRequest& request) {
  // The lock is tried, not waited for, so a second request gets the busy error at once instead of
  // queueing behind a run that may take half an hour.
  if (!nginxOperationLock.tryLock()) return base::fail(nginxOperationBusyError());
  // Declared only after the lock was taken: the destructor releases it on each way out below, and
  // an earlier declaration would release a lock held by someone else on the busy path.
  struct Unlock {
    ~Unlock() { nginxOperationLock.unlock(); }
  } unlock;

  const std::string domain = request.Domain;
  // The failure text captures the local domain by reference, so these callbacks must not be used
  // after this function returns.
  NginxSelfInvocationTexts texts{
      .timedOut =
          [] {
            return base::Error("Nginx provisioning timed out after " +
                               base::text::formatDuration(kNginxProvisioningTimeout));
          },
      .failed = [&](const std::string& output,
                    const base::Error& runError) { return nginxProvisioningError(domain, output, runError); },
  };
  auto output = runNginxSelfInvocation(ctx, encodeNginxAdminRequest(request), kNginxProvisioningTimeout, texts);
  if (!output) return base::fail(std::move(output.error()));
  std::vector<std::string> lines;
  // Blank lines are dropped and the others copied into strings of their own, so the result does
  // not depend on the output buffer.
  for (std::string_view line : base::text::split(*output, "\n")) {
    line = base::text::trimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// The checks run from cheap to costly: a bad body gives 400, missing rights 403, and only then is
// the mode invoked, where a held lock gives 409 and other failures 500.
void nginxAdminHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto fail = [&](int status, std::string text) {
    w.writeHeader(status);
    writeJSON(w, APIResponse{.success = false, .error = std::move(text)});
  };
  auto body = r.readBody(kNginxRequestMaxBytes);
  if (!body) return fail(400, "invalid request body: " + body.error().message());
  auto request = decodeNginxAdminRequest(*body);
  if (!request) return fail(400, request.error().message());

  auto user = getUser(r.headers().get("X-Username"));
  // Rights are checked against the resolved domain, the same text that is sent on, so the spelling
  // in the body cannot make the check and the operation disagree.
  if (user == nullptr || !userCanWriteDomain(request->Domain, *user)) {
    return fail(403, "This account does not have write access to that domain.");
  }
  if (request->Operation == "delete" && !base::text::equalFold(user->Role, "admin")) {
    return fail(403, "Only an administrator can remove a domain configuration.");
  }

  auto lines = invokeNginxAdminRequest(r.context(), *request);
  if (!lines) return fail(lines.error().isOrWraps(errNginxOperationBusy) ? 409 : 500, lines.error().message());
  std::string message;
  // The last output line serves as the message, and a fixed text stands in when the mode printed
  // nothing.
  if (!lines->empty()) {
    message = lines->back();
  } else {
    message = request->Operation == "delete" ? "Nginx configuration removed." : "Nginx configuration applied.";
  }
  // Takes its own copy of the message, because the initialiser below moves the message away before
  // the data member is encoded.
  NginxAdminResult result{request->Operation, request->Domain, message};
  w.writeHeader(200);
  writeJSON(w, APIResponse{.success = true, .message = std::move(message), .data = base::json::encode(result)});
}

}  // namespace tolvane
