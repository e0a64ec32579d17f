/*
 * Runs the emailed-code step of a sign-in, from making the code to handing over to `issueSession`.
 * `beginOTPChallenge` stores a challenge in a process-wide table, replies with its ID and mails
 * the code from the shared pool; the client then sends ID and code to `otpVerifyHandler`, or asks
 * `otpResendHandler` for a new code. The table keeps a salt and a MAC, while the plain code
 * travels beside the challenge in `OTPIssuedChallenge` until it is delivered. A delivery mark on
 * the challenge carries a failed background mail back to the verify step. One test offset shifts
 * both the challenge clock and the limiter clock, so expiry and throttling move together.
 */
#include "access/otp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "access/attempt_limiter.h"
#include "access/client_address.h"
#include "access/session_issue.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/sched/pool.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/mail.h"
#include "notify/mail_otp.h"
#include "server/api_response.h"
#include "server/env.h"
#include "server/tune_config.h"
#include "store/user.h"

namespace tolvane {

namespace crypto = base::crypto;
namespace text = base::text;

const base::ErrorKind errOTPChallengeNotFound{"otp challenge not found or expired"};
const base::ErrorKind errOTPIncorrectCode{"incorrect verification code"};
const base::ErrorKind errOTPTooManyAttempts{"too many incorrect attempts"};
const base::ErrorKind errOTPTooRecent{"verification code was requested too recently"};
const base::ErrorKind errOTPResendLimit{"verification code resend limit reached"};

namespace {

constexpr size_t kSaltBytes = 32;
constexpr size_t kChallengeIDBytes = 32;
constexpr auto kDefaultLifetime = std::chrono::minutes(5);
constexpr auto kSweepPeriod = std::chrono::seconds(60);

// Added to the steady clock in `otpNow` and to the wall clock in `limiterNow`. Relaxed ordering is
// enough because no other data is published through this value.
std::atomic<int64_t> clockOffsetNanos{0};

// The kind's own text becomes the message. The handlers branch on the kind with `isOrWraps`, so
// changing a text does not change which reply is sent.
std::unexpected<base::Error> fail(const base::ErrorKind& kind) {
  return base::fail(kind, std::string(kind.name));
}

}  // namespace

base::Clock::time_point otpNow() {
  return base::Clock::now() + base::Duration(clockOffsetNanos.load(std::memory_order_relaxed));
}

base::Duration otpLifetime() {
  const base::Duration ttl = tuneConfig().otpTTL;
  // A zero or negative setting would give challenges that expire as soon as they are made, so it
  // falls back to the default.
  return ttl > base::Duration::zero() ? ttl : base::Duration(kDefaultLifetime);
}

std::string otpCodeMAC(std::string_view salt, std::string_view code) {
  // Sealing and checking both come through here, so the trim applies to both sides: a code pasted
  // as " 012345 " gives the same MAC as "012345".
  const auto mac = crypto::hmacSha256(salt, text::trimSpace(code));
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

base::Result<OTPSealedCode> sealOTPCode(std::string_view code) {
  auto salt = crypto::randomBytes(kSaltBytes);
  if (!salt) return base::fail(base::Error::wrapPrefix("generate otp salt", std::move(salt.error())));
  OTPSealedCode sealed{std::move(*salt), {}};
  // Must read `sealed.salt`, not `*salt`, which was moved from on the line above.
  sealed.mac = otpCodeMAC(sealed.salt, code);
  return sealed;
}

bool openOTPCode(std::string_view salt, std::string_view mac, std::string_view code) {
  // `CodeAttempt` leaves both fields empty for every outcome but Open, so such an attempt can
  // never match a code.
  if (salt.empty() || mac.empty()) return false;
  return crypto::constantTimeEqual(otpCodeMAC(salt, code), mac);
}

base::Result<std::string> generateOTPCode() {
  // Rejection sampling: 4294000000 is the largest multiple of 10^6 that a
  // 32-bit draw reaches, so every code is equally likely.
  constexpr uint32_t kBound = 4294000000u;
  for (;;) {
    auto bytes = crypto::randomBytes(sizeof(uint32_t));
    if (!bytes) return base::fail(base::Error::wrapPrefix("generate otp code", std::move(bytes.error())));
    uint32_t v = 0;
    // The bytes are taken in whatever order the machine uses; that does not matter, since any
    // order of random bytes is equally random.
    std::memcpy(&v, bytes->data(), sizeof v);
    // A draw of 1000042 gives "000042", the zero padding keeping six digits; 4294000005 is thrown
    // away and drawn again. Without the bound, the 967296 values above it would make codes 000000
    // to 967295 slightly likelier than the rest. About one draw in 4400 is repeated.
    if (v < kBound) return fmt::format("{:06d}", v % 1000000u);
  }
}

base::Result<std::string> generateOTPChallengeID() {
  auto bytes = crypto::randomBytes(kChallengeIDBytes);
  if (!bytes) return base::fail(base::Error::wrapPrefix("generate otp challenge id", std::move(bytes.error())));
  return crypto::base64Encode(*bytes, crypto::Base64::rawUrl);
}

int64_t otpRemainingSeconds(const otpChallenge& challenge) {
  // The cast truncates towards zero, so 299.9 s left is reported as 299; a challenge 5 s past its
  // expiry gives -5, which the next line raises to 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(challenge.Expires - otpNow());
  return std::max<int64_t>(left.count(), 0);
}

std::string maskEmail(std::string_view address) {
  const std::string_view a = text::trimSpace(address);
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0) return "your registered email address";
  const std::string_view local = a.substr(0, at);
  std::string out;
  out.reserve(a.size());
  if (local.size() > 2) {
    out.append(local.substr(0, 2));
    out.append(local.size() - 2, '*');
  } else {
    out.append(local.size(), '*');
  }
  out.append(a.substr(at));
  return out;
}

std::string otpBypassEmail() { return text::toLower(appEnv("TOLVANE_OTP_BYPASS_EMAIL")); }

bool otpBypassAllowed(std::string_view email) {
  const std::string bypass = otpBypassEmail();
  // The test for an empty bypass comes first because an unset variable would otherwise equal a
  // blank account address and let that account skip the code.
  return !bypass.empty() && text::equalFold(bypass, text::trimSpace(email));
}

base::Result<std::string> otpUserEmail(const User& user) {
  const std::string_view email = text::trimSpace(user.Email);
  if (email.empty()) {
    return base::fail(fmt::format("account {} has no email address on file", text::quote(user.Username)));
  }
  return std::string(email);
}

// ---- the challenge table ------------------------------------------------------

base::Result<OTPIssuedChallenge> OTPChallengeTable::create(std::string_view username, std::string_view email) {
  // Everything that can fail runs before the lock and before the erase below, so a failing random
  // source leaves the user's earlier challenge usable.
  auto code = generateOTPCode();
  if (!code) return base::fail(std::move(code.error()));
  auto sealed = sealOTPCode(*code);
  if (!sealed) return base::fail(std::move(sealed.error()));
  auto id = generateOTPChallengeID();
  if (!id) return base::fail(std::move(id.error()));

  OTPIssuedChallenge issued;
  otpChallenge& c = issued.challenge;
  c.ID = std::move(*id);
  c.Username = std::string(username);
  c.Email = std::string(email);
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  // Creation counts as the first send, so the first resend has to wait the full interval from
  // here.
  c.Created = c.LastSent = otpNow();
  c.Expires = c.Created + otpLifetime();
  issued.code = std::move(*code);

  std::lock_guard lock(mu_);
  // The table is keyed by ID, so finding a user's earlier challenge means scanning all entries.
  // Doing this under the same lock as the insert keeps at most one challenge per user, even when
  // two sign-ins run at once.
  std::erase_if(challenges_, [&](const auto& entry) { return text::equalFold(entry.second.Username, username); });
  // Stores a copy: the caller's `issued` is a snapshot that later attempts and resends do not
  // update, and the plain code stays outside the table.
  challenges_.emplace(c.ID, c);
  return issued;
}

void OTPChallengeTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) challenges_.erase(it);
}

bool OTPChallengeTable::removeIfCode(std::string_view id, std::string_view mac) {
  std::lock_guard lock(mu_);
  // `mac` is a value copied earlier out of this table, not something the client sent; it serves as
  // the identity of one particular send.
  return removeChallengeIfCode(challenges_, id, mac);
}

// Works in two short critical sections with the comparison between them: the first counts the
// attempt and copies salt and MAC, the second removes the challenge if it still holds that MAC.
// Anything may happen to the entry in between, which is why the removal has to check again.
base::Result<std::string> OTPChallengeTable::verify(std::string_view id, std::string_view code) {
  const auto now = otpNow();
  CodeAttempt a;
  {
    std::lock_guard lock(mu_);
    // The attempt is counted before the code is compared, so parallel requests cannot get more
    // than `kOTPMaxAttempts` comparisons out of one code.
    a = takeCodeAttempt(challenges_, id, now, kOTPMaxAttempts);
  }
  switch (a.outcome) {
    case CodeAttempt::Missing:
    case CodeAttempt::Expired:
      return fail(errOTPChallengeNotFound);
    // Reached when a sixth check arrives while the fifth is still between the two critical
    // sections. The count is then 6 and this request's code was not compared, hence the minus one
    // in the log line.
    case CodeAttempt::Exhausted:
      base::log::printf("auth: otp challenge for {} destroyed after {} incorrect attempts", text::quote(a.username),
                        a.attempts - 1);
      return fail(errOTPTooManyAttempts);
    case CodeAttempt::Open:
      break;
  }
  if (openOTPCode(a.salt, a.mac, code)) {
    // A code is good once: of two checks racing with it, one wins.
    if (!removeIfCode(id, a.mac)) return fail(errOTPChallengeNotFound);
    return a.username;
  }
  // With a limit of 5, wrong codes one to four keep the challenge open; the fifth falls through,
  // removes it and reports too many attempts.
  if (a.attempts < kOTPMaxAttempts) return fail(errOTPIncorrectCode);
  // The result is ignored on purpose: if a resend has replaced the code meanwhile, nothing is
  // removed and the newer code stays usable.
  removeIfCode(id, a.mac);
  return fail(errOTPTooManyAttempts);
}

// Holds the lock from the checks to the update, so two simultaneous resends cannot both pass the
// interval test. The challenge is changed only after a new code has been made and sealed.
base::Result<OTPIssuedChallenge> OTPChallengeTable::markResent(std::string_view id) {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return fail(errOTPChallengeNotFound);
  otpChallenge& c = it->second;
  if (now > c.Expires) {
    challenges_.erase(it);
    return fail(errOTPChallengeNotFound);
  }
  // A request 59 s after the last send is refused and one at 60 s passes. `now` is read before the
  // lock, so another resend may have set a later `LastSent`; the difference is then negative and
  // is refused too. This test precedes the limit, so a hasty fourth resend is told to wait rather
  // than to restart.
  if (now - c.LastSent < kOTPResendInterval) return fail(errOTPTooRecent);
  if (c.Resends >= kOTPMaxResends) return fail(errOTPResendLimit);
  auto code = generateOTPCode();
  if (!code) return fail(errOTPChallengeNotFound);
  auto sealed = sealOTPCode(*code);
  if (!sealed) return fail(errOTPChallengeNotFound);
  // From here the earlier code no longer matches, and a check already under way with the old MAC
  // fails at `removeIfCode`.
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  c.Resends++;
  // Set before the mail goes out, so a resend whose mail fails still uses up one of the three and
  // starts a new 60 s wait.
  c.LastSent = now;
  // Each code gets its own five checks, so a challenge allows at most 20: the first code and three
  // resends, five checks each.
  c.Attempts = 0;
  return OTPIssuedChallenge{c, std::move(*code)};
}

void OTPChallengeTable::recordDeliveryFailure(std::string_view id, base::Error error) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) it->second.DeliveryError = std::move(error);
}

void OTPChallengeTable::clearDeliveryFailure(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) it->second.DeliveryError.reset();
}

bool OTPChallengeTable::deliveryFailed(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  // An unknown ID counts as not failed, so `otpVerifyHandler` goes on to `verifyOTPChallenge`,
  // which reports it as expired.
  return it != challenges_.end() && it->second.DeliveryError.has_value();
}

size_t OTPChallengeTable::sweep() {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  // Frees memory and decides nothing: `takeCodeAttempt` and `markResent` refuse an expired
  // challenge themselves with the same strict comparison, so one exactly at `Expires` is still
  // valid in all three places.
  return std::erase_if(challenges_, [&](const auto& entry) { return now > entry.second.Expires; });
}

size_t OTPChallengeTable::size() const {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

OTPChallengeTable& otpChallenges() {
  // Never destroyed: background deliveries may still reach it while the
  // process ends.
  static auto* table = new OTPChallengeTable();
  return *table;
}

base::Result<OTPIssuedChallenge> createOTPChallenge(std::string_view username, std::string_view email) {
  return otpChallenges().create(username, email);
}
void deleteOTPChallenge(std::string_view id) { otpChallenges().remove(id); }
base::Result<std::string> verifyOTPChallenge(std::string_view id, std::string_view code) {
  return otpChallenges().verify(id, code);
}
base::Result<OTPIssuedChallenge> markOTPResent(std::string_view id) { return otpChallenges().markResent(id); }
void recordOTPDeliveryFailure(std::string_view id, base::Error error) {
  otpChallenges().recordDeliveryFailure(id, std::move(error));
}
void clearOTPDeliveryFailure(std::string_view id) { otpChallenges().clearDeliveryFailure(id); }
bool otpDeliveryFailed(std::string_view id) { return otpChallenges().deliveryFailed(id); }

// ---- delivery -------------------------------------------------------------------

base::Result<> deliverOTPCodeTo(const otpChallenge& challenge, std::string_view code,
                                std::string_view requestAddress) {
  if (envBool("TOLVANE_OTP_LOG_CODES", false)) {
    base::log::printf("auth: OTP for {} is {} (TOLVANE_OTP_LOG_CODES is enabled)", text::quote(challenge.Username),
                      code);
    if (!smtpConfigured()) return {};
  }
  return sendOTPEmail(challenge.Email, challenge.Username, code, requestAddress);
}

void deliverOTPCodeInBackground(otpChallenge challenge, std::string code, std::string requestAddress) {
  // Captures nothing, so the copy held by the queued task stays valid after this function has
  // returned.
  auto failed = [](const std::string& id, const std::string& email, const base::Error& error) {
    recordOTPDeliveryFailure(id, error);
    base::log::printf("auth: otp delivery to {} failed: {}", maskEmail(email), error.message());
  };
  // Copied before `challenge` is moved into the task, because the refusal path at the end still
  // needs both.
  std::string id = challenge.ID, email = challenge.Email;
  // On the shared pool: a mail that throws is logged there, not fatal.
  auto queued = base::sched::WorkerPool::shared().submit(
      [challenge = std::move(challenge), code = std::move(code), requestAddress = std::move(requestAddress), failed] {
        auto sent = deliverOTPCodeTo(challenge, code, requestAddress);
        if (!sent) return failed(challenge.ID, challenge.Email, sent.error());
        clearOTPDeliveryFailure(challenge.ID);
      });
  // When the pool refuses the task, nothing will run to set the mark, so the failure is recorded
  // here.
  if (!queued) failed(id, email, queued.error());
}

std::string otpRateLimitKey(const base::http::Request& request) {
  // Clients whose address cannot be found share the one key "unknown", and so share its limits.
  return requestSourceIPAddress(request).value_or("unknown");
}

void deliverOTPCodeAsync(const otpChallenge& challenge, std::string code, const base::http::Request& request) {
  // An empty address, unlike the "unknown" of the limiter key, makes the mail leave the address
  // out.
  deliverOTPCodeInBackground(challenge, std::move(code), requestSourceIPAddress(request).value_or(""));
}

base::Result<> deliverOTPCode(const otpChallenge& challenge, std::string_view code,
                              const base::http::Request& request) {
  return deliverOTPCodeTo(challenge, code, requestSourceIPAddress(request).value_or(""));
}

// ---- HTTP ---------------------------------------------------------------------------

namespace otp_http {

constexpr size_t kBodyCap = 65536;
// In seconds: 15 minutes, the window of both limiters.
constexpr std::string_view kRetryAfter = "900";

struct OTPVerifyRequest {
  std::string challenge;
  std::string code;
};
struct OTPResendRequest {
  std::string challenge;
};

// Reply data, members in ascending order as the console writes maps.
struct StartedData {
  std::string challenge;
  int code_length = kOTPCodeLength;
  std::string email_hint;
  int64_t expires_in = 0;
  bool otp_required = true;
};
struct ResentData {
  std::string email_hint;
  int64_t expires_in = 0;
};
// Sent with replies that tell the user to sign in again, so the client can recognise them without
// reading the text.
struct RestartData {
  bool restart = true;
};

}  // namespace otp_http
}  // namespace tolvane

// A specialisation has to be declared before the first encode or decode that uses its type, so
// these stand between the types and the handlers.
template <>
struct tolvane::base::json::Fields<tolvane::otp_http::OTPVerifyRequest> {
  using T = tolvane::otp_http::OTPVerifyRequest;
  static constexpr auto list = std::make_tuple(field("challenge", &T::challenge), field("code", &T::code));
};
template <>
struct tolvane::base::json::Fields<tolvane::otp_http::OTPResendRequest> {
  using T = tolvane::otp_http::OTPResendRequest;
  static constexpr auto list = std::make_tuple(field("challenge", &T::challenge));
};
template <>
struct tolvane::base::json::Fields<tolvane::otp_http::StartedData> {
  using T = tolvane::otp_http::StartedData;
  static constexpr auto list =
      std::make_tuple(field("challenge", &T::challenge), field("code_length", &T::code_length),
                      field("email_hint", &T::email_hint), field("expires_in", &T::expires_in),
                      field("otp_required", &T::otp_required));
};
template <>
struct tolvane::base::json::Fields<tolvane::otp_http::ResentData> {
  using T = tolvane::otp_http::ResentData;
  static constexpr auto list = std::make_tuple(field("email_hint", &T::email_hint), field("expires_in", &T::expires_in));
};
template <>
struct tolvane::base::json::Fields<tolvane::otp_http::RestartData> {
  using T = tolvane::otp_http::RestartData;
  static constexpr auto list = std::make_tuple(field("restart", &T::restart));
};

namespace tolvane {
namespace otp_http {
namespace {

namespace http = base::http;

// The limiters count in wall-clock time; tests move it with the challenge
// clock so that both agree.
std::chrono::system_clock::time_point limiterNow() {
  // The offset is cast because the system clock's tick may be coarser than a nanosecond, depending
  // on the standard library.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             base::Duration(clockOffsetNanos.load(std::memory_order_relaxed)));
}

// `data` is JSON that is already encoded, not plain text. Most failures go out with status 200, so
// the client has to read the outcome from the body.
void replyError(http::ResponseWriter& w, int status, std::string error, std::string data = {}) {
  APIResponse body;
  body.error = std::move(error);
  body.data = std::move(data);
  writeAPIResponse(w, status, std::move(body));
}

void replyRestart(http::ResponseWriter& w, std::string error) {
  replyError(w, 200, std::move(error), base::json::encode(RestartData{}));
}

void replyThrottled(http::ResponseWriter& w, std::string error) {
  // Set before `replyError`, which writes the response; a header added afterwards would come too
  // late.
  w.header().set("Retry-After", kRetryAfter);
  replyError(w, 429, std::move(error));
}

template <class T>
bool readBody(http::Request& r, T& out) {
  auto body = r.readBody(kBodyCap);
  // False for a body that could not be read as well as for one that does not decode; the callers
  // answer both alike.
  return body && base::json::decodeFirst(*body, out).has_value();
}

}  // namespace
}  // namespace otp_http

void beginOTPChallenge(base::http::ResponseWriter& w, base::http::Request& r, const User& user) {
  using namespace otp_http;
  w.header().set("Content-Type", "application/json");
  const std::string key = otpRateLimitKey(r);
  otpRateLimiter& starts = otpIssueLimiter();
  const auto now = limiterNow();
  if (!starts.allowed(key, now)) {
    replyThrottled(w, "Too many verification requests. Please try again later.");
    return;
  }
  // Counted before anything can fail: starts are limited, not failures.
  starts.record(key, now);

  // A missing address is logged with the account name, while the client gets a fixed text.
  auto email = otpUserEmail(user);
  if (!email) {
    base::log::printf("auth: otp required but {}", email.error().message());
    replyError(w, 200,
               "This account cannot complete two-step verification because it has no email address on file. "
               "Contact an administrator.");
    return;
  }
  // This also ends any earlier challenge of the same user, so a code from a previous sign-in stops
  // working even if its mail arrives later.
  auto issued = createOTPChallenge(user.Username, *email);
  if (!issued) {
    base::log::printf("auth: could not create otp challenge for {}: {}", text::quote(user.Username),
                      issued.error().message());
    base::http::httpError(w, "could not start verification", 500);
    return;
  }
  StartedData data;
  data.challenge = issued->challenge.ID;
  data.email_hint = maskEmail(issued->challenge.Email);
  data.expires_in = otpRemainingSeconds(issued->challenge);
  // Returns without waiting for the mail. The challenge is copied and the code moved out, so
  // `issued->code` must not be used after this line. If the mail fails, the user learns of it at
  // the verify step through the delivery mark.
  deliverOTPCodeAsync(issued->challenge, std::move(issued->code), r);

  // `success` is not set, unlike in the resend reply, because the user is not signed in yet;
  // `otp_required` in the data tells the client to ask for the code.
  APIResponse body;
  body.message = "Verification code sent";
  body.data = base::json::encode(data);
  writeAPIResponse(w, 200, std::move(body));
}

void otpVerifyHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  using namespace otp_http;
  w.header().set("Content-Type", "application/json");
  OTPVerifyRequest req;
  if (!readBody(r, req)) {
    replyError(w, 200, "Invalid request body");
    return;
  }
  const std::string key = otpRateLimitKey(r);
  otpRateLimiter& failures = otpVerifyLimiter();
  const auto now = limiterNow();
  // Tested before the code is looked at, so a throttled client gets no comparison and uses up none
  // of the challenge's attempts.
  if (!failures.allowed(key, now)) {
    replyThrottled(w, "Too many incorrect codes. Please wait before trying again.");
    return;
  }
  const std::string_view code = text::trimSpace(req.code);
  // An empty field returns before `verifyOTPChallenge`, so it costs neither an attempt on the
  // challenge nor a failure in the limiter.
  if (code.empty()) {
    replyError(w, 200, "Enter the verification code from your email.");
    return;
  }
  const std::string_view id = text::trimSpace(req.challenge);
  // Comes before the check so that a user whose mail never went out is told so, instead of losing
  // attempts on a code that did not arrive.
  if (otpDeliveryFailed(id)) {
    replyError(w, 200,
               "We could not send your verification code. Try requesting a new one, or contact an administrator if "
               "the problem continues.");
    return;
  }
  auto verified = verifyOTPChallenge(id, code);
  if (!verified) {
    // Unknown and expired challenges count as well as wrong codes, so trying out challenge IDs is
    // limited too.
    failures.record(key, now);
    if (verified.error().isOrWraps(errOTPTooManyAttempts)) {
      replyRestart(w, "Too many incorrect attempts. Please sign in again to get a new code.");
    } else if (verified.error().isOrWraps(errOTPChallengeNotFound)) {
      replyRestart(w, "Your verification code has expired. Please sign in again.");
    } else {
      // The wrong-code case: the challenge is still open, so the client is not told to restart.
      replyError(w, 200, "That code is not correct. Please check your email and try again.");
    }
    return;
  }
  // The account may have been removed between the password and the code. The challenge is already
  // used up here, so the user has to sign in from the start.
  if (!getUser(*verified)) {
    replyError(w, 200, "Invalid username or password");
    return;
  }
  // A success wipes the address's count, so earlier typing mistakes do not add up against later
  // sign-ins from the same place.
  failures.clear(key);
  base::log::printf("auth: otp verification succeeded for {}", text::quote(*verified));
  issueSession(w, r, *verified);
}

void otpResendHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  using namespace otp_http;
  w.header().set("Content-Type", "application/json");
  OTPResendRequest req;
  if (!readBody(r, req)) {
    replyError(w, 200, "Invalid request body");
    return;
  }
  // No limiter is consulted in this handler; the 60 s interval and the limit of three come from
  // the challenge itself.
  auto issued = markOTPResent(text::trimSpace(req.challenge));
  if (!issued) {
    if (issued.error().isOrWraps(errOTPTooRecent)) {
      replyError(w, 200, "A code was just sent. Please wait a moment before requesting another.");
    } else if (issued.error().isOrWraps(errOTPResendLimit)) {
      replyRestart(w, "Resend limit reached. Please sign in again to get a new code.");
    } else {
      replyRestart(w, "Your verification code has expired. Please sign in again.");
    }
    return;
  }
  const otpChallenge& c = issued->challenge;
  // Sent on this thread so that the reply can report the outcome. The old code has already been
  // replaced, so after a failure the user needs another resend.
  if (auto sent = deliverOTPCode(c, issued->code, r); !sent) {
    base::log::printf("auth: otp resend to {} failed: {}", text::quote(maskEmail(c.Email)), sent.error().message());
    replyError(w, 200, "Could not send your verification code. Please try again shortly.");
    return;
  }
  // Without this, a mark left by a failed first mail would make `otpVerifyHandler` refuse the new
  // code as undelivered.
  clearOTPDeliveryFailure(c.ID);
  APIResponse body;
  body.success = true;
  body.message = "A new verification code is on its way.";
  // The time left is counted from the original expiry: a resend 70 s into a five-minute challenge
  // reports about 230 s.
  body.data = base::json::encode(ResentData{maskEmail(c.Email), otpRemainingSeconds(c)});
  writeAPIResponse(w, 200, std::move(body));
}

void startOTPSweeper() {
  // Lives as long as the process; the first sweep comes one period in.
  static auto* sweeper = new base::sched::PeriodicEngine("auth: one-time code sweeper", kSweepPeriod,
                                                         [](const base::Context&) { otpChallenges().sweep(); });
  sweeper->start();
}

namespace internal {

void advanceOTPClockForTesting(base::Duration by) {
  // The count is turned back into a `base::Duration` when read, so the unit survives the round
  // trip. Advancing by 61 s, for example, gets a test past the resend interval.
  clockOffsetNanos.fetch_add(by.count(), std::memory_order_relaxed);
}
// Sets time back for challenges that already exist: one made after a ten-minute advance, with a
// five-minute lifetime, then has about 15 minutes left and refuses resends for about 11.
void resetOTPClockForTesting() { clockOffsetNanos.store(0, std::memory_order_relaxed); }

}  // namespace internal

}  // namespace tolvane
