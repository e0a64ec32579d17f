// The one-time seeding of an empty store: from a legacy users file, or with a
// single administrator from the bootstrap settings. The marker in the
// metadata table is written in the same transaction as the users, so a
// seeding happens completely or not at all, and never twice.
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/roles.h"
#include "store/repository_config.h"
#include "store/schema_internal.h"

namespace tolvane {
namespace {

struct LegacyUserConfig {
  std::vector<User> users;
};

}  // namespace
}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::LegacyUserConfig> {
  using T = tolvane::LegacyUserConfig;
  static constexpr auto list = std::make_tuple(field("users", &T::users));
};

namespace tolvane {

using base::Context;
using base::Error;
using base::Result;
namespace text = base::text;

namespace {

bool isBcryptHash(std::string_view s) { return s.starts_with("$2a$") || s.starts_with("$2b$") || s.starts_with("$2y$"); }

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The administrator of the bootstrap settings. The password is taken exactly
// as set; the address falls back to the administrator address only when its
// variable is not set at all.
User bootstrapAdministrator() {
  User admin;
  admin.Username = envString("TOLVANE_BOOTSTRAP_ADMIN_USERNAME", "");
  admin.Password = lookupAppEnv("TOLVANE_BOOTSTRAP_ADMIN_PASSWORD").value_or("");
  admin.Email = envString("TOLVANE_BOOTSTRAP_ADMIN_EMAIL", appConfig().AdminEmail);
  admin.Role = "admin";
  admin.Enabled = true;
  return admin;
}

Result<void> markImported(const Context& ctx, base::sql::Tx& tx) {
  return setMetadataTx(ctx, tx, kMetaLegacyUsersImported, store_internal::metadataTimestamp());
}

Result<void> importUserTx(const Context& ctx, base::sql::Tx& tx, const User& legacy,
                          std::unordered_map<std::string, int64_t>& projectIDs) {
  const std::string username(text::trimSpace(legacy.Username));
  const std::string email(text::trimSpace(legacy.Email));
  const std::string role = text::toLower(text::trimSpace(legacy.Role));
  if (username.empty() || email.empty()) return base::fail("legacy users must have a username and email");
  if (!roleTable().contains(role)) {
    return base::fail(fmt::format("legacy user {} references unknown role {}", text::quote(username), text::quote(role)));
  }
  auto hash = prepareImportedPassword(username, legacy.Password);
  if (!hash) return base::fail(std::move(hash.error()));
  auto inserted = tx.exec(ctx, "INSERT INTO users (username, password_hash, role, email, enabled) VALUES (?, ?, ?, ?, ?)",
                          username, *hash, role, email, legacy.Enabled);
  if (!inserted) return base::fail(normalizeStoreError(std::move(inserted.error())));
  const int64_t userID = inserted->lastInsertId;

  std::unordered_set<int64_t> linked;
  for (const RepositoryConfig& repo : legacy.Repositories) {
    auto valid = validateRepositoryConfig(repo);
    if (!valid) {
      return base::fail(Error::wrapPrefix(fmt::format("legacy user {} project", text::quote(username)),
                                          std::move(valid.error())));
    }
    // Projects are shared by name: the first listing creates or updates the
    // project, later ones only link to it.
    const std::string key = text::toLower(valid->ProjectName);
    auto known = projectIDs.find(key);
    if (known == projectIDs.end()) {
      auto id = upsertProjectTx(ctx, tx, *valid);
      if (!id) return base::fail(std::move(id.error()));
      known = projectIDs.emplace(key, *id).first;
    }
    if (!linked.insert(known->second).second) continue;
    auto link = tx.exec(ctx, "INSERT INTO user_projects (user_id, project_id) VALUES (?, ?)", userID, known->second);
    if (!link) return base::fail(std::move(link.error()));
  }
  return {};
}

}  // namespace

Result<std::string> prepareImportedPassword(std::string_view username, std::string_view password) {
  if (isBcryptHash(password)) return std::string(password);
  if (isSha256Hex(password)) return text::toLower(password);
  if (password.empty()) return base::fail(fmt::format("legacy user {} has no password", text::quote(username)));
  // bcrypt refuses what it could only take in part (over 72 bytes, or a NUL
  // byte): the password is never silently shortened.
  return base::crypto::bcryptHash(password, kPasswordBcryptCost);
}

Result<int> SQLUserStore::importLegacyUsers(const Context& ctx, std::string_view path) const {
  auto marker = metadata(ctx, kMetaLegacyUsersImported);
  if (!marker) return base::fail(std::move(marker.error()));
  if (marker->has_value()) return 0;

  auto count = userCount(ctx);
  if (!count) return base::fail(std::move(count.error()));
  if (*count > 0) {
    auto tx = db->begin(ctx);
    if (!tx) return base::fail(std::move(tx.error()));
    if (auto r = markImported(ctx, *tx); !r) return base::fail(std::move(r.error()));
    if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
    return 0;
  }

  LegacyUserConfig config;
  if (!text::trimSpace(path).empty()) {
    auto content = base::fsx::readFile(std::string(path));
    if (content) {
      if (auto r = base::json::decode(*content, config); !r) {
        return base::fail(Error::wrapPrefix("parse legacy user file", std::move(r.error())));
      }
    } else if (!base::isNotExist(content.error())) {
      return base::fail(Error::wrapPrefix("read legacy user file", std::move(content.error())));
    }
  }
  if (config.users.empty()) {
    User admin = bootstrapAdministrator();
    if (admin.Username.empty() || admin.Password.empty() || admin.Email.empty()) {
      return base::fail(
          "user database is empty: provide a legacy users.json or set TOLVANE_BOOTSTRAP_ADMIN_USERNAME, "
          "TOLVANE_BOOTSTRAP_ADMIN_PASSWORD, and TOLVANE_BOOTSTRAP_ADMIN_EMAIL");
    }
    config.users.push_back(std::move(admin));
  }

  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  std::unordered_map<std::string, int64_t> projectIDs;
  for (const User& user : config.users) {
    if (auto r = importUserTx(ctx, *tx, user, projectIDs); !r) return base::fail(std::move(r.error()));
  }
  if (auto r = markImported(ctx, *tx); !r) return base::fail(std::move(r.error()));
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return static_cast<int>(config.users.size());
}

}  // namespace tolvane
