// Adoption of the git work trees already under the managed root, through
// the real executable's start-up on SQLite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/fsx/fsx.h"
#include "base/sql/sql.h"
#include "e2e/e2e_support.h"
#include "support/git_fixtures.h"

namespace tolvane::testing {
namespace {

namespace sql = base::sql;

struct AdoptingConsole : ConsoleRun {
  AdoptingConsole() {
    env["TOLVANE_ROOT_PATH"] = root();
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "a long enough password";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    makeBareRepository(dir.path() + "/remotes/app.git", {"main"});
  }
  std::string root() const { return dir.path() + "/projects"; }

  void cloneAt(const std::string& rel, const std::string& origin = "git://git.example.com/team/app.git") const {
    const std::string at = root() + "/" + rel;
    ASSERT_TRUE(base::fsx::mkdirAll(at.substr(0, at.rfind('/')), 0755));
    runFixtureGit(dir.path(), {"clone", "-q", dir.path() + "/remotes/app.git", at});
    runFixtureGit(at, {"remote", "set-url", "origin", origin});
  }

  // name -> (git_repo, project_root_path) of every project row.
  std::map<std::string, std::pair<std::string, std::string>> projects() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto db = sql::DB::open(sql::Driver::SQLite, dir.path() + "/tolvane.db");
    if (!db) {
      ADD_FAILURE() << db.error().message();
      return out;
    }
    auto rows =
        (*db)->query(base::Context::background(), "SELECT project_name, git_repo, project_root_path FROM projects");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (!rows) return out;
    for (const auto& row : *rows) out[*row.text(0)] = {*row.text(1), *row.text(2)};
    (*db)->close();
    return out;
  }

  void exec(const std::string& statement) const {
    auto db = sql::DB::open(sql::Driver::SQLite, dir.path() + "/tolvane.db");
    ASSERT_TRUE(db) << db.error().message();
    auto done = (*db)->exec(base::Context::background(), statement);
    ASSERT_TRUE(done) << done.error().message();
    (*db)->close();
  }
};

int countLinesStarting(const RunResult& r, const std::string& prefix) {
  auto lines = logLines(r);
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(GitAdoption, ExistingWorkTreesBecomeUnassignedProjects) {
  AdoptingConsole c;
  c.cloneAt("app", "https://deploy:secret@git.example.com/team/app.git");
  c.cloneAt("tools/tool", "git://git.example.com/team/tool.git");
  c.cloneAt("web/node_modules/pkg");
  c.cloneAt("app/packages/nested");
  ASSERT_TRUE(base::fsx::mkdirAll(c.root() + "/no-origin", 0755));
  runFixtureGit(c.root() + "/no-origin", {"init", "-q"});

  auto first = runServing(c);
  EXPECT_TRUE(
      hasLine(first, "Auto-adopted 2 existing Git project(s) from " + c.root() + "; projects remain unassigned"))
      << first.err;
  EXPECT_TRUE(hasLine(
      first, "Project auto-adoption skipped \"" + c.root() + "/no-origin\": remote.origin.url is not configured"))
      << first.err;
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(c.projects(), (std::map<std::string, Row>{
                              {"app", {"https://git.example.com/team/app.git", c.root() + "/app"}},
                              {"tool", {"git://git.example.com/team/tool.git", c.root() + "/tools/tool"}},
                          }));

  // A directory named like a project in another letter case gets a name of
  // its own; one that a project reaches through a link is that project's.
  c.cloneAt("Tool");
  c.cloneAt("linked");
  ASSERT_EQ(::symlink((c.root() + "/linked").c_str(), (c.dir.path() + "/linked-root").c_str()), 0);
  c.exec(
      "INSERT INTO projects (project_name, git_repo, project_root_path) VALUES ('Linked', "
      "'https://git.example.com/linked.git', '" +
      c.dir.path() + "/linked-root')");
  auto second = runServing(c);
  EXPECT_TRUE(
      hasLine(second, "Auto-adopted 1 existing Git project(s) from " + c.root() + "; projects remain unassigned"))
      << second.err;
  auto rows = c.projects();
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["Tool (2)"].second, c.root() + "/Tool");

  // Nothing new: nothing created, nothing logged.
  auto third = runServing(c);
  EXPECT_EQ(countLinesStarting(third, "Auto-adopted"), 0) << third.err;
  EXPECT_EQ(c.projects().size(), 4u);
}

}  // namespace
}  // namespace tolvane::testing
