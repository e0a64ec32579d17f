// Turning a request into a session: the permission tests of sessions
// against the live user records, the bearer-or-cookie rule of the API, the
// live administrator test, and the WebSocket credentials, including the
// short-lived single-use tickets that let a browser open a WebSocket with
// neither header nor cookie.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "access/sessions.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane {

// ---- permission tests ------------------------------------------------------------
// A session carries the list computed when it was made or last refreshed;
// permissions of the areas shell, file and domain are always checked against
// the user's live record instead, so that a change of those rights, or
// disabling the account, acts on the next request.

// The user is in the snapshot and the permission is among its effective
// permissions (no enabled test: the snapshot holds only enabled accounts).
bool hasPermission(std::string_view username, std::string_view permission);
// The session is present and its own list holds the permission exactly.
bool sessionHasPermission(const Session* session, std::string_view permission);
// The session's user is in the snapshot, enabled, and holds the permission
// among its current effective permissions. The session's list is not read.
bool currentOperationsPermission(const Session* session, std::string_view permission);

// How long a WebSocket ticket may be redeemed.
inline constexpr int kWSTicketSeconds = 30;

// An "Authorization" value beginning "Bearer " (exactly) gives the trimmed
// rest as a bearer token, and the cookie is then never consulted. Otherwise
// the first "session" cookie through getSession. nullptr when nothing
// matches.
SessionRef httpSessionFromRequest(const base::http::Request& request);

// The request's credential (as httpSessionFromRequest) belongs to a user of
// the snapshot who is enabled and whose role is "admin" in any letter case.
// The session's own role is not used.
bool isAdminRequest(const base::http::Request& request);

// The session of a WebSocket request, the first credential present deciding
// alone: a bearer token, else a non-blank "ticket" query parameter
// (redeemed), else the "session" cookie.
SessionRef resolveWSAuth(const base::http::Request& request);

// resolveWSAuth, then the permission: shell, file and domain permissions
// against the live user record, any other against the session's list.
// nullptr when refused.
SessionRef authenticateWebSocketWithPermission(const base::http::Request& request, std::string_view permission);

// Issues a ticket for `session`, valid for kWSTicketSeconds, pruning expired
// tickets first. "" when the random source failed.
std::string issueWSTicket(const SessionRef& session);
// Redeems a ticket once (it is deleted whatever the outcome). Succeeds while
// the ticket is fresh and its session is still registered and unexpired;
// gives the session as the table holds it now.
SessionRef redeemWSTicket(std::string_view ticket);

// POST /api/auth/ws-ticket: {"expires_in":30,"ticket":"..."} as data; 401
// "Unauthorized" without a session; 500 "Unable to issue ticket" when the
// random source failed.
void issueWSTicketHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
