// Signed-in sessions and bearer tokens: two in-memory tables under one
// read-write lock, lost when the process ends.
//
// A session object is never changed once published; a refresh replaces it
// with a copy under the same identifier. Lookups hand out shared read-only
// handles, so a holder keeps a consistent record and a lookup copies
// nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

using SessionClock = std::chrono::system_clock;

struct Session {
  // 64 lower-case hexadecimal digits; the value of the "session" cookie.
  std::string ID;
  std::string Username;
  std::string Role;
  // The user's effective permissions when the session was made or last
  // refreshed.
  std::vector<std::string> Permissions;
  bool AWSWhitelistEnabled = false;
  SessionClock::time_point Created;
  // Created plus the session lifetime; never extended by use.
  SessionClock::time_point Expires;
};

using SessionRef = std::shared_ptr<const Session>;

// 32 random bytes as 64 lower-case hexadecimal digits (session identifiers
// and WebSocket tickets).
base::Result<std::string> generateSessionID();
// 32 random bytes in URL-safe Base64 without padding (43 characters).
base::Result<std::string> generateAuthToken();

// Makes and registers a cookie session for a user of the snapshot: its role,
// effective permissions and AWS flag, expiring after TOLVANE_SESSION_TIMEOUT.
// nullptr when the user is not in the snapshot, or when the random source
// failed (logged as "session id generation failed: %v").
SessionRef createSession(std::string_view username);
// Registers `token` as a bearer token of `session` (the sign-in does this
// right after createSession).
void registerTokenSession(std::string token, SessionRef session);

// The session of a cookie value, or nullptr. An expired one (past Expires;
// at the instant of expiry it still counts) is removed from the table.
SessionRef getSession(std::string_view id);
// The session of a bearer token while now is before its Expires, else
// nullptr; an empty token is never found. Expired entries stay for the
// sweeper.
SessionRef lookupTokenSession(std::string_view token);
// The session registered under `id` right now, expired or not, or nullptr.
SessionRef registeredSession(std::string_view id);

// Removes one entry of the session table.
void deleteSession(std::string_view id);
// Removes the session and every token of a session with that identifier.
void revokeSessionByID(std::string_view id);
// Removes the session behind the token with all its tokens, or the token
// alone when it refers to no session.
void revokeSessionByToken(std::string_view token);
// Stops the user's operations terminals and commands (name as given), then
// removes every session and token of the trimmed name (exact case). A blank
// name stops the terminals only.
void revokeUserSessions(std::string_view username);
// Removes every session and token of the trimmed name (exact case) except
// those of the session `keepID` (a password change keeps the one that made
// it). Terminals and commands are left running.
void revokeOtherUserSessions(std::string_view username, std::string_view keepID);
// Rewrites every live session and token session of `oldUsername` to carry
// `newUsername`, `role`, and the new user's effective permissions and AWS
// flag (or the role's permissions and no flag when the new name is not in
// the snapshot). Identifiers, creation and expiry stay.
void refreshActiveSessions(std::string_view oldUsername, std::string_view newUsername, std::string_view role);

// Removes the expired entries, and the tokens that refer to no session.
void sweepExpiredSessions();

// Starts the process-wide sweeper: sweepExpiredSessions every 15 minutes,
// the first 15 minutes after start, for the life of the process. Start-up
// only.
void startSessionSweeper();

// The clock of sessions and tickets. Tests replace it to move time without
// sleeping; nullptr restores the system clock.
using SessionNowFunc = SessionClock::time_point (*)();
void setSessionClockForTesting(SessionNowFunc now);
SessionClock::time_point sessionNow();

}  // namespace tolvane
