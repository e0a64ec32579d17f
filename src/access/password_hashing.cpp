/*
 * Verifies passwords against stored values of several forms, replaces old forms with bcrypt, and
 * limits how many callers hash at once. An upgrade hashes, writes to the store and then updates
 * the snapshot, stopping at the first failure. The gate is separate: the functions here do not
 * enter it, so a caller takes a Slot first and holds it while hashing.
 */
#include "access/password_hashing.h"

#include <algorithm>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/text/strings.h"
#include "access/user_snapshot.h"
#include "store/user_store.h"

namespace tolvane {

namespace crypto = base::crypto;

namespace {

bool isBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

bool isLegacyDigest(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (base::text::hexDigitValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

// The order of the tests decides the form. The empty value goes first, because the plain-text
// comparison at the end would let an empty password match it.
PasswordVerdict verifyPassword(std::string_view storedHash, std::string_view password) {
  if (storedHash.empty()) return {};
  if (isBcryptHash(storedHash)) return {crypto::bcryptCompare(storedHash, password).has_value(), false};
  if (isLegacyDigest(storedHash)) {
    // The computed digest is in lower case, so a digest stored in upper case has to be lowered to
    // match.
    return {crypto::constantTimeEqual(base::text::toLower(storedHash), legacySHA256(password)), true};
  }
  return {crypto::constantTimeEqual(storedHash, password), true};
}

std::string legacySHA256(std::string_view password) { return crypto::sha256Hex(password); }

base::Result<std::string> hashPassword(std::string_view password) {
  return crypto::bcryptHash(password, kPasswordBcryptCost);
}

base::Result<std::string> storeBcryptPassword(const SQLUserStore* store, std::string_view username,
                                              std::string_view password) {
  if (store == nullptr || !store->db) return base::fail("user database is not initialized");
  auto hash = hashPassword(password);
  if (!hash) return hash;
  if (auto stored = store->SetPasswordHash(base::Context::background(), username, *hash); !stored) return base::fail(std::move(stored.error()));
  return hash;
}

base::Result<void> upgradePasswordToBcrypt(std::string_view username, std::string_view password) {
  auto hash = storeBcryptPassword(userStore(), username, password);
  if (!hash) return base::fail(std::move(hash.error()));
  // Only once the store holds the new hash may the snapshot show it.
  setSnapshotPasswordHash(username, std::move(*hash));
  return {};
}

const base::ErrorKind errPasswordHashingBusy{"password hashing is busy"};

void PasswordHashingGate::Slot::release() {
  // The pointer is cleared before leaving, so a second release or the destructor cannot lower the
  // count twice.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
}

base::Result<PasswordHashingGate::Slot> PasswordHashingGate::enter(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // A newcomer takes a free slot without regard to those waiting, so admission is not in order
    // of arrival.
    if (running_ < slots_) {
      ++running_;
      return Slot(this);
    }
    if (waiting_ >= queue_) return base::fail(errPasswordHashingBusy, std::string(errPasswordHashingBusy.name));
    ++waiting_;
  }
  // The end of the context wakes the wait. The callback takes the lock, so
  // it cannot slip between the test and the wait; it is registered, and
  // unregistered (after `lock` lets go), without the lock held, because it
  // runs at once when the context has already ended.
  base::DoneRegistration wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return running_ < slots_ || ctx.done(); });
  --waiting_;
  // A free slot wins even when the context has ended as well.
  if (running_ < slots_) {
    ++running_;
    return Slot(this);
  }
  return base::fail(ctx.err().value_or(base::Error(base::errContextCanceled, "context canceled")));
}

void PasswordHashingGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  // One slot was freed, so waking one waiter is enough.
  freed_.notify_one();
}

void PasswordHashingGate::configure(size_t slots, size_t queue) {
  {
    std::lock_guard lock(mu_);
    slots_ = slots;
    queue_ = queue;
  }
  // Raised limits can admit several waiters, so all are woken. With lowered limits running_ may
  // exceed slots_ for a while, and nobody enters until it falls below.
  freed_.notify_all();
}

size_t PasswordHashingGate::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t PasswordHashingGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

PasswordHashingGate& passwordHashingGate() {
  // hardware_concurrency may return 0 when the number is unknown; counting that as 1 keeps two
  // slots. With 8 threads, 16 callers hash, 16 wait and the 33rd is refused.
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  static PasswordHashingGate gate(2 * cores, 2 * cores);
  return gate;
}

}  // namespace tolvane
