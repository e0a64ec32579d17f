#include "access/login.h"

#include <chrono>
#include <mutex>

#include "access/attempt_limiter.h"
#include "access/client_address.h"
#include "access/otp.h"
#include "access/password_hashing.h"
#include "access/session_issue.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/sched/detached.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/api_response.h"
#include "server/env.h"
#include "store/permissions.h"

namespace tolvane {

namespace http = base::http;
using base::text::trimSpace;

namespace {

// Hashed once; an unknown user name is compared against it with the other
// text, which never matches, so that it costs what a known one does.
constexpr std::string_view kEqualiserHashed = "tolvane timing equaliser";
constexpr std::string_view kEqualiserTyped = "tolvane timing equaliser probe";

constexpr const char* kTooManyAttempts = "Too many login attempts. Please wait and try again.";

const std::string& timingEqualiserHash() {
  static const std::string hash = [] {
    auto h = hashPassword(kEqualiserHashed);
    return h ? *h : std::string();
  }();
  return hash;
}

// The rest of an "Authorization: Bearer ..." value (trimmed), when the header
// has exactly that scheme spelling.
std::optional<std::string_view> bearerToken(const http::Request& r) {
  const std::string_view auth = r.headers().get("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  return trimSpace(auth.substr(7));
}

}  // namespace

void prepareTimingEqualiser() {
  // A hash at cost 12 takes about a quarter of a second: make it beside the
  // start-up rather than in its way. A sign-in that needs it first waits for
  // it (the hash is a thread-safe static).
  if (!base::sched::startDetached("timing equaliser", [] { (void)timingEqualiserHash(); })) {
    (void)timingEqualiserHash();
  }
}

std::string clientThrottleIP(const http::Request& r) { return requestSourceIPAddress(r).value_or("unknown"); }

std::string loginThrottleKey(std::string_view username, const http::Request& r) {
  std::string key = base::text::toLower(trimSpace(username));
  key += '|';
  key += clientThrottleIP(r);
  return key;
}

void login(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  LoginRequest req;
  auto body = r.readBody(kLoginBodyLimit);
  if (!body || !base::json::decodeFirst(*body, req)) {
    writeAPIError(w, 200, "Invalid request body");
    return;
  }

  // The attempt is counted before the comparison, under the limiter's lock:
  // checking first and counting after would let parallel guesses all pass
  // the check while the first of them is still being compared.
  const std::string key = loginThrottleKey(req.Username, r);
  attemptLimiter& limiter = loginAttemptLimiter();
  if (!limiter.reserve(key)) {
    writeAPIError(w, 429, kTooManyAttempts);
    return;
  }
  auto slot = passwordHashingGate().enter(r.context());
  if (!slot) {
    // Never compared, so it does not count against the key.
    limiter.release(key);
    writeAPIError(w, 429, kTooManyAttempts);
    return;
  }

  auto user = getUser(req.Username);
  if (!user) {
    if (const std::string& equaliser = timingEqualiserHash(); !equaliser.empty()) {
      (void)base::crypto::bcryptCompare(equaliser, kEqualiserTyped);
    }
    writeAPIError(w, 200, "Invalid username or password");
    return;
  }
  const PasswordVerdict verdict = verifyPassword(user->PasswordHash, req.Password);
  if (!verdict.match) {
    writeAPIError(w, 200, "Invalid username or password");
    return;
  }
  limiter.reset(key);
  if (verdict.needsUpgrade) {
    if (auto upgraded = upgradePasswordToBcrypt(req.Username, req.Password); !upgraded) {
      base::log::printf("password rehash for {} failed: {}", base::text::quote(req.Username),
                        upgraded.error().message());
    }
  }
  // The code step and the session need no hashing.
  slot->release();

  // With codes required (read on every sign-in), the mailed code is the
  // second step and the session waits for it; only the bypass address skips
  // it.
  if (envBool("TOLVANE_OTP_REQUIRED", false) && !otpBypassAllowed(user->Email)) {
    beginOTPChallenge(w, r, *user);
    return;
  }

  issueSession(w, r, req.Username);
}

void logout(http::ResponseWriter& w, http::Request& r) {
  if (auto cookie = r.cookie("session")) revokeSessionByID(*cookie);
  if (auto token = bearerToken(r)) revokeSessionByToken(*token);
  setSessionCookie(w, r, "", std::chrono::system_clock::time_point{}, true);
  APIResponse body;
  body.success = true;
  body.message = "Logout successful";
  writeAPIResponse(w, 200, body);
}

void authStatus(http::ResponseWriter& w, http::Request& r) {
  SessionRef session;
  if (auto token = bearerToken(r)) {
    session = lookupTokenSession(*token);
  } else if (auto cookie = r.cookie("session")) {
    session = getSession(*cookie);
  }
  if (!session) {
    writeAPIError(w, 200, "Session expired");
    return;
  }

  auto user = getUser(session->Username);
  std::string_view level = "read";
  if (user && user->Enabled) {
    if (isAdminUser(*user)) {
      level = "write";
    } else if (!user->DomainAccessLevel.empty()) {
      level = user->DomainAccessLevel;
    }
  }
  APIResponse body;
  body.success = true;
  base::json::Writer data(body.data);
  data.beginObject();
  data.key("aws_whitelist_enabled");
  data.boolean(session->AWSWhitelistEnabled);
  data.key("domain_access_level");
  data.string(level);
  data.key("domain_access_mode");
  data.string(sessionDomainAccessMode(user.get()));
  data.key("domain_names");
  writeSessionDomainNames(data, user.get());
  data.key("email");
  data.string(user ? std::string_view(user->Email) : std::string_view());
  data.key("expires");
  data.string(base::text::formatRFC3339(session->Expires, base::text::Zone::local));
  data.key("permissions");
  data.value(session->Permissions);
  data.key("role");
  data.string(session->Role);
  data.key("username");
  data.string(session->Username);
  data.endObject();
  writeAPIResponse(w, 200, body);
}

}  // namespace tolvane
