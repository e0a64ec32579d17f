// One-time sign-in codes: when codes are required, a correct password only
// starts a challenge; a six-digit code mailed to the account's address
// finishes the sign-in. Challenges live in memory only, under one lock, and
// hold the code as a salt and an HMAC, never as text.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::http {
class Request;
class ResponseWriter;
}  // namespace tolvane::base::http

namespace tolvane {

struct User;

// The errors of the challenge operations; the handlers turn them into
// replies and never show these texts.
extern const base::ErrorKind errOTPChallengeNotFound;  // "otp challenge not found or expired"
extern const base::ErrorKind errOTPIncorrectCode;      // "incorrect verification code"
extern const base::ErrorKind errOTPTooManyAttempts;    // "too many incorrect attempts"
extern const base::ErrorKind errOTPTooRecent;          // "verification code was requested too recently"
extern const base::ErrorKind errOTPResendLimit;        // "verification code resend limit reached"

// Checks allowed per code (a resend starts a new count), resends allowed
// per challenge, and the least time between two sends.
inline constexpr int kOTPMaxAttempts = 5;
inline constexpr int kOTPMaxResends = 3;
inline constexpr base::Duration kOTPResendInterval = std::chrono::seconds(60);
inline constexpr int kOTPCodeLength = 6;

// One pending second step of a sign-in.
struct otpChallenge {
  std::string ID;        // 43 characters of URL-safe base64; the table key
  std::string Username;  // as typed at sign-in
  std::string Email;     // where the code goes (the account's address, trimmed)
  std::string CodeSalt;  // 32 random bytes, also the HMAC key
  std::string CodeMAC;   // HMAC-SHA-256 of the code under CodeSalt
  base::Clock::time_point Created;
  base::Clock::time_point Expires;  // Created + lifetime; never moved
  int Attempts = 0;                 // codes checked since the last send
  int Resends = 0;
  base::Clock::time_point LastSent;
  std::optional<base::Error> DeliveryError;  // set while the first delivery has failed
};

// A challenge as handed out, with the code that only its mail may carry.
struct OTPIssuedChallenge {
  otpChallenge challenge;
  std::string code;
};

// A code held as its salt and MAC.
struct OTPSealedCode {
  std::string salt;
  std::string mac;
};

// The current time of every one-time-code and password-reset rule. The
// steady clock, so a change of the wall clock neither expires nor revives
// codes.
base::Clock::time_point otpNow();

// TOLVANE_OTP_TTL as loaded at start-up, or five minutes when not positive.
base::Duration otpLifetime();

// HMAC-SHA-256 keyed with `salt` over `code` trimmed of white space.
std::string otpCodeMAC(std::string_view salt, std::string_view code);
// A fresh 32-byte salt and the MAC of `code` under it; "generate otp salt:
// ..." when the random source fails.
base::Result<OTPSealedCode> sealOTPCode(std::string_view code);
// True when `code` has the MAC `mac` under `salt`, compared in constant
// time; false when either is empty.
bool openOTPCode(std::string_view salt, std::string_view mac, std::string_view code);

// One check of a mailed code, taken under the owning table's lock: the
// challenge under `key` counts the attempt; an expired challenge, or one
// checked more than `maxAttempts` times, is removed. The code itself is
// compared afterwards, outside the lock, with `openOTPCode`.
struct CodeAttempt {
  enum Outcome { Missing, Expired, Exhausted, Open } outcome = Missing;
  std::string username;
  std::string salt;  // set for Open
  std::string mac;   // set for Open
  int attempts = 0;
};
template <class Challenges, class Key>
CodeAttempt takeCodeAttempt(Challenges& challenges, const Key& key, base::Clock::time_point now, int maxAttempts) {
  CodeAttempt a;
  auto it = challenges.find(key);
  if (it == challenges.end()) return a;
  auto& c = it->second;
  if (now > c.Expires) {
    challenges.erase(it);
    a.outcome = CodeAttempt::Expired;
    return a;
  }
  a.attempts = ++c.Attempts;
  if (a.attempts > maxAttempts) {
    a.outcome = CodeAttempt::Exhausted;
    a.username = std::move(c.Username);
    challenges.erase(it);
    return a;
  }
  a.outcome = CodeAttempt::Open;
  a.username = c.Username;
  a.salt = c.CodeSalt;
  a.mac = c.CodeMAC;
  return a;
}
// Under the owning table's lock: removes the challenge under `key` only if it
// still holds the code `mac`, so a code is good once and a newer send is never
// ended by a check of an older one. True when it was removed.
template <class Challenges, class Key>
bool removeChallengeIfCode(Challenges& challenges, const Key& key, std::string_view mac) {
  auto it = challenges.find(key);
  if (it == challenges.end() || it->second.CodeMAC != mac) return false;
  challenges.erase(it);
  return true;
}
// A uniformly drawn 000000..999999, always six digits.
base::Result<std::string> generateOTPCode();
// 32 random bytes in unpadded URL-safe base64 (43 characters).
base::Result<std::string> generateOTPChallengeID();

// Whole seconds until the challenge expires, truncated, never below 0.
int64_t otpRemainingSeconds(const otpChallenge& challenge);
// "jo***@example.com" (first two bytes of the local part kept when it is
// longer than two, every other byte a "*"); "your registered email address"
// when there is no "@" or it comes first.
std::string maskEmail(std::string_view address);

// TOLVANE_OTP_BYPASS_EMAIL trimmed and lower-cased, read on every call.
std::string otpBypassEmail();
// True only when a bypass address is set and equals `email` (trimmed)
// ignoring letter case.
bool otpBypassAllowed(std::string_view email);
// The account's address trimmed; "account %q has no email address on file"
// when blank.
base::Result<std::string> otpUserEmail(const User& user);

// The table of pending challenges. Every operation is one short critical
// section; code comparisons run outside it, on copied values, and no mail is
// sent under it.
class OTPChallengeTable {
 public:
  // Makes a code and a challenge for `username` mailed to `email`, replacing
  // every earlier challenge of that user (user names compared ignoring
  // letter case). Errors: "generate otp code: ...", "generate otp salt:
  // ...", "generate otp challenge id: ...".
  base::Result<OTPIssuedChallenge> create(std::string_view username, std::string_view email);
  void remove(std::string_view id);
  // The user name when `code` is the challenge's code (the challenge is then
  // used up). errOTPChallengeNotFound for an unknown or expired challenge;
  // errOTPIncorrectCode for a wrong code; errOTPTooManyAttempts on the fifth
  // wrong code since the last send (the challenge is then gone).
  base::Result<std::string> verify(std::string_view id, std::string_view code);
  // A new code for the challenge at least 60 s after the last send, at most
  // three times: the attempt count starts again, the expiry and the delivery
  // mark stay. errOTPTooRecent, errOTPResendLimit, or errOTPChallengeNotFound
  // (also when no new code could be made).
  base::Result<OTPIssuedChallenge> markResent(std::string_view id);
  // The delivery mark of a challenge; a challenge gone meanwhile is left
  // alone.
  void recordDeliveryFailure(std::string_view id, base::Error error);
  void clearDeliveryFailure(std::string_view id);
  bool deliveryFailed(std::string_view id) const;
  // Removes every expired challenge; returns how many went.
  size_t sweep();
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Removes the challenge only while it still holds `mac`, so that a code
  // checked against an older send never ends a newer one. True when removed.
  bool removeIfCode(std::string_view id, std::string_view mac);

  mutable std::mutex mu_;
  std::unordered_map<std::string, otpChallenge, Hash, std::equal_to<>> challenges_;
};

// The process-wide table and its operations.
OTPChallengeTable& otpChallenges();
base::Result<OTPIssuedChallenge> createOTPChallenge(std::string_view username, std::string_view email);
void deleteOTPChallenge(std::string_view id);
base::Result<std::string> verifyOTPChallenge(std::string_view id, std::string_view code);
base::Result<OTPIssuedChallenge> markOTPResent(std::string_view id);
void recordOTPDeliveryFailure(std::string_view id, base::Error error);
void clearOTPDeliveryFailure(std::string_view id);
bool otpDeliveryFailed(std::string_view id);

// Sends the code of `challenge`: with TOLVANE_OTP_LOG_CODES on it is also
// logged, and without SMTP the log is then the only delivery (success).
// Otherwise the code mail, naming `requestAddress` when not empty.
base::Result<> deliverOTPCodeTo(const otpChallenge& challenge, std::string_view code,
                                std::string_view requestAddress);
// deliverOTPCodeTo on a task of its own; its outcome sets or clears the
// challenge's delivery mark (failures are logged with the address masked).
void deliverOTPCodeInBackground(otpChallenge challenge, std::string code, std::string requestAddress);

// The limiter key of a request: its client address in text form, or
// "unknown".
std::string otpRateLimitKey(const base::http::Request& request);
// deliverOTPCodeInBackground with the request's client address, taken while
// the request is still at hand.
void deliverOTPCodeAsync(const otpChallenge& challenge, std::string code, const base::http::Request& request);
// deliverOTPCodeTo on the calling thread (resends wait for their mail).
base::Result<> deliverOTPCode(const otpChallenge& challenge, std::string_view code,
                              const base::http::Request& request);

// The second step of a sign-in whose password was right, for `user` as the
// snapshot holds it: starts a challenge, mails the code in the background
// and writes the whole reply ("Verification code sent", 200, success false,
// with the challenge; 429 with Retry-After "900" after 10 starts from one
// client in 15 minutes; the no-address reply; a plain-text 500 when no
// challenge could be made). No session is made here.
void beginOTPChallenge(base::http::ResponseWriter& w, base::http::Request& r, const User& user);
// POST /api/auth/otp/verify (unguarded): a right code signs the user in
// through issueSession; failures answer 200 with their texts, and 429 with
// Retry-After "900" after 15 failures from one client in 15 minutes.
void otpVerifyHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/auth/otp/resend (unguarded): mails a new code for the challenge
// and waits for the mail; always 200.
void otpResendHandler(base::http::ResponseWriter& w, base::http::Request& r);

// Starts the process-wide sweeper that removes expired challenges every
// 60 s for the life of the process. Start-up only, once.
void startOTPSweeper();

namespace internal {

// Moves otpNow() forward by `by` (cumulative), so tests can pass minutes of
// expiry and resend rules without waiting; resetOTPClockForTesting undoes it.
void advanceOTPClockForTesting(base::Duration by);
void resetOTPClockForTesting();

}  // namespace internal

}  // namespace tolvane
