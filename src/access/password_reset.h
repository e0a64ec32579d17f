// Password reset by e-mailed code: an eight-character code bound to the
// account's address, held in memory for 15 minutes as a salt and an HMAC,
// good for one use and at most five wrong tries.
#pragma once

#include <mutex>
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

// The errors of the challenge operations; every one of them reaches the
// caller as the same "invalid or has expired" reply.
extern const base::ErrorKind errResetCodeNotFound;       // "reset code not found"
extern const base::ErrorKind errResetCodeExpired;        // "reset code expired"
extern const base::ErrorKind errResetTooManyAttempts;    // "too many incorrect attempts"
extern const base::ErrorKind errResetIncorrectCode;      // "incorrect reset code"

// How long a reset code lives (fixed at creation) and how many wrong codes
// it survives.
inline constexpr base::Duration kPasswordResetLifetime = std::chrono::minutes(15);
inline constexpr int kPasswordResetMaxAttempts = 5;
// The code alphabet: no I, O, 0 or 1, which read alike.
inline constexpr std::string_view kResetCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kResetCodeLength = 8;

// One pending reset, keyed by the normalised address.
struct passwordResetChallenge {
  std::string Username;
  std::string Email;     // the account's stored address
  std::string CodeSalt;  // 32 random bytes, also the HMAC key
  std::string CodeMAC;   // otpCodeMAC of the code
  base::Clock::time_point Created;
  base::Clock::time_point Expires;  // Created + 15 minutes
  int Attempts = 0;
};

// The address trimmed and lower-cased: the key of the table and of the
// reset throttles.
std::string normalizeResetEmail(std::string_view address);
// The code as typed, trimmed and upper-cased, every space and "-" removed.
std::string normalizeResetCode(std::string_view code);
// Eight characters of the alphabet, each chosen uniformly by the low five
// bits of one random byte.
base::Result<std::string> generateResetCode();

// The table of pending resets, one per address. Code comparisons run
// outside its lock, on copied values.
class PasswordResetTable {
 public:
  // A fresh code for the account, replacing an earlier one for the same
  // address. Errors of the random source.
  base::Result<std::string> create(std::string_view username, std::string_view email);
  // The user name when `code` matches (the challenge is then used up).
  // errResetCodeNotFound, errResetCodeExpired (removed), errResetIncorrectCode
  // (kept), or errResetTooManyAttempts on the sixth try of any code
  // (removed, logged).
  base::Result<std::string> consume(std::string_view email, std::string_view code);
  void remove(std::string_view email);
  // Removes the address's challenge only while it is still the one of
  // `code` (a newer request may have replaced it); true when it went.
  bool removeIfCode(std::string_view email, std::string_view code);
  // Removes every expired challenge; returns how many went.
  size_t sweep();
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, passwordResetChallenge, Hash, std::equal_to<>> challenges_;
};

// The process-wide table and its operations.
PasswordResetTable& passwordResetChallenges();
base::Result<std::string> createPasswordResetChallenge(std::string_view username, std::string_view email);
base::Result<std::string> consumePasswordResetChallenge(std::string_view email, std::string_view code);
void deletePasswordResetChallenge(std::string_view email);

// The plain-text body of the reset mail.
std::string passwordResetMailBody(std::string_view username, std::string_view code);

// POST /api/auth/forgot (unguarded). After the three input checks (400)
// every outcome is the same neutral 200 reply, so the reply never tells
// whether an account has that address; a code is made and mailed only for
// an enabled account, at most 5 times per address and client in 15 minutes.
// The mail goes out in the background, so a real address answers as fast as
// an unknown one; a code whose mail fails is withdrawn then.
void forgotCredentials(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/auth/reset (unguarded): with the right code, stores the new
// password's bcrypt hash, reloads the snapshot, ends every session of the
// user and clears the user's sign-in throttle. One reply for every code
// problem; 429 after 15 failures per address and client in 15 minutes.
void resetPassword(base::http::ResponseWriter& w, base::http::Request& r);

// Starts the process-wide sweeper that removes expired reset challenges
// every 5 minutes for the life of the process. Start-up only, once, after
// startOTPSweeper.
void startPasswordResetSweeper();

}  // namespace tolvane
