#include "access/password_reset.h"

#include <algorithm>

#include "access/otp.h"
#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {

namespace text = base::text;

const base::ErrorKind errResetCodeNotFound{"reset code not found"};
const base::ErrorKind errResetCodeExpired{"reset code expired"};
const base::ErrorKind errResetTooManyAttempts{"too many incorrect attempts"};
const base::ErrorKind errResetIncorrectCode{"incorrect reset code"};

namespace {

constexpr auto kSweepPeriod = std::chrono::minutes(5);

std::unexpected<base::Error> fail(const base::ErrorKind& kind) {
  return base::fail(kind, std::string(kind.name));
}

}  // namespace

std::string normalizeResetEmail(std::string_view address) { return text::toLower(text::trimSpace(address)); }

std::string normalizeResetCode(std::string_view code) {
  std::string out = text::toUpper(text::trimSpace(code));
  std::erase_if(out, [](char c) { return c == ' ' || c == '-'; });
  return out;
}

base::Result<std::string> generateResetCode() {
  static_assert(kResetCodeAlphabet.size() == 32, "five bits choose one character");
  auto bytes = base::crypto::randomBytes(kResetCodeLength);
  if (!bytes) return base::fail(std::move(bytes.error()));
  std::string code(kResetCodeLength, '\0');
  for (size_t i = 0; i < kResetCodeLength; ++i) {
    code[i] = kResetCodeAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31u];
  }
  return code;
}

base::Result<std::string> passwordResetTable::create(std::string_view username, std::string_view email) {
  auto code = generateResetCode();
  if (!code) return base::fail(std::move(code.error()));
  auto sealed = sealOTPCode(*code);
  if (!sealed) return base::fail(std::move(sealed.error()));

  passwordResetChallenge c;
  c.Username = std::string(username);
  c.Email = std::string(email);
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  c.Created = otpNow();
  c.Expires = c.Created + kPasswordResetLifetime;

  std::string key = normalizeResetEmail(email);
  std::lock_guard lock(mu_);
  challenges_.insert_or_assign(std::move(key), std::move(c));
  return code;
}

base::Result<std::string> passwordResetTable::consume(std::string_view email, std::string_view code) {
  const std::string key = normalizeResetEmail(email);
  const auto now = otpNow();
  std::string username, salt, mac;
  int attempts = 0;
  {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(key);
    if (it == challenges_.end()) return fail(errResetCodeNotFound);
    passwordResetChallenge& c = it->second;
    if (now > c.Expires) {
      challenges_.erase(it);
      return fail(errResetCodeExpired);
    }
    attempts = ++c.Attempts;
    if (attempts > kPasswordResetMaxAttempts) {
      username = std::move(c.Username);
      challenges_.erase(it);
    } else {
      username = c.Username;
      salt = c.CodeSalt;
      mac = c.CodeMAC;
    }
  }
  if (attempts > kPasswordResetMaxAttempts) {
    base::log::printf("auth: password reset for {} destroyed after {} incorrect attempts", text::quote(username),
                      attempts - 1);
    return fail(errResetTooManyAttempts);
  }
  if (!openOTPCode(salt, mac, normalizeResetCode(code))) return fail(errResetIncorrectCode);

  // A code is good once: of two resets racing with it, one wins, and a code
  // replaced meanwhile by a newer request no longer counts.
  std::lock_guard lock(mu_);
  auto it = challenges_.find(key);
  if (it == challenges_.end() || it->second.CodeMAC != mac) return fail(errResetCodeNotFound);
  challenges_.erase(it);
  return username;
}

void passwordResetTable::remove(std::string_view email) {
  const std::string key = normalizeResetEmail(email);
  std::lock_guard lock(mu_);
  challenges_.erase(key);
}

size_t passwordResetTable::sweep() {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  return std::erase_if(challenges_, [&](const auto& entry) { return now > entry.second.Expires; });
}

size_t passwordResetTable::size() const {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

passwordResetTable& passwordResetChallenges() {
  static auto* table = new passwordResetTable();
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

void startPasswordResetSweeper() {
  static auto* sweeper = new challengeSweeper(kSweepPeriod, [] { passwordResetChallenges().sweep(); });
  sweeper->start();
}

}  // namespace tolvane
