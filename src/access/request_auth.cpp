/*
 * Finds the session behind an HTTP or WebSocket request and tests its permissions. A bearer header
 * decides alone; otherwise the cookie is used, with a WebSocket ticket tried before it. Tickets
 * live in one process-wide table guarded by a mutex: issueWSTicket adds them, and redeemWSTicket
 * takes them out and looks the session up again by ID. Permissions come from the session's own
 * list or from the live user record, depending on the test called.
 */
#include "access/request_auth.h"

#include <mutex>
#include <unordered_map>

#include "access/user_snapshot.h"
#include "base/text/strings.h"
#include "server/api_response.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

namespace text = base::text;

// Together with std::equal_to<>, `is_transparent` lets the table be searched by string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct wsTicketEntry {
  SessionRef session;
  SessionClock::time_point expires;
};

struct Tickets {
  std::mutex mu;
  std::unordered_map<std::string, wsTicketEntry, StringHash, std::equal_to<>> table;
};

Tickets& tickets() {
  static Tickets t;
  return t;
}

// The caller must hold `t.mu`. A ticket expiring exactly now is dropped, in line with the `>=`
// test in redeemWSTicket.
void pruneExpiredWSTicketsLocked(Tickets& t, SessionClock::time_point now) {
  std::erase_if(t.table, [&](const auto& e) { return e.second.expires <= now; });
}

// Callers must have checked for the seven characters "Bearer " first; substr throws on a shorter
// value.
SessionRef bearerSession(std::string_view authorization) {
  return lookupTokenSession(text::trimSpace(authorization.substr(7)));
}

SessionRef cookieSession(const base::http::Request& request) {
  auto cookie = request.cookie("session");
  if (!cookie || cookie->empty()) return nullptr;
  return getSession(*cookie);
}

}  // namespace

SessionRef httpSessionFromRequest(const base::http::Request& request) {
  const std::string_view authorization = request.headers().get("Authorization");
  if (authorization.starts_with("Bearer ")) return bearerSession(authorization);
  return cookieSession(request);
}

bool isAdminRequest(const base::http::Request& request) {
  SessionRef session = httpSessionFromRequest(request);
  // The session supplies just the name, so a role changed after login counts at once.
  return session && liveUserIsAdmin(session->Username);
}

SessionRef resolveWSAuth(const base::http::Request& request) {
  const std::string_view authorization = request.headers().get("Authorization");
  if (authorization.starts_with("Bearer ")) return bearerSession(authorization);
  const std::string_view ticket = text::trimSpace(request.query("ticket"));
  if (!ticket.empty()) return redeemWSTicket(ticket);
  return cookieSession(request);
}

SessionRef authenticateWebSocketWithPermission(const base::http::Request& request, std::string_view permission) {
  SessionRef session = resolveWSAuth(request);
  if (!session) return nullptr;
  const bool allowed = isOperationsPermission(permission) ? currentOperationsPermission(session.get(), permission)
                                                           : sessionHasPermission(session.get(), permission);
  return allowed ? session : nullptr;
}

std::string issueWSTicket(const SessionRef& session) {
  auto ticket = generateSessionID();
  // Generated before the lock is taken, so other requests do not wait on the random source.
  if (!ticket) return {};
  const auto now = sessionNow();
  Tickets& t = tickets();
  std::lock_guard lock(t.mu);
  // Tickets that were never redeemed leave the table here, at the next issue; no timer removes
  // them.
  pruneExpiredWSTicketsLocked(t, now);
  // A ticket issued at second 100 expires at 130: it is accepted at 129 and refused at 130.
  t.table.insert_or_assign(*ticket, wsTicketEntry{session, now + std::chrono::seconds(kWSTicketSeconds)});
  return std::move(*ticket);
}

SessionRef redeemWSTicket(std::string_view ticket) {
  if (ticket.empty()) return nullptr;
  // The entry is moved out and erased under one lock, so of two simultaneous requests with the
  // same ticket just one finds it. The session lookup follows after the lock is released.
  wsTicketEntry entry;
  {
    Tickets& t = tickets();
    std::lock_guard lock(t.mu);
    auto it = t.table.find(ticket);
    if (it == t.table.end()) return nullptr;
    entry = std::move(it->second);
    t.table.erase(it);
  }
  const auto now = sessionNow();
  if (now >= entry.expires || !entry.session) return nullptr;
  // The stored reference can keep a session object alive after it has left the table, so the table
  // is asked again by ID and its current expiry is tested.
  SessionRef current = registeredSession(entry.session->ID);
  if (!current || now >= current->Expires) return nullptr;
  return current;
}

void issueWSTicketHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().set("Content-Type", "application/json");
  SessionRef session = httpSessionFromRequest(r);
  if (!session) {
    w.writeHeader(401);
    writeJSON(w, APIResponse{.error = "Unauthorized"});
    return;
  }
  std::string ticket = issueWSTicket(session);
  if (ticket.empty()) {
    w.writeHeader(500);
    writeJSON(w, APIResponse{.error = "Unable to issue ticket"});
    return;
  }
  // The data is put together as JSON text without escaping, so the ticket must not contain quotes
  // or backslashes.
  writeJSON(w, APIResponse{.success = true,
                           .data = "{\"expires_in\":" + std::to_string(kWSTicketSeconds) + ",\"ticket\":\"" + ticket +
                                   "\"}"});
}


bool hasPermission(std::string_view username, std::string_view permission) {
  // Passing false switches off the enabled test that currentOperationsPermission gets by default,
  // so the two can differ for a disabled user.
  return liveUserHasPermission(username, permission, /*requireEnabled=*/false);
}

bool sessionHasPermission(const Session* session, std::string_view permission) {
  if (session == nullptr) return false;
  // Compares whole strings: a list holding "shell:write" does not answer for "shell:read".
  return std::find(session->Permissions.begin(), session->Permissions.end(), permission) !=
         session->Permissions.end();
}

bool currentOperationsPermission(const Session* session, std::string_view permission) {
  return session != nullptr && liveUserHasPermission(session->Username, permission);
}

}  // namespace tolvane
