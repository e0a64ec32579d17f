// The rules of the administrators' account requests on their own.
#include "admin/admin_handlers.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/crypto.h"
#include "server/config_env.h"

namespace tolvane::test {
namespace {

// Each case changes a request that would be accepted as an update, so the expected error can be
// traced to that change. The refused cases compare the whole message, prefix included, which also
// pins the order of the checks when two fields are wrong.
TEST(AdminUserRequestRules, ValidationAndNormalisation) {
  // ASSERT ends the test here if the configuration cannot be loaded, so no case runs without it.
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  // Has `Enabled` but no password, which suits an update and not a creation. That is why "no
  // password on create" changes nothing and only sets `creating`.
  auto base = [] {
    AdminUserRequest r;
    r.Username = "kim";
    r.Email = "kim@example.com";
    r.Role = "developer";
    r.Enabled = true;
    return r;
  };
  // Accepted cases must supply `check`, because the loop calls it and an empty std::function would
  // throw. The password cases count bytes: three two-byte characters make 6 and are refused, four
  // make 8 and pass, and 73 is one more than bcrypt takes.
  struct Case {
    std::string name;
    std::function<void(AdminUserRequest&)> change;
    bool creating;
    std::string error;                           // empty: accepted
    std::function<void(const UserWrite&)> check;  // run when accepted
  } cases[] = {
      {"blank name", [](auto& r) { r.Username = "  "; }, false, "username is required", {}},
      {"tab inside", [](auto& r) { r.Username = "k\tm"; }, false, "username cannot contain spaces", {}},
      {"no address", [](auto& r) { r.Email = " "; }, false, "email is required", {}},
      {"bad address", [](auto& r) { r.Email = "kim at example"; }, false, "email address is invalid", {}},
      {"unknown role", [](auto& r) { r.Role = " Root "; }, false, "unknown role \"root\"", {}},
      {"no password on create", [](auto&) {}, true, "password is required", {}},
      {"update without enabled", [](auto& r) { r.Enabled.reset(); }, false, "enabled is required when updating a user",
       {}},
      {"seven bytes", [](auto& r) { r.Password = "1234567"; }, false, "password must be at least 8 characters", {}},
      {"three two-byte characters", [](auto& r) { r.Password = "\u00e9\u00e9\u00e9"; }, false,
       "password must be at least 8 characters", {}},
      {"operations write", [](auto& r) { r.OperationsAccess = "write"; }, false,
       "operations capability: access must be none or read", {}},
      {"files full", [](auto& r) { r.FilesAccess = "full"; }, false,
       "files capability: access must be read or write", {}},
      {"terminal none", [](auto& r) { r.TerminalAccess = "none"; }, false,
       "terminal capability: access must be read or write, or full", {}},
      {"domain level", [](auto& r) { r.DomainAccessLevel = "all"; }, false,
       "domain access level: domain access level must be read or write", {}},
      {"assigned without domains", [](auto& r) { r.DomainAccessMode = "assigned"; }, false,
       "assigned domain access requires at least one domain", {}},
      {"project twice",
       [](auto& r) { r.ProjectPermissions = {{4, "read", "", "", ""}, {4, "write", "", "", ""}}; }, false,
       "project 4 is assigned more than once", {}},
      {"project zero", [](auto& r) { r.ProjectPermissions = {{0, "read", "", "", ""}}; }, false,
       "project id must be positive", {}},
      {"bad access wins over id zero", [](auto& r) { r.ProjectPermissions = {{0, "none", "", "", ""}}; }, false,
       "global access must be read or write", {}},
      {"trimmed and normalised",
       [](auto& r) {
         r.Username = " kim ";
         r.Email = "\"kim roe\"@example.com";
         // Allowed because this case creates an account; the missing value is expected to become
         // true.
         r.Enabled.reset();
         // Eight blanks meet the minimum exactly, and would fail as an empty password if passwords
         // were trimmed.
         r.Password = "        ";
         r.DomainAccessMode = "Assigned";
         // The first and last names differ only in case, so two names are expected, in lower case
         // and sorted.
         r.DomainNames = {"B.example.com", "a.example.com", "b.example.com"};
         // An empty list is not the same as an absent one: it must arrive as a value, while
         // TerminalCmdDeny, never set, must stay absent.
         r.TerminalCmdAllow = std::vector<std::string>{};
         // These ids must vanish, because the entry for project 7 on the next line takes
         // precedence.
         r.ProjectIDs = {3, 5};
         r.ProjectPermissions = {{7, "", "", "", ""}};
       },
       true, "",
       [](const UserWrite& u) {
         EXPECT_EQ(u.Username, "kim");
         EXPECT_EQ(u.Email, "kim roe@example.com");
         EXPECT_TRUE(u.Enabled);
         EXPECT_TRUE(base::crypto::bcryptCompare(u.PasswordHash, "        ").has_value());
         // An unreadable hash yields 0, which fails the comparison with 12 instead of reading an
         // empty result.
         EXPECT_EQ(base::crypto::bcryptCost(u.PasswordHash).value_or(0), 12);
         EXPECT_EQ(u.DomainAccessMode, "assigned");
         EXPECT_EQ(u.DomainNames, (std::vector<std::string>{"a.example.com", "b.example.com"}));
         EXPECT_EQ(u.DomainAccessLevel, "read");
         // The request left these levels blank, so the values here and below are the normalisers'
         // defaults for an account that is not an administrator.
         EXPECT_EQ(u.SchedulerAccess, "none");
         EXPECT_EQ(u.TerminalAccess, "read");
         EXPECT_EQ(u.FilesAccess, "read");
         EXPECT_EQ(u.AutopullAccess, "none");
         EXPECT_TRUE(u.TerminalCmdAllow.has_value() && u.TerminalCmdAllow->empty());
         EXPECT_FALSE(u.TerminalCmdDeny.has_value());
         EXPECT_FALSE(u.AWSWhitelistEnabled.has_value());
         EXPECT_EQ(u.ProjectIDs, (std::vector<int64_t>{7}));
         // The blank rights of the entry are filled in one by one: read, read, none, none.
         EXPECT_EQ(u.ProjectPermissions, (std::vector<ProjectPermissions>{{7, "read", "read", "none", "none"}}));
       }},
      {"administrator levels whatever was asked",
       [](auto& r) {
         r.Role = "Admin";
         // The same value is refused for a developer in "operations write"; for an administrator
         // it is ignored and "read" comes out.
         r.OperationsAccess = "write";
         r.DomainAccessMode = "bogus";
         r.ProjectIDs = {3};
         r.AWSWhitelistEnabled = false;
       },
       false, "",
       [](const UserWrite& u) {
         EXPECT_EQ(u.Role, "admin");
         EXPECT_EQ(u.DomainAccessMode, "all");
         EXPECT_EQ(u.DomainAccessLevel, "write");
         EXPECT_EQ(u.OperationsAccess, "read");
         EXPECT_EQ(u.TerminalAccess, "full");
         EXPECT_EQ(u.VolumeAccess, "remove");
         EXPECT_TRUE(u.ProjectIDs.empty());
         // The whitelist flag is not one of the fixed administrator levels, so an explicit false
         // must survive.
         EXPECT_EQ(u.AWSWhitelistEnabled, std::optional<bool>(false));
         // An update without a password leaves the hash empty, which updateAdminUser reads as no
         // change of password.
         EXPECT_TRUE(u.PasswordHash.empty());
       }},
      {"four two-byte characters", [](auto& r) { r.Password = "\u00e9\u00e9\u00e9\u00e9"; }, false, "",
       [](const UserWrite& u) { EXPECT_FALSE(u.PasswordHash.empty()); }},
      {"over bcrypt's limit", [](auto& r) { r.Password = std::string(73, 'x'); }, false,
       "hash password: bcrypt: password length exceeds 72 bytes", {}},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one case's change out of the next.
    AdminUserRequest r = base();
    c.change(r);
    auto got = validateAdminUserRequest(r, c.creating);
    if (c.error.empty()) {
      // ASSERT and not EXPECT, since the next line dereferences the result; a failure here ends
      // the remaining cases too.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane::test
