/*
 * Wraps route handlers in closures that look up the session, test it, and then either write a
 * refusal or reach the wrapped handler through admit. The 403 bodies are encoded outside the
 * request path and shared by later refusals. requireAdmin nests its test inside requireAuth, while
 * the two permission guards look up the session themselves. A refusal returns without calling the
 * wrapped handler.
 */
#include "app/guards.h"

#include <memory>

#include "access/request_auth.h"
#include "server/api_response.h"
#include "server/operations_registry.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

namespace http = base::http;

void refuseUnauthorized(http::ResponseWriter& w) { http::httpError(w, "Unauthorized", 401); }

// Writes a 403 whose body was encoded once, when the guard was built.
void refuseForbidden(http::ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(403);
  (void)w.write(body);
}

// Sets the acting user on the request and calls `next`. The guard hands on
// the same request with its context replaced for the call only, so the
// wrappers outside see the request as it came.
void admit(const Session& session, const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  r.headers().set("X-Username", session.Username);
  r.headers().set("X-Role", session.Role);
  base::Context outer = r.context();
  r.setContext(operationsRequestContext(r));
  // The destructor puts the outer context back even if next throws. It holds references, so outer
  // must be declared before it and outlive it.
  struct Restore {
    http::Request& r;
    base::Context& ctx;
    ~Restore() { r.setContext(std::move(ctx)); }
  } restore{r, outer};
  next(w, r);
}

}  // namespace

http::Handler requireAuth(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    SessionRef session = httpSessionFromRequest(r);
    if (!session) return refuseUnauthorized(w);
    admit(*session, next, w, r);
  };
}

http::Handler requireAdmin(http::Handler next) {
  // Being static, the body is encoded on the first call and can be used in the lambda without a
  // capture.
  static const std::string body = encodeAPIResponse(APIResponse{.error = "Administrator access is required"});
  return requireAuth([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The credential is resolved again and the live record decides.
    if (!isAdminRequest(r)) return refuseForbidden(w, body);
    next(w, r);
  });
}

http::Handler requirePermission(std::string permission, http::Handler next) {
  std::string body =
      encodeAPIResponse(APIResponse{.message = "Insufficient permissions", .error = "Required permission: " + permission});
  // Settled once per guard, and before permission is moved into the closure below.
  const bool live = isOperationsPermission(permission);
  return [next = std::move(next), permission = std::move(permission), body = std::move(body), live](
             http::ResponseWriter& w, http::Request& r) {
    SessionRef session = httpSessionFromRequest(r);
    if (!session) return refuseUnauthorized(w);
    const bool allowed = live ? currentOperationsPermission(session.get(), permission)
                              : sessionHasPermission(session.get(), permission);
    if (!allowed) return refuseForbidden(w, body);
    admit(*session, next, w, r);
  };
}

http::Handler requireAnyPermission(std::vector<std::string> permissions, http::Handler next) {
  std::string joined;
  for (const auto& p : permissions) {
    // The separator goes in only once there is text, so {"a", "b"} gives "a, b".
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  std::string body =
      encodeAPIResponse(APIResponse{.message = "Insufficient permissions", .error = "Required one of: " + joined});
  return [next = std::move(next), permissions = std::move(permissions), body = std::move(body)](
             http::ResponseWriter& w, http::Request& r) {
    SessionRef session = httpSessionFromRequest(r);
    if (!session) return refuseUnauthorized(w);
    // The first match admits and returns, so next runs at most once. An empty list matches
    // nothing, and every live session then gets the 403.
    for (const auto& p : permissions) {
      if (sessionHasPermission(session.get(), p)) return admit(*session, next, w, r);
    }
    refuseForbidden(w, body);
  };
}

}  // namespace tolvane
