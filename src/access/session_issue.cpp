/*
 * Turns a user name whose credentials are already checked into a signed-in client. A session is
 * created first, because the bearer token and the cookie both refer to it; then the token is bound
 * to it, the cookie is set, and the JSON reply is written last. Role, permissions and expiry in
 * the reply come from the session, while the domain fields are read from the live user record.
 */
#include "access/session_issue.h"

#include "access/client_address.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/http/cookie.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/api_response.h"
#include "server/env.h"
#include "store/permissions.h"

namespace tolvane {

namespace http = base::http;
using base::text::trimSpace;

namespace {

std::string expiresText(std::chrono::system_clock::time_point t) {
  return base::text::formatRFC3339Nano(t, base::text::Zone::local);
}

}  // namespace

bool secureCookieEnabled(const http::Request& r) {
  if (!appEnv("TOLVANE_SECURE_COOKIE").empty()) return true;
  if (r.isTLS()) return true;
  // A client can send this header itself, so it counts only when proxy headers are trusted; "
  // HTTPS " passes after trimming and case folding.
  return trustProxyHeaders() && base::text::equalFold(trimSpace(r.headers().get("X-Forwarded-Proto")), "https");
}

void setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string value,
                      std::chrono::system_clock::time_point expires, bool deleteNow) {
  http::Cookie c;
  c.name = "session";
  c.value = std::move(value);
  c.path = "/";
  c.expires = expires;
  c.maxAge = deleteNow ? -1 : 0;
  c.httpOnly = true;
  c.sameSite = http::SameSite::strict;
  c.secure = secureCookieEnabled(r);
  http::setCookie(w, c);
}

// The enabled test precedes the administrator test, so a disabled administrator yields "none", not
// "all". The returned view may point into the record, which must outlive it.
std::string_view sessionDomainAccessMode(const User* user) {
  if (user == nullptr || !user->Enabled) return "none";
  if (isAdminUser(*user)) return "all";
  return user->DomainAccessMode;
}

void writeSessionDomainNames(base::json::Writer& out, const User* user) {
  if (user == nullptr || isAdminUser(*user)) {
    out.beginArray();
    out.endArray();
    return;
  }
  if (user->DomainNames.empty()) {
    out.null();
    return;
  }
  out.value(user->DomainNames);
}

void issueSession(http::ResponseWriter& w, http::Request& r, std::string_view username) {
  SessionRef session = createSession(username);
  if (!session) {
    writeAPIError(w, 500, "Unable to create session");
    return;
  }
  auto token = generateAuthToken();
  if (!token) {
    // The session is already in the table here and has to come out again. No token refers to it
    // yet, so removing the one entry is enough.
    deleteSession(session->ID);
    writeAPIError(w, 500, "Unable to create authentication token");
    return;
  }
  registerTokenSession(*token, session);
  setSessionCookie(w, r, session->ID, session->Expires, false);

  APIResponse body;
  body.success = true;
  body.message = "Login successful";
  base::json::Writer data(body.data);
  data.beginObject();
  data.key("aws_whitelist_enabled");
  data.boolean(session->AWSWhitelistEnabled);
  data.key("domain_access_mode");
  // The handle from getUser lives until the end of this statement, which keeps the returned view
  // valid while it is written. Storing the view in a variable first could leave it dangling.
  data.string(sessionDomainAccessMode(getUser(username).get()));
  data.key("domain_names");
  writeSessionDomainNames(data, getUser(username).get());
  data.key("expires");
  data.string(expiresText(session->Expires));
  data.key("permissions");
  data.value(session->Permissions);
  data.key("role");
  data.string(session->Role);
  data.key("token");
  data.string(*token);
  data.key("username");
  data.string(session->Username);
  data.endObject();
  writeAPIResponse(w, 200, body);
}

}  // namespace tolvane
