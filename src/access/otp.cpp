#include "access/otp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "access/user.h"
#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/mail.h"
#include "notify/mail_otp.h"
#include "server/config_env.h"
#include "server/tune_config.h"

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

std::atomic<int64_t> clockOffsetNanos{0};

std::unexpected<base::Error> fail(const base::ErrorKind& kind) {
  return base::fail(kind, std::string(kind.name));
}

}  // namespace

base::Clock::time_point otpNow() {
  return base::Clock::now() + base::Duration(clockOffsetNanos.load(std::memory_order_relaxed));
}

base::Duration otpLifetime() {
  const base::Duration ttl = tuneConfig().otpTTL;
  return ttl > base::Duration::zero() ? ttl : base::Duration(kDefaultLifetime);
}

std::string otpCodeMAC(std::string_view salt, std::string_view code) {
  const auto mac = crypto::hmacSha256(salt, text::trimSpace(code));
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

base::Result<otpSealedCode> sealOTPCode(std::string_view code) {
  auto salt = crypto::randomBytes(kSaltBytes);
  if (!salt) return base::fail(base::Error::wrapPrefix("generate otp salt", std::move(salt.error())));
  otpSealedCode sealed{std::move(*salt), {}};
  sealed.mac = otpCodeMAC(sealed.salt, code);
  return sealed;
}

bool openOTPCode(std::string_view salt, std::string_view mac, std::string_view code) {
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
    std::memcpy(&v, bytes->data(), sizeof v);
    if (v < kBound) return fmt::format("{:06d}", v % 1000000u);
  }
}

base::Result<std::string> generateOTPChallengeID() {
  auto bytes = crypto::randomBytes(kChallengeIDBytes);
  if (!bytes) return base::fail(base::Error::wrapPrefix("generate otp challenge id", std::move(bytes.error())));
  return crypto::base64Encode(*bytes, crypto::Base64::rawUrl);
}

int64_t otpRemainingSeconds(const otpChallenge& challenge) {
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

base::Result<otpIssuedChallenge> otpChallengeTable::create(std::string_view username, std::string_view email) {
  auto code = generateOTPCode();
  if (!code) return base::fail(std::move(code.error()));
  auto sealed = sealOTPCode(*code);
  if (!sealed) return base::fail(std::move(sealed.error()));
  auto id = generateOTPChallengeID();
  if (!id) return base::fail(std::move(id.error()));

  otpIssuedChallenge issued;
  otpChallenge& c = issued.challenge;
  c.ID = std::move(*id);
  c.Username = std::string(username);
  c.Email = std::string(email);
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  c.Created = c.LastSent = otpNow();
  c.Expires = c.Created + otpLifetime();
  issued.code = std::move(*code);

  std::lock_guard lock(mu_);
  std::erase_if(challenges_, [&](const auto& entry) { return text::equalFold(entry.second.Username, username); });
  challenges_.emplace(c.ID, c);
  return issued;
}

void otpChallengeTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) challenges_.erase(it);
}

bool otpChallengeTable::removeIfCode(std::string_view id, std::string_view mac) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end() || it->second.CodeMAC != mac) return false;
  challenges_.erase(it);
  return true;
}

base::Result<std::string> otpChallengeTable::verify(std::string_view id, std::string_view code) {
  const auto now = otpNow();
  std::string username, salt, mac;
  int attempts = 0;
  {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(id);
    if (it == challenges_.end()) return fail(errOTPChallengeNotFound);
    otpChallenge& c = it->second;
    if (now > c.Expires) {
      challenges_.erase(it);
      return fail(errOTPChallengeNotFound);
    }
    attempts = ++c.Attempts;
    if (attempts > kOTPMaxAttempts) {
      username = std::move(c.Username);
      challenges_.erase(it);
    } else {
      username = c.Username;
      salt = c.CodeSalt;
      mac = c.CodeMAC;
    }
  }
  if (attempts > kOTPMaxAttempts) {
    base::log::printf("auth: otp challenge for {} destroyed after {} incorrect attempts", text::quote(username),
                      attempts - 1);
    return fail(errOTPTooManyAttempts);
  }
  if (openOTPCode(salt, mac, code)) {
    // A code is good once: of two checks racing with it, one wins.
    if (!removeIfCode(id, mac)) return fail(errOTPChallengeNotFound);
    return username;
  }
  if (attempts < kOTPMaxAttempts) return fail(errOTPIncorrectCode);
  removeIfCode(id, mac);
  return fail(errOTPTooManyAttempts);
}

base::Result<otpIssuedChallenge> otpChallengeTable::markResent(std::string_view id) {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return fail(errOTPChallengeNotFound);
  otpChallenge& c = it->second;
  if (now > c.Expires) {
    challenges_.erase(it);
    return fail(errOTPChallengeNotFound);
  }
  if (now - c.LastSent < kOTPResendInterval) return fail(errOTPTooRecent);
  if (c.Resends >= kOTPMaxResends) return fail(errOTPResendLimit);
  auto code = generateOTPCode();
  if (!code) return fail(errOTPChallengeNotFound);
  auto sealed = sealOTPCode(*code);
  if (!sealed) return fail(errOTPChallengeNotFound);
  c.CodeSalt = std::move(sealed->salt);
  c.CodeMAC = std::move(sealed->mac);
  c.Resends++;
  c.LastSent = now;
  c.Attempts = 0;
  return otpIssuedChallenge{c, std::move(*code)};
}

void otpChallengeTable::recordDeliveryFailure(std::string_view id, base::Error error) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) it->second.DeliveryError = std::move(error);
}

void otpChallengeTable::clearDeliveryFailure(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(id); it != challenges_.end()) it->second.DeliveryError.reset();
}

bool otpChallengeTable::deliveryFailed(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  return it != challenges_.end() && it->second.DeliveryError.has_value();
}

size_t otpChallengeTable::sweep() {
  const auto now = otpNow();
  std::lock_guard lock(mu_);
  return std::erase_if(challenges_, [&](const auto& entry) { return now > entry.second.Expires; });
}

size_t otpChallengeTable::size() const {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

otpChallengeTable& otpChallenges() {
  // Never destroyed: background deliveries may still reach it while the
  // process ends.
  static auto* table = new otpChallengeTable();
  return *table;
}

base::Result<otpIssuedChallenge> createOTPChallenge(std::string_view username, std::string_view email) {
  return otpChallenges().create(username, email);
}
void deleteOTPChallenge(std::string_view id) { otpChallenges().remove(id); }
base::Result<std::string> verifyOTPChallenge(std::string_view id, std::string_view code) {
  return otpChallenges().verify(id, code);
}
base::Result<otpIssuedChallenge> markOTPResent(std::string_view id) { return otpChallenges().markResent(id); }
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
  std::thread([challenge = std::move(challenge), code = std::move(code),
               requestAddress = std::move(requestAddress)] {
    auto sent = deliverOTPCodeTo(challenge, code, requestAddress);
    if (!sent) {
      recordOTPDeliveryFailure(challenge.ID, sent.error());
      base::log::printf("auth: otp delivery to {} failed: {}", maskEmail(challenge.Email), sent.error().message());
      return;
    }
    clearOTPDeliveryFailure(challenge.ID);
  }).detach();
}

// ---- the sweeper -------------------------------------------------------------------

challengeSweeper::challengeSweeper(base::Duration period, std::function<void()> sweep)
    : period_(period), sweep_(std::move(sweep)) {}

challengeSweeper::~challengeSweeper() { stop(base::Context::background()); }

void challengeSweeper::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void challengeSweeper::stop(const base::Context&) {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

void challengeSweeper::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The stop token wakes this wait; nothing else needs to notify.
    wake_.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    sweep_();
    lock.lock();
  }
}

void startOTPSweeper() {
  static auto* sweeper = new challengeSweeper(kSweepPeriod, [] { otpChallenges().sweep(); });
  sweeper->start();
}

namespace internal {

void advanceOTPClockForTesting(base::Duration by) {
  clockOffsetNanos.fetch_add(by.count(), std::memory_order_relaxed);
}
void resetOTPClockForTesting() { clockOffsetNanos.store(0, std::memory_order_relaxed); }

}  // namespace internal

}  // namespace tolvane
