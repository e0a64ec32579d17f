/*
 * Checks how the service identity is resolved from environment, unit file and process user, what
 * the file policy table yields, and how path locks and mutations behave. The resolution tests set
 * the environment through ScopedEnv and count log lines through LogCapture. The policy test
 * publishes an identity through setRuntimeIdentity, so its checks of the unpublished state need a
 * process in which nothing has published one before.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/file_ops_repair.h"
#include "server/file_policy.h"
#include "server/runtime_identity.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

// A uid without a passwd entry gives an empty name instead of a null dereference.
std::string currentUserName() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

// Accounts every Debian system has: root (gid 0), nobody (nogroup) and the
// group "daemon".
TEST(RuntimeIdentity, ResolutionSources) {
  testing::TempDir dir;
  // Expecting "nobody" from this unit shows that the later User line wins, spaces around key and
  // value are dropped, and lower-case "user" is not the key. The group must come out as nobody's
  // own "nogroup", so both commented Group lines have to be ignored.
  dir.write("unit.service",
            "[Unit]\nDescription=x\n[Service]\nUser=root\n  User = nobody  \n#Group=root\n;Group=root\nuser=root\n");
  dir.write("grouped.service", "[Service]\nUser=nobody\nGroup=daemon\n");
  // `env` holds the row's changes to the baseline set in the loop, and an empty `group` means the
  // group is not compared. The rows expect "group" when the group differs from the user's primary
  // one (root with daemon) and "private" when it is the same (root with root), unless another
  // setting changes that. An explicit "public" counts in the row that also names a group, but not
  // in the row that names only the user.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string user, group, policy, source;
    bool warned;
  } cases[] = {
      {{}, currentUserName(), "", "private", "current process user", false},
      {{{"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/unit.service"}}, "nobody", "nogroup", "private",
       "systemd unit " + dir.path() + "/unit.service", false},
      {{{"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/grouped.service"}}, "nobody", "daemon", "group",
       "systemd unit " + dir.path() + "/grouped.service", false},
      {{{"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/grouped.service"}, {"TOLVANE_SERVICE_GROUP", "nogroup"}},
       "nobody", "nogroup", "private", "systemd unit " + dir.path() + "/grouped.service", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_FILE_MODE_POLICY", "public"}}, "root", "root", "private",
       "environment", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "root"}}, "root", "root", "private", "environment",
       false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "daemon"}}, "root", "daemon", "group",
       "environment", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "daemon"}, {"TOLVANE_SERVICE_GROUP_WRITE", " false"}},
       "root", "daemon", "private", "environment", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "daemon"}, {"TOLVANE_SERVICE_GROUP_WRITE", "nah"}},
       "root", "daemon", "group", "environment", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "root"}, {"QUENDRILL_FILE_MODE_POLICY", " Public"}},
       "root", "root", "public", "environment", false},
      {{{"TOLVANE_SERVICE_USER", "root"}, {"TOLVANE_SERVICE_GROUP", "root"}, {"TOLVANE_FILE_MODE_POLICY", "shared"}},
       currentUserName(), "", "private", "current process user", true},
      {{{"TOLVANE_SERVICE_USER", "no-such-user-xyz"}}, currentUserName(), "", "private", "current process user", true},
      {{{"TOLVANE_SERVICE_GROUP", "daemon"}}, currentUserName(), "", "private", "current process user", false},
  };
  for (const auto& k : cases) {
    // The baseline points the unit path at a file the test never writes, so a real unit on the
    // host cannot supply an identity. The policy name has to be absent, not just empty, or the row
    // using its QUENDRILL_ twin would never reach the fallback.
    ScopedEnv env{{"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/none.service"},
                  {"TOLVANE_SERVICE_USER", std::nullopt},
                  {"TOLVANE_SERVICE_GROUP", std::nullopt},
                  {"TOLVANE_SERVICE_GROUP_WRITE", std::nullopt},
                  {"TOLVANE_FILE_MODE_POLICY", std::nullopt}};
    // Applied after the baseline so that a row's own unit path replaces none.service.
    for (const auto& [name, value] : k.env) env.set(name, value);
    LogCapture log;
    auto id = resolveRuntimeIdentity();
    // Holds for the unusable rows too: an unknown user or policy leads to the process user, not to
    // an error.
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->Username, k.user);
    if (!k.group.empty()) {
      EXPECT_EQ(id->Group, k.group);
    }
    EXPECT_EQ(id->policy().Name, k.policy) << k.user << "/" << k.group;
    EXPECT_EQ(id->Source, k.source);
    // A fallback logs two lines, the problem and the remedy; the row with only a group falls back
    // silently, as no user was configured.
    EXPECT_EQ(log.lines.size(), k.warned ? 2u : 0u);
  }
}

TEST(RuntimeIdentity, FallbackWarningsNameTheProblem) {
  ScopedEnv env{{"TOLVANE_SERVICE_USER", "no-such-user-xyz"}, {"TOLVANE_SYSTEMD_UNIT_PATH", "/nonexistent"}};
  LogCapture log;
  ASSERT_TRUE(resolveRuntimeIdentity().has_value());
  // Stops the test before the indexing below if a line is missing.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "startup: WARNING configured service identity is unusable: lookup service user \"no-such-user-xyz\": "
            "user: unknown user no-such-user-xyz");
  // Only the start and end are compared, leaving the command in between open.
  EXPECT_TRUE(log.lines[1].starts_with(
      "startup:   falling back to the user this process is running as. To use \"no-such-user-xyz\", create it with: "
      "sudo "));
  EXPECT_TRUE(log.lines[1].ends_with(" -service=enable"));

  // Called directly, the builder returns the lookup error that resolveRuntimeIdentity would turn
  // into a fallback.
  auto bad = buildRuntimeIdentity("root", "no-such-group-xyz", "environment");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "lookup service group \"no-such-group-xyz\": group: unknown group no-such-group-xyz");
  // The message quotes the value as given, leading space included.
  EXPECT_EQ(parseFileModePolicy(" Shared").error().message(),
            "TOLVANE_FILE_MODE_POLICY=\" Shared\" is not one of private, group, public");
}

TEST(FilePolicy, TableAndPublication) {
  struct Case {
    std::string name, text, sharing;
    mode_t exec;
    bool setgid;
  } cases[] = {
      {"private", "private (dirs 0750, files 0640, umask 0027)", "", 0750, false},
      {"group", "group (dirs 2770, files 0660, umask 0007)", "group", 0770, true},
      {"public", "public (dirs 2755, files 0644, umask 0022)", "all", 0755, true},
      {"other", "private (dirs 0750, files 0640, umask 0027)", "", 0750, false},
  };
  // The "other" row pins the default: an unknown name must behave exactly like "private".
  for (const auto& k : cases) {
    filePolicy p = filePolicyByName(k.name);
    EXPECT_EQ(p.String(), k.text);
    EXPECT_EQ(p.sharedRepositoryValue(), k.sharing);
    EXPECT_EQ(p.ExecMode, k.exec);
    EXPECT_EQ(p.Setgid(), k.setgid);
    EXPECT_EQ(p.Sharing(), !k.sharing.empty());
  }
  // 4000, 2000 and 1000 add up to the leading 7.
  EXPECT_EQ(formatDirMode(0755 | S_ISUID | S_ISGID | S_ISVTX), "7755");
  EXPECT_EQ(formatDirMode(0700), "0700");

  // Before publication: private with no group and no git sharing.
  EXPECT_FALSE(currentRuntimeIdentity().second);
  // Has to precede setRuntimeIdentity, after which the GID is 1001.
  EXPECT_EQ(currentFilePolicy().GID, -1);
  // User and group share a name but not a number, so swapped ids would show in the text below.
  runtimeIdentity id{"svc", "svc", 1000, 1001, false, "public", "environment"};
  setRuntimeIdentity(id);
  EXPECT_EQ(currentRuntimeIdentity().first.String(), "svc:svc (1000:1001)");
  EXPECT_EQ(currentFilePolicy().GID, 1001);
}

TEST(FileOps, PathLocksAndMutations) {
  // Both spellings clean to "a/c", and comparing addresses proves they share one mutex.
  EXPECT_EQ(&lockPath("a/b/../c"), &lockPath("a//c/"));
  // Cleaning does not resolve against the working directory, so relative and absolute paths keep
  // separate locks.
  EXPECT_NE(&lockPath("a/c"), &lockPath("/a/c"));
  // Counts the calls, to show that a failing mutation is not retried.
  int runs = 0;
  auto r = repairingMutation("/x", [&]() -> base::Result<> {
    ++runs;
    return base::fail("disk full");
  });
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
}

}  // namespace
}  // namespace tolvane
