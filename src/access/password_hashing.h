// Checking a typed password against a stored hash, and moving old hash forms
// to bcrypt. Stored values come in four forms: a bcrypt hash ("$2a$", "$2b$"
// or "$2y$"), a legacy SHA-256 digest (exactly 64 hex digits, either case),
// legacy plain text (any other non-empty value) and the empty value, which
// never matches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

class SQLUserStore;

struct PasswordVerdict {
  bool match = false;
  // True for both legacy forms, matched or not: they should become bcrypt.
  bool needsUpgrade = false;
};

// Compares `password` with `storedHash`. Both legacy comparisons take the
// same time wherever the inputs differ; bcrypt's takes its cost.
PasswordVerdict verifyPassword(std::string_view storedHash, std::string_view password);

// The SHA-256 digest of the password's bytes as 64 lower-case hex digits.
std::string legacySHA256(std::string_view password);

// A new bcrypt hash at the console's cost (12). Fails for a password bcrypt
// cannot take whole (over 72 bytes or holding a NUL byte).
base::Result<std::string> hashPassword(std::string_view password);

// Hashes the password with bcrypt and stores it for the user (not bound to any
// request); the new hash on success. "user database is not initialized"
// without a store; otherwise the hashing or store error as it comes.
base::Result<std::string> storeBcryptPassword(const SQLUserStore* store, std::string_view username,
                                              std::string_view password);

// `storeBcryptPassword` against the process-wide store, then, once the store
// has accepted the hash, puts it into the user's record of the snapshot (when
// the user is there). On failure the snapshot is unchanged.
base::Result<void> upgradePasswordToBcrypt(std::string_view username, std::string_view password);

// "password hashing is busy": the gate's queue is full.
extern const base::ErrorKind errPasswordHashingBusy;

// Bounds the bcrypt work that callers without an account can cause. One
// comparison at the console's cost takes a core for about a quarter of a
// second, so a few dozen sign-in guesses in parallel would starve every
// other request. At most `slots` callers hash at once and at most `queue`
// more wait for a slot; a caller past both is refused at once.
class PasswordHashingGate {
 public:
  PasswordHashingGate(size_t slots, size_t queue) : slots_(slots), queue_(queue) {}
  PasswordHashingGate(const PasswordHashingGate&) = delete;
  PasswordHashingGate& operator=(const PasswordHashingGate&) = delete;

  // One admitted caller; leaving the scope lets the next waiter in.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    // Leaves the gate now (the destructor then does nothing).
    void release();

   private:
    friend class PasswordHashingGate;
    explicit Slot(PasswordHashingGate* gate) : gate_(gate) {}
    PasswordHashingGate* gate_;
  };

  // A slot: at once when one is free, else after waiting in the queue.
  // errPasswordHashingBusy when the queue is full; the context's error when
  // it ends while waiting.
  base::Result<Slot> enter(const base::Context& ctx);
  // New limits (tests); callers already admitted or waiting stay.
  void configure(size_t slots, size_t queue);
  // Callers hashing now, and waiting (tests and diagnostics).
  size_t running() const;
  size_t waiting() const;

 private:
  void leave();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t slots_;
  size_t queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

// The process-wide gate of sign-in: twice as many slots as the machine has
// hardware threads, and as many again waiting.
PasswordHashingGate& passwordHashingGate();

}  // namespace tolvane
