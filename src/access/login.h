// The front door: POST /api/auth/login, POST /api/auth/logout and
// GET /api/auth/status (all unguarded) and the sign-in throttle key. The
// session a proven sign-in receives is made by access/session_issue.h, which
// the one-time-code step shares.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// The body of POST /api/auth/login; unknown members are ignored and only the
// first JSON value is read.
struct LoginRequest {
  std::string Username;
  std::string Password;
};

// The largest sign-in body read.
inline constexpr size_t kLoginBodyLimit = 65536;

// POST /api/auth/login. Always JSON; 200 with success false for unreadable
// bodies and wrong credentials (never saying whether the name exists), 429
// while the throttle key is closed or every slot and place in the queue of
// `passwordHashingGate` is taken, 500 when no session or token could be
// made; otherwise the session reply of `issueSession`. The attempt is
// counted before the password is compared.
void login(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/auth/logout: ends the cookie's session and the bearer token's
// session, and clears the cookie. Always 200 "Logout successful".
void logout(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/auth/status: the live session (bearer token, else the cookie)
// with the user's current domain access and e-mail; "Session expired"
// (200, success false) without one.
void authStatus(base::http::ResponseWriter& w, base::http::Request& r);

// The user name trimmed and lower-cased, "|", then `clientThrottleIP`.
std::string loginThrottleKey(std::string_view username, const base::http::Request& r);
// The client's address in text form, or "unknown" when none can be found.
std::string clientThrottleIP(const base::http::Request& r);

// Starts computing the timing-equaliser hash on a thread of its own and
// returns; a sign-in of an unknown user that comes before it is done waits
// for it. Start-up calls it before serving.
void prepareTimingEqualiser();

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::LoginRequest> {
  using T = tolvane::LoginRequest;
  static constexpr auto list = std::make_tuple(field("username", &T::Username), field("password", &T::Password));
};
