/*
 * Turns a forgotten password into a one-use mailed code, and that code into a new password.
 * forgotCredentials finds the enabled account, creates a challenge in the process-wide table and
 * mails the plain code, which the table keeps only as a salt and a MAC. resetPassword spends the
 * code first, then hashes and saves the password, reloads the users and finally revokes sessions
 * and clears throttles. Request handlers and the sweeper share the table, whose map is touched
 * only under mu_; accountMutex separately covers the user store.
 */
#include "access/password_reset.h"

#include <algorithm>

#include "access/account.h"
#include "access/attempt_limiter.h"
#include "access/login.h"
#include "access/otp.h"
#include "access/password_hashing.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/mail/address.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/mail.h"
#include "server/api_response.h"
#include "server/env.h"
#include "store/user_store.h"

namespace tolvane {

namespace text = base::text;

const base::ErrorKind errResetCodeNotFound{"reset code not found"};
const base::ErrorKind errResetCodeExpired{"reset code expired"};
const base::ErrorKind errResetTooManyAttempts{"too many incorrect attempts"};
const base::ErrorKind errResetIncorrectCode{"incorrect reset code"};

namespace {

// Sweeping only frees memory. consume tests the expiry itself, so a late code is refused even when
// no sweep has run yet.
constexpr auto kSweepPeriod = std::chrono::minutes(5);

// The message is the kind's own name, so a result can be told apart by kind or by text.
std::unexpected<base::Error> fail(const base::ErrorKind& kind) {
  return base::fail(kind, std::string(kind.name));
}

}  // namespace

std::string normalizeResetEmail(std::string_view address) { return text::toLower(text::trimSpace(address)); }

std::string normalizeResetCode(std::string_view code) {
  std::string out = text::toUpper(text::trimSpace(code));
  // Trimming removes outer blanks; this removes the inner ones. "abcd-2345" becomes "ABCD-2345"
  // above and "ABCD2345" here. Other characters stay and make the comparison fail.
  std::erase_if(out, [](char c) { return c == ' ' || c == '-'; });
  return out;
}

base::Result<std::string> generateResetCode() {
  // 256 byte values divide evenly by 32, so eight of them map to each character and none is
  // favoured. Another alphabet size needs another way of choosing.
  static_assert(kResetCodeAlphabet.size() == 32, "five bits choose one character");
  auto bytes = base::crypto::randomBytes(kResetCodeLength);
  if (!bytes) return base::fail(std::move(bytes.error()));
  std::string code(kResetCodeLength, '\0');
  for (size_t i = 0; i < kResetCodeLength; ++i) {
    // The mask keeps a value from 0 to 31. Byte 227, for example, gives 227 & 31 = 3, which
    // selects 'D'.
    code[i] = kResetCodeAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31u];
  }
  return code;
}

base::Result<std::string> PasswordResetTable::create(std::string_view username, std::string_view email) {
  auto code = generateResetCode();
  if (!code) return base::fail(std::move(code.error()));
  // The code is generated and sealed before the lock is taken, so other requests do not wait for
  // that work, and a failure leaves an earlier challenge untouched.
  auto sealed = sealOTPCode(*code);
  if (!sealed) return base::fail(std::move(sealed.error()));

  passwordResetChallenge c;
  c.Username = std::string(username);
  c.Email = std::string(email);
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  c.Created = otpNow();
  // Derived from the one clock reading in Created, so the lifetime is exact.
  c.Expires = c.Created + kPasswordResetLifetime;

  std::string key = normalizeResetEmail(email);
  std::lock_guard lock(mu_);
  // Replaces the whole entry, including Attempts, so a new code starts again from zero tries. The
  // key is normalised while Email keeps the stored spelling.
  challenges_.insert_or_assign(std::move(key), std::move(c));
  return code;
}

base::Result<std::string> PasswordResetTable::consume(std::string_view email, std::string_view code) {
  const std::string key = normalizeResetEmail(email);
  const auto now = otpNow();
  CodeAttempt a;
  {
    std::lock_guard lock(mu_);
    // The try is charged under the lock before the code is compared. Parallel guesses therefore
    // each use up an attempt and cannot share one.
    a = takeCodeAttempt(challenges_, key, now, kPasswordResetMaxAttempts);
  }
  switch (a.outcome) {
    case CodeAttempt::Missing:
      return fail(errResetCodeNotFound);
    case CodeAttempt::Expired:
      return fail(errResetCodeExpired);
    case CodeAttempt::Exhausted:
      // The count includes the try being refused, hence the minus one: a sixth try is logged as
      // five incorrect attempts.
      base::log::printf("auth: password reset for {} destroyed after {} incorrect attempts", text::quote(a.username),
                        a.attempts - 1);
      return fail(errResetTooManyAttempts);
    case CodeAttempt::Open:
      break;
  }
  // A wrong code leaves the challenge in place with its attempt already counted, so the owner can
  // still type the right one.
  if (!openOTPCode(a.salt, a.mac, normalizeResetCode(code))) return fail(errResetIncorrectCode);

  // A code is good once: of two resets racing with it, one wins, and a code
  // replaced meanwhile by a newer request no longer counts.
  std::lock_guard lock(mu_);
  if (!removeChallengeIfCode(challenges_, key, a.mac)) return fail(errResetCodeNotFound);
  // The name comes from the challenge, not from the request, so a code can reset only the account
  // it was made for.
  return a.username;
}

void PasswordResetTable::remove(std::string_view email) {
  const std::string key = normalizeResetEmail(email);
  std::lock_guard lock(mu_);
  challenges_.erase(key);
}

size_t PasswordResetTable::sweep() {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  // The comparison is strict: an entry whose Expires equals now survives until a later sweep.
  return std::erase_if(challenges_, [&](const auto& entry) { return now > entry.second.Expires; });
}

size_t PasswordResetTable::size() const {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

PasswordResetTable& passwordResetChallenges() {
  // Created on first use and never deleted, so threads still running at process exit cannot meet a
  // destroyed table.
  static auto* table = new PasswordResetTable();
  return *table;
}

base::Result<std::string> createPasswordResetChallenge(std::string_view username, std::string_view email) {
  return passwordResetChallenges().create(username, email);
}
base::Result<std::string> consumePasswordResetChallenge(std::string_view email, std::string_view code) {
  return passwordResetChallenges().consume(email, code);
}
void deletePasswordResetChallenge(std::string_view email) { passwordResetChallenges().remove(email); }

std::string passwordResetMailBody(std::string_view username, std::string_view code) {
  // The lifetime is formatted from the constant, so the mail follows any change to it; 15 minutes
  // reads "15m0s".
  const std::string body = fmt::format(
      "Hello {0},\n"
      "\n"
      "A password reset was requested for your Tolvane Manager account.\n"
      "\n"
      "Username: {0}\n"
      "Reset code: {1}\n"
      "\n"
      "Enter this code on the reset form within {2} to choose a new password. The code is single-use.\n"
      "\n"
      "If you did not request this you can ignore this email — your password has not been changed.",
      username, code, text::formatDuration(kPasswordResetLifetime));
  return std::string(text::trimSpace(body));
}

// ---- HTTP ---------------------------------------------------------------------------

namespace reset_http {

constexpr size_t kBodyCap = 65536;

struct ForgotCredentialsRequest {
  std::string email;
};
struct ResetPasswordRequest {
  std::string email;
  std::string code;
  std::string new_password;
};

}  // namespace reset_http
}  // namespace tolvane

// The field list must be declared before readBody is instantiated for this type, which is why the
// namespace is closed here and reopened below.
template <>
struct tolvane::base::json::Fields<tolvane::reset_http::ForgotCredentialsRequest> {
  using T = tolvane::reset_http::ForgotCredentialsRequest;
  static constexpr auto list = std::make_tuple(field("email", &T::email));
};
template <>
struct tolvane::base::json::Fields<tolvane::reset_http::ResetPasswordRequest> {
  using T = tolvane::reset_http::ResetPasswordRequest;
  static constexpr auto list = std::make_tuple(field("email", &T::email), field("code", &T::code),
                                               field("new_password", &T::new_password));
};

namespace tolvane {
namespace reset_http {
namespace {

namespace http = base::http;

// Shared by the throttled, unknown, failed and delivered cases, so their bodies cannot drift apart
// and reveal which one happened.
void replyNeutral(http::ResponseWriter& w) {
  APIResponse body;
  body.success = true;
  body.message = "If an account matches that email address, a password reset code has been sent.";
  writeAPIResponse(w, 200, std::move(body));
}

// A failed read and malformed JSON both give false, and callers answer 400 to either. The body is
// dereferenced only after the read succeeded.
template <class T>
bool readBody(http::Request& r, T& out) {
  auto body = r.readBody(kBodyCap);
  return body && base::json::decodeFirst(*body, out).has_value();
}

// The address is normalised first, so changing its case or outer blanks does not earn a fresh
// allowance. The client part keeps one client's tries from counting against another's.
std::string throttleKey(std::string_view email, const http::Request& r) {
  std::string key = normalizeResetEmail(email);
  key += '|';
  key += clientThrottleIP(r);
  return key;
}

}  // namespace
}  // namespace reset_http

void forgotCredentials(base::http::ResponseWriter& w, base::http::Request& r) {
  using namespace reset_http;
  w.header().set("Content-Type", "application/json");
  ForgotCredentialsRequest req;
  if (!readBody(r, req)) {
    writeAPIError(w, 400, "Invalid request body");
    return;
  }
  const std::string_view typed = text::trimSpace(req.email);
  if (typed.empty()) {
    writeAPIError(w, 400, "Email is required");
    return;
  }
  auto parsed = base::mail::parseAddress(typed);
  if (!parsed) {
    writeAPIError(w, 400, "Email address is invalid");
    return;
  }
  // A reference into parsed, which must therefore stay alive for the rest of the function.
  const std::string& address = parsed->address;

  const std::string key = throttleKey(address, r);
  attemptLimiter& requests = forgotCredentialsLimiter();
  if (!requests.allowed(key)) {
    replyNeutral(w);
    return;
  }

  // Starts as an error so that a null store falls through to the failure branch. It is not
  // errStoreNotFound, so it gets logged.
  base::Result<StoredUser> found = base::fail("user database is not initialized");
  {
    // Covers both fetching the store pointer and using it. The block ends before the mail is sent,
    // so a slow mail server does not hold up other account work.
    std::lock_guard lock(accountMutex());
    if (const SQLUserStore* store = userStore()) found = store->FindEnabledUserByEmail(r.context(), address);
  }
  if (!found) {
    // An unknown address is an ordinary outcome and is not logged; other lookup errors are, since
    // the reply hides them.
    if (!found.error().isOrWraps(errStoreNotFound)) {
      base::log::printf("auth: password reset lookup error: {}", found.error().message());
    }
    replyNeutral(w);
    return;
  }
  // Only requests for real accounts count, so nobody can lock out an
  // address by asking for codes that go nowhere.
  requests.record(key);

  const User& user = found->User;
  // The challenge is keyed by the stored address, so the reset form must be given that address,
  // apart from case and outer blanks.
  auto code = createPasswordResetChallenge(user.Username, user.Email);
  if (!code) {
    base::log::printf("auth: could not create password reset challenge for {}: {}", text::quote(user.Username),
                      code.error().message());
    replyNeutral(w);
    return;
  }
  // Read once, so that logging the code and keeping it without SMTP rest on the same answer.
  const bool logCodes = envBool("TOLVANE_OTP_LOG_CODES", false);
  if (logCodes) {
    base::log::printf("auth: password reset code for {} is {} (TOLVANE_OTP_LOG_CODES is enabled)",
                      text::quote(user.Username), *code);
  }
  // With SMTP the code lives if the mail call succeeds. Without SMTP it lives only if it was
  // logged, the log then being the way to deliver it.
  if (smtpConfigured()) {
    // The code goes to the address on file, not to the typed form: the
    // lookup may match an address that differs in more than ASCII case (a
    // database collation that folds accents), and the code must reach only
    // the account's owner.
    auto sent = sendSMTPMail(text::trimSpace(user.Email), "Tolvane Manager password reset code",
                             passwordResetMailBody(user.Username, *code));
    if (!sent) {
      // Withdraws the code even when it was also written to the log.
      deletePasswordResetChallenge(user.Email);
      base::log::printf("auth: password reset email delivery failed: {}", sent.error().message());
    }
  } else if (!logCodes) {
    deletePasswordResetChallenge(user.Email);
    base::log::print(
        "auth: password reset requested but neither SMTP nor TOLVANE_OTP_LOG_CODES is configured; no code was "
        "delivered");
  }
  replyNeutral(w);
}

void resetPassword(base::http::ResponseWriter& w, base::http::Request& r) {
  using namespace reset_http;
  w.header().set("Content-Type", "application/json");
  ResetPasswordRequest req;
  if (!readBody(r, req)) {
    writeAPIError(w, 400, "Invalid request body");
    return;
  }
  const std::string_view email = text::trimSpace(req.email);
  const std::string_view code = text::trimSpace(req.code);
  if (email.empty() || code.empty()) {
    writeAPIError(w, 400, "Email and reset code are required");
    return;
  }
  // The password itself is taken as typed; only an all-blank one is refused.
  if (text::trimSpace(req.new_password).empty()) {
    writeAPIError(w, 400, "A new password is required");
    return;
  }

  const std::string key = throttleKey(email, r);
  attemptLimiter& failures = passwordResetLimiter();
  // Checked before consume, so a blocked client cannot go on using up the challenge's own five
  // tries.
  if (!failures.allowed(key)) {
    writeAPIError(w, 429, "Too many attempts. Request a new reset code and try again later.");
    return;
  }
  auto username = consumePasswordResetChallenge(email, code);
  if (!username) {
    // Every consume error counts here, including a missing or expired challenge, not just a wrong
    // code.
    failures.record(key);
    writeAPIError(w, 200, "That reset code is invalid or has expired. Request a new one.");
    return;
  }

  // bcrypt is slow by design, so the hash is made before accountMutex is taken. The code is
  // already spent by now, so a failure from here on means asking for a new one.
  auto hash = hashPassword(req.new_password);
  if (!hash) {
    writeAPIError(w, 500, "Unable to set the new password");
    return;
  }
  {
    std::lock_guard lock(accountMutex());
    base::Result<void> saved = base::fail("user database is not initialized");
    if (const SQLUserStore* store = userStore()) saved = store->SetPasswordHash(r.context(), *username, *hash);
    // Reloaded under the same lock as the write, and only after it succeeded. A failed reload
    // takes the same error path as a failed write.
    if (saved) saved = reloadUsersFromStore();
    if (!saved) {
      base::log::printf("auth: password reset persistence failed for {}: {}", text::quote(*username),
                        saved.error().message());
      writeAPIError(w, 500, "Unable to save the new password");
      return;
    }
  }
  // Comes after the save, so a failed reset leaves existing sessions alone.
  revokeUserSessions(*username);
  loginAttemptLimiter().reset(loginThrottleKey(*username, r));
  // Earlier mistypes are forgotten once a reset succeeds, so they do not count against the next
  // one.
  failures.reset(key);
  base::log::printf("auth: password reset completed for {}", text::quote(*username));

  APIResponse body;
  body.success = true;
  body.message = "Your password has been reset. You can now sign in with your new password.";
  writeAPIResponse(w, 200, std::move(body));
}

void startPasswordResetSweeper() {
  // Lives as long as the process; the first sweep comes one period in.
  static auto* sweeper = new base::sched::PeriodicEngine("auth: password reset sweeper", kSweepPeriod,
                                                         [](const base::Context&) { passwordResetChallenges().sweep(); });
  sweeper->start();
}

}  // namespace tolvane
