// The one-time seeding of an empty store, on SQLite and MariaDB: the legacy
// users file, the bootstrap administrator, the marker, and failures that
// leave nothing behind.
#include "base/crypto/crypto.h"
#include "store/store_test_support.h"
#include "support/executable.h"

namespace tolvane::test {
namespace {

const std::string kFixture = std::string(TOLVANE_SOURCE_DIR) + "/tests/fixtures/legacy-users.json";
// Compared in full with the error of `importLegacyUsers`, so both texts have to change together.
const std::string kEmptyStore =
    "user database is empty: provide a legacy users.json or set TOLVANE_BOOTSTRAP_ADMIN_USERNAME, "
    "TOLVANE_BOOTSTRAP_ADMIN_PASSWORD, and TOLVANE_BOOTSTRAP_ADMIN_EMAIL";

// Adds direct reads of what an import leaves in the database, the raw password column and the
// marker, and a temporary directory for the users files that the tests write.
class LegacyImportTest : public StoreTest {
 protected:
  // The name is pasted into the SQL without quoting, so pass plain names without an apostrophe.
  std::string hashOf(std::string_view username) {
    return text(fmt::format("SELECT password_hash FROM users WHERE username = '{}'", username));
  }
  // A missing marker is an empty optional inside a successful result; a failed read makes
  // `value()` fail instead of counting as unmarked.
  bool marked() { return store->metadata(ctx, kMetaLegacyUsersImported).value().has_value(); }

  testing::TempDir files;
};

TEST_P(LegacyImportTest, ImportsTheFileOnce) {
  // A project of that name already exists: the import takes it over.
  const int64_t api = createProject("API", "main");
  // Gives the existing project a branch of its own, so that the check on `projects[0]` can tell a
  // kept value from one written by the import.
  ASSERT_TRUE(store->UpdateProjectActiveBranch(ctx, "/srv/projects/API", "feature").value());

  auto n = store->importLegacyUsers(ctx, kFixture);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The import returns the number of users in the file, disabled ones included: carol counts here
  // although her account is off.
  EXPECT_EQ(*n, 4);
  EXPECT_TRUE(marked());

  auto users = store->ListAdminUsers(ctx).value();
  ASSERT_EQ(users.size(), 4u);
  // Rows are compared by position, so they follow the order of `ListAdminUsers`. Alice's address
  // keeps its capitals because the import trims addresses without changing their case.
  struct Want {
    std::string username, email, role;
    bool enabled;
  } want[] = {
      {"alice", "Alice@Example.com", "admin", true},
      {"bob", "bob@example.com", "developer", true},
      {"carol", "carol@example.com", "viewer", false},
      {"dave", "dave@example.com", "viewer", true},
  };
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].Username, want[i].username);
    EXPECT_EQ(users[i].Email, want[i].email);
    EXPECT_EQ(users[i].Role, want[i].role);
    EXPECT_EQ(users[i].Enabled, want[i].enabled) << want[i].username;
  }

  // Hashes are kept, legacy digests lower-cased, anything else hashed.
  EXPECT_EQ(hashOf("alice"), "$2a$04$W4gQ2Jt8sP0wq1.7kC9cUeqvJ2m5VZfQmQJ6n8mXo3a0p5r0Yt0bK");
  EXPECT_EQ(hashOf("bob"), "0c7f2e4e5cb7e5b3a6e2c8b0b4d1e0f4e6e0c5a3d8b2f6a9c1e4b7d0a3f6c9e2");
  // Dave's password is bob's digest without its last digit. At 63 characters it fails the length
  // test of 64 for a digest, so it is treated as a plain password and hashed with bcrypt like
  // carol's.
  for (const auto& [user, password] : {std::pair{"carol", "plain secret"},
                                       {"dave", "0c7f2e4e5cb7e5b3a6e2c8b0b4d1e0f4e6e0c5a3d8b2f6a9c1e4b7d0a3f6c9e"}}) {
    const std::string hash = hashOf(user);
    EXPECT_TRUE(base::crypto::bcryptCompare(hash, password).has_value()) << user;
    EXPECT_EQ(base::crypto::bcryptCost(hash).value_or(0), kPasswordBcryptCost) << user;
  }

  // Projects are shared by name: the first listing's values are stored, a
  // project that existed keeps its name and active branch.
  auto projects = store->ListProjects(ctx).value();
  ASSERT_EQ(projects.size(), 2u);
  // The same ID shows that the import updated the existing row instead of adding a second API
  // project.
  EXPECT_EQ(projects[0].ID, api);
  EXPECT_EQ(projects[0].ProjectName, "API");
  EXPECT_EQ(projects[0].ActiveBranch, "feature");
  EXPECT_EQ(projects[0].GitRepo, "https://git.example.com/api.git");
  EXPECT_EQ(projects[1].ProjectName, "Web");
  EXPECT_EQ(projects[1].GitRepo, "https://git.example.com/web.git");
  EXPECT_EQ(projects[1].ProjectRootPath, "/srv/web");
  EXPECT_EQ(users[0].ProjectIDs.size(), 0u);  // administrators are shown without assignments
  // Counted in the table itself, because the user list hides the links of administrators. Two of
  // the three rows are bob's, as the next check shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_projects"), 3);
  EXPECT_EQ(users[1].ProjectIDs, (std::vector<int64_t>{api, projects[1].ID}));

  // Nothing but the account and its links is stored: the rest reads with
  // the defaults of an account without permission rows.
  auto active = store->LoadActiveUsers(ctx).value();
  const StoredUser& bob = active[1];
  EXPECT_TRUE(bob.User.AWSWhitelistEnabled);
  EXPECT_EQ(bob.User.TerminalAccess, "read");
  EXPECT_EQ(bob.User.Repositories[0].Permissions, (ProjectPermissions{api, "read", "read", "none", "none"}));
  EXPECT_FALSE(active[0].User.TerminalCmdAllow.has_value());

  // Never again, whatever the file says.
  files.write("other.json", R"({"users":[{"username":"eve","password":"x","role":"viewer","email":"e@x"}]})");
  // The marker is looked up before the path is opened, so this call returns 0 without reading
  // eve's entry.
  EXPECT_EQ(store->importLegacyUsers(ctx, files.path() + "/other.json").value(), 0);
  EXPECT_EQ(store->userCount(ctx).value(), 4);
}

// All cases share one store, so each failure must leave it empty and unmarked. A leftover user
// would make the next call just set the marker and return 0, and a leftover marker would make it
// return 0 at once.
TEST_P(LegacyImportTest, FailuresLeaveNoUsersAndNoMarker) {
  // Already hashed, so the cases do not each pay for a bcrypt run.
  const std::string valid =
      R"({"username":"ok","password":"$2b$04$abcdefghijklmnopqrstuu","role":"viewer","email":"ok@example.com"})";
  auto user = [](std::string fields) { return "{" + fields + "}"; };
  struct Case {
    std::string content;  // empty: the path is a directory
    std::string message;  // a prefix when it ends with ": "
    bool duplicate = false;
  } cases[] = {
      {user(R"("username":"x","password":"p","role":"Root","email":"x@e")"),
       R"(legacy user "x" references unknown role "root")"},
      {user(R"("username":" ","password":"p","role":"viewer","email":"x@e")"),
       "legacy users must have a username and email"},
      {user(R"("username":"x","password":"","role":"viewer","email":"x@e")"), R"(legacy user "x" has no password)"},
      {user(R"("username":"x","password":"p","role":"viewer","email":"x@e","repositories":[{"project_name":"w"}])"),
       R"(legacy user "x" project: repository URL is required)"},
      {user(R"("username":"x","password":"p","role":"viewer","email":"x@e","repositories":[{"git_repo":"u"}])"),
       R"(legacy user "x" project: project name is required)"},
      {user(R"("username":"x","password":"p","role":"viewer","email":"OK@example.com")"),
       "record already exists: username, email, or project name is already in use", true},
      // bcrypt takes at most 72 bytes and no NUL: a longer or embedded-NUL
      // password is refused rather than silently shortened.
      {user(R"("username":"x","password":")" + std::string(73, 'p') + R"(","role":"viewer","email":"x@e")"),
       "bcrypt: password length exceeds 72 bytes"},
      {user(R"("username":"x","password":"abc\u0000def","role":"viewer","email":"x@e")"),
       "bcrypt: password contains a NUL byte"},
      {"", "read legacy user file: "},
  };
  for (const auto& k : cases) {
    std::string path = files.path() + "/users.json";
    if (k.content.empty()) {
      // Reading a directory fails with something other than "not found". That has to be an error,
      // since a file that does not exist would lead on to the bootstrap administrator.
      path = files.path();
    } else {
      // The valid user comes first, so it is already inserted when the second one fails. The user
      // count of 0 below therefore proves a rollback, not just an early refusal.
      files.write("users.json", R"({"users":[)" + valid + "," + k.content + "]}");
    }
    auto r = store->importLegacyUsers(ctx, path);
    ASSERT_FALSE(r.has_value()) << k.message;
    // What follows the prefix comes from the failed read itself, so that part is not compared.
    if (k.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(k.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), k.message);
    }
    EXPECT_EQ(r.error().isOrWraps(errStoreDuplicate), k.duplicate) << k.message;
    EXPECT_EQ(store->userCount(ctx).value(), 0) << k.message;
    EXPECT_FALSE(marked()) << k.message;
  }

  // An object in place of the list, a string in place of a boolean, and a second JSON value after
  // a complete one. The last would be a valid empty list without its trailing `{}`, so it shows
  // that the whole content must parse.
  for (std::string bad : {R"({"users":{}})", R"({"users":[{"enabled":"yes"}]})", "{\"users\":[]} {}"}) {
    files.write("users.json", bad);
    auto r = store->importLegacyUsers(ctx, files.path() + "/users.json");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parse legacy user file: ")) << r.error().message();
  }
  // One check after the loop is enough: a marker set by an earlier round would have made the next
  // import succeed with 0 and stopped the test there.
  EXPECT_FALSE(marked());
}

// A missing file, a null list and an empty list all lead to the bootstrap settings. All three
// values must then be present, or the import fails with the empty-store message.
TEST_P(LegacyImportTest, BootstrapAdministratorWhenThereIsNoFile) {
  struct Case {
    std::optional<std::string> file;  // content of users.json; none: no file
    // No value means the variable is unset, which differs from "". An unset address falls back to
    // `adminEmail`, as in the fourth case, while the empty one in the second case stays empty and
    // is refused.
    std::optional<std::string> username, password, email;
    std::string adminEmail;           // the console's administrator address
    std::string error;                // empty: imported
    std::string wantEmail;
  } cases[] = {
      {std::nullopt, std::nullopt, "pw", "a@example.com", "", kEmptyStore, ""},
      {std::nullopt, "root", "pw", "", "admin@example.com", kEmptyStore, ""},
      {R"({"users":null})", "root", "", "a@example.com", "", kEmptyStore, ""},
      {R"({"users":[]})", " root ", "  two spaces  ", std::nullopt, "admin@example.com", "", "admin@example.com"},
      {std::nullopt, "root", "pw", " root@example.com ", "admin@example.com", "", "root@example.com"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.username.value_or("<unset>") + " / " + k.email.value_or("<unset>"));
    ScopedEnv env{{"TOLVANE_BOOTSTRAP_ADMIN_USERNAME", k.username},
                  {"TOLVANE_BOOTSTRAP_ADMIN_PASSWORD", k.password},
                  {"TOLVANE_BOOTSTRAP_ADMIN_EMAIL", k.email},
                  {"TOLVANE_ADMIN_EMAIL", k.adminEmail}};
    // Has to follow `ScopedEnv`: the fallback address is read from `appConfig()`, which must first
    // be loaded from this case's variables.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    // A new directory for each case keeps an earlier `users.json` from being found by a case that
    // expects no file.
    testing::TempDir dir;
    if (k.file) dir.write("users.json", *k.file);
    auto r = store->importLegacyUsers(ctx, dir.path() + "/users.json");
    if (!k.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), k.error);
      // Skipping the clean-up is fine here, because a refused import has stored neither a user nor
      // the marker.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 1);
    auto users = store->LoadActiveUsers(ctx).value();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].User.Username, "root");
    EXPECT_EQ(users[0].User.Role, "admin");
    EXPECT_EQ(users[0].User.Email, k.wantEmail);
    // Compared with the password exactly as set. The blanks around "two spaces" belong to it,
    // whereas those around " root " are trimmed from the username.
    EXPECT_TRUE(base::crypto::bcryptCompare(users[0].User.PasswordHash, *k.password).has_value());
    EXPECT_TRUE(store->hasEnabledAdmin(ctx).value());
    // The next case needs an empty, unmarked store again.
    exec("DELETE FROM users");
    // Both deletions are needed, since either a remaining user or the marker makes the next import
    // return 0. The key is spelled out and has to match `kMetaLegacyUsersImported`.
    exec("DELETE FROM app_metadata WHERE meta_key = 'legacy_users_imported'");
  }
}

// With an account already present, the import sets the marker and returns 0 before it looks at the
// file, so none of the fixture's four users appear.
TEST_P(LegacyImportTest, StoreWithUsersIsOnlyMarked) {
  createUser(account("existing"));
  auto r = store->importLegacyUsers(ctx, kFixture);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(marked());
  EXPECT_EQ(store->userCount(ctx).value(), 1);
  // Deleting every user later never brings the import back.
  exec("DELETE FROM users");
  // The marker is tested before the user count, so an emptied store is not taken for a new one.
  EXPECT_EQ(store->importLegacyUsers(ctx, kFixture).value(), 0);
  EXPECT_EQ(store->userCount(ctx).value(), 0);
}

// Parameterised tests run through an instantiation; this one supplies the databases that each test
// above is repeated on.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(LegacyImportTest);

}  // namespace
}  // namespace tolvane::test
