// The administrators' API for accounts, roles and configuration, through the
// console's route table on a loopback server, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include "admin/admin_handlers.h"
#include "app/admin_api_test_support.h"
#include "base/crypto/crypto.h"
#include "base/http/recorder.h"
#include "base/json/json.h"
#include "server/operations_registry.h"
#include "server/roles.h"
#include "store/permissions.h"

namespace tolvane::test {
namespace {

namespace json = base::json;

// The marker keeps an absent or non-text member apart from an empty string, so a comparison with
// "" cannot pass by accident.
std::string str(const json::Value* v) { return v && v->asString() ? std::string(*v->asString()) : "<none>"; }

std::vector<std::string> strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& item : v->items()) out.push_back(str(&item));
  return out;
}

// Adds nothing to the fixture but gives these tests a suite name of their own. Each test starts
// with root as the only account.
class AdminUsersTest : public AdminAPITest {};

// Takes one account through creation, reading, renaming, disabling and deletion. Every step builds
// on the one before, so the ASSERTs stop the test where going on would make no sense.
TEST_P(AdminUsersTest, AccountLifecycleWithItsSessions) {
  // Created in the opposite of name order, so the check on the order of assignments cannot pass
  // merely because ids are ascending.
  const int64_t web = createProject("web");
  const int64_t api = createProject("api");

  // Created with explicit project rights; the reply never shows a password.
  auto created = call("POST", "/api/admin/users", R"({
      "username": " dana ", "email": "Dana Roe <dana@example.com>", "password": "correct horse",
      "role": "Developer", "terminal_access": "write", "scheduler_access": "read",
      "project_ids": [999],
      "project_permissions": [{"project_id": )" + std::to_string(web) + R"(, "global_access": "write"},
                              {"project_id": )" + std::to_string(api) + R"(, "git_access": "read"}]})");
  // Project 999 does not exist, yet the request succeeds: when project_permissions is given,
  // project_ids is not used. Sent on its own, an unknown project id is answered with 404, as the
  // refusal test shows.
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.text("message"), "User created");
  // Searches the whole reply for the word, so a member such as password_hash would fail as well;
  // the next check looks for the start of a bcrypt hash under any name.
  EXPECT_EQ(created.raw.find("password"), std::string::npos) << created.raw;
  EXPECT_EQ(created.raw.find("$2b$"), std::string::npos) << created.raw;
  const json::Value& d = created.data();
  const int64_t id = d.find("id")->asInt64().value_or(0);
  // The input was normalised on the way in: blanks around the name trimmed, the bare address taken
  // out of the display-name form, and the role put into lower case.
  EXPECT_EQ(str(d.find("username")), "dana");
  EXPECT_EQ(str(d.find("email")), "dana@example.com");
  EXPECT_EQ(str(d.find("role")), "developer");
  EXPECT_EQ(str(d.find("terminal_access")), "write");
  // This and operations_access were not posted, so the values seen are the ones filled in by the
  // server.
  EXPECT_EQ(str(d.find("files_access")), "read");
  EXPECT_EQ(str(d.find("operations_access")), "none");
  // Lists that were never set are sent as null, not as an empty array.
  EXPECT_TRUE(d.find("domain_names")->isNull());
  EXPECT_TRUE(d.find("terminal_cmd_allow")->isNull());
  // Assignments come back in project-name order: api, then web.
  EXPECT_EQ(json::encode(*d.find("project_ids")), fmt::format("[{},{}]", api, web));
  // Compared as raw text, which also fixes the member order. For web, a global write alone raises
  // file, git and docker access to write. For api, a git read alone yields read for global, file
  // and git, while docker stays at none.
  EXPECT_NE(created.raw.find(fmt::format(R"("project_permissions":[{{"project_id":{},"global_access":"read","file_access":"read","git_access":"read",)"
                        R"("docker_access":"none"}},{{"project_id":{},"global_access":"write","file_access":"write",)"
                        R"("git_access":"write","docker_access":"write"}}])",
                        api, web)),
            std::string::npos)
      << created.raw;
  // The new account can sign in: it is in the snapshot with its hash.
  auto live = getUser("dana");
  ASSERT_NE(live, nullptr);
  // The snapshot must hold the hash of exactly the password that was posted, or the sign-in would
  // fail until a reload.
  EXPECT_TRUE(base::crypto::bcryptCompare(live->PasswordHash, "correct horse").has_value());

  auto read = call("GET", "/api/admin/users/" + std::to_string(id));
  EXPECT_EQ(read.status, 200);
  // Reading the account back has to give the same text as the creation reply, so both must be
  // built from the same stored values in the same order.
  EXPECT_EQ(json::encode(read.data()), json::encode(d));
  auto list = call("GET", "/api/admin/users");
  ASSERT_EQ(list.data().size(), 2u);
  // Comes ahead of root, although root was created earlier.
  EXPECT_EQ(str(list.data().items()[0].find("username")), "dana");

  // A change of role and name keeps the user signed in under the new values.
  SessionRef session = createSession("dana");
  ASSERT_NE(session, nullptr);
  // Taken before the change, since only the difference can be checked.
  const uint64_t generation = operationsGeneration("dana");
  auto renamed = call("PUT", "/api/admin/users/" + std::to_string(id),
                      R"({"username": "dana2", "email": "dana@example.com", "role": "viewer", "enabled": true})");
  // The request has no password, and that is what lets the session survive; the next test sends
  // one and loses it.
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.text("message"), "User updated");
  EXPECT_EQ(str(renamed.data().find("role")), "viewer");
  // Counted under the old name, the one the running operations were started with, and raised
  // exactly once.
  EXPECT_EQ(operationsGeneration("dana"), generation + 1);  // its terminals were closed
  // Fetched again by its ID, which the browser's cookie still carries, so this shows what the next
  // request of the renamed user would find.
  SessionRef after = getSession(session->ID);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Username, "dana2");
  EXPECT_EQ(after->Role, "viewer");
  ASSERT_NE(getUser("dana2"), nullptr);
  // A session carries its own copy of the permissions. Were it not recomputed, the former
  // developer would keep those rights until signing in again.
  EXPECT_EQ(after->Permissions, effectivePermissions(*getUser("dana2")));

  // Disabling ends every session at once, and the account leaves the snapshot.
  auto disabled = call("PUT", "/api/admin/users/" + std::to_string(id),
                       R"({"username": "dana2", "email": "dana@example.com", "role": "viewer", "enabled": false})");
  ASSERT_EQ(disabled.status, 200) << disabled.raw;
  EXPECT_FALSE(disabled.data().find("enabled")->asBool().value_or(true));
  // The same ID was still valid after the rename, so it is the disabling that ended it.
  EXPECT_EQ(getSession(session->ID), nullptr);
  EXPECT_EQ(getUser("dana2"), nullptr);

  // A disabled account is missing from the snapshot but can still be deleted by its id.
  auto removed = call("DELETE", "/api/admin/users/" + std::to_string(id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.raw, "{\"success\":true,\"message\":\"User deleted\"}\n");
  EXPECT_EQ(call("GET", "/api/admin/users/" + std::to_string(id)).text("error"), "Record not found");
  // Only root is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

// A session can be reached by its ID or through a registered token, and a password change has to
// close both ways.
TEST_P(AdminUsersTest, NewPasswordEndsSessionsAndTokens) {
  const int64_t id = createUser(account("erin"));
  // The account was not made through the API, so the snapshot is reloaded before a session is
  // opened for it, as SetUp does for root.
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  SessionRef session = createSession("erin");
  // Bound to the very session opened above, so the token would still lead to it if only the ID
  // were forgotten.
  registerTokenSession("erin-token", session);
  auto changed = call("PUT", "/api/admin/users/" + std::to_string(id),
                      R"({"username": "erin", "email": "erin@example.com", "role": "developer", "enabled": true,
                          "password": "another secret"})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(getSession(session->ID), nullptr);
  // Checked separately, because ending the session does not by itself show that the token entry is
  // gone.
  EXPECT_EQ(lookupTokenSession("erin-token"), nullptr);
}

// All rows run against the same two accounts, with root as the only administrator. Because no
// refusal changes anything, later rows can count on the state that the earlier ones met.
TEST_P(AdminUsersTest, RefusalsAnswerWithTheirStatusAndChangeNothing) {
  const int64_t dev = createUser(account("dev"));
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  const std::string root = std::to_string(rootID);
  auto body = [](std::string name, std::string role, bool enabled) {
    return fmt::format(R"({{"username":"{}","email":"{}@example.com","role":"{}","enabled":{}}})", name, name, role,
                       enabled);
  };
  // The rows fail at different depths: the NUL, blank and invisible-character names break a rule
  // on the text, the duplicates meet an existing record, and the rows for projects 424242 and 0
  // have a valid account and fail only on the assignment. Deleting root is refused as deleting
  // oneself because the request carries root's own cookie.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"demote last admin", "PUT", "/api/admin/users/" + root, body("root", "viewer", true), 409,
       "at least one enabled administrator is required"},
      {"disable last admin", "PUT", "/api/admin/users/" + root, body("root", "admin", false), 409,
       "at least one enabled administrator is required"},
      {"delete oneself", "DELETE", "/api/admin/users/" + root, "", 409, "You cannot delete your own active account"},
      {"duplicate name, other case", "POST", "/api/admin/users",
       R"({"username":"DEV","email":"dev@example.com","password":"12345678","role":"viewer"})", 409,
       "record already exists: username, email, or project name is already in use"},
      {"rename onto another", "PUT", "/api/admin/users/" + std::to_string(dev), body("root", "developer", true), 409,
       "record already exists: username, email, or project name is already in use"},
      {"unknown id", "PUT", "/api/admin/users/99999", body("x", "viewer", true), 404, "Record not found"},
      {"unknown project", "POST", "/api/admin/users",
       R"({"username":"p","email":"p@example.com","password":"12345678","role":"viewer","project_ids":[424242]})", 404,
       "Record not found"},
      // Not refused by the rules, but the store will not assign project 0.
      {"project id 0", "POST", "/api/admin/users",
       R"({"username":"z","email":"z@example.com","password":"12345678","role":"viewer","project_ids":[0]})", 500,
       "Unable to create user"},
      {"rule", "POST", "/api/admin/users", R"({"username":"a b","email":"x@example.com","password":"12345678"})", 400,
       "username cannot contain spaces"},
      {"NUL in a name", "POST", "/api/admin/users",
       R"({"username":"root\u0000","email":"x@example.com","password":"12345678","role":"viewer"})", 400,
       "username cannot contain control or invisible characters"},
      {"zero-width space in a name", "PUT", "/api/admin/users/" + std::to_string(dev),
       R"({"username":"root\u200b","email":"dev@example.com","role":"viewer","enabled":true})", 400,
       "username cannot contain control or invisible characters"},
      {"direction override in a name", "POST", "/api/admin/users",
       R"({"username":"\u202etoor","email":"x@example.com","password":"12345678","role":"viewer"})", 400,
       "username cannot contain control or invisible characters"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("error"), c.error) << c.name;
    // A refusal puts its text under error and leaves message empty or absent.
    EXPECT_EQ(r.text("message"), "") << c.name;
    // value_or(true) makes a success member that is not a boolean fail as well.
    EXPECT_FALSE(r.body.find("success")->asBool().value_or(true)) << c.name;
  }
  // The two are root and dev. The rows with a bad project id matter most here: their account must
  // not remain once the assignment has failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(text("SELECT role FROM users WHERE username = 'root'"), "admin");
  // Shows that the attempt to disable root did not reach the store.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE enabled = 1"), 2);

  // With a second administrator the first may be demoted, and deleted by
  // the other one.
  auto second = call("POST", "/api/admin/users",
                     R"({"username":"ops","email":"ops@example.com","password":"12345678","role":"admin"})");
  ASSERT_EQ(second.status, 201) << second.raw;
  // No reload is needed this time, since an account created through the API is put into the
  // snapshot by the handler.
  SessionRef ops = createSession("ops");
  // The same target was refused above. Now the caller is somebody else, and an enabled
  // administrator remains after the deletion.
  EXPECT_EQ(call("DELETE", "/api/admin/users/" + root, "", cookieOf(ops)).status, 200);
  EXPECT_EQ(getUser("root"), nullptr);
  // "session=" is eight characters long, so the rest of the cookie is the session ID.
  EXPECT_EQ(getSession(rootCookie.substr(8)), nullptr);
}

// The address of TOLVANE_OTP_BYPASS_EMAIL signs in without a code: no
// account may be given it, while the account that holds it keeps it.
TEST_P(AdminUsersTest, TheCodeBypassAddressStaysWithItsAccount) {
  // The blanks and capitals are deliberate: the comparison has to trim the setting and ignore case
  // on both sides.
  ScopedEnv env{{"TOLVANE_OTP_BYPASS_EMAIL", " Keeper@Example.com "}};
  const int64_t dev = createUser(account("dev"));
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  const std::string reserved = "email address is reserved by TOLVANE_OTP_BYPASS_EMAIL";

  auto created = call("POST", "/api/admin/users",
                      R"({"username":"new","email":"KEEPER@example.com","password":"12345678","role":"viewer"})");
  EXPECT_EQ(created.status, 400) << created.raw;
  EXPECT_EQ(created.text("error"), reserved);
  // The address sits inside a display-name form, so it must be extracted before it is compared;
  // matching the raw text would miss it.
  auto changed = call("PUT", "/api/admin/users/" + std::to_string(dev),
                      R"({"username":"dev","email":"Keeper <keeper@example.com>","role":"developer","enabled":true})");
  EXPECT_EQ(changed.status, 400) << changed.raw;
  EXPECT_EQ(changed.text("error"), reserved);
  // LOWER catches any spelling of the address that one of the two refused requests might have
  // stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE LOWER(email) = 'keeper@example.com'"), 0);

  // The account that already holds it keeps it through a change.
  ASSERT_TRUE(
      store->db->exec(ctx, "UPDATE users SET email = 'keeper@example.com' WHERE id = ?", dev).has_value());
  // The address had to be written to the store directly, because the API would have refused it.
  // The request spells it with capitals, which must still count as the account's own address.
  auto kept = call("PUT", "/api/admin/users/" + std::to_string(dev),
                   R"({"username":"dev","email":"Keeper@Example.com","role":"viewer","enabled":true})");
  EXPECT_EQ(kept.status, 200) << kept.raw;
  // The role has changed, so the request was carried out and not just answered with 200.
  EXPECT_EQ(text("SELECT role FROM users WHERE username = 'dev'"), "viewer");
}

// The replies here come from reading the body or the path, before any rule about accounts is
// applied.
TEST_P(AdminUsersTest, BadInputGetsTheReaderOrPathReply) {
  // Acceptable on its own. It is padded for the limit test, and the row with project id zero uses
  // it as a body that does not fit a project.
  const std::string valid = R"({"username":"neo","email":"neo@example.com","password":"12345678","role":"viewer"})";
  const std::string unknownField =
      "Invalid request body: unknown field \"colour\" \u2014 this Manager does not recognise it. Usually the Tolvane "
      "Center is newer than the Manager: upgrade the Manager to a build that knows this field. Otherwise check the "
      "field name.";
  // A value that ends within the limit, padded with blanks to exactly it.
  std::string exactlyLimit = valid;
  // Fills up with blanks to exactly the limit. resize would cut the JSON instead if the limit were
  // ever smaller than the record.
  exactlyLimit.resize(kAdminBodyLimit, ' ');
  // In the row over the limit the text alone has as many bytes as are allowed, so its closing
  // quote lies beyond them. The twenty-digit id is 2 to the power of 64, which would wrap to 0 in
  // 64 bits and must be refused, not wrapped. The project row sends an account record, so getting
  // the path error shows that the id is checked before the body is decoded.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown member", "POST", "/api/admin/users",
       R"({"username":"neo","email":"neo@example.com","password":"12345678","role":"viewer","colour":"red"})", 400,
       unknownField},
      {"unknown member in a nested record", "POST", "/api/admin/users",
       R"({"username":"neo","project_permissions":[{"project_id":1,"colour":1}]})", 400,
       std::string(unknownField)},
      {"empty body", "POST", "/api/admin/users", "", 400, "Invalid request body: EOF"},
      {"wrong type", "POST", "/api/admin/users", R"({"enabled":"yes"})", 400,
       "Invalid request body: json: cannot unmarshal string into struct field AdminUserRequest.enabled of type bool"},
      {"one value over the limit", "POST", "/api/admin/users",
       R"({"username":")" + std::string(kAdminBodyLimit, 'a') + R"("})", 400,
       "Invalid request body: http: request body too large"},
      {"id zero", "GET", "/api/admin/users/0", "", 400, "Invalid record id"},
      {"id of twenty digits", "DELETE", "/api/admin/users/18446744073709551616", "", 400, "Invalid record id"},
      {"project id zero", "PUT", "/api/admin/projects/0", valid, 400, "Invalid record id"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    // The reply is cut to 300 characters to keep a failure message readable.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.substr(0, 300);
    EXPECT_EQ(r.text("error"), c.error) << c.name;
  }
  // Nobody was created, so the name neo is still free for the padded request below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  // Only the first value is read: what follows it, even past the limit,
  // never counts.
  EXPECT_EQ(call("POST", "/api/admin/users", exactlyLimit).status, 201);
  // The member x would be refused as unknown if the second object were decoded, and the closing
  // "junk" is not JSON at all.
  EXPECT_EQ(call("POST", "/api/admin/users",
                 R"({"username":"two","email":"two@example.com","password":"12345678","role":"viewer"} {"x":1})" +
                     std::string(kAdminBodyLimit, ' ') + "junk")
                .status,
            201);
  // root, neo and two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 3);
}

TEST_P(AdminUsersTest, RolesAndConfiguration) {
  auto roles = call("GET", "/api/admin/roles");
  ASSERT_EQ(roles.status, 200);
  std::vector<std::string> keys;
  for (const auto& role : roles.data().items()) {
    keys.push_back(str(role.find("key")));
    // at() throws for a key that is not in the table, so a role the server lists without defining
    // it fails the test.
    EXPECT_EQ(str(role.find("name")), roleTable().at(keys.back()).Name);
    // Compared as a list, so the order of the permissions counts too.
    EXPECT_EQ(strings(role.find("permissions")), roleTable().at(keys.back()).Permissions);
  }
  // Fixes the complete set and its alphabetical order; adding a role means extending this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"admin", "developer", "operator", "viewer"}));

  auto config = call("GET", "/api/admin/config");
  // The exact text shows that root_path is the only setting handed out. The path is encoded
  // because a plain insertion would break on characters JSON has to escape.
  EXPECT_EQ(config.raw, "{\"success\":true,\"message\":\"\",\"data\":{\"root_path\":" +
                            json::encode(managedRoot.path()) + "}}\n");

  // Behind the administrator guard: a developer is refused.
  const int64_t dev = createUser(account("dev"));
  ASSERT_GT(dev, 0);
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  // The answer is 403 because the session is valid but its role is not enough. If no session could
  // be opened, cookieOf would give "session=none", which is not empty, so call would not fall back
  // to root's cookie and hide the failure.
  EXPECT_EQ(call("GET", "/api/admin/config", {}, cookieOf(createSession("dev"))).status, 403);
}

// Supplies the databases as parameters; without it the tests of this suite would be defined but
// not run.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(AdminUsersTest);

}  // namespace
}  // namespace tolvane::test
