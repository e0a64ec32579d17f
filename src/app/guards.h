// The four route guards of the API. Each authenticates by bearer token
// ("Authorization: Bearer ...", and then never the cookie) or by the
// "session" cookie, decides whether the caller may use the route, and
// either writes the refusal itself or passes the request on with
// "X-Username" and "X-Role" set from the session and the acting user in the
// request context.
//
// Refusals: 401 plain text "Unauthorized" without a live session; 403 with
// an APIResponse otherwise. Nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "base/http/response.h"

namespace tolvane {

// Admits every request with a live session.
base::http::Handler requireAuth(base::http::Handler next);
// requireAuth, then the live administrator test (isAdminRequest): 403
// "Administrator access is required" when it fails.
base::http::Handler requireAdmin(base::http::Handler next);
// Shell, file and domain permissions against the live user record, any
// other against the session's list: 403 "Insufficient permissions" /
// "Required permission: <p>" when missing.
base::http::Handler requirePermission(std::string permission, base::http::Handler next);
// At least one of `permissions` in the session's own list, in order: 403
// "Insufficient permissions" / "Required one of: <a, b>" otherwise.
base::http::Handler requireAnyPermission(std::vector<std::string> permissions, base::http::Handler next);

}  // namespace tolvane
