// The read side of the accounts: a complete user is assembled from the user
// tables with five queries, whatever the number of users, and rows are
// attached to their users through a map from id to position.
#include <unordered_map>

#include "base/text/strings.h"
#include "store/permissions.h"
#include "store/schema_internal.h"

namespace tolvane {

namespace sql = base::sql;
using base::Context;
using base::Result;
using store_internal::scanCount;

namespace {

// Case is ignored, so "Admin" and "ADMIN" count as administrators too. LoadActiveUsers and
// adminRecord both decide through this test.
bool isAdminRole(std::string_view role) { return base::text::equalFold(role, "admin"); }

// A user without a row in `user_global_permissions` reads with the defaults
// given here (the AWS whitelist on, both personal-list flags off).
constexpr std::string_view kLoadUsersQuery =
    "SELECT u.id, u.username, u.password_hash, u.role, u.email, u.enabled, "
    "COALESCE(g.aws_whitelist_enabled, 1), COALESCE(g.domain_access_mode, 'none'), "
    "COALESCE(g.domain_access_level, 'read'), COALESCE(g.scheduler_access, 'none'), "
    "COALESCE(g.daemon_access, 'none'), COALESCE(g.operations_access, 'none'), "
    "COALESCE(g.reports_access, 'none'), COALESCE(g.terminal_access, 'read'), "
    "COALESCE(g.files_access, 'read'), COALESCE(g.autopull_access, 'none'), "
    "COALESCE(g.volume_access, 'none'), COALESCE(g.terminal_allow_set, 0), COALESCE(g.terminal_deny_set, 0) "
    "FROM users u LEFT JOIN user_global_permissions g ON g.user_id = u.id";

// The scan is positional: its 19 targets must stay in the order of the columns in kLoadUsersQuery.
// Many of them are strings, so two swapped access levels would still scan and end up in the wrong
// fields.
Result<StoredUser> scanUser(const sql::Row& row) {
  StoredUser s;
  User& u = s.User;
  bool allowSet = false;
  bool denySet = false;
  auto r = row.scan(s.ID, u.Username, u.PasswordHash, u.Role, u.Email, u.Enabled, u.AWSWhitelistEnabled,
                    u.DomainAccessMode, u.DomainAccessLevel, u.SchedulerAccess, u.DaemonAccess, u.OperationsAccess,
                    u.ReportsAccess, u.TerminalAccess, u.FilesAccess, u.AutopullAccess, u.VolumeAccess, allowSet,
                    denySet);
  if (!r) return base::fail(std::move(r.error()));
  // A set flag makes the list present but empty, which differs from an absent list: the user has a
  // list of their own with no commands in it. attachCommands fills it later.
  if (allowSet) u.TerminalCmdAllow.emplace();
  if (denySet) u.TerminalCmdDeny.emplace();
  return s;
}

// Appends the commands of a personal list (allow or deny) to their users;
// a user with rows has a present list even when its flag was never set.
Result<void> attachCommands(const Context& ctx, sql::DB& db, std::string_view query, std::vector<StoredUser>& users,
                            const std::unordered_map<int64_t, size_t>& at,
                            std::optional<std::vector<std::string>> User::*list) {
  // The query must return the user id first and the command second. The member pointer chooses
  // which of the two lists is filled, so one function serves both tables.
  auto rows = db.query(ctx, query);
  if (!rows) return base::fail(std::move(rows.error()));
  for (const sql::Row& row : *rows) {
    int64_t userID = 0;
    std::string command;
    if (auto r = row.scan(userID, command); !r) return r;
    auto it = at.find(userID);
    // The command tables are read whole, so rows can belong to users that were not loaded, such as
    // disabled ones when loadUsers was asked for enabled users.
    if (it == at.end()) continue;
    auto& target = users[it->second].User.*list;
    if (!target) target.emplace();
    target->push_back(std::move(command));
  }
  return {};
}

}  // namespace

// Users come first because the later queries find their targets through the map. The enabledOnly
// filter applies to the user query alone; the other four read all rows and drop those whose user
// is not in the map. An error in any query or scan fails the whole load, so a partly filled list
// is not returned.
Result<std::vector<StoredUser>> SQLUserStore::loadUsers(const Context& ctx, bool enabledOnly) const {
  std::vector<StoredUser> users;
  std::unordered_map<int64_t, size_t> at;

  static const std::string allUsers = std::string(kLoadUsersQuery) + " ORDER BY u.username";
  static const std::string enabledUsers = std::string(kLoadUsersQuery) + " WHERE u.enabled = ? ORDER BY u.username";
  auto userRows = enabledOnly ? db->query(ctx, enabledUsers, true) : db->query(ctx, allUsers);
  if (!userRows) return base::fail(std::move(userRows.error()));
  users.reserve(userRows->size());
  at.reserve(userRows->size());
  for (const sql::Row& row : *userRows) {
    auto user = scanUser(row);
    if (!user) return base::fail(std::move(user.error()));
    // The map stores the position the user is about to take, so this must come before the
    // push_back: the first user gets 0, the second 1. The id is also read before the user is moved
    // away.
    at.emplace(user->ID, users.size());
    users.push_back(std::move(*user));
  }

  // The selected columns are the user id, then the project columns, then four permission levels,
  // and the reads below count on this order. An assignment without a permissions row still
  // appears, with read for global and files and none for git and docker.
  static const std::string assignmentsQuery =
      "SELECT up.user_id, " + store_internal::projectColumns("p.") +
      ", COALESCE(pp.global_access, 'read'), COALESCE(pp.file_access, 'read'), "
      "COALESCE(pp.git_access, 'none'), COALESCE(pp.docker_access, 'none') "
      "FROM user_projects up JOIN projects p ON p.id = up.project_id "
      "LEFT JOIN user_project_permissions pp ON pp.user_id = up.user_id AND pp.project_id = up.project_id "
      "ORDER BY p.project_name";
  auto assignments = db->query(ctx, assignmentsQuery);
  if (!assignments) return base::fail(std::move(assignments.error()));
  for (const sql::Row& row : *assignments) {
    auto userID = row.int64(0);
    if (!userID) return base::fail(std::move(userID.error()));
    auto project = store_internal::scanProject(row, 1);
    if (!project) return base::fail(std::move(project.error()));
    ProjectPermissions perms;
    // Column 0 is the user id and the project starts at 1, so the levels follow at 1 plus the
    // number of project columns. With 5 project columns, they would be columns 6 to 9.
    const size_t p = 1 + store_internal::kProjectColumnCount;
    for (auto [i, field] : {std::pair{p, &ProjectPermissions::GlobalAccess}, {p + 1, &ProjectPermissions::FileAccess},
                            {p + 2, &ProjectPermissions::GitAccess}, {p + 3, &ProjectPermissions::DockerAccess}}) {
      auto v = row.text(i);
      if (!v) return base::fail(std::move(v.error()));
      perms.*field = std::move(*v);
    }
    // The row is decoded before this lookup, so a malformed assignment fails the load even when
    // its user is then skipped.
    auto it = at.find(*userID);
    if (it == at.end()) continue;
    perms.ProjectID = project->ID;
    StoredUser& user = users[it->second];
    // Both lists grow together, so entry k of Repositories and entry k of Projects describe the
    // same project; adminRecord relies on that. The project's fields are copied here first because
    // the next statement moves it.
    user.User.Repositories.push_back(RepositoryConfig{project->GitRepo, project->DefaultBranch,
                                                      project->ProjectRootPath, project->ProjectName, perms});
    user.Projects.push_back(std::move(*project));
  }

  auto domains = db->query(ctx, "SELECT user_id, domain FROM user_domains ORDER BY domain");
  if (!domains) return base::fail(std::move(domains.error()));
  for (const sql::Row& row : *domains) {
    int64_t userID = 0;
    std::string domain;
    if (auto r = row.scan(userID, domain); !r) return base::fail(std::move(r.error()));
    if (auto it = at.find(userID); it != at.end()) users[it->second].User.DomainNames.push_back(std::move(domain));
  }

  // Runs after scanUser has created the empty lists for set flags; rows are appended to those, or
  // create the list where the flag was off.
  if (auto r = attachCommands(ctx, *db, "SELECT user_id, command FROM user_terminal_command_allow ORDER BY user_id",
                              users, at, &User::TerminalCmdAllow);
      !r) {
    return base::fail(std::move(r.error()));
  }
  if (auto r = attachCommands(ctx, *db, "SELECT user_id, command FROM user_terminal_command_deny ORDER BY user_id",
                              users, at, &User::TerminalCmdDeny);
      !r) {
    return base::fail(std::move(r.error()));
  }
  return users;
}

Result<std::vector<StoredUser>> SQLUserStore::LoadActiveUsers(const Context& ctx) const {
  auto users = loadUsers(ctx, true);
  if (!users) return users;
  // Read once and shared by all administrators. A failure here fails the load, even when no
  // administrator is among the users.
  auto projects = ListProjects(ctx);
  if (!projects) return base::fail(std::move(projects.error()));
  for (StoredUser& user : *users) {
    // Other users keep the assignments that loadUsers attached.
    if (!isAdminRole(user.User.Role)) continue;
    // Both lists are replaced from the same source in the same order, which keeps their positions
    // matched. Clearing first drops the administrator's own assignments, which would otherwise
    // appear twice.
    user.Projects = *projects;
    user.User.Repositories.clear();
    user.User.Repositories.reserve(projects->size());
    for (const ProjectRecord& p : *projects) user.User.Repositories.push_back(p.repositoryConfig());
  }
  return users;
}

// Turns a loaded user into the record for the administrators' views. The password hash is not
// copied.
AdminUserRecord StoredUser::adminRecord() const {
  const tolvane::User& u = User;
  AdminUserRecord r;
  r.ID = ID;
  r.Username = u.Username;
  r.Email = u.Email;
  r.Role = u.Role;
  r.Enabled = u.Enabled;
  r.AWSWhitelistEnabled = u.AWSWhitelistEnabled;
  r.TerminalCmdAllow = u.TerminalCmdAllow;
  r.TerminalCmdDeny = u.TerminalCmdDeny;
  r.Permissions = effectivePermissions(u);
  // An administrator's stored levels are ignored in favour of fixed ones, so a row with scheduler
  // access "none" still reports "write". The early return leaves Projects, ProjectIDs and
  // ProjectPermissions as the record's defaults.
  if (isAdminRole(u.Role)) {
    r.DomainAccessMode = "all";
    // Present but empty here, whereas an ordinary user without domains keeps the field's default.
    r.DomainNames.emplace();
    r.DomainAccessLevel = "write";
    r.SchedulerAccess = "write";
    r.DaemonAccess = "write";
    r.OperationsAccess = "read";
    r.ReportsAccess = "read";
    r.TerminalAccess = "full";
    r.FilesAccess = "write";
    r.AutopullAccess = "enabled";
    r.VolumeAccess = "remove";
    return r;
  }
  r.DomainAccessMode = u.DomainAccessMode;
  if (!u.DomainNames.empty()) r.DomainNames = u.DomainNames;
  r.DomainAccessLevel = u.DomainAccessLevel;
  r.SchedulerAccess = u.SchedulerAccess;
  r.DaemonAccess = u.DaemonAccess;
  r.OperationsAccess = u.OperationsAccess;
  r.ReportsAccess = u.ReportsAccess;
  r.TerminalAccess = userTerminalAccess(u);
  r.FilesAccess = userFilesAccess(u);
  r.AutopullAccess = userAutopullAccess(u);
  r.VolumeAccess = userVolumeAccess(u);
  r.Projects = Projects;
  r.ProjectIDs.reserve(Projects.size());
  r.ProjectPermissions.reserve(Projects.size());
  // ProjectIDs and ProjectPermissions get one entry per project, in the order of Projects, so a
  // reader can match the three by index.
  for (size_t k = 0; k < Projects.size(); ++k) {
    r.ProjectIDs.push_back(Projects[k].ID);
    if (k < u.Repositories.size()) {
      r.ProjectPermissions.push_back(u.Repositories[k].Permissions);
    } else {
      r.ProjectPermissions.push_back(ProjectPermissions{Projects[k].ID, "write", "write", "write", "write"});
    }
  }
  return r;
}

// Disabled accounts are included, in username order.
Result<std::vector<AdminUserRecord>> SQLUserStore::ListAdminUsers(const Context& ctx) const {
  auto users = loadUsers(ctx, false);
  if (!users) return base::fail(std::move(users.error()));
  std::vector<AdminUserRecord> out;
  out.reserve(users->size());
  for (const StoredUser& u : *users) out.push_back(u.adminRecord());
  return out;
}

// Loads all users and searches them, so one lookup costs as much as the full list, but its record
// is built exactly as in ListAdminUsers. Disabled accounts are found too.
Result<AdminUserRecord> SQLUserStore::GetAdminUser(const Context& ctx, int64_t id) const {
  auto users = loadUsers(ctx, false);
  if (!users) return base::fail(std::move(users.error()));
  for (const StoredUser& u : *users) {
    if (u.ID == id) return u.adminRecord();
  }
  return base::fail(storeNotFoundError());
}

Result<StoredUser> SQLUserStore::FindEnabledUserByEmail(const Context& ctx, std::string_view email) const {
  auto row = db->queryRow(ctx,
                          "SELECT id, username, password_hash, role, email, enabled FROM users WHERE enabled = ? AND "
                          "LOWER(email) = LOWER(?)",
                          true, base::text::trimSpace(email));
  if (!row) {
    // A disabled account gives the same not-found error as an unknown address, since the query
    // filters on enabled. Other failures pass through unchanged.
    if (row.error().isOrWraps(sql::errNoRows)) return base::fail(storeNotFoundError());
    return base::fail(std::move(row.error()));
  }
  StoredUser s;
  auto r = row->scan(s.ID, s.User.Username, s.User.PasswordHash, s.User.Role, s.User.Email, s.User.Enabled);
  if (!r) return base::fail(std::move(r.error()));
  return s;
}

Result<void> SQLUserStore::SetPasswordHash(const Context& ctx, std::string_view username,
                                           std::string_view passwordHash) const {
  auto r = db->exec(ctx, "UPDATE users SET password_hash = ?, updated_at = CURRENT_TIMESTAMP WHERE username = ?",
                    passwordHash, username);
  if (!r) return base::fail(std::move(r.error()));
  if (r->rowsAffected > 0) return {};
  // Zero affected rows does not prove the account is missing: MySQL can count changed rows rather
  // than matched ones, so writing the same hash again within the same second may report 0. The
  // count separates that case, a success, from an unknown name.
  auto n = scanCount(db->queryRow(ctx, "SELECT COUNT(*) FROM users WHERE username = ?", username));
  if (!n) return base::fail(std::move(n.error()));
  if (*n == 0) return base::fail(storeNotFoundError());
  return {};
}

Result<void> SQLUserStore::UpdateOwnAccount(const Context& ctx, std::string_view currentUsername,
                                            std::string_view newUsername, std::string_view newEmail,
                                            std::string_view newPasswordHash) const {
  Result<sql::ExecResult> r;
  // An empty hash means the password stays as it is, so that statement leaves the column out
  // instead of overwriting it with an empty string.
  if (newPasswordHash.empty()) {
    r = db->exec(ctx,
                 "UPDATE users SET username = ?, email = ?, updated_at = CURRENT_TIMESTAMP WHERE username = ?",
                 newUsername, newEmail, currentUsername);
  } else {
    r = db->exec(ctx,
                 "UPDATE users SET username = ?, email = ?, updated_at = CURRENT_TIMESTAMP, password_hash = ? WHERE "
                 "username = ?",
                 newUsername, newEmail, newPasswordHash, currentUsername);
  }
  // Errors of the update itself are normalized for the caller; those of the count below are passed
  // on as they come.
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  if (r->rowsAffected > 0) return {};
  // Nothing changed: either the account already holds these values or it is
  // gone. Only the current name tells which; the new name may belong to
  // someone else entirely.
  auto n = scanCount(db->queryRow(ctx, "SELECT COUNT(*) FROM users WHERE username = ?", currentUsername));
  if (!n) return base::fail(std::move(n.error()));
  // Take a rename from ann to bob when ann is gone and another account is called bob: counting ann
  // gives 0 and reports not found, while counting bob would give 1 and report success.
  if (*n == 0) return base::fail(storeNotFoundError());
  return {};
}

}  // namespace tolvane
