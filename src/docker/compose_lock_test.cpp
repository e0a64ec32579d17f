/*
 * Exercises the busy keys, the path resolution and the Docker access rules. The fixture builds a
 * real directory tree and installs a set of users whose rights differ, and the tests then run
 * tables of cases through the functions and compare the exact refusal texts. Docker itself is
 * replaced by a fake that answers by command pattern, so the probe for a running project gets a
 * chosen output, exit code or delay.
 */
#include "docker/compose_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "server/server_test_support.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using account_testing::account;

// The second release and the one for a key never taken must change nothing. The set outlives the
// test, so both keys are freed at the end and a repeat in the same process starts with them free.
TEST(ComposeLock, TakenOnceUntilReleased) {
  const std::string file = "/srv/app/compose.yml";
  EXPECT_TRUE(tryAcquireComposeLock(file));
  EXPECT_FALSE(tryAcquireComposeLock(file));
  // A terminal build of the same project is another key.
  EXPECT_TRUE(tryAcquireComposeLock("terminal-build:/srv/app"));
  releaseComposeLock(file);
  releaseComposeLock(file);
  releaseComposeLock("/never/taken");
  EXPECT_TRUE(tryAcquireComposeLock(file));
  releaseComposeLock(file);
  releaseComposeLock("terminal-build:/srv/app");
}

// Gives each user the same single project at root, so differing outcomes come from role, terminal
// access and Docker access alone. /other and /app-old lie beside that project and belong to
// nobody.
class ComposeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/app";
    // app-old begins with the same characters as app, which catches a containment test that
    // compares bare prefixes.
    for (const char* d : {"/app/down", "/app/up", "/app/fail", "/app/slow", "/app-old", "/other"}) {
      ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + d).has_value());
    }
    for (const char* f : {"app/compose.yml", "app/down/compose.yml", "app/up/compose.yml", "app/fail/compose.yml",
                          "app/slow/compose.yml", "app-old/compose.yml", "other/compose.yml"}) {
      dir.write(f, "services: {}\n");
    }
    ASSERT_EQ(::symlink((root + "/compose.yml").c_str(), (root + "/link.yml").c_str()), 0);
    // A FIFO is neither a link nor a regular file, so it gets past the symlink check and must fail
    // the one after it. Nothing may open it on the way, since opening a FIFO for reading can
    // block.
    ASSERT_EQ(::mkfifo((root + "/pipe.yml").c_str(), 0600), 0);
    // The arguments are name, role, terminal access and Docker access. The administrator has
    // Docker access "none", so the rows that let root through show that the role alone is enough.
    replaceUserSnapshot({user("root", "admin", "", "none"), user("dev", "developer", "write", "write"),
                         user("ro", "developer", "write", "read"), user("rterm", "developer", "read", "read"),
                         user("nodocker", "developer", "write", "none")});
  }
  // The snapshot is shared by the whole process; emptying it keeps these users out of later tests.
  void TearDown() override { replaceUserSnapshot({}); }

  User user(std::string name, std::string role, std::string terminal, std::string docker) {
    User u = account(std::move(name), std::move(role));
    u.TerminalAccess = std::move(terminal);
    // Of the permissions only the last, Docker access, varies between users.
    u.Repositories.push_back(RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "read", "read", "none", docker}});
    return u;
  }

  testing::TempDir dir;
  std::string root;
};

TEST_F(ComposeAccessTest, ResolvesFilesInsideTheUsersProjects) {
  // The relative row "down/compose.yml" resolves against the process's working directory, so the
  // test moves into the project and goes back at the end.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  struct Case {
    std::string user, path, result, error;
  } cases[] = {
      {"dev", "  " + root + "/compose.yml ", root + "/compose.yml", ""},
      {"dev", root + "/down/../compose.yml", root + "/compose.yml", ""},
      {"dev", "down/compose.yml", root + "/down/compose.yml", ""},
      {"root", root + "/up/compose.yml", root + "/up/compose.yml", ""},
      {"dev", "  ", "", "compose file path is required"},
      {"nobody", root + "/compose.yml", "", "unknown user"},
      {"dev", root + "/missing.yml", "", "compose file not found"},
      {"dev", root + "/link.yml", "", "compose file must not be a symlink"},
      {"dev", root, "", "compose file must be a regular file"},
      {"dev", root + "/pipe.yml", "", "compose file must be a regular file"},
      {"dev", dir.path() + "/app-old/compose.yml", "", "compose file is outside your allowed project paths"},
      {"dev", dir.path() + "/other/compose.yml", "", "compose file is outside your allowed project paths"},
  };
  for (const auto& c : cases) {
    auto got = resolveComposeFile(c.user, c.path);
    // An empty error marks a row that must succeed; only then is the result compared.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST_F(ComposeAccessTest, ReadOnlyDockerRules) {
  testing::FakeDocker docker;
  // Puts a secret into the environment before any probe runs, which gives the hasEnv check near
  // the end something to find if stripping fails.
  ScopedEnv env{{"TOLVANE_SECRET", "s"}};
  // Prints nothing and succeeds, which the probe reads as down; the next pattern prints a
  // container id and so counts as running.
  docker.on({.pattern = "/down/compose.yml ps -q$"});
  docker.on({.pattern = "/up/compose.yml ps -q$", .stdoutText = "abc123\n"});
  docker.on({.pattern = "/fail/compose.yml ps -q$", .stderrText = "Cannot connect to the Docker daemon", .exitCode = 1});
  // The delay of 30 outlasts the probe's 10 s limit, so this case ends by timeout and makes the
  // test take about that long.
  docker.on({.pattern = "/slow/compose.yml ps -q$", .delay = 30});
  const std::string down = root + "/down/compose.yml", up = root + "/up/compose.yml",
                    fail = root + "/fail/compose.yml", slow = root + "/slow/compose.yml";
  const std::string termRead = "Terminal Read does not permit Docker changes";
  const std::string readOnly = "Docker read access only allows docker ps and compose up while the project is down";
  const std::string notDown = "Docker read access can only run compose up while the project is down";
  struct Case {
    std::string user, op, file, error;
  } cases[] = {
      {"rterm", "status", down, ""},
      {"ro", "status", down, ""},
      {"rterm", "ps", down, termRead},
      {"ro", "ps", down, ""},
      {"rterm", "up", down, termRead},
      {"ro", "up", down, ""},
      {"ro", "up", up, notDown},
      {"ro", "up", fail, "unable to verify whether the project is down: Cannot connect to the Docker daemon"},
      {"ro", "up", "", "Docker read access requires a Compose project before running up"},
      {"rterm", "logs", down, readOnly},
      {"ro", "logs", down, readOnly},
      {"rterm", "validate", down, readOnly},
      {"ro", "validate", down, readOnly},
      {"rterm", "down", down, termRead},
      {"ro", "down", down, readOnly},
      {"dev", "down", up, ""},
      {"root", "down", up, ""},
      {"nodocker", "status", down, "Docker access is not enabled for this project"},
      {"dev", "status", dir.path() + "/other/compose.yml", "Docker access is not enabled for this project"},
      {"nobody", "status", down, "user not found"},
  };
  // The row with an empty file still needs a project, so down stands in as the project path.
  // Without that the refusal would be about project access instead of the missing Compose file.
  for (const auto& c : cases) {
    auto got = authorizeDockerProjectOperation(base::Context::background(), c.user,
                                               c.file.empty() ? down : c.file, c.op, c.file);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error) << c.user << " " << c.op << " " << c.file;
  }
  // This call comes from the row where ro runs "up" on the down project; the "status" and "ps"
  // rows on that file never probe.
  auto probe = docker.lastCall("/down/compose.yml ps -q$");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->hasEnv("TOLVANE_SECRET"));

  // A probe that overruns its 10 s refuses as well.
  auto overrun = authorizeDockerProjectOperation(base::Context::background(), "ro", slow, "up", slow);
  ASSERT_FALSE(overrun.has_value());
  // Only the prefix is fixed, because the rest is the text of the timeout error.
  EXPECT_TRUE(overrun.error().message().starts_with("unable to verify whether the project is down: "))
      << overrun.error().message();
}

}  // namespace
}  // namespace tolvane
