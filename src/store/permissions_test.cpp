/*
 * Checks how a user's role and per-capability access fields turn into permission strings, how raw
 * access text is normalised into a stored level or refused, and which domains a user may view or
 * write. The tests call free functions on users built by the account helper; no database is
 * involved. The default roles are loaded before each test body runs, because role permissions feed
 * the expected lists. Expected values are exact: permission lists are compared in order, and most
 * refusals by their full message.
 */
#include "store/permissions.h"

#include <gtest/gtest.h>

#include "store/account_test_support.h"

namespace tolvane {
namespace {

using account_testing::account;
using Strings = std::vector<std::string>;

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override { account_testing::loadDefaultRoles(); }
};

TEST_F(PermissionsTest, EffectivePermissionsCombineRoleAndCapabilities) {
  User admin = account("root", "admin");
  User developer = account("dev", "developer");
  User operatorUser = account("op", "operator");
  User unknownRole = account("x", "auditor");
  // With a role that contributes nothing, the expected list shows the capability fields alone.
  // "write" here yields both scheduler:read and scheduler:write, and the account's other fields
  // add domain:read, shell:read and file:read.
  unknownRole.SchedulerAccess = "write";
  User viewer = account("v", "viewer");
  viewer.TerminalAccess = "Write";  // stored with a capital: reads as none
  viewer.FilesAccess = "write";
  viewer.DomainAccessLevel = "write";
  // Unlike the terminal level above, this one is still recognised with spaces and capitals: the
  // viewer's list ends in volume:destroy but holds no shell permission.
  viewer.VolumeAccess = "  REMOVE ";
  viewer.AutopullAccess = "enabled";
  viewer.OperationsAccess = "read";
  viewer.ReportsAccess = "write";  // only "read" grants anything

  // Holds a reference, so the users must be declared before the table and outlive it.
  struct Case {
    const User& user;
    // Order counts, since vectors compare element by element. A change in the order of the result
    // fails here even when the set of permissions is the same.
    Strings want;
  } cases[] = {
      {admin,
       {"index:read", "index:write", "shell:read", "shell:write", "file:read", "file:write", "git:read", "git:write",
        "system:read", "system:write", "scheduler:read", "scheduler:write", "daemon:read", "daemon:write",
        "operations:read", "reports:read", "domain:read", "domain:write", "autopull:manage", "shell:full",
        "volume:destroy"}},
      // Role's shell and file permissions dropped; the capability defaults add
      // their own.
      {developer, {"index:read", "index:write", "domain:read", "shell:read", "file:read"}},
      {operatorUser,
       {"scheduler:read", "daemon:read", "operations:read", "reports:read", "domain:read", "shell:read", "file:read"}},
      {unknownRole, {"scheduler:read", "scheduler:write", "domain:read", "shell:read", "file:read"}},
      {viewer,
       {"index:read", "index:write", "operations:read", "domain:read", "domain:write", "file:read", "file:write",
        "autopull:manage", "volume:destroy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(effectivePermissions(c.user), c.want) << c.user.Username;
}

TEST_F(PermissionsTest, NormalisersForceAdministratorsAndRefuseUnknownLevels) {
  // In the capability and operations calls the first flag decides whether the top level is on
  // offer, and the last flag marks an administrator, who gets the highest level on offer whatever
  // the text says. So operations "read" becomes "full" with both flags set, but "write" when the
  // first is false. The refusal text follows the first flag too.
  struct Case {
    std::string name;
    // Filled while the table is built, so every normaliser has already run before the loop starts.
    base::Result<std::string> got;
    std::string want;  // value, or "!" + error text
  } cases[] = {
      {"capability blank", normalizeCapabilityAccess("  ", true, false), "none"},
      {"capability write", normalizeCapabilityAccess(" WRITE ", true, false), "write"},
      {"capability write refused", normalizeCapabilityAccess("write", false, false), "!access must be none or read"},
      {"capability bad", normalizeCapabilityAccess("all", true, false), "!access must be none, read, or write"},
      {"capability admin", normalizeCapabilityAccess("none", false, true), "read"},
      {"operations blank", normalizeOperationsAccess("", true, false), "read"},
      {"operations none", normalizeOperationsAccess("none", true, false), "!access must be read or write, or full"},
      {"operations full refused", normalizeOperationsAccess("full", false, false), "!access must be read or write"},
      {"operations admin", normalizeOperationsAccess("read", true, true), "full"},
      {"operations admin files", normalizeOperationsAccess("read", false, true), "write"},
      {"autopull", normalizeAutopullAccess(" Enabled", false), "enabled"},
      {"autopull bad", normalizeAutopullAccess("yes", false), "!access must be none or enabled"},
      {"volume", normalizeVolumeAccess("", false), "none"},
      {"volume bad", normalizeVolumeAccess("destroy", false), "!access must be none or remove"},
      {"volume admin", normalizeVolumeAccess("none", true), "remove"},
      {"domain level", normalizeDomainAccessLevel("", false), "read"},
      {"domain level bad", normalizeDomainAccessLevel("admin", false), "!domain access level must be read or write"},
  };
  for (const auto& c : cases) {
    // The leading mark picks the branch and is cut off before comparing: "!access must be none or
    // remove" expects a failure with the text "access must be none or remove".
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(c.got.has_value()) << c.name;
      EXPECT_EQ(c.got.error().message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().message();
      EXPECT_EQ(*c.got, c.want) << c.name;
    }
  }
}

TEST_F(PermissionsTest, DomainAccessNormalisationAndReach) {
  // The mode is trimmed and lower-cased. Names are lower-cased, de-duplicated and sorted: three go
  // in, the two spellings of a.example.com become one, and it comes out ahead of b.example.com.
  auto assigned = normalizeDomainAccess(" Assigned ", {"b.example.com", "A.example.com", "a.example.com"}, false);
  ASSERT_TRUE(assigned.has_value());
  EXPECT_EQ(assigned->Mode, "assigned");
  EXPECT_EQ(assigned->Names, (Strings{"a.example.com", "b.example.com"}));

  // A blank mode means "none", and names given with it are dropped rather than refused.
  auto none = normalizeDomainAccess("", {"a.example.com"}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Mode, "none");
  EXPECT_TRUE(none->Names.empty());
  // The administrator flag overrides the requested mode, and "all" keeps no list of names.
  auto admin = normalizeDomainAccess("none", {"a.example.com"}, true);
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->Mode, "all");
  EXPECT_TRUE(admin->Names.empty());

  auto empty = normalizeDomainAccess("assigned", {}, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "assigned domain access requires at least one domain");
  // Only the prefix is checked, so the rest of the message may change freely.
  auto badName = normalizeDomainAccess("assigned", {"not a domain"}, false);
  ASSERT_FALSE(badName.has_value());
  EXPECT_TRUE(badName.error().message().starts_with("assigned ")) << badName.error().message();
  auto badMode = normalizeDomainAccess("some", {}, false);
  ASSERT_FALSE(badMode.has_value());
  EXPECT_EQ(badMode.error().message(), "domain access must be none, all, or assigned");

  User u = account("d", "developer");
  u.DomainAccessMode = "assigned";
  u.DomainNames = {"example.com"};
  // An assigned name covers itself and its subdomains, ignoring case. The match needs a dot at the
  // boundary: badexample.com ends in example.com but is a different domain.
  EXPECT_TRUE(userCanViewDomain("example.com", u));
  EXPECT_TRUE(userCanViewDomain("api.Example.com", u));
  EXPECT_FALSE(userCanViewDomain("badexample.com", u));
  // The domain is within reach here, but the level has not been raised to "write" yet.
  EXPECT_FALSE(userCanWriteDomain("api.example.com", u));
  u.DomainAccessLevel = "write";
  EXPECT_TRUE(userCanWriteDomain("api.example.com", u));
  u.DomainAccessMode = "none";  // the level alone reaches no domain
  EXPECT_FALSE(userCanWriteDomain("example.com", u));
}

TEST_F(PermissionsTest, ProjectPermissionsNormalisation) {
  // Global write raises the other levels, even the explicit "none" for git and the file and docker
  // levels left unset.
  auto raised = normalizeProjectPermissions({.ProjectID = 7, .GlobalAccess = " WRITE", .GitAccess = "none"});
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->ProjectID, 7);
  EXPECT_EQ(raised->FileAccess, "write");
  EXPECT_EQ(raised->GitAccess, "write");
  EXPECT_EQ(raised->DockerAccess, "write");
  auto defaults = normalizeProjectPermissions({});
  ASSERT_TRUE(defaults.has_value());
  // Joined in the order global, file, git, docker: read, read, none, none.
  EXPECT_EQ(defaults->GlobalAccess + defaults->FileAccess + defaults->GitAccess + defaults->DockerAccess,
            "readreadnonenone");
  auto bad = normalizeProjectPermissions({.GlobalAccess = "admin"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "global access must be read or write");
}

}  // namespace
}  // namespace tolvane
