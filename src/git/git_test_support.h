// Work trees for the git engine's tests, made with the real git: a bare
// remote per test, clones of it, commits from a second clone, conflicts,
// and lock files aged on demand. Git runs with neither the machine's nor the
// user's configuration, and the console's credential settings start unset.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "git/git_credentials.h"
#include "server/server_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane::test {

// What every git fixture starts from: git with neither the machine's nor the
// user's configuration and `home` as HOME, the service environment file
// under `home`, and the console's git credential settings unset.
inline void isolateGitEnvironment(ScopedEnv& env, const std::string& home) {
  env.set("HOME", home);
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("TOLVANE_SYSTEMD_ENV_PATH", home + "/service.env");
  env.set("TOLVANE_GIT_USERNAME", std::nullopt);
  env.set("TOLVANE_GIT_PASSWORD", std::nullopt);
  env.set("TOLVANE_GIT_HOST", std::nullopt);
}

// The settings the engine's operations run with: a fixed commit identity,
// and lock files judged by the default age.
inline void setGitOperationSettings(ScopedEnv& env) {
  env.set("TOLVANE_GIT_LOCK_STALE_AFTER", std::nullopt);
  env.set("TOLVANE_GIT_AUTHOR_NAME", "Console Bot");
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", "bot@example.com");
}

class GitWorkTest : public ::testing::Test {
 public:
  GitWorkTest() {
    isolateGitEnvironment(env, base.path());
    setGitOperationSettings(env);
  }

  // Git's standard output, trailing line feeds removed; fails the test when
  // git fails.
  static std::string git(const std::string& dir, const std::vector<std::string>& args) {
    return testing::fixtureGitOutput(dir, args);
  }

  // Git run for its exit status only (conflicting merges fail on purpose).
  static bool gitMayFail(const std::string& dir, const std::vector<std::string>& args) {
    return testing::fixtureGitSucceeds(dir, args);
  }

  static void write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::fsx::mkdirAll(base::path::dir(path), 0755));
    ASSERT_TRUE(base::fsx::writeFile(path, content));
  }

  // Sets a file's modification time `age` into the past.
  static void age(const std::string& path, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
  }

 protected:
  void SetUp() override { snapshotGitCredentialFiles(); }
  void TearDown() override { snapshotGitCredentialFiles(); }

  // A bare repository `name`.git under remotes/ whose branch main holds
  // "<name>.txt", and a clone of it at work/<name> (origin points at the
  // bare repository by path). Returns the clone's path.
  std::string cloneOf(const std::string& name, const std::vector<std::string>& branches = {"main"}) {
    testing::makeBareRepository(remote(name), branches);
    const std::string dir = base.path() + "/work/" + name;
    EXPECT_TRUE(base::fsx::mkdirAll(base.path() + "/work", 0755));
    git(base.path(), {"clone", "-q", remote(name), dir});
    return dir;
  }
  std::string remote(const std::string& name) const { return base.path() + "/remotes/" + name + ".git"; }

  // Commits a change of `file` in `dir` with `message`.
  void commit(const std::string& dir, const std::string& file, const std::string& content, const std::string& message) {
    write(dir + "/" + file, content);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }

  testing::TempDir base;
  ScopedEnv env;
};

}  // namespace tolvane::test
