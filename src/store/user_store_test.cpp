// Accounts in the store, on SQLite and MariaDB: metadata, uniqueness, the
// loader's defaults, the writes with their transactions, the last-admin
// guard and the deletions that cascade.
#include <algorithm>

#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

// Drives the store's metadata, account and project calls against a live database, then checks what
// they return and which rows remain. Projects are usually created first, because a user write
// names them by id; the account follows, and the test reads it back. Reading back through active()
// goes through LoadActiveUsers and so sees enabled accounts only, while rowsOf() counts table rows
// directly and works after an account is gone. The TEST_P bodies run on the databases set up by
// the macro at the end; the one plain TEST checks error texts and needs no database.
class UserStoreTest : public StoreTest {
 protected:
  // The result points into `users`, so it is valid only while that vector lives unchanged. The
  // comparison is exact, letter case included; nullptr means no match.
  const StoredUser* find(const std::vector<StoredUser>& users, std::string_view name) {
    for (const auto& u : users) {
      if (u.User.Username == name) return &u;
    }
    return nullptr;
  }

  // Returns a copy because the loaded vector dies with this call. A failed load or a missing name
  // records a test failure and yields an empty StoredUser. ASSERT_* cannot be used here: it
  // returns without a value, which only a void function allows.
  StoredUser active(std::string_view name) {
    auto users = store->LoadActiveUsers(ctx);
    EXPECT_TRUE(users.has_value()) << users.error().message();
    if (!users) return {};
    const StoredUser* u = find(*users, name);
    EXPECT_NE(u, nullptr) << name;
    return u ? *u : StoredUser{};
  }

  // The table name is formatted into the SQL because a placeholder cannot stand for an identifier.
  // The table must have a user_id column.
  int64_t rowsOf(std::string_view table, int64_t userID) {
    return count(fmt::format("SELECT COUNT(*) FROM {} WHERE user_id = {}", table, userID));
  }
};

TEST_P(UserStoreTest, MetadataKeysAndAdministratorCount) {
  auto missing = store->metadata(ctx, "no-such-key");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  // Two layers are checked: the Result holds a value because the query worked, and the optional
  // inside is empty because the key is absent.
  EXPECT_FALSE(missing->has_value());

  // Writing the same value again must not add a row (MySQL reports the
  // unchanged row as not changed).
  for (std::string_view value : {"v1", "v1", "v2"}) {
    // The first "v1" updates no row, counts none and inserts. The second may update nothing on
    // MySQL, but the count of 1 stops a second insert. "v2" then changes the existing row.
    ASSERT_TRUE(store->setMetadata(ctx, "k", value).has_value());
    EXPECT_EQ(store->metadata(ctx, "k").value(), std::optional<std::string>(std::string(value)));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_metadata WHERE meta_key = 'k'"), 1);

  struct Case {
    std::string role;
    bool enabled;
    bool want;  // after this account is added to the ones before
  } cases[] = {
      {"admin", false, false},
      {"developer", true, false},
      {"Admin", true, true},
  };
  // With no users at all the count is 0, so the answer is false and not an error.
  EXPECT_FALSE(store->hasEnabledAdmin(ctx).value());
  int n = 0;
  // The accounts pile up: after u0 (disabled admin) and u1 (enabled developer) no row meets both
  // conditions. u2 does, because the query lower-cases the role "Admin".
  for (const auto& k : cases) {
    createUser(account("u" + std::to_string(n++), k.role, k.enabled));
    EXPECT_EQ(store->hasEnabledAdmin(ctx).value(), k.want) << k.role;
  }
  // The user count ignores the enabled flag, so the disabled u0 is included.
  EXPECT_EQ(store->userCount(ctx).value(), 3);
}

TEST_P(UserStoreTest, NamesAreUniqueWithoutRegardToCase) {
  createUser(account("alice"));
  createUser(account("bob"));
  createProject("web");
  const int64_t api = createProject("api");

  auto sameName = account("ALICE");
  // A different address leaves the user name as the only possible collision with alice.
  sameName.Email = "other@example.com";
  auto sameEmail = account("carol");
  // The reverse case: carol is a free name, so only the address can collide.
  sameEmail.Email = "Alice@EXAMPLE.com";
  // Refusals from the different writers are gathered so that one loop can hold them all to the
  // same error kind and the same text.
  std::vector<std::pair<std::string, base::Error>> refused;
  for (const auto& u : {sameName, sameEmail}) {
    auto r = store->CreateUser(ctx, u);
    ASSERT_FALSE(r.has_value()) << u.Username;
    refused.emplace_back(u.Username, r.error());
  }
  auto project = store->CreateProject(ctx, RepositoryConfig{"https://x/y.git", "main", "/srv/y", "WEB", {}});
  ASSERT_FALSE(project.has_value());
  refused.emplace_back("project", project.error());
  // Renaming must collide with another project's name just as creating does; api tries to take the
  // name of web.
  auto renamed = store->UpdateProject(ctx, api, RepositoryConfig{"https://x/y.git", "main", "/srv/y", "Web", {}});
  ASSERT_FALSE(renamed.has_value());
  refused.emplace_back("rename", renamed.error());
  // bob keeps his own address, so the refusal can come only from the name Alice.
  auto own = store->UpdateOwnAccount(ctx, "bob", "Alice", "bob@example.com", "");
  ASSERT_FALSE(own.has_value());
  refused.emplace_back("own account", own.error());
  for (const auto& [what, err] : refused) {
    EXPECT_TRUE(err.isOrWraps(errStoreDuplicate)) << what << ": " << err.message();
    EXPECT_EQ(err.message(), "record already exists: username, email, or project name is already in use") << what;
  }
  EXPECT_EQ(store->userCount(ctx).value(), 2);

  // A domain listed twice in other letter case is refused by the database;
  // the whole write is rolled back.
  auto twice = account("dana");
  // dana's name and address are both free, which leaves the repeated domain as the only reason for
  // a refusal.
  twice.DomainAccessMode = "assigned";
  twice.DomainNames = {"a.example.com", "A.Example.com"};
  auto r = store->CreateUser(ctx, twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'dana'"), 0);
}

TEST(NormalizeStoreError, MapsUniquenessViolationsOfBothEngines) {
  struct Case {
    std::string text;
    bool duplicate;
  } cases[] = {
      {"UNIQUE constraint failed: users.username", true},
      {"Error 1062 (23000): Duplicate entry 'a' for key 'username'", true},
      {"column email is not unique", true},
      {"FOREIGN KEY constraint failed", false},
  };
  for (const auto& k : cases) {
    // Matching is by lower-cased text: "UNIQUE constraint failed" contains "unique constraint" and
    // is mapped. "FOREIGN KEY constraint failed" shares only the word "constraint" and must come
    // back unchanged.
    base::Error e = normalizeStoreError(base::Error(k.text));
    EXPECT_EQ(e.isOrWraps(errStoreDuplicate), k.duplicate) << k.text;
    EXPECT_EQ(e.message(), k.duplicate ? "record already exists: username, email, or project name is already in use"
                                       : k.text);
  }
}

TEST_P(UserStoreTest, WritesReadBackAndUpdatesReplaceOnlyWhatTheyCarry) {
  const int64_t alpha = createProject("alpha");
  const int64_t beta = createProject("beta");

  UserWrite u = account("dev");
  // beta is listed twice and before alpha; the read-back must hold two assignments with alpha
  // first.
  u.ProjectIDs = {beta, alpha, beta};
  // A later entry for the same project wins; a global write raises the rest.
  u.ProjectPermissions = {{alpha, "read", "write", "none", "none"}, {alpha, " WRITE ", "", "", ""}};
  u.DomainAccessMode = "assigned";
  u.DomainNames = {"b.example.com", "a.example.com"};
  u.SchedulerAccess = "read";
  // An empty list is not the same as an absent one: it reads back as an empty list, while the deny
  // list, never set, reads back as nullopt.
  u.TerminalCmdAllow = std::vector<std::string>{};
  const int64_t id = createUser(u);

  StoredUser got = active("dev");
  EXPECT_EQ(got.ID, id);
  // The hash is stored exactly as given; hashing is the caller's job.
  EXPECT_EQ(got.User.PasswordHash, "$2b$04$dev");
  EXPECT_FALSE(got.User.AWSWhitelistEnabled);
  EXPECT_EQ(got.User.DomainAccessMode, "assigned");
  // Domain names come back sorted, not in the order they were written.
  EXPECT_EQ(got.User.DomainNames, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(got.User.DomainAccessLevel, "read");
  const std::vector<std::string> levels{got.User.SchedulerAccess, got.User.DaemonAccess,   got.User.OperationsAccess,
                                        got.User.ReportsAccess,   got.User.TerminalAccess, got.User.FilesAccess,
                                        got.User.AutopullAccess,  got.User.VolumeAccess};
  // Only the scheduler level was set by this test; the terminal and file levels read "read" and
  // the remaining five "none".
  EXPECT_EQ(levels, (std::vector<std::string>{"read", "none", "none", "none", "read", "read", "none", "none"}));
  EXPECT_EQ(got.User.TerminalCmdAllow, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_FALSE(got.User.TerminalCmdDeny.has_value());
  ASSERT_EQ(got.User.Repositories.size(), 2u);
  ASSERT_EQ(got.Projects.size(), 2u);
  EXPECT_EQ(got.Projects[0].ProjectName, "alpha");
  // " WRITE " is trimmed and lower-cased, and as the global level it lifts the three blank ones to
  // "write". Nothing of the earlier alpha entry survives.
  EXPECT_EQ(got.User.Repositories[0].Permissions, (ProjectPermissions{alpha, "write", "write", "write", "write"}));
  // beta is assigned without a permissions entry, so it gets the defaults: read for global and
  // git, none for the other two.
  EXPECT_EQ(got.User.Repositories[1].Permissions, (ProjectPermissions{beta, "read", "read", "none", "none"}));
  EXPECT_EQ(got.User.Repositories[1].ProjectRootPath, "/srv/projects/beta");

  // No hash, no AWS flag, no allow list: those stay as stored.
  UserWrite w = u;
  w.Username = "dev2";
  w.PasswordHash.clear();
  w.AWSWhitelistEnabled = true;
  w.ProjectIDs = {beta};
  w.ProjectPermissions.clear();
  w.TerminalCmdAllow.reset();
  w.TerminalCmdDeny = std::vector<std::string>{"rm", "shutdown", "dd"};
  // The update returns the old name, "dev", although the same call renames the account to dev2.
  auto before = store->UpdateUser(ctx, id, w);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, "dev");
  got = active("dev2");
  EXPECT_EQ(got.User.PasswordHash, "$2b$04$dev");
  EXPECT_TRUE(got.User.AWSWhitelistEnabled);
  EXPECT_EQ(got.User.TerminalCmdAllow, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // Unlike domain names, the commands come back in the order they were written.
  EXPECT_EQ(got.User.TerminalCmdDeny, std::optional<std::vector<std::string>>({"rm", "shutdown", "dd"}));
  ASSERT_EQ(got.User.Repositories.size(), 1u);
  EXPECT_EQ(got.User.Repositories[0].ProjectName, "beta");

  // An absent flag must now keep the true stored by the previous update, which tells "kept" apart
  // from the false that a create falls back to.
  w.AWSWhitelistEnabled.reset();
  w.ProjectIDs.clear();
  w.PasswordHash = "$2b$04$new";
  ASSERT_TRUE(store->UpdateUser(ctx, id, w).has_value());
  got = active("dev2");
  EXPECT_TRUE(got.User.AWSWhitelistEnabled);
  EXPECT_EQ(got.User.PasswordHash, "$2b$04$new");
  EXPECT_TRUE(got.User.Repositories.empty());
  // Dropping the assignments must drop their permission rows too, not merely hide them from the
  // loader.
  EXPECT_EQ(rowsOf("user_project_permissions", id), 0);
}

TEST_P(UserStoreTest, FailedWritesLeaveNothingBehind) {
  const int64_t web = createProject("web");
  UserWrite existing = account("dev");
  existing.ProjectIDs = {web};
  existing.ProjectPermissions = {{web, "write", "", "", ""}};
  const int64_t id = createUser(existing);

  // The first two cases start with the valid id web, so a partly applied list would be possible if
  // the write were not undone as a whole.
  struct Case {
    std::vector<int64_t> ids;
    std::vector<ProjectPermissions> permissions;
    std::string message;
    bool notFound;
  } cases[] = {
      {{web, 0}, {}, "project id must be positive", false},
      {{web, 999}, {}, "record not found: project 999", true},
      // An entry is checked even when its project is not assigned.
      {{web}, {{777, "admin", "", "", ""}}, "global access must be read or write", false},
      {{web}, {{web, "read", "", "full", ""}}, "git access must be none, read, or write", false},
  };
  for (const auto& k : cases) {
    UserWrite fresh = account("newcomer");
    fresh.ProjectIDs = k.ids;
    fresh.ProjectPermissions = k.permissions;
    auto created = store->CreateUser(ctx, fresh);
    ASSERT_FALSE(created.has_value()) << k.message;
    EXPECT_EQ(created.error().message(), k.message);
    EXPECT_EQ(created.error().isOrWraps(errStoreNotFound), k.notFound) << k.message;

    UserWrite changed = existing;
    // The new name makes a half-applied update visible: active("dev") below finds the account only
    // if the rename was undone as well.
    changed.Username = "renamed";
    changed.ProjectIDs = k.ids;
    changed.ProjectPermissions = k.permissions;
    auto updated = store->UpdateUser(ctx, id, changed);
    ASSERT_FALSE(updated.has_value()) << k.message;
    EXPECT_EQ(updated.error().message(), k.message);
  }
  EXPECT_EQ(store->userCount(ctx).value(), 1);
  StoredUser kept = active("dev");
  ASSERT_EQ(kept.User.Repositories.size(), 1u);
  // The blank git level was raised to "write" by the global write when the account was created,
  // and no failed update may have replaced it.
  EXPECT_EQ(kept.User.Repositories[0].Permissions.GitAccess, "write");

  // The record itself is valid, so the unknown id is the only cause of the error.
  EXPECT_TRUE(store->UpdateUser(ctx, 424242, existing).error().isOrWraps(errStoreNotFound));
  EXPECT_TRUE(store->DeleteUser(ctx, 424242).error().isOrWraps(errStoreNotFound));
}

TEST_P(UserStoreTest, LastEnabledAdministratorIsKept) {
  // root is the only administrator who counts for the guard, since idle is disabled.
  const int64_t root = createUser(account("root", "admin"));
  const int64_t idle = createUser(account("idle", "admin", false));

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(UserWrite&);
    bool allowed;
  } cases[] = {
      {"rename", [](UserWrite& u) { u.Username = "superuser"; }, true},
      {"new address and password", [](UserWrite& u) { u.Email = "new@example.com"; u.PasswordHash = "$2b$04$x"; },
       true},
      {"role in other case", [](UserWrite& u) { u.Role = "ADMIN"; }, true},
      {"disable", [](UserWrite& u) { u.Enabled = false; }, false},
      {"demote", [](UserWrite& u) { u.Role = "developer"; }, false},
  };
  for (const auto& k : cases) {
    // Each case edits a fresh record for root rather than the previous one. Allowed changes do
    // reach the database, so the account renamed to superuser gets its old name back in the next
    // case; it is addressed by id throughout.
    UserWrite u = account("root", "admin");
    k.change(u);
    auto r = store->UpdateUser(ctx, root, u);
    EXPECT_EQ(r.has_value(), k.allowed) << k.name;
    if (!k.allowed) {
      EXPECT_TRUE(r.error().isOrWraps(errStoreNeedsEnabledAdmin)) << k.name;
      EXPECT_EQ(r.error().message(), "at least one enabled administrator is required");
    }
  }
  // Deleting is guarded like disabling and demoting, and the refusal must leave the administrator
  // in place.
  EXPECT_TRUE(store->DeleteUser(ctx, root).error().isOrWraps(errStoreNeedsEnabledAdmin));
  EXPECT_TRUE(store->hasEnabledAdmin(ctx).value());

  // A disabled administrator never counts, so it can always go.
  EXPECT_EQ(store->DeleteUser(ctx, idle).value(), "idle");

  // With a second enabled administrator the first may step down.
  createUser(account("backup", "Admin"));
  UserWrite demoted = account("root", "developer");
  EXPECT_TRUE(store->UpdateUser(ctx, root, demoted).has_value());
  // root is a developer by now, so its deletion no longer touches the administrator count.
  EXPECT_EQ(store->DeleteUser(ctx, root).value(), "root");
}

TEST_P(UserStoreTest, AccountsWithoutPermissionRowsReadWithDefaults) {
  // As the legacy import leaves them: the account row, an assignment and
  // personal rules, but no permission rows and no list flags.
  const int64_t web = createProject("web");
  exec("INSERT INTO users (username, password_hash, role, email, enabled) VALUES ('legacy', 'h', 'developer', "
       "'legacy@example.com', 1)");
  // count() returns the single integer a query yields, so it serves here to read the id of the row
  // inserted by hand.
  const int64_t id = count("SELECT id FROM users WHERE username = 'legacy'");
  exec(fmt::format("INSERT INTO user_projects (user_id, project_id) VALUES ({}, {})", id, web));
  exec(fmt::format("INSERT INTO user_terminal_command_allow (user_id, command) VALUES ({0}, 'git'), ({0}, 'ls')", id));

  StoredUser got = active("legacy");
  // With no global permission row the flag reads as true, whereas an account made by CreateUser
  // without the flag reads false.
  EXPECT_TRUE(got.User.AWSWhitelistEnabled);
  EXPECT_EQ(got.User.DomainAccessMode, "none");
  EXPECT_EQ(got.User.DomainAccessLevel, "read");
  EXPECT_EQ(got.User.TerminalAccess, "read");
  EXPECT_EQ(got.User.FilesAccess, "read");
  EXPECT_EQ(got.User.SchedulerAccess, "none");
  EXPECT_EQ(got.User.VolumeAccess, "none");
  EXPECT_TRUE(got.User.DomainNames.empty());
  // Stored commands give a list even without the flag that marks it as set; with neither commands
  // nor flag, as for the deny list, the result is nullopt.
  EXPECT_EQ(got.User.TerminalCmdAllow, std::optional<std::vector<std::string>>({"git", "ls"}));
  EXPECT_FALSE(got.User.TerminalCmdDeny.has_value());
  ASSERT_EQ(got.User.Repositories.size(), 1u);
  EXPECT_EQ(got.User.Repositories[0].Permissions, (ProjectPermissions{web, "read", "read", "none", "none"}));

  // Its first update without an AWS flag creates the row with the flag off.
  UserWrite u = account("legacy");
  u.ProjectIDs = {web};
  ASSERT_TRUE(store->UpdateUser(ctx, id, u).has_value());
  EXPECT_FALSE(active("legacy").User.AWSWhitelistEnabled);
  EXPECT_EQ(rowsOf("user_global_permissions", id), 1);
}

TEST_P(UserStoreTest, AdministratorsSeeEveryProjectAndDisabledAccountsOnlyInTheList) {
  const int64_t zeta = createProject("zeta");
  const int64_t alpha = createProject("Alpha");
  UserWrite admin = account("root", "Admin");
  // The administrator is assigned zeta alone, yet the loader must return both projects and the
  // admin view must show no assignment.
  admin.ProjectIDs = {zeta};
  createUser(admin);
  UserWrite dev = account("dev");
  dev.ProjectIDs = {zeta};
  // CreateUser accepts this level unchecked; it is on reading that it turns into "none".
  dev.TerminalAccess = "bogus";
  const int64_t devID = createUser(dev);
  UserWrite off = account("off", "developer", false);
  off.ProjectIDs = {alpha};
  createUser(off);

  auto users = store->LoadActiveUsers(ctx);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].User.Username, "dev");
  const StoredUser& root = (*users)[1];
  ASSERT_EQ(root.User.Repositories.size(), 2u);
  EXPECT_EQ(root.User.Repositories[0].ProjectName, "Alpha");
  EXPECT_EQ(root.User.Repositories[0].Permissions, (ProjectPermissions{alpha, "write", "write", "write", "write"}));
  // Projects and Repositories run in parallel, so index 1 is zeta in both, after Alpha in name
  // order although zeta was created first.
  EXPECT_EQ(root.Projects[1].ID, zeta);
  EXPECT_EQ((*users)[0].User.Repositories.size(), 1u);

  auto list = store->ListAdminUsers(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  // The list is ordered by user name: dev, off, root. The disabled account appears here but not
  // among the active users.
  EXPECT_EQ((*list)[1].Username, "off");
  const AdminUserRecord& rootView = (*list)[2];
  EXPECT_EQ(rootView.TerminalAccess, "full");
  EXPECT_EQ(rootView.DomainAccessMode, "all");
  // An administrator's domain list is present but empty, while the developer's below is absent.
  EXPECT_EQ(rootView.DomainNames, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_TRUE(rootView.ProjectIDs.empty());
  EXPECT_TRUE(rootView.Projects.empty());

  auto devView = store->GetAdminUser(ctx, devID);
  ASSERT_TRUE(devView.has_value());
  EXPECT_EQ(devView->TerminalAccess, "none");  // a stored level outside the accepted set
  EXPECT_FALSE(devView->DomainNames.has_value());
  EXPECT_EQ(devView->ProjectIDs, std::vector<int64_t>{zeta});
  EXPECT_EQ(devView->ProjectPermissions,
            (std::vector<ProjectPermissions>{{zeta, "read", "read", "none", "none"}}));
  EXPECT_TRUE(store->GetAdminUser(ctx, 999999).error().isOrWraps(errStoreNotFound));
}

TEST_P(UserStoreTest, DeletionsCascade) {
  const int64_t web = createProject("web");
  const int64_t api = createProject("api");
  UserWrite u = account("dev");
  u.ProjectIDs = {web, api};
  u.ProjectPermissions = {{web, "write", "", "", ""}, {api, "read", "read", "read", "read"}};
  u.DomainAccessMode = "assigned";
  u.DomainNames = {"a.example.com"};
  u.TerminalCmdAllow = std::vector<std::string>{"ls"};
  u.TerminalCmdDeny = std::vector<std::string>{"rm"};
  const int64_t id = createUser(u);
  // A second account on the same project keeps rows that refer to web after dev is deleted, so the
  // project deletion further down has something to cascade to.
  UserWrite other = account("ops");
  other.ProjectIDs = {web};
  other.ProjectPermissions = {{web, "read", "", "", ""}};
  const int64_t otherID = createUser(other);
  exec("INSERT INTO audit_log (actor, action, detail) VALUES ('dev', 'post /api/x', '')");

  EXPECT_EQ(store->DeleteUser(ctx, id).value(), "dev");
  for (std::string_view table : {"user_projects", "user_project_permissions", "user_global_permissions",
                                 "user_domains", "user_terminal_command_allow", "user_terminal_command_deny"}) {
    EXPECT_EQ(rowsOf(table, id), 0) << table;
  }
  // The audit entry names its actor as text, and the history must outlive the account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);

  ASSERT_TRUE(store->DeleteProject(ctx, web).has_value());
  EXPECT_EQ(rowsOf("user_projects", otherID), 0);
  EXPECT_EQ(rowsOf("user_project_permissions", otherID), 0);
  // A repeated deletion reports the missing project instead of succeeding silently.
  EXPECT_TRUE(store->DeleteProject(ctx, web).error().isOrWraps(errStoreNotFound));
  EXPECT_EQ(store->ListProjects(ctx).value().size(), 1u);
}

TEST_P(UserStoreTest, OwnAccountPasswordAndAddressLookups) {
  createUser(account("dev"));
  createUser(account("ops"));
  createUser(account("off", "developer", false));

  // The address is trimmed and compared without regard to case before it matches dev.
  auto found = store->FindEnabledUserByEmail(ctx, "  DEV@Example.COM ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->User.Username, "dev");
  EXPECT_EQ(found->User.PasswordHash, "$2b$04$dev");
  // A disabled account is reported exactly like an unknown address.
  EXPECT_TRUE(store->FindEnabledUserByEmail(ctx, "off@example.com").error().isOrWraps(errStoreNotFound));

  EXPECT_TRUE(store->SetPasswordHash(ctx, "nobody", "h").error().isOrWraps(errStoreNotFound));
  ASSERT_TRUE(store->SetPasswordHash(ctx, "DEV", "$2b$04$dev").has_value());  // same hash: still success

  // The empty last argument means the password stays, which the next check confirms under the new
  // name.
  ASSERT_TRUE(store->UpdateOwnAccount(ctx, "dev", "developer1", "d1@example.com", "").has_value());
  EXPECT_EQ(active("developer1").User.PasswordHash, "$2b$04$dev");
  ASSERT_TRUE(store->UpdateOwnAccount(ctx, "developer1", "developer1", "d1@example.com", "$2b$04$n").has_value());
  EXPECT_EQ(active("developer1").User.PasswordHash, "$2b$04$n");
  // Unchanged values are a success, not a missing account.
  EXPECT_TRUE(store->UpdateOwnAccount(ctx, "developer1", "developer1", "d1@example.com", "").has_value());

  // An account that no longer exists is reported as such, even when its new
  // name happens to belong to someone else.
  auto vanished = store->UpdateOwnAccount(ctx, "gone", "ops", "gone@example.com", "");
  ASSERT_FALSE(vanished.has_value());
  EXPECT_TRUE(vanished.error().isOrWraps(errStoreNotFound)) << vanished.error().message();
}

// Without this instantiation the TEST_P bodies above would have no database parameter and would
// not run.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(UserStoreTest);

}  // namespace
}  // namespace tolvane::test
