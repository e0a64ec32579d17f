// The change listing against real git, the dependency groups, and the
// detected build plans run through the sandbox double against recording
// stand-ins of the build tools.
#include "autopull/build_plans.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "access/user_snapshot.h"
#include "autopull/autodeploy_stack.h"
#include "autopull/autodeploy_test_support.h"
#include "autopull/git_autopull_engine.h"
#include "git/git_test_support.h"
#include "sandbox/sandbox_test_support.h"
#include "store/account_test_support.h"

namespace tolvane {
namespace {

TEST(DependencyChanges, FirstMatchingGroupPerPath) {
  struct Case {
    // Printed when a row fails, since the table runs in one loop and the line number alone would
    // not tell the rows apart.
    std::string name;
    std::vector<std::string> paths;
    // Has to be written in byte order, because the comparison does not sort.
    // `compose/requirements.yml` could count as a compose folder's yml too, yet only the Python
    // group is expected: one path gives at most one group.
    std::vector<std::string> want;
  } cases[] = {
      {"the four examples",
       {"deploy/compose.prod.yaml", "Dockerfile.worker", "requirements-dev.txt", "web/bun.lockb"},
       {"Container definition", "Node.js dependencies", "Python dependencies"}},
      {"compose in a markdown file is nothing", {"docs/compose.md", "src/main.go"}, {}},
      {"letter case and backslashes", {"API\\Composer.LOCK", "GO.SUM", "Cargo.toml", "Pipfile.lock"},
       {"Composer dependencies", "Go modules", "Python dependencies", "Rust crates"}},
      {"the first group wins", {"compose/requirements.yml"}, {"Python dependencies"}},
      {"a compose folder's yml", {"ops/Compose/web.yml"}, {"Container definition"}},
      {"dockerfile names", {"Dockerfile", "dockerfile.dev", "Dockerfiles/readme"}, {"Container definition"}},
      {"node lockfiles", {"npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock", "bun.lock"},
       {"Node.js dependencies"}},
      {"python files", {"poetry.lock", "pyproject.toml"}, {"Python dependencies"}},
      {"only the last element is a name", {"requirements/base.in", "package.json/readme"}, {}},
  };
  // EXPECT rather than ASSERT, so a wrong row does not hide the results of the rows after it.
  for (const auto& c : cases) EXPECT_EQ(dependencyChanges(c.paths), c.want) << c.name;
}

// The rows go from no file at all to malformed JSON. One number beside a good "build" already
// turns the answer to false, because the whole "scripts" object has to be text.
TEST(PackageJSONHasBuild, OnlyANonBlankTextBuildScript) {
  struct Case {
    std::string name;
    // An optional keeps a missing file apart from one with empty content, which an empty string
    // could not do.
    std::optional<std::string> content;  // none: no package.json
    bool want;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"build script", R"({"name":"x","scripts":{"build":"vite build"}})", true},
      {"blank build", R"({"scripts":{"build":"  "}})", false},
      {"no build", R"({"scripts":{"start":"node ."}})", false},
      {"no scripts", R"({"name":"x"})", false},
      {"null scripts", R"({"scripts":null})", false},
      {"scripts not an object", R"({"scripts":["build"]})", false},
      {"a script that is not text", R"({"scripts":{"build":"b","test":1}})", false},
      {"not an object", R"(["build"])", false},
      {"malformed", R"({"scripts":{"build":"b")", false},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so the "missing" row and those after it never see a
    // package.json written for another one.
    testing::TempDir dir;
    if (c.content) {
      // A failed write ends the whole test here; going on would report a wrong answer where only
      // the setup had failed.
      ASSERT_TRUE(base::fsx::writeFile(dir.path() + "/package.json", *c.content));
    }
    EXPECT_EQ(packageJSONHasBuild(dir.path()), c.want) << c.name;
  }
}

// Builds small real repositories for the listing tests. `init` gives the directory, the tests
// write files into it, and `commitAll` turns the present state into a commit whose hash serves as
// `previous` or `commit`.
class ChangeListingTest : public test::GitWorkTest {
 protected:
  // A repository at work/app; returns the commit of each call of `commitAll`.
  std::string init() {
    // `base` is the fixture's member here, while `base::fsx` on the next line still finds the
    // namespace: a name before `::` is looked up without regard to variables.
    const std::string dir = base.path() + "/work/app";
    EXPECT_TRUE(base::fsx::mkdirAll(dir, 0755));
    // The branch is named explicitly so that the result does not depend on the machine's
    // `init.defaultBranch`.
    git(dir, {"init", "-q", "-b", "main"});
    // Git refuses to commit without an identity. Setting it in the repository keeps the tests
    // independent of the user's global configuration.
    git(dir, {"config", "user.name", "T"});
    git(dir, {"config", "user.email", "t@example.com"});
    return dir;
  }
  std::string commitAll(const std::string& dir, const std::string& message) {
    // `-A` stages deletions as well as new and changed files; the removal of `old.txt` reaches the
    // second commit this way.
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
    return git(dir, {"rev-parse", "HEAD"});
  }
};

// Two commits show the difference between the listings: `old.txt` is deleted in the second, so the
// diff names it but the full listing does not, while the unchanged `Dockerfile` and `package.json`
// appear only in the full listing.
TEST_F(ChangeListingTest, DiffsAndFirstDeployments) {
  const std::string dir = init();
  write(dir + "/package.json", "{}");
  write(dir + "/src/app.js", "1");
  write(dir + "/old.txt", "gone soon");
  write(dir + "/Dockerfile", "FROM scratch");
  const std::string first = commitAll(dir, "first");
  write(dir + "/src/app.js", "2");
  write(dir + "/go.mod", "module x");
  ASSERT_EQ(::unlink((dir + "/old.txt").c_str()), 0);
  const std::string second = commitAll(dir, "second");

  const auto ctx = base::Context::background();
  auto diff = collectAutoDeployChanges(ctx, dir, first, second);
  // The result is dereferenced on the next line, so a failure has to stop the test here and show
  // git's message.
  ASSERT_TRUE(diff.has_value()) << diff.error().message();
  EXPECT_EQ(*diff, (std::vector<std::string>{"go.mod", "old.txt", "src/app.js"}));
  // Of the three changed paths only `go.mod` belongs to a group; `old.txt` and `src/app.js` add
  // nothing.
  EXPECT_EQ(dependencyChanges(*diff), std::vector<std::string>{"Go modules"});

  // A first deployment lists every file of the commit, so every group whose
  // files exist counts as changed.
  auto all = collectAutoDeployChanges(ctx, dir, "  ", second);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::string>{"Dockerfile", "go.mod", "package.json", "src/app.js"}));
  EXPECT_EQ(dependencyChanges(*all),
            (std::vector<std::string>{"Container definition", "Go modules", "Node.js dependencies"}));

  // This revision does not begin with "-", so it passes the refusal and fails inside git. That is
  // why the prefix is followed by git's own "fatal: ".
  auto unknown = collectAutoDeployChanges(ctx, dir, first, "no-such-revision");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("compare deployment commits: fatal: ")) << unknown.error().message();
  EXPECT_EQ(unknown.error().message().find('\n'), std::string::npos);
}

// 2500 new files exceed the limit of 2000 by 500. `seed.txt` is the same in both commits, so it
// takes no place in the diff.
TEST_F(ChangeListingTest, KeepsTheFirstTwoThousandPathsInGitsOrder) {
  const std::string dir = init();
  write(dir + "/seed.txt", "s");
  const std::string first = commitAll(dir, "seed");
  // The cut is taken from git's listing before sorting: the last 500 of it
  // never appear.
  for (int i = 0; i < 2500; ++i) {
    char name[32];
    // Four padded digits make byte order equal number order: `f0999.txt` comes before `f1000.txt`.
    // The kept paths are therefore exactly `f0000.txt` to `f1999.txt`, and the two ends can be
    // checked by name.
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    write(dir + "/" + name, "x");
  }
  const std::string second = commitAll(dir, "many");
  auto diff = collectAutoDeployChanges(base::Context::background(), dir, first, second);
  ASSERT_TRUE(diff.has_value()) << diff.error().message();
  // Asserted before `front` and `back` are read, as both are undefined on an empty vector.
  ASSERT_EQ(diff->size(), 2000u);
  EXPECT_EQ(diff->front(), "f0000.txt");
  EXPECT_EQ(diff->back(), "f1999.txt");
  EXPECT_TRUE(std::is_sorted(diff->begin(), diff->end()));
}

// Covers both values and both kinds of listing: with a blank `previous` the commit would go to
// `ls-tree` instead of `diff`, and it is refused just the same. The row " -p" shows that leading
// blanks do not hide the dash.
TEST_F(ChangeListingTest, OptionLikeRevisionsNeverReachGit) {
  const std::string dir = init();
  write(dir + "/a.txt", "a");
  const std::string head = commitAll(dir, "a");
  // The file `git diff --output=` would write if the value were taken as an option. Nothing
  // creates it beforehand, so its existence after a call would show that git had acted on it.
  const std::string target = base.path() + "/x";
  struct Case {
    std::string previous, commit, error;
  } cases[] = {
      {"--output=" + target, head, "compare deployment commits: previous commit must not start with '-'"},
      {" -p", head, "compare deployment commits: previous commit must not start with '-'"},
      {head, "--output=" + target, "compare deployment commits: commit must not start with '-'"},
      {"", "--output=" + target, "compare deployment commits: commit must not start with '-'"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, after the repository was built with real git, so that `started`
    // speaks only of the call below.
    testing::RecordingGit recording;
    auto got = collectAutoDeployChanges(base::Context::background(), dir, c.previous, c.commit);
    ASSERT_FALSE(got.has_value()) << c.previous << " " << c.commit;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(recording.started());
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The plans, each command run through the sandbox double as the enabling
// account against the recording stand-ins.
class BuildPlanTest : public ::testing::Test {
 protected:
  // The plans run as the account that enabled Auto-Pull, so `alice` must be in the user snapshot
  // before a test starts. The snapshot is shared by the process; the destructor empties it so that
  // other tests do not find her.
  BuildPlanTest() {
    account_testing::loadDefaultRoles();
    User alice = account_testing::account("alice", "admin");
    alice.TerminalAccess = "full";
    replaceUserSnapshot({alice});
  }
  ~BuildPlanTest() override { replaceUserSnapshot({}); }

  // Declared before `passThrough`, which takes `tools.binDir()` in its initializer. Members are
  // built in declaration order and destroyed in reverse, so the tools also outlive the sandbox
  // double that points to them.
  autopull_testing::RecordingTools tools;
  sandbox_testing::ScopedPassThroughSandbox passThrough{"", tools.binDir()};
  autopull_testing::ScopedLeaseStandIn leases;
  gitAutoPullEngine engine{nullptr, std::chrono::minutes(5), std::chrono::minutes(3), std::chrono::hours(1), 1};
};

// Each row builds a project directory from marker files, runs the plan once and checks the result,
// the message, the recorded steps and the tool calls. Files decide which tools are considered;
// `lastCommit` and `changed` decide whether dependencies are installed.
TEST_F(BuildPlanTest, PlansByMarkerFiles) {
  const std::string build = R"({"scripts":{"build":"vite build"}})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string lastCommit;  // empty: a first deployment
    // Handed to the plan as `DependencyChanges`. With "abc" deployed before and no change here,
    // npm only builds; with "Node.js dependencies" yarn installs first. An empty `lastCommit`
    // installs even though this list is empty.
    std::vector<std::string> changed;
    // Tool to exit status. A failing tool ends the plan: with `go` at 2 the Rust part is never
    // reached, so the message names the Go build and not the lacking Cargo.lock.
    std::map<std::string, int> failing;
    // True also when nothing had to run, as with an unchanged Composer project; false when no plan
    // fits, a lockfile is lacking or a step fails.
    bool ok;
    std::string message;
    std::vector<std::string> steps;  // "<name>: <command> <status>"
    // Holds the tool's bare name, so the step `.venv/bin/python -m pip ...` appears here as
    // `python -m pip ...`. A failed command is listed too, because it did start.
    std::vector<std::string> calls;  // "<tool and words>" run in the root
  } cases[] = {
      {"a first Node.js deployment without a lockfile",
       {{"package.json", build}}, "", {}, {}, false,
       "a Node.js lockfile is required for a repeatable automatic deployment; add one or use custom commands", {}, {}},
      {"a first npm deployment",
       {{"package.json", build}, {"package-lock.json", "{}"}}, "", {}, {}, true, "",
       {"npm dependency install: npm ci SUCCESS", "Node.js production build: npm run build SUCCESS"},
       {"npm ci", "npm run build"}},
      {"only source changes later",
       {{"package.json", build}, {"package-lock.json", "{}"}}, "abc", {}, {}, true, "",
       {"Node.js production build: npm run build SUCCESS"}, {"npm run build"}},
      {"pnpm builds with pnpm", {{"package.json", build}, {"pnpm-lock.yaml", ""}}, "abc", {}, {}, true, "",
       {"Node.js production build: pnpm run build SUCCESS"}, {"pnpm run build"}},
      {"bun.lockb builds with bun", {{"package.json", build}, {"bun.lockb", ""}}, "abc", {}, {}, true, "",
       {"Node.js production build: bun run build SUCCESS"}, {"bun run build"}},
      {"yarn installs when its group changed", {{"package.json", build}, {"yarn.lock", ""}}, "abc",
       {"Node.js dependencies"}, {}, true, "",
       {"Yarn dependency install: yarn install --frozen-lockfile SUCCESS",
        "Node.js production build: yarn run build SUCCESS"},
       {"yarn install --frozen-lockfile", "yarn run build"}},
      {"no build script, no build step", {{"package.json", R"({"scripts":{"start":"node ."}})"}, {"package-lock.json", ""}},
       "abc", {}, {}, true, "", {}, {}},
      {"a failing install stops the plan", {{"package.json", build}, {"pnpm-lock.yaml", ""}}, "",
       {}, {{"pnpm", 4}}, false, "pnpm dependency install failed",
       {"pnpm dependency install: pnpm install --frozen-lockfile FAILED"}, {"pnpm install --frozen-lockfile"}},
      {"artisan without composer.json runs no PHP step", {{"artisan", ""}}, "", {}, {}, false,
       "no safe build plan was detected; configure Docker mode or custom commands", {}, {}},
      {"Laravel on a first deployment", {{"artisan", ""}, {"composer.json", "{}"}, {"composer.lock", "{}"}}, "", {}, {},
       true, "",
       {"Composer dependency install: composer install --no-interaction --prefer-dist --optimize-autoloader SUCCESS",
        "Laravel cache rebuild: php artisan optimize SUCCESS"},
       {"composer install --no-interaction --prefer-dist --optimize-autoloader", "php artisan optimize"}},
      {"Composer without its lockfile", {{"composer.json", "{}"}}, "", {}, {}, false,
       "composer.lock is required for a repeatable automatic deployment; add a lockfile or use custom commands", {}, {}},
      {"Composer unchanged later installs nothing", {{"composer.json", "{}"}}, "abc", {"Go modules"}, {}, true, "", {},
       {}},
      {"pyproject.toml alone", {{"pyproject.toml", ""}}, "", {}, {}, false,
       "no safe build plan was detected; configure Docker mode or custom commands", {}, {}},
      {"an existing .venv with unchanged dependencies", {{"requirements.txt", ""}, {".venv/bin/python", "tool"}}, "abc",
       {"Container definition"}, {}, true, "", {}, {}},
      {"a changed requirements file", {{"requirements.txt", ""}, {".venv/bin/python", "tool"}}, "abc",
       {"Python dependencies"}, {}, true, "",
       {"Python dependency install: .venv/bin/python -m pip install -r requirements.txt SUCCESS"},
       {"python -m pip install -r requirements.txt"}},
      {"no .venv yet", {{"requirements.txt", ""}}, "abc", {}, {}, true, "",
       {"Python virtual environment: python3 -m venv .venv SUCCESS"}, {"python3 -m venv .venv"}},
      {"Go, then Rust without Cargo.lock", {{"go.mod", ""}, {"Cargo.toml", ""}}, "abc", {}, {}, false,
       "Cargo.lock is required for a repeatable automatic deployment; add it or use custom commands",
       {"Go build: go build ./... SUCCESS"}, {"go build ./..."}},
      {"a failing Go build ends before Rust", {{"go.mod", ""}, {"Cargo.toml", ""}}, "abc", {}, {{"go", 2}}, false,
       "Go build failed", {"Go build: go build ./... FAILED"}, {"go build ./..."}},
      {"Rust with its lockfile", {{"Cargo.toml", ""}, {"Cargo.lock", ""}}, "abc", {}, {}, true, "",
       {"Rust release build: cargo build --release --locked SUCCESS"}, {"cargo build --release --locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are compared in full at the end of each row, so those of the row before must be
    // gone.
    tools.clear();
    testing::TempDir root;
    for (const auto& [name, content] : c.files) {
      const std::string path = root.path() + "/" + name;
      // Needed for nested names: `.venv/bin/python` requires `.venv/bin` to exist first. For a
      // plain name this is the root itself.
      ASSERT_TRUE(base::fsx::mkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
      if (content == "tool") {
        tools.install(path);
      } else {
        ASSERT_TRUE(base::fsx::writeFile(path, content));
      }
    }
    for (const auto& [tool, status] : c.failing) tools.fail(tool, status);
    ProjectRecord p;
    p.ID = 1;
    p.ProjectName = "app";
    p.ProjectRootPath = root.path();
    p.AutoPullEnabledBy = "alice";
    // Together with `DependencyChanges` below, this is all the plan learns about earlier
    // deployments; no git repository is involved.
    p.AutoDeployLastCommit = c.lastCommit;
    autoDeployResult result;
    result.DependencyChanges = c.changed;
    // Called directly, without the pull or the change listing, so the row alone determines the
    // input.
    const bool ok = engine.runDetectedBuild(base::Context::background(), result, p);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(result.Status, "FAILED");  // only recording the commit makes it a success
    EXPECT_EQ(result.Message, c.message);
    std::vector<std::string> steps;
    for (const auto& s : result.Steps) {
      steps.push_back(s.Name + ": " + s.Command + " " + s.Status);
      // A failed step must carry some output, since its status alone would not tell the reader
      // what went wrong.
      if (s.Status == "FAILED") {
        EXPECT_FALSE(s.Output.empty());
      }
    }
    EXPECT_EQ(steps, c.steps);
    std::vector<std::string> want;
    // The working directory is part of each recorded call, which proves that the command ran in
    // the project root and not where the test was started.
    for (const auto& call : c.calls) want.push_back(call + " @ " + root.path());
    EXPECT_EQ(tools.calls(), want);
  }
  // Counted over all rows, including those that fail midway: a plan that stops early must still
  // close what it opened.
  EXPECT_EQ(leases.opened.load(), leases.closed.load());
  EXPECT_EQ(leases.lastUser, "alice");
}

}  // namespace
}  // namespace tolvane
