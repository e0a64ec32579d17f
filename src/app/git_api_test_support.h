// The git API under test: the console's route table on a loopback server,
// a project "app" cloned (with the real git) under the managed root from a
// bare repository served by `git daemon` on 127.0.0.1, the administrator
// "root" signed in, and helpers for more accounts and work trees.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/admin_api_test_support.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "git/git_credentials.h"
#include "git/git_test_support.h"
#include "notify/operations_events.h"
#include "support/git_fixtures.h"

namespace tolvane::test {

class GitAPITest : public AdminAPITest {
 protected:
  GitAPITest() {
    isolateGitEnvironment(gitEnv, remotes.path());
    setGitOperationSettings(gitEnv);
    gitEnv.set("TOLVANE_ROOT_PATH", managedRoot.path());
  }

  void SetUp() override {
    AdminAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::makeBareRepository(remotes.path() + "/app.git", {"main", "feature"});
    daemon = std::make_unique<testing::GitDaemon>(remotes.path());
    ASSERT_TRUE(daemon->running()) << "git daemon did not start";
    snapshotGitCredentialFiles();
    app = managedRoot.path() + "/app";
    git(managedRoot.path(), {"clone", "-q", daemon->url("app.git"), app});
    auto id = store->CreateProject(ctx, RepositoryConfig{daemon->url("app.git"), "main", app, "app", {}});
    ASSERT_TRUE(id) << id.error().message();
    appID = *id;
    ASSERT_TRUE(reloadUsersFromStore().has_value());
  }

  static std::string git(const std::string& dir, const std::vector<std::string>& args) {
    return GitWorkTest::git(dir, args);
  }
  static bool gitMayFail(const std::string& dir, const std::vector<std::string>& args) {
    return GitWorkTest::gitMayFail(dir, args);
  }
  static void write(const std::string& path, const std::string& content) { GitWorkTest::write(path, content); }

  // A second clone of the served repository (made on first use), for
  // commits the project does not have yet.
  std::string otherClone() {
    const std::string dir = remotes.path() + "/other";
    if (::access(dir.c_str(), F_OK) != 0) git(remotes.path(), {"clone", "-q", daemon->url("app.git"), dir});
    return dir;
  }
  // Commits `file` with `content` in the work tree `dir`.
  void commitIn(const std::string& dir, const std::string& file, const std::string& content) {
    write(dir + "/" + file, content);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "change " + file});
  }

  // The commands of a reply's data.steps.
  static std::vector<std::string> steps(const Reply& r) {
    std::vector<std::string> out;
    if (const auto* s = r.data().find("steps")) {
      for (const auto& step : s->items()) out.emplace_back(*step.find("command")->asString());
    }
    return out;
  }

  // An account of `role` assigned to the project with `gitAccess` (and file
  // write), signed in; its cookie.
  std::string userWithGit(const std::string& name, const std::string& gitAccess,
                          const std::string& role = "developer") {
    UserWrite u = account(name, role);
    u.TerminalAccess = "write";
    u.FilesAccess = "write";
    u.ProjectIDs = {appID};
    u.ProjectPermissions = {ProjectPermissions{appID, "read", "write", gitAccess, "none"}};
    createUser(u);
    EXPECT_TRUE(reloadUsersFromStore().has_value());
    return cookieOf(createSession(name));
  }

  // The operations events of `type`, newest first.
  std::vector<OperationsEvent> events(const std::string& type) {
    auto list = ListOperationsEvents(ctx, *store, OperationsEventFilter{.EventType = type});
    EXPECT_TRUE(list) << list.error().message();
    return list.value_or(std::vector<OperationsEvent>{});
  }

  // The query for the project at `root` (URL-escaped).
  static std::string query(std::string_view path, const std::string& root) {
    std::string escaped;
    for (unsigned char c : root) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
        escaped.push_back(static_cast<char>(c));
      } else {
        escaped += fmt::format("%{:02X}", c);
      }
    }
    return std::string(path) + "?project_root_path=" + escaped;
  }

  // A JSON body naming the project at `root`, with more members after it.
  static std::string body(const std::string& root, const std::string& members = {}) {
    return "{\"project_root_path\":" + base::json::encode(root) + (members.empty() ? "" : "," + members) + "}";
  }

  testing::TempDir remotes;
  ScopedEnv gitEnv;
  std::unique_ptr<testing::GitDaemon> daemon;
  std::string app;
  int64_t appID = 0;
};

// Most git API suites run on SQLite alone: what they show lies in git, not
// in the store.
#define TOLVANE_INSTANTIATE_SQLITE_TEST_SUITE(Suite)                                               \
  INSTANTIATE_TEST_SUITE_P(SQLite, Suite, ::testing::Values(::tolvane::base::sql::Driver::SQLite), \
                           ::tolvane::test::driverParamName)

}  // namespace tolvane::test
