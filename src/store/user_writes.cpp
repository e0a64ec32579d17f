// Account writes: each one transaction over the account row and every table
// hanging off it, so a failed write leaves nothing behind; and the guard that
// keeps at least one enabled administrator.
#include <map>
#include <unordered_set>

#include "base/text/strings.h"
#include "store/permissions.h"
#include "store/schema_internal.h"

namespace tolvane {

// The whitespace test runs first and settles which message the user sees: a tab or line break
// inside a name is reported as a space, and only what is left, such as other control or invisible
// characters, reaches the second message.
base::Result<void> checkUsernameCharacters(std::string_view username) {
  if (username.find_first_of(" \t\r\n") != std::string_view::npos) return base::fail("username cannot contain spaces");
  if (base::text::hasControlOrFormat(username)) {
    return base::fail("username cannot contain control or invisible characters");
  }
  return {};
}

namespace sql = base::sql;
using base::Context;
using base::Error;
using base::Result;
using store_internal::scanCount;

namespace {

// Ignores case, so "Admin" and "ADMIN" count as administrators here just as LOWER(role) makes them
// count in enabledAdminCountTx. The two tests have to agree, or the guard would run for accounts
// that the count leaves out.
bool isAdminRole(std::string_view role) { return base::text::equalFold(role, "admin"); }

// Returns a view of one of its two arguments and copies nothing, so the string behind the chosen
// one must outlive the use. Callers here pass fields of the UserWrite and string literals, which
// both last through the statement.
std::string_view orDefault(std::string_view value, std::string_view def) { return value.empty() ? def : value; }

// Drops the row count and insert id of a statement and keeps only success or the error, so that a
// write can be returned directly from functions yielding Result<void>.
Result<void> done(Result<sql::ExecResult> r) {
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// Counted inside the transaction, so the account being changed still counts.
Result<int64_t> enabledAdminCountTx(const Context& ctx, sql::Tx& tx) {
  return scanCount(tx.queryRow(ctx, "SELECT COUNT(*) FROM users WHERE enabled = ? AND LOWER(role) = 'admin'", true));
}

// The limit is two because the account about to lose its role, be disabled or be deleted is still
// in the count. With one enabled administrator the count is 1 and the write is refused; with two
// it is 2 and one remains afterwards. It must therefore run before the statement that changes the
// users row.
Result<void> requireAnotherEnabledAdmin(const Context& ctx, sql::Tx& tx) {
  auto n = enabledAdminCountTx(ctx, tx);
  if (!n) return base::fail(std::move(n.error()));
  if (*n < 2) return base::fail(storeNeedsEnabledAdminError());
  return {};
}

// The account as it stood before the write. Role and enabled decide whether the administrator
// guard applies, and username is what UpdateUser and DeleteUser hand back.
struct AccountRow {
  std::string username;
  std::string role;
  bool enabled = false;
};

// A missing id becomes the store's own not-found error, so update and delete stop here, before any
// write, instead of running statements that match no row. Other database errors pass through
// unchanged.
Result<AccountRow> readAccountTx(const Context& ctx, sql::Tx& tx, int64_t id) {
  auto row = tx.queryRow(ctx, "SELECT username, role, enabled FROM users WHERE id = ?", id);
  if (!row) {
    if (row.error().isOrWraps(sql::errNoRows)) return base::fail(storeNotFoundError());
    return base::fail(std::move(row.error()));
  }
  AccountRow a;
  // The targets are filled by position, so their order must stay that of the columns in the
  // SELECT.
  if (auto r = row->scan(a.username, a.role, a.enabled); !r) return base::fail(std::move(r.error()));
  return a;
}

// Replaces the user's whole set of assignments: old rows are deleted first, then one row is
// inserted for each distinct project. For project ids {7, 7, 9} and permissions for 9 and 12, it
// writes assignments for 7 and 9 and a permission row for 9 only; the entry for 12 is ignored
// because 12 is not assigned. An empty id list leaves the user with no projects.
Result<void> assignProjectsWithPermissionsTx(const Context& ctx, sql::Tx& tx, int64_t userID,
                                             const std::vector<int64_t>& projectIDs,
                                             const std::vector<ProjectPermissions>& permissions) {
  // The cascade takes the per-project permissions with the assignments.
  if (auto r = done(tx.exec(ctx, "DELETE FROM user_projects WHERE user_id = ?", userID)); !r) return r;
  std::map<int64_t, ProjectPermissions> byProject;
  for (const ProjectPermissions& p : permissions) {
    // Every entry is normalized, even one whose project is not assigned, so a single invalid entry
    // fails the whole write.
    auto normalized = normalizeProjectPermissions(p);
    if (!normalized) return base::fail(std::move(normalized.error()));
    // When two entries name the same project, the later one replaces the earlier.
    byProject.insert_or_assign(normalized->ProjectID, std::move(*normalized));
  }
  std::unordered_set<int64_t> handled;
  for (int64_t projectID : projectIDs) {
    if (projectID < 1) return base::fail("project id must be positive");
    // A repeated id is skipped, since the user and project pair has already been inserted for it.
    if (!handled.insert(projectID).second) continue;
    auto n = scanCount(tx.queryRow(ctx, "SELECT COUNT(*) FROM projects WHERE id = ?", projectID));
    if (!n) return base::fail(std::move(n.error()));
    // The wrapping puts the project id in the message while the not-found error stays underneath
    // for callers that test for it.
    if (*n == 0) return base::fail(Error::wrap(fmt::format("record not found: project {}", projectID),
                                               storeNotFoundError()));
    // The assignment goes in before its permissions, because the permission rows depend on it: the
    // cascade mentioned above removes them along with it.
    if (auto r = done(tx.exec(ctx, "INSERT INTO user_projects (user_id, project_id) VALUES (?, ?)", userID,
                              projectID));
        !r) {
      return r;
    }
    auto it = byProject.find(projectID);
    // A project without a permission entry is still assigned; it simply gets no row in
    // user_project_permissions.
    if (it == byProject.end()) continue;
    const ProjectPermissions& p = it->second;
    if (auto r = done(tx.exec(ctx,
                              "INSERT INTO user_project_permissions (user_id, project_id, global_access, file_access, "
                              "git_access, docker_access) VALUES (?, ?, ?, ?, ?, ?)",
                              userID, projectID, p.GlobalAccess, p.FileAccess, p.GitAccess, p.DockerAccess));
        !r) {
      return r;
    }
  }
  return {};
}

// The shared shape of the global-permission writes: update the user's row,
// and insert one only when the user has none (an update that changed nothing
// may have found a row that already held the values).
template <class Insert>
Result<void> updateOrInsertGlobalRow(const Context& ctx, sql::Tx& tx, int64_t userID, Result<sql::ExecResult> updated,
                                     Insert insert) {
  // The caller's UPDATE has already run by the time this function is entered, as its result is an
  // argument. The INSERT comes as a callable so that it runs only after the count has shown that
  // no row exists.
  if (!updated) return base::fail(std::move(updated.error()));
  if (updated->rowsAffected > 0) return {};
  auto n = scanCount(tx.queryRow(ctx, "SELECT COUNT(*) FROM user_global_permissions WHERE user_id = ?", userID));
  if (!n) return base::fail(std::move(n.error()));
  if (*n > 0) return {};
  return done(insert());
}

Result<void> setGlobalPermissionsTx(const Context& ctx, sql::Tx& tx, int64_t userID, std::optional<bool> awsWhitelist) {
  // An unset flag leaves the stored value alone. UpdateUser passes the optional through as it is,
  // whereas CreateUser always supplies a value.
  if (!awsWhitelist) return {};
  return updateOrInsertGlobalRow(
      ctx, tx, userID,
      tx.exec(ctx, "UPDATE user_global_permissions SET aws_whitelist_enabled = ? WHERE user_id = ?", *awsWhitelist,
              userID),
      [&] {
        return tx.exec(ctx, "INSERT INTO user_global_permissions (user_id, aws_whitelist_enabled) VALUES (?, ?)",
                       userID, *awsWhitelist);
      });
}

// Writes mode and level to the global row, then replaces the domain list. An empty mode or level
// is stored as its default, "none" or "read", so on update an empty field resets the stored value
// rather than keeping it.
Result<void> setDomainPermissionsTx(const Context& ctx, sql::Tx& tx, int64_t userID, std::string_view mode,
                                    const std::vector<std::string>& domains, std::string_view level) {
  mode = orDefault(mode, "none");
  level = orDefault(level, "read");
  auto written = updateOrInsertGlobalRow(
      ctx, tx, userID,
      tx.exec(ctx, "UPDATE user_global_permissions SET domain_access_mode = ?, domain_access_level = ? WHERE user_id = ?",
              mode, level, userID),
      [&] {
        // A row created here starts with the AWS flag off. That happens on an update which leaves
        // the flag unset for a user who has no global row yet.
        return tx.exec(ctx,
                       "INSERT INTO user_global_permissions (user_id, aws_whitelist_enabled, domain_access_mode, "
                       "domain_access_level) VALUES (?, ?, ?, ?)",
                       userID, false, mode, level);
      });
  if (!written) return written;
  if (auto r = done(tx.exec(ctx, "DELETE FROM user_domains WHERE user_id = ?", userID)); !r) return r;
  for (const std::string& domain : domains) {
    if (auto r = done(tx.exec(ctx, "INSERT INTO user_domains (user_id, domain) VALUES (?, ?)", userID, domain)); !r) {
      return r;
    }
  }
  return {};
}

// All eight capabilities are written together, and an empty one falls back to its default: "read"
// for terminal and files, "none" for the other six. An update therefore has to carry the current
// values of capabilities it does not mean to change.
Result<void> setCapabilitiesTx(const Context& ctx, sql::Tx& tx, int64_t userID, const UserWrite& u) {
  const std::string_view scheduler = orDefault(u.SchedulerAccess, "none");
  const std::string_view daemon = orDefault(u.DaemonAccess, "none");
  const std::string_view operations = orDefault(u.OperationsAccess, "none");
  const std::string_view reports = orDefault(u.ReportsAccess, "none");
  const std::string_view terminal = orDefault(u.TerminalAccess, "read");
  const std::string_view files = orDefault(u.FilesAccess, "read");
  const std::string_view autopull = orDefault(u.AutopullAccess, "none");
  const std::string_view volume = orDefault(u.VolumeAccess, "none");
  return updateOrInsertGlobalRow(
      ctx, tx, userID,
      tx.exec(ctx,
              "UPDATE user_global_permissions SET scheduler_access = ?, daemon_access = ?, operations_access = ?, "
              "reports_access = ?, terminal_access = ?, files_access = ?, autopull_access = ?, volume_access = ? "
              "WHERE user_id = ?",
              scheduler, daemon, operations, reports, terminal, files, autopull, volume, userID),
      [&] {
        return tx.exec(ctx,
                       "INSERT INTO user_global_permissions (user_id, aws_whitelist_enabled, scheduler_access, "
                       "daemon_access, operations_access, reports_access, terminal_access, files_access, "
                       "autopull_access, volume_access) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       userID, false, scheduler, daemon, operations, reports, terminal, files, autopull, volume);
      });
}

// Each list has three cases. Unset keeps the stored flag and commands; set but empty turns the
// flag on and deletes the commands; set with entries turns the flag on and replaces them. The flag
// is what distinguishes a list deliberately left empty from one never given. The flags are plain
// updates with no insert behind them, so the user's global row must already exist.
Result<void> setTerminalCommandRulesTx(const Context& ctx, sql::Tx& tx, int64_t userID,
                                       const std::optional<std::vector<std::string>>& allow,
                                       const std::optional<std::vector<std::string>>& deny) {
  // The flag columns and tables are fixed pairs; nothing of the caller's
  // enters the statement text.
  struct List {
    // A reference to the caller's optional, so a List is only good for the duration of this call.
    const std::optional<std::vector<std::string>>& commands;
    std::string_view setFlag, clear, insert;
  };
  const List lists[] = {
      {allow, "UPDATE user_global_permissions SET terminal_allow_set = 1 WHERE user_id = ?",
       "DELETE FROM user_terminal_command_allow WHERE user_id = ?",
       "INSERT INTO user_terminal_command_allow (user_id, command) VALUES (?, ?)"},
      {deny, "UPDATE user_global_permissions SET terminal_deny_set = 1 WHERE user_id = ?",
       "DELETE FROM user_terminal_command_deny WHERE user_id = ?",
       "INSERT INTO user_terminal_command_deny (user_id, command) VALUES (?, ?)"},
  };
  for (const List& list : lists) {
    if (!list.commands) continue;
    if (auto r = done(tx.exec(ctx, list.setFlag, userID)); !r) return r;
  }
  for (const List& list : lists) {
    if (!list.commands) continue;
    if (auto r = done(tx.exec(ctx, list.clear, userID)); !r) return r;
    for (const std::string& command : *list.commands) {
      if (auto r = done(tx.exec(ctx, list.insert, userID, command)); !r) return r;
    }
  }
  return {};
}

// The steps that follow the account row, shared by create and update.
Result<void> writeUserDetailsTx(const Context& ctx, sql::Tx& tx, int64_t userID, const UserWrite& u,
                                std::optional<bool> awsWhitelist) {
  // The order matters at the end: the domain and capability steps make sure the global row exists,
  // and the terminal rules then set their flags on that row. Moved to the front, those updates
  // would match nothing for a new user and the flags would be lost without an error.
  if (auto r = assignProjectsWithPermissionsTx(ctx, tx, userID, u.ProjectIDs, u.ProjectPermissions); !r) return r;
  if (auto r = setGlobalPermissionsTx(ctx, tx, userID, awsWhitelist); !r) return r;
  if (auto r = setDomainPermissionsTx(ctx, tx, userID, u.DomainAccessMode, u.DomainNames, u.DomainAccessLevel); !r) {
    return r;
  }
  if (auto r = setCapabilitiesTx(ctx, tx, userID, u); !r) return r;
  return setTerminalCommandRulesTx(ctx, tx, userID, u.TerminalCmdAllow, u.TerminalCmdDeny);
}

}  // namespace

// The account row goes first because its generated id keys all the detail rows. The commit comes
// last, so an error in any step returns before anything is made permanent.
Result<int64_t> SQLUserStore::CreateUser(const Context& ctx, const UserWrite& u) const {
  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  auto inserted = tx->exec(ctx, "INSERT INTO users (username, password_hash, role, email, enabled) VALUES (?, ?, ?, ?, ?)",
                           u.Username, u.PasswordHash, u.Role, u.Email, u.Enabled);
  if (!inserted) return base::fail(normalizeStoreError(std::move(inserted.error())));
  const int64_t id = inserted->lastInsertId;
  // On create the global row is always written, so the flag defaults here.
  if (auto r = writeUserDetailsTx(ctx, *tx, id, u, u.AWSWhitelistEnabled.value_or(false)); !r) {
    return base::fail(std::move(r.error()));
  }
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return id;
}

// Returns the username from before the change, which may differ from the one just written. The new
// account fields and details replace the old ones, except that an empty password hash, an unset
// AWS flag and unset terminal lists keep what is stored.
Result<std::string> SQLUserStore::UpdateUser(const Context& ctx, int64_t id, const UserWrite& u) const {
  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  auto before = readAccountTx(ctx, *tx, id);
  if (!before) return base::fail(std::move(before.error()));
  const bool wasEnabledAdmin = before->enabled && isAdminRole(before->role);
  const bool staysEnabledAdmin = u.Enabled && isAdminRole(u.Role);
  // The guard applies only when this write takes away an enabled administrator, by role or by
  // disabling. Renaming the sole administrator skips it; giving that account another role finds a
  // count of 1 and fails.
  if (wasEnabledAdmin && !staysEnabledAdmin) {
    if (auto r = requireAnotherEnabledAdmin(ctx, *tx); !r) return base::fail(std::move(r.error()));
  }
  Result<sql::ExecResult> updated;
  // The hash column is left out of the statement when none was given, so editing an account does
  // not wipe its password.
  if (u.PasswordHash.empty()) {
    updated = tx->exec(ctx,
                       "UPDATE users SET username = ?, email = ?, role = ?, enabled = ?, updated_at = "
                       "CURRENT_TIMESTAMP WHERE id = ?",
                       u.Username, u.Email, u.Role, u.Enabled, id);
  } else {
    updated = tx->exec(ctx,
                       "UPDATE users SET username = ?, email = ?, role = ?, enabled = ?, updated_at = "
                       "CURRENT_TIMESTAMP, password_hash = ? WHERE id = ?",
                       u.Username, u.Email, u.Role, u.Enabled, u.PasswordHash, id);
  }
  if (!updated) return base::fail(normalizeStoreError(std::move(updated.error())));
  if (auto r = writeUserDetailsTx(ctx, *tx, id, u, u.AWSWhitelistEnabled); !r) return base::fail(std::move(r.error()));
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the string.
  return std::move(before->username);
}

Result<std::string> SQLUserStore::DeleteUser(const Context& ctx, int64_t id) const {
  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  auto before = readAccountTx(ctx, *tx, id);
  if (!before) return base::fail(std::move(before.error()));
  // Deleting a disabled administrator needs no guard, as that account was not in the count to
  // begin with.
  if (before->enabled && isAdminRole(before->role)) {
    if (auto r = requireAnotherEnabledAdmin(ctx, *tx); !r) return base::fail(std::move(r.error()));
  }
  // The cascades remove everything that hangs off the account.
  if (auto r = tx->exec(ctx, "DELETE FROM users WHERE id = ?", id); !r) return base::fail(std::move(r.error()));
  if (auto r = tx->commit(); !r) return base::fail(std::move(r.error()));
  return std::move(before->username);
}

}  // namespace tolvane
