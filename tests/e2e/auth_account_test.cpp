// Own-account changes over HTTP: renames, address and password changes with
// the current password, what happens to the user's sessions, conflicts, bad
// input that changes nothing, and the repository list and reload.
#include <gtest/gtest.h>

#include "access/audit.h"
#include "access/project_access.h"
#include "base/context.h"
#include "e2e/auth_support.h"
#include "files/files_project_root.h"
#include "server/config_env.h"

namespace tolvane::testing {
namespace {

class AccountTest : public AuthServerTest {
 protected:
  struct Signed {
    std::string cookie;  // "session=..."
    std::string bearer;  // "Bearer ..."
  };
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value; after a failed
  // sign-in the test goes on with credentials that do not work.
  Signed signIn(const std::string& user, const std::string& password) {
    Reply r = login(user, password);
    EXPECT_TRUE(r.success()) << user << " " << r.body;
    return {"session=" + sessionCookie(r), "Bearer " + token(r)};
  }
  // Changes go out with the cookie alone; the bearer token serves the later reads that show
  // whether the same sign-in still holds.
  Reply put(const Signed& s, const std::string& body) {
    return call("PUT", "/api/account/settings", {{"Cookie", s.cookie}}, body);
  }
  // An empty `password` or `current` leaves its member out of the body altogether, which is how
  // the tests ask for "no new password" or "no current password given". A blank password therefore
  // has to be sent as spaces.
  static std::string settings(std::string username, std::string email, std::string password = "",
                              std::string current = "") {
    auto v = base::json::Value::object().set("username", username).set("email", email);
    if (!password.empty()) v.set("password", password);
    if (!current.empty()) v.set("current_password", current);
    return base::json::encode(v);
  }
  // Reads the table itself, so a refused change is shown to have stored nothing. `name` goes into
  // the SQL as it is: use plain names without quotes. The match is on the new name after a rename.
  std::string row(const std::string& name) {
    return text("SELECT username || ' ' || email FROM users WHERE username = '" + name + "'");
  }
};

TEST_F(AccountTest, RenameNeedsNoPasswordAndKeepsTheSessions) {
  addUser("ann", "pw");
  Signed s = signIn("ann", "pw");
  // The blanks around the name are trimmed: " anna " is stored and returned as "anna". The address
  // is the one already held, so no current password is asked for.
  Reply r = put(s, settings(" anna ", "ann@example.com"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"Account settings updated\",\"data\":{\"username\":\"anna\","
            "\"email\":\"ann@example.com\",\"role\":\"developer\"}}\n");
  EXPECT_EQ(row("anna"), "anna ann@example.com");
  // Both credentials date from before the rename, yet must answer with the new name: a session
  // follows the account, not the name typed at sign-in.
  for (const auto& h : {HeaderList{{"Cookie", s.cookie}}, HeaderList{{"Authorization", s.bearer}}}) {
    Reply me = call("GET", "/api/account/settings", h);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(*me.data("username")->asString(), "anna");
  }
  // The audit row of the rename names the new name: the session is read
  // after the handler.
  flushAuditEvents(base::Context::background());
  // The query has no filter, so it also relies on the sign-in and the two GETs leaving no row.
  EXPECT_EQ(text("SELECT actor || ' ' || action || ' ' || status_code FROM audit_log"),
            "anna put /api/account/settings 200");
}

TEST_F(AccountTest, AddressChangeNeedsTheCurrentPassword) {
  addUser("ben", "pw");
  Signed s = signIn("ben", "pw");
  // Letter case alone is no change of address: no password needed, the new
  // spelling is stored.
  EXPECT_EQ(put(s, settings("ben", "BEN@Example.com")).status, 200);
  EXPECT_EQ(row("ben"), "ben BEN@Example.com");

  // Leaving the current password out is answered like a wrong one, with 403, and neither attempt
  // touches the stored address.
  Reply refused = put(s, settings("ben", "ben@other.example"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Current password is incorrect");
  EXPECT_EQ(put(s, settings("ben", "ben@other.example", "", "wrong")).status, 403);
  EXPECT_EQ(row("ben"), "ben BEN@Example.com");

  // An address with a display name is accepted, but only the part between the angle brackets is
  // stored.
  Reply ok = put(s, settings("ben", "Ben Stone <ben@other.example>", "", "pw"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(row("ben"), "ben ben@other.example");
}

// Signs the same user in twice, giving four credentials: the pair that makes the change must
// survive it and the other pair must not.
TEST_F(AccountTest, ANewPasswordEndsTheOtherSessions) {
  addUser("cid", "old pw");
  Signed here = signIn("cid", "old pw");
  Signed elsewhere = signIn("cid", "old pw");

  // Being signed in is not enough for a new password: without the current one the request is
  // refused, and "old pw" must still be valid for the next line.
  EXPECT_EQ(put(here, settings("cid", "cid@example.com", " new pw ")).status, 403);
  Reply r = put(here, settings("cid", "cid@example.com", " new pw ", "old pw"));
  EXPECT_EQ(r.status, 200) << r.body;

  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", here.cookie}}).status, 200);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Authorization", here.bearer}}).status, 200);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Cookie", elsewhere.cookie}}).status, 401);
  EXPECT_EQ(call("GET", "/api/account/settings", {{"Authorization", elsewhere.bearer}}).status, 401);

  // The blanks are part of the password.
  EXPECT_FALSE(login("cid", "old pw").success());
  EXPECT_FALSE(login("cid", "new pw").success());
  EXPECT_TRUE(login("cid", " new pw ").success());
}

TEST_F(AccountTest, TakenNamesAndAddressesConflict) {
  addUser("dan", "pw");
  addUser("eve", "pw");
  Signed s = signIn("dan", "pw");
  // A name change needs no password, so the conflict shows without one.
  Reply name = put(s, settings("eve", "dan@example.com"));
  EXPECT_EQ(name.status, 409);
  EXPECT_EQ(name.error(), "Username or email already exists");
  // An address change does need it; with "pw" supplied, the 409 can only come from the address
  // being taken, not from a missing password.
  EXPECT_EQ(put(s, settings("dan", "eve@example.com", "", "pw")).status, 409);
  EXPECT_EQ(row("dan"), "dan dan@example.com");
}

TEST_F(AccountTest, BadInputChangesNothing) {
  addUser("fay", "pw");
  Signed s = signIn("fay", "pw");
  // `name` labels a failing case. The oversized body holds a password of 1,048,576 bytes plus the
  // JSON around it and is answered like malformed JSON. The NUL case gives its length, 4, because
  // a plain literal would end at the NUL and send "fay". The bad addresses come without the
  // current password and still get 400, not 403: the form of the input is judged first.
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"not JSON", "{", "Invalid request body"},
      {"wrong type", R"({"username":["fay"],"email":"fay@example.com"})", "Invalid request body"},
      {"oversized", settings("fay", "fay@example.com", std::string(1 << 20, 'p'), "pw"), "Invalid request body"},
      {"blank name", settings("  ", "fay@example.com"), "username is required"},
      {"name with a blank", settings("fay x", "fay@example.com"), "username cannot contain spaces"},
      {"name with a tab", settings("fay\tx", "fay@example.com"), "username cannot contain spaces"},
      // Names that show as another one: "fay" and an invisible tail.
      {"name with NUL", settings(std::string("fay\0", 4), "fay@example.com"),
       "username cannot contain control or invisible characters"},
      {"name with a zero-width space", settings("fay\u200b", "fay@example.com"),
       "username cannot contain control or invisible characters"},
      {"name with a direction override", settings("\u202eyaf", "fay@example.com"),
       "username cannot contain control or invisible characters"},
      {"no address", settings("fay", " "), "email is required"},
      {"bad address", settings("fay", "fay at example"), "email address is invalid"},
      {"two addresses", settings("fay", "a@example.com, b@example.com"), "email address is invalid"},
      {"blank password", settings("fay", "fay@example.com", "   ", "pw"), "password cannot be blank"},
  };
  // All cases share one session and one account, so a case that slipped through would also show in
  // the row checked after the loop.
  for (const auto& k : cases) {
    Reply r = put(s, k.body);
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name;
  }
  EXPECT_EQ(row("fay"), "fay fay@example.com");
  // The old password still works, so none of the bodies that carried a new one changed it.
  EXPECT_TRUE(login("fay", "pw").success());
}

// The address of TOLVANE_OTP_BYPASS_EMAIL signs in without a code: a user
// cannot take it for their own account, while the account that holds it
// keeps it.
TEST_F(AccountTest, TheCodeBypassAddressCannotBeTaken) {
  // The blanks and capitals are deliberate: the address must match whatever its letter case and
  // the blanks around the setting. The variable has to stay set for both halves of the test.
  ScopedEnv env{{"TOLVANE_OTP_BYPASS_EMAIL", " Keeper@Example.com "}};
  addUser("gil", "pw");
  addUser("keeper", "pw");
  Signed gil = signIn("gil", "pw");
  // The right password is sent, so the refusal is about the address and not about the password.
  Reply taken = put(gil, settings("gil", "KEEPER@example.com", "", "pw"));
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.error(), "email address is reserved");
  EXPECT_EQ(row("gil"), "gil gil@example.com");

  Signed keeper = signIn("keeper", "pw");
  // "keeper" already holds this address, here in another letter case, so the reservation does not
  // stop the rename and no password is needed.
  Reply kept = put(keeper, settings("keeper2", "Keeper@example.com"));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(row("keeper2"), "keeper2 Keeper@example.com");
}

TEST_F(AccountTest, RepositoriesAndReload) {
  const std::string root = database->dir().string() + "/projects";
  // The folder must exist before the reload, which looks for it in place of the project's stored
  // path.
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/shop").has_value());
  // The managed root as start-up prepares and publishes it.
  setManagedRootPath(root);
  setManagedRootSource(getFileBrowserRoot);
  // Runs however the test ends, also after a failed ASSERT, so the root and its source do not stay
  // set for later tests in the process.
  base::Defer unset([] {
    setManagedRootSource({});
    setManagedRootPath("");
  });
  addUser("gil", "pw");
  addUser("boss", "pw", "admin");
  Signed gil = signIn("gil", "pw");
  Signed boss = signIn("boss", "pw");

  // A user without projects gets an empty array, not null.
  Reply none = call("GET", "/api/account/repositories", {{"Cookie", gil.cookie}});
  EXPECT_EQ(none.body, "{\"success\":true,\"message\":\"\",\"data\":[]}\n");
  Reply refused = call("PUT", "/api/account/repositories", {{"Cookie", gil.cookie}}, "{\"anything\":1}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Administrator access is required to update repository access");
  // For an administrator the body is not even required to be JSON: the request succeeds and
  // assigns nothing.
  Reply ignored = call("PUT", "/api/account/repositories", {{"Cookie", boss.cookie}}, "not even JSON");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(*ignored.json.find("message")->asString(),
            "Administrator access already includes every project; assignments were ignored");

  // An administrator assigns a project whose stored root has moved: the
  // reload lists it with the folder found under the managed root.
  auto id = store->CreateProject(base::Context::background(),
                                 RepositoryConfig{"https://git.example.com/org/shop.git", "main", "/gone/shop", "shop", {}});
  ASSERT_TRUE(id.has_value());
  // Assigns the project straight in the table: the SELECT supplies the id of "gil" and the
  // placeholder takes the project's. The reload has to find this row in the store.
  ASSERT_TRUE(store->db->exec(base::Context::background(),
                              "INSERT INTO user_projects (user_id, project_id) SELECT id, ? FROM users WHERE username = 'gil'",
                              *id));
  Reply reloaded = call("POST", "/api/account/reload", {{"Cookie", gil.cookie}});
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(*reloaded.json.find("message")->asString(), "Reloaded 1 project(s) from the server");
  EXPECT_EQ(reloaded.data("count")->asInt64(), std::optional<int64_t>(1));
  const auto& repos = reloaded.data("repositories")->items();
  ASSERT_EQ(repos.size(), 1u);
  // The stored root was "/gone/shop"; the reply names the "shop" folder created above.
  EXPECT_EQ(*repos[0].find("project_root_path")->asString(), root + "/shop");
  EXPECT_EQ(*repos[0].find("project_name")->asString(), "shop");
}

}  // namespace
}  // namespace tolvane::testing
