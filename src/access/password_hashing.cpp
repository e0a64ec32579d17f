#include "access/password_hashing.h"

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

PasswordVerdict verifyPassword(std::string_view storedHash, std::string_view password) {
  if (storedHash.empty()) return {};
  if (isBcryptHash(storedHash)) return {crypto::bcryptCompare(storedHash, password).has_value(), false};
  if (isLegacyDigest(storedHash)) {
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

}  // namespace tolvane
