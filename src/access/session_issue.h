// Issuing the session of a user whose sign-in is proven, shared by the
// password sign-in and the one-time-code step: the session and its bearer
// token, the "session" cookie, and the reply both send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "store/user.h"

namespace tolvane {

// Creates the session and bearer token of a user whose credentials are
// proven, sets the "session" cookie and writes the whole sign-in reply:
// 500 "Unable to create session" or "Unable to create authentication token"
// when either cannot be made (no session is then left behind).
void issueSession(base::http::ResponseWriter& w, base::http::Request& r, std::string_view username);

// Sets the "session" cookie (path "/", HttpOnly, SameSite=Strict, Secure by
// `secureCookieEnabled`); `deleteNow` makes it expire at once.
void setSessionCookie(base::http::ResponseWriter& w, const base::http::Request& r, std::string value,
                      std::chrono::system_clock::time_point expires, bool deleteNow);

// True when TOLVANE_SECURE_COOKIE holds any non-empty value (not
// interpreted), when the request came over TLS, or when proxy headers are
// trusted and X-Forwarded-Proto is "https" (any case). Read on every call.
bool secureCookieEnabled(const base::http::Request& r);

// The domain members of the sign-in and status replies, from the live
// record: the mode ("none" without an enabled user, "all" for
// administrators), and the names (an empty list for administrators and
// unknown users, null when a user has none).
std::string_view sessionDomainAccessMode(const User* user);
void writeSessionDomainNames(base::json::Writer& out, const User* user);

}  // namespace tolvane
