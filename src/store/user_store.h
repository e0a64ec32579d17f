// The SQL store: one object around the database handle that keeps every
// persistent record of the console (accounts, projects, permissions and the
// tables of the other subsystems), in an embedded SQLite file or on a MySQL
// server.
//
// Every statement binds its values ("?" placeholders); nothing the store is
// handed ever becomes part of the SQL text. Table and column names that vary
// come only from fixed lists inside the store.
//
// The store checks only what keeps its tables consistent: project rights are
// normalised, assigned projects must exist, and at least one enabled
// administrator stays. Everything else is the caller's: trim, check and hash
// before writing.
// Writes that touch several tables run in one transaction and leave nothing
// behind when they fail.
//
// Other subsystems add their own queries as free functions that take the
// store (its `db` and `driver` are public for that).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/sql.h"
#include "server/store_errors.h"
#include "store/records.h"
#include "store/user.h"

namespace tolvane {

// ---- errors ------------------------------------------------------------------

// The failure kinds errStoreNotFound, errStoreDuplicate and
// errStoreNeedsEnabledAdmin are in server/store_errors.h.

// Turns a uniqueness violation of either engine (its text holds "unique
// constraint", "duplicate entry" or "is not unique", in any case) into
// "record already exists: username, email, or project name is already in
// use", which wraps errStoreDuplicate. Any other error comes back unchanged.
base::Error normalizeStoreError(base::Error err);

// ---- metadata keys -----------------------------------------------------------

// Set once the one-time seeding of users has run or was found unnecessary.
inline constexpr std::string_view kMetaLegacyUsersImported = "legacy_users_imported";
// Set once the domain access level of existing grants has been raised.
inline constexpr std::string_view kMetaDomainAccessLevelBackfill = "domain_access_level_backfill_applied";
// Set once the operations-access columns have been back-filled.
inline constexpr std::string_view kMetaOperationsAccessV2 = "operations-access-v2";
// Set once reports access has been derived from operations access.
inline constexpr std::string_view kMetaReportsAccessBackfill = "reports_access_backfill_applied";
// The sealed cloud-provider settings (written by the cloud integrations).
inline constexpr std::string_view kMetaCloudProviderConfig = "cloud_provider_config_v1";

// ---- records -----------------------------------------------------------------

// A user as the store returns it. Entry k of `Projects` and entry k of
// `User.Repositories` describe the same assignment.
struct StoredUser {
  int64_t ID = 0;
  tolvane::User User;
  std::vector<ProjectRecord> Projects;

  // How the administrators' API shows this account: administrators with the
  // fixed administrator levels and no assignments, everyone else with the
  // levels that apply and one permissions entry per project. Never carries
  // a password or hash.
  AdminUserRecord adminRecord() const;
};

// The character rule of user names, for every writer that takes a name from
// a request (the administrators' API and the user's own settings), applied
// to the trimmed name: "username cannot contain spaces" for a blank, tab,
// carriage return or line feed; "username cannot contain control or
// invisible characters" for any other control or format character (NUL,
// zero-width spaces, direction overrides), which would let "admin\u200b"
// pass for "admin" in lists and in the audit log.
base::Result<void> checkUsernameCharacters(std::string_view username);

// A validated account as the administrators' API hands it to CreateUser and
// UpdateUser. Empty capability texts are stored as their defaults.
struct UserWrite : CapabilityLevels {
  std::string Username;
  std::string Email;
  std::string Role;
  bool Enabled = false;
  // Empty on update: the stored hash stays.
  std::string PasswordHash;
  std::vector<int64_t> ProjectIDs;
  std::vector<tolvane::ProjectPermissions> ProjectPermissions;
  // Absent: false on create, the stored value kept on update.
  std::optional<bool> AWSWhitelistEnabled;
  std::string DomainAccessMode;
  std::vector<std::string> DomainNames;
  std::string DomainAccessLevel;
  // Absent: the stored list and its flag stay. Present (even empty): the
  // list replaces the stored one and the flag is set for good.
  std::optional<std::vector<std::string>> TerminalCmdAllow;
  std::optional<std::vector<std::string>> TerminalCmdDeny;
};

// ---- the store -----------------------------------------------------------------

class SQLUserStore {
 public:
  SQLUserStore(std::shared_ptr<base::sql::DB> handle, std::string driverName)
      : db(std::move(handle)), driver(std::move(driverName)) {}

  // The pooled handle, shared by every thread; owned until shutdown.
  std::shared_ptr<base::sql::DB> db;
  // "sqlite" or "mysql". Statements take their MySQL form only when this is
  // exactly "mysql".
  std::string driver;

  // Whether statements take their MySQL form.
  bool isMySQL() const { return driver == "mysql"; }

  // Checks that the database answers; "user store is not initialized" when
  // there is no handle.
  base::Result<void> Ping(const base::Context& ctx) const;

  // Creates every table and brings an older schema forward; repeatable.
  // Only the opening calls it.
  base::Result<void> migrate(const base::Context& ctx) const;

  // The value of a metadata key; nullopt when the key is absent.
  base::Result<std::optional<std::string>> metadata(const base::Context& ctx, std::string_view key) const;
  // Sets a key in a transaction of its own.
  base::Result<void> setMetadata(const base::Context& ctx, std::string_view key, std::string_view value) const;

  base::Result<int64_t> userCount(const base::Context& ctx) const;
  // Whether an enabled user with the role admin (any letter case) exists.
  base::Result<bool> hasEnabledAdmin(const base::Context& ctx) const;

  // ---- user reads (five queries per load, whatever the number of users)

  // Enabled users in user-name order; administrators get every project with
  // all four accesses "write".
  base::Result<std::vector<StoredUser>> LoadActiveUsers(const base::Context& ctx) const;
  // Every account in user-name order, as the administrators see it.
  base::Result<std::vector<AdminUserRecord>> ListAdminUsers(const base::Context& ctx) const;
  // One account; errStoreNotFound for an unknown id.
  base::Result<AdminUserRecord> GetAdminUser(const base::Context& ctx, int64_t id) const;
  // The enabled user with this address (trimmed, any letter case); only the
  // account row is filled. errStoreNotFound when there is none.
  base::Result<StoredUser> FindEnabledUserByEmail(const base::Context& ctx, std::string_view email) const;
  // Replaces a password hash; errStoreNotFound for an unknown user name.
  base::Result<void> SetPasswordHash(const base::Context& ctx, std::string_view username,
                                     std::string_view passwordHash) const;
  // Changes one's own name, address and (when not empty) password hash.
  // errStoreDuplicate when the name or address belongs to someone else;
  // errStoreNotFound when the current account no longer exists.
  base::Result<void> UpdateOwnAccount(const base::Context& ctx, std::string_view currentUsername,
                                      std::string_view newUsername, std::string_view newEmail,
                                      std::string_view newPasswordHash) const;

  // ---- user writes (one transaction each)

  // The new user's id.
  base::Result<int64_t> CreateUser(const base::Context& ctx, const UserWrite& user) const;
  // The user name the account had before the change. Refuses to disable or
  // demote the last enabled administrator (errStoreNeedsEnabledAdmin).
  base::Result<std::string> UpdateUser(const base::Context& ctx, int64_t id, const UserWrite& user) const;
  // The deleted account's user name. Refuses to delete the last enabled
  // administrator. Everything hanging off the account goes with it.
  base::Result<std::string> DeleteUser(const base::Context& ctx, int64_t id) const;

  // ---- projects

  // Every project ordered by name (case-insensitive).
  base::Result<std::vector<ProjectRecord>> ListProjects(const base::Context& ctx) const;
  base::Result<ProjectRecord> GetProject(const base::Context& ctx, int64_t id) const;
  // The new project's id; the active branch starts as the default branch.
  base::Result<int64_t> CreateProject(const base::Context& ctx, const RepositoryConfig& project) const;
  // Name, URL, default branch and root path; everything else stays.
  base::Result<void> UpdateProject(const base::Context& ctx, int64_t id, const RepositoryConfig& project) const;
  // Records the branch of every project at `rootPath`; true when a row changed.
  base::Result<bool> UpdateProjectActiveBranch(const base::Context& ctx, std::string_view rootPath,
                                               std::string_view branch) const;
  base::Result<void> UpdateProjectComposeAutoStart(const base::Context& ctx, int64_t id, bool enabled) const;
  // The enabling user is stored (trimmed) only when auto-pull is switched on.
  base::Result<void> UpdateProjectAutoPull(const base::Context& ctx, int64_t id, bool enabled,
                                           std::string_view username) const;
  // Switches auto-pull on with its deployment settings and clears the
  // notification addresses, in one transaction.
  base::Result<void> UpdateProjectAutoPullSetup(const base::Context& ctx, int64_t id, std::string_view username,
                                                bool autoDeploy, std::string_view mode, std::string_view script) const;
  // An absent address list is stored as the JSON text null.
  base::Result<void> UpdateProjectAutoDeploy(const base::Context& ctx, int64_t id, bool autoDeploy,
                                             std::string_view mode, std::string_view script,
                                             const std::optional<std::vector<std::string>>& notifyEmails) const;
  base::Result<void> UpdateProjectAutoDeployLastCommit(const base::Context& ctx, int64_t id,
                                                       std::string_view commit) const;
  // Deletes the project with its assignments, then forgets its Docker images.
  base::Result<void> DeleteProject(const base::Context& ctx, int64_t id) const;

  // ---- legacy users import

  // Seeds an empty store once, from the legacy users file at `path` or else
  // from the bootstrap administrator settings; marks a store that already
  // holds users as seeded. The number of users imported (0 when nothing was).
  base::Result<int> importLegacyUsers(const base::Context& ctx, std::string_view path) const;

 private:
  base::Result<std::vector<StoredUser>> loadUsers(const base::Context& ctx, bool enabledOnly) const;
};

// Sets a metadata key inside the caller's transaction.
base::Result<void> setMetadataTx(const base::Context& ctx, base::sql::Tx& tx, std::string_view key,
                                 std::string_view value);

// Creates the project named like `project` (compared without regard to case)
// or updates its URL, default branch and root path; its id.
base::Result<int64_t> upsertProjectTx(const base::Context& ctx, base::sql::Tx& tx, const RepositoryConfig& project);

// The stored notification text as a list: none for blank text or null; an
// undecodable text is logged and read as none.
std::optional<std::vector<std::string>> decodeProjectNotifyEmails(std::string_view stored);

// The text to store as an imported password hash: bcrypt hashes as they are,
// 64 hex digits (a legacy SHA-256 digest) in lower case, anything else hashed
// with bcrypt. Refuses an empty password and any password bcrypt cannot take
// whole (over 72 bytes, or holding a NUL byte).
base::Result<std::string> prepareImportedPassword(std::string_view username, std::string_view password);

// The bcrypt cost of every password the store's callers hash.
inline constexpr int kPasswordBcryptCost = 12;

// ---- opening and the process-wide store ---------------------------------------

// "tolvane.db", or the older "quendrill-manager.db" (with a warning line) when
// only that file exists, both in the working directory.
std::string defaultSQLiteDSN();

// Opens, configures and migrates the store from TOLVANE_DB_DRIVER and
// TOLVANE_DB_DSN within one 10 s deadline. A failed open leaves nothing open.
// SQLite runs with foreign keys on, a 5 s busy wait, write-ahead logging and
// synchronous NORMAL (commits survive the process, not a power loss).
base::Result<std::unique_ptr<SQLUserStore>> openUserStoreFromEnv();

// The one store of the process, or nullptr before start-up opened it.
SQLUserStore* userStore();
// Publishes the store; start-up only, once. The store lives until the
// process ends: handlers and background work may hold the pointer.
void setUserStore(std::unique_ptr<SQLUserStore> store);
// Publishes `store` (or nothing) and hands back the one it replaces. For
// test fixtures, which must release what they published once nothing can
// use it any more (their server stopped, their calls returned).
std::unique_ptr<SQLUserStore> exchangeUserStore(std::unique_ptr<SQLUserStore> store);

}  // namespace tolvane
