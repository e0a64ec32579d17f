// Checking a typed password against a stored hash, and moving old hash forms
// to bcrypt. Stored values come in four forms: a bcrypt hash ("$2a$", "$2b$"
// or "$2y$"), a legacy SHA-256 digest (exactly 64 hex digits, either case),
// legacy plain text (any other non-empty value) and the empty value, which
// never matches.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tolvane
