// Pull and push synchronisation and branches through the console's route
// table: sync preflight, resolve-pull, branch listing and switching, and the
// fetch of every remote branch, against a bare repository served by
// `git daemon` (pushes accepted) and a second clone that moves it ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/git_api_test_support.h"
#include "git/git_operations.h"
#include "server/server_test_support.h"

namespace tolvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a second clone that moves the remote ahead, direct access to the bare repository, and
// further projects for the cases where app itself is not suitable.
class GitSyncAPITest : public GitAPITest {
 protected:
  // An empty root stands for app, so most tests leave it out.
  Reply post(const std::string& route, const std::string& members, const std::string& root = {},
             const std::string& cookie = {}) {
    return call("POST", "/api/git/" + route, body(root.empty() ? app : root, members), cookie);
  }
  // Pushes a commit of `file` to `branch` from the second clone, so the
  // project falls behind.
  void pushFromOther(const std::string& file, const std::string& content, const std::string& branch = "main") {
    const std::string other = otherClone();
    git(other, {"checkout", "-q", branch});
    // The project may have pushed to the branch since this clone last saw it. Without catching up
    // first, the push below could be rejected as not a fast-forward.
    git(other, {"pull", "-q", "--ff-only"});
    commitIn(other, file, content);
    git(other, {"push", "-q", "origin", branch});
  }
  std::string remoteGit(const std::vector<std::string>& args) {
    // Asks the bare repository itself, so the answer shows what arrived there and not what a clone
    // remembers. Git accepts --git-dir only in front of the subcommand.
    std::vector<std::string> all{"--git-dir=" + remotes.path() + "/app.git"};
    all.insert(all.end(), args.begin(), args.end());
    return git(remotes.path(), all);
  }
  // Another project under the managed root made by `init`, visible to root.
  std::string extraProject(const std::string& name, const std::function<void(const std::string&)>& init) {
    const std::string dir = managedRoot.path() + "/" + name;
    // init has to leave a repository at dir. The project row follows, then the reload that lets
    // root's requests reach it. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    init(dir);
    auto id = store->CreateProject(ctx, RepositoryConfig{"", "main", dir, name, {}});
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(reloadUsersFromStore().has_value());
    return dir;
  }
};

// The preflight fetches and then reports how far the branch is behind; the later parts cover the
// status without a fetch, the refusals and an unreachable remote.
TEST_P(GitSyncAPITest, SyncPreflight) {
  pushFromOther("one.txt", "1\n");
  pushFromOther("two.txt", "2\n");
  write(app + "/.git/index.lock", "");  // lock files do not stop it
  // origin wins over a remote git lists first (which would fail to fetch).
  git(app, {"remote", "add", "aaa", "git://127.0.0.1:1/none.git"});
  // The project itself never fetched, so the count of 2 for the two pushed commits shows that the
  // preflight did.
  auto r = post("sync-preflight", R"("intent":"push")");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.find("success")->asBool(), true);
  EXPECT_EQ(r.data().find("behind")->asInt64(), 2);
  EXPECT_EQ(r.data().find("has_upstream")->asBool(), true);
  EXPECT_EQ(r.data().find("remote")->asString(), "origin");
  ASSERT_EQ(::unlink((app + "/.git/index.lock").c_str()), 0);

  // The local status runs no fetch.
  pushFromOther("three.txt", "3\n");
  // A third commit is on the remote now, but the count stays at 2, the value from the last fetch.
  // A fetch here would have made it 3.
  auto local = call("GET", query("/api/git/change-status", app));
  ASSERT_EQ(local.status, 200) << local.raw;
  EXPECT_EQ(local.data().find("behind")->asInt64(), 2);

  const std::string reader = userWithGit("reader", "read");
  // This route answers a malformed request with status 200 and a plain error without a code, where
  // the commit and merge routes send 400. Only the rights check sets another status.
  struct Case {
    std::string name, body, cookie;
    int status;
    std::string error;
  } cases[] = {
      {"bad intent", body(app, R"("intent":"fetch")"), {}, 200, "git sync intent must be pull or push"},
      {"not the user's project", body(managedRoot.path() + "/elsewhere"), {}, 200,
       "Project path is not allowed for this user"},
      {"git read only", body(app), reader, 403, "Git read access only allows git status"},
      {"not JSON", "{", {}, 200, "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "/api/git/sync-preflight", c.body, c.cookie);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.raw;
    EXPECT_EQ(got.text("error"), c.error) << c.name;
    EXPECT_EQ(got.text("code"), "") << c.name;
  }

  daemon->stop();
  auto offline = post("sync-preflight", "");
  EXPECT_EQ(offline.status, 200);
  EXPECT_THAT(offline.text("error"), StartsWith("Unable to refresh the remote Git status: git fetch failed: "));
  EXPECT_THAT(offline.text("error"), HasSubstr("127.0.0.1"));
}

// Runs both modes on a branch that is behind with uncommitted work, then once more with nothing to
// do. The chosen steps depend on the local changes and on how far the two sides have moved apart.
TEST_P(GitSyncAPITest, ResolveByCommitAndByStash) {
  pushFromOther("remote.txt", "remote\n");
  write(app + "/local.txt", "local\n");
  // The new local commit and the remote one make the branch ahead by 1 and behind by 1, so the
  // pull has to rebase. The push follows although the intent is pull.
  auto committed = post("resolve-pull", R"("mode":" Commit ","intent":"pull")");
  ASSERT_EQ(committed.status, 200) << committed.raw;
  EXPECT_EQ(committed.text("message"), "Local changes were committed and the branch was synchronized successfully.");
  EXPECT_THAT(steps(committed),
              ElementsAre("git add --all", "git commit -m \"chore: save local changes before git sync\"",
                          "git fetch --prune origin", "git pull --rebase", "git push"));
  EXPECT_EQ(committed.data().find("mode")->asString(), "commit");
  // The subject on the bare repository proves that the local commit arrived there.
  EXPECT_EQ(remoteGit({"log", "-1", "--format=%s", "main"}), "chore: save local changes before git sync");

  pushFromOther("remote2.txt", "remote\n");
  write(app + "/wip.txt", "wip\n");
  // The work goes into the stash, not into a commit, so the branch is only behind and can be
  // fast-forwarded. Nothing needs pushing, and the pop comes last.
  auto stashed = post("resolve-pull", R"("mode":"stash")");
  ASSERT_EQ(stashed.status, 200) << stashed.raw;
  EXPECT_EQ(stashed.text("message"),
            "The latest remote commits were integrated and your stashed work was restored successfully.");
  EXPECT_THAT(steps(stashed), ElementsAre("git stash push -u -m \"before git sync\"", "git fetch --prune origin",
                                          "git pull --ff-only", "git stash pop"));
  EXPECT_EQ(*base::fsx::readFile(app + "/wip.txt"), "wip\n");
  EXPECT_EQ(*base::fsx::readFile(app + "/remote2.txt"), "remote\n");
  // An empty list means that the pop succeeded and dropped its entry; git keeps the entry when a
  // pop conflicts.
  EXPECT_EQ(git(app, {"stash", "list"}), "");

  // With this file gone the tree is clean and the branch level with origin, so the fetch is the
  // sole step and no empty stash is attempted.
  ASSERT_EQ(::unlink((app + "/wip.txt").c_str()), 0);
  auto inStep = post("resolve-pull", R"("mode":"stash")");
  ASSERT_EQ(inStep.status, 200) << inStep.raw;
  EXPECT_EQ(inStep.text("message"), "The branch was synchronized successfully.");
  EXPECT_THAT(steps(inStep), ElementsAre("git fetch --prune origin"));
}

// Two branches without an upstream: one unknown to origin is published, one that origin has is
// linked to it.
TEST_P(GitSyncAPITest, PublishAndTrackUpstream) {
  // The branch exists only locally, so the push has to name the remote and set the upstream with
  // -u. Its commit is already made, so no commit step appears.
  git(app, {"checkout", "-q", "-b", "fresh"});
  commitIn(app, "fresh.txt", "fresh\n");
  auto published = post("resolve-pull", R"("mode":"commit","intent":"push")");
  ASSERT_EQ(published.status, 200) << published.raw;
  EXPECT_EQ(published.text("message"), "Local commits were pushed successfully.");
  EXPECT_THAT(steps(published), ElementsAre("git fetch --prune origin", "git push -u origin HEAD"));
  EXPECT_EQ(remoteGit({"rev-parse", "fresh"}), git(app, {"rev-parse", "HEAD"}));

  // A local branch without upstream whose counterpart is on origin.
  git(app, {"checkout", "-q", "--no-track", "-b", "feature", "origin/feature"});
  pushFromOther("more.txt", "more\n", "feature");
  auto tracked = post("resolve-pull", R"("mode":"stash")");
  ASSERT_EQ(tracked.status, 200) << tracked.raw;
  EXPECT_THAT(steps(tracked), ElementsAre("git fetch --prune origin",
                                          "git branch --set-upstream-to=origin/feature feature", "git pull --ff-only"));
  EXPECT_EQ(git(app, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
}

// Looks at what a resolution leaves behind when it cannot finish. Several cases start from the
// state of the one before, so the clean-up commands between them matter.
TEST_P(GitSyncAPITest, ResolutionStoppedByConflictsOrFailures) {
  // Both sides change the same file, and this commit is not pushed, so the branch has diverged and
  // the rebase must conflict.
  commitIn(app, "main.txt", "local side\n");
  pushFromOther("main.txt", "remote side\n");
  auto byCommit = post("resolve-pull", R"("mode":"commit")");
  ASSERT_EQ(byCommit.status, 409) << byCommit.raw;
  EXPECT_EQ(byCommit.text("code"), "GIT_MERGE_CONFLICT");
  EXPECT_EQ(byCommit.text("error"), "git rebase stopped with 1 conflicted file(s); resolve them, then continue or abort");
  EXPECT_THAT(steps(byCommit), ElementsAre("git fetch --prune origin", "git pull --rebase"));
  // Returns to the diverged branch, so that the stash case below meets the same conflict.
  git(app, {"rebase", "--abort"});

  write(app + "/wip.txt", "wip\n");
  // The pull stops on the conflict, yet the pop still runs, so wip.txt is not left behind in the
  // stash. The reply reports the conflict, not the pop. The branch is ahead as well as behind,
  // which is why this pull rebases too.
  auto byStash = post("resolve-pull", R"("mode":"stash")");
  ASSERT_EQ(byStash.status, 409) << byStash.raw;
  EXPECT_EQ(byStash.text("code"), "GIT_MERGE_CONFLICT");
  EXPECT_THAT(steps(byStash), ElementsAre("git stash push -u -m \"before git sync\"", "git fetch --prune origin",
                                          "git pull --rebase", "git stash pop"));

  // Unmerged paths refuse before any step, classified as the conflict.
  auto unmerged = post("resolve-pull", R"("mode":"commit")");
  EXPECT_EQ(unmerged.status, 409) << unmerged.raw;
  EXPECT_EQ(unmerged.text("code"), "GIT_MERGE_CONFLICT");
  // The member is there but null, as opposed to an empty list: no step was started.
  ASSERT_NE(unmerged.data().find("steps"), nullptr);
  EXPECT_TRUE(unmerged.data().find("steps")->isNull());
  git(app, {"rebase", "--abort"});
  // Drops the diverging local commit; the clean that follows removes wip.txt, which is untracked
  // and survives a reset.
  git(app, {"reset", "-q", "--hard", "origin/main"});
  git(app, {"clean", "-qfd"});

  EXPECT_EQ(post("resolve-pull", R"("mode":"merge")").text("error"), "resolution mode must be commit or stash");

  // A fetch that fails still gives the stashed work back.
  write(app + "/wip.txt", "wip\n");
  // The daemon stops while there is work to stash, so the stash is made, the fetch fails and the
  // pop has to undo the stash.
  daemon->stop();
  auto offline = post("resolve-pull", R"("mode":"stash")");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.text("code"), "");
  EXPECT_THAT(offline.text("error"), StartsWith("git fetch --prune origin failed: "));
  EXPECT_THAT(steps(offline),
              ElementsAre("git stash push -u -m \"before git sync\"", "git fetch --prune origin", "git stash pop"));
  EXPECT_EQ(*base::fsx::readFile(app + "/wip.txt"), "wip\n");

  write(app + "/.git/index.lock", "");
  GitWorkTest::age(app + "/.git/index.lock", std::chrono::minutes(30));
  auto locked = post("resolve-pull", R"("mode":"stash")");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.text("code"), "GIT_INDEX_LOCKED");
  ASSERT_EQ(::unlink((app + "/.git/index.lock").c_str()), 0);

  auto held = acquireGitRepositoryLock(app);
  ASSERT_TRUE(held);
  // The four routes share one lock. One set of members serves them all, since these routes ignore
  // names they do not know.
  for (const char* route : {"resolve-pull", "sync-preflight", "checkout-branch", "fetch-all-branches"}) {
    auto busy = post(route, R"("mode":"stash","name":"main")");
    EXPECT_EQ(busy.status, 409) << route;
    EXPECT_EQ(busy.text("code"), "GIT_BUSY") << route;
  }
  (*held)();
}

// Local branches are listed before remote ones, and a local Alpha and origin's alpha stay separate
// entries.
TEST_P(GitSyncAPITest, BranchListAndActiveBranch) {
  git(app, {"branch", "beta"});
  git(app, {"branch", "Alpha"});
  const std::string other = otherClone();
  git(other, {"push", "-q", "origin", "main:alpha"});
  git(app, {"fetch", "-q", "origin"});
  // Makes sure the symbolic ref exists, since its absence from the list below would otherwise
  // prove nothing.
  ASSERT_NE(git(app, {"for-each-ref", "refs/remotes/origin/HEAD"}), "");

  auto listed = call("GET", query("/api/git/branches", app));
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(base::json::encode(*listed.data().find("branches")),
            R"([{"name":"Alpha","remote":false},{"name":"beta","remote":false},{"name":"main","remote":false},)"
            R"({"name":"origin/alpha","remote":true},{"name":"origin/feature","remote":true},)"
            R"({"name":"origin/main","remote":true}])");

  auto active = call("GET", query("/api/git/active-branch", app));
  EXPECT_EQ(base::json::encode(*active.body.find("data")), R"({"detached":false,"name":"main"})");
  git(app, {"checkout", "-q", "--detach"});
  auto detached = call("GET", query("/api/git/active-branch", app));
  EXPECT_EQ(base::json::encode(*detached.body.find("data")), R"({"detached":true,"name":null})");

  // A repository without commits has no branch ref yet; HEAD merely names trunk. The list still
  // shows it, so the name cannot come from the refs alone. Git is started in / because the
  // directory does not exist until init creates it.
  const std::string unborn = extraProject("unborn", [](const std::string& dir) {
    GitWorkTest::git(std::string("/"), {"init", "-q", "-b", "trunk", dir});
  });
  auto only = call("GET", query("/api/git/branches", unborn));
  ASSERT_EQ(only.status, 200) << only.raw;
  EXPECT_EQ(base::json::encode(*only.data().find("branches")), R"([{"name":"trunk","remote":false}])");

  auto noRemote = post("fetch-all-branches", "", unborn);
  EXPECT_EQ(noRemote.status, 200);
  EXPECT_EQ(noRemote.text("error"), "repository has no configured remote");
  // On this failure data is an empty string, neither null nor absent.
  EXPECT_EQ(base::json::encode(*noRemote.body.find("data")), "\"\"");

  const std::string reader = userWithGit("reader", "read");
  // Read access covers the git status but not the branch list.
  EXPECT_EQ(call("GET", query("/api/git/branches", app), {}, reader).status, 403);
}

// A single-branch clone is set up to fetch main alone, so an ordinary fetch would never bring in
// origin/feature. Seeing it in the list shows that the route widened what is fetched.
TEST_P(GitSyncAPITest, FetchAllOnASingleBranchClone) {
  const std::string single = extraProject("single", [&](const std::string& dir) {
    git(managedRoot.path(), {"clone", "-q", "--single-branch", "--branch", "main", daemon->url("app.git"), dir});
  });
  auto fetched = post("fetch-all-branches", "", single);
  ASSERT_EQ(fetched.status, 200) << fetched.raw;
  EXPECT_EQ(fetched.text("message"), "All remote branches are now tracked and fetched");
  ASSERT_TRUE(fetched.body.find("data")->asString());
  auto listed = call("GET", query("/api/git/branches", single));
  EXPECT_THAT(listed.raw, HasSubstr(R"({"name":"origin/feature","remote":true})"));
}

// Goes through the checks that stand before a switch, one state at a time, undoing each so that
// the next one is what stops the request.
TEST_P(GitSyncAPITest, CheckoutGuards) {
  // The last row asks for main as a remote branch. Remote branches go by names such as
  // origin/main, so the local main does not count as a match.
  struct Case {
    std::string name, members, error, code;
  } refusals[] = {
      {"blank", R"("name":" ")", "branch is required", ""},
      {"option-like", R"("name":"-x")", "branch must not start with '-'", ""},
      {"local only, asked as remote", R"("name":"main","remote":true)", "branch \"main\" is no longer available",
       "GIT_BRANCH_NOT_FOUND"},
  };
  for (const auto& c : refusals) {
    auto r = post("checkout-branch", c.members);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.text("error"), c.error) << c.name;
    EXPECT_EQ(r.text("code"), c.code) << c.name;
  }

  write(app + "/main.txt", "changed\n");
  write(app + "/new.txt", "new\n");
  auto dirty = post("checkout-branch", R"("name":"origin/feature","remote":true)");
  EXPECT_EQ(dirty.status, 200);
  EXPECT_EQ(dirty.text("code"), "GIT_WORKTREE_NOT_CLEAN");
  EXPECT_EQ(base::json::encode(*dirty.body.find("details")), R"({"modified_files_count":1,"untracked_files_count":1})");
  git(app, {"checkout", "-q", "--", "main.txt"});
  ASSERT_EQ(::unlink((app + "/new.txt").c_str()), 0);

  git(app, {"checkout", "-q", "-b", "side"});
  commitIn(app, "main.txt", "side\n");
  git(app, {"checkout", "-q", "main"});
  commitIn(app, "main.txt", "main side\n");
  // Both branches changed main.txt, so the merge stops and leaves the repository in the middle of
  // it.
  ASSERT_FALSE(gitMayFail(app, {"merge", "--no-edit", "side"}));
  // A conflicted tree is not clean either, but the unfinished merge is what gets reported, since
  // that is what the user has to deal with first.
  auto merging = post("checkout-branch", R"("name":"side")");
  EXPECT_EQ(merging.status, 200);
  EXPECT_EQ(merging.text("code"), "GIT_OPERATION_IN_PROGRESS");
  EXPECT_EQ(merging.text("error"),
            "a git merge operation is in progress; finish or abort it before switching branches");
  git(app, {"merge", "--abort"});

  // This lock is not aged: a fresh one blocks the switch just as a stale one blocks a commit.
  write(app + "/.git/index.lock", "");
  auto locked = post("checkout-branch", R"("name":"side")");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.text("code"), "GIT_INDEX_LOCKED");
  ASSERT_EQ(::unlink((app + "/.git/index.lock").c_str()), 0);

  // Separates the two kinds of switch: a local branch works without the remote, while a remote one
  // has to be refreshed first and fails if that is impossible.
  daemon->stop();
  auto local = post("checkout-branch", R"("name":"side")");
  EXPECT_EQ(local.text("message"), "Git branch switched") << local.raw;
  auto remote = post("checkout-branch", R"("name":"origin/feature","remote":true)");
  EXPECT_EQ(remote.text("code"), "GIT_CHECKOUT_FAILED");
  EXPECT_THAT(remote.text("error"),
              StartsWith("could not refresh remote branches before checking out \"origin/feature\": "));
}

// A remote named like an option never reaches git as an argument.
TEST_P(GitSyncAPITest, RemoteNamedLikeAnOption) {
  // This file appears only if git takes the remote's name as an option and runs the command inside
  // it.
  const std::string marker = remotes.path() + "/marker";
  const std::string crafted = extraProject("crafted", [&](const std::string& dir) {
    git(managedRoot.path(), {"clone", "-q", daemon->url("app.git"), dir});
    // With origin present it would be preferred and the odd name never used. The new remote is
    // written straight into the config, as git's own command line would read such a name as an
    // option.
    git(dir, {"remote", "remove", "origin"});
    std::string config = *base::fsx::readFile(dir + "/.git/config");
    config += "[remote \"--upload-pack=touch " + marker + ";git-upload-pack\"]\n\turl = " + daemon->url("app.git") +
              "\n\tfetch = +refs/heads/*:refs/remotes/x/*\n";
    write(dir + "/.git/config", config);
  });
  auto preflight = post("sync-preflight", "", crafted);
  EXPECT_EQ(preflight.text("error"),
            "Unable to refresh the remote Git status: unable to identify the Git remote: remote must not start with '-'");
  auto checkout = post("checkout-branch", R"("name":"main")", crafted);
  EXPECT_EQ(checkout.text("error"), "remote must not start with '-'");
  auto fetchAll = post("fetch-all-branches", "", crafted);
  EXPECT_EQ(fetchAll.text("error"), "remote must not start with '-'");
  auto resolve = post("resolve-pull", R"("mode":"stash")", crafted);
  EXPECT_EQ(resolve.text("error"), "remote must not start with '-'");
  // Checked after the four routes have run, so it covers them together: an error text alone would
  // not show that no command was started.
  EXPECT_FALSE((::access(marker.c_str(), F_OK) == 0));
}

TEST_P(GitSyncAPITest, BodiesOverOneMebibyte) {
  std::string big = body(app, R"("mode":"stash","name":"main")");
  // Pads to one byte over the limit: a body of 100 bytes gets kAdminBodyLimit - 99 blanks. These
  // routes then answer as they do for malformed JSON, with status 200 and no mention of the size.
  big.insert(big.size() - 1, std::string(kAdminBodyLimit - big.size() + 1, ' '));
  for (const char* route : {"sync-preflight", "resolve-pull", "checkout-branch", "fetch-all-branches"}) {
    auto r = call("POST", std::string("/api/git/") + route, big);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.text("error"), "Invalid request body") << route;
  }
  // Unknown members stay ignored.
  EXPECT_EQ(post("sync-preflight", R"("intent":"pull","extra":1)").text("error"), "");
}

TOLVANE_INSTANTIATE_SQLITE_TEST_SUITE(GitSyncAPITest);

// The switch records the branch on the project's row, on both stores.
class GitCheckoutRecordTest : public GitSyncAPITest {};

// Switches to a branch known only to origin, then to one with a local twin, then with the project
// row gone, and checks the recorded branch, the commit and the log in turn.
TEST_P(GitCheckoutRecordTest, RecordsTheActiveBranch) {
  pushFromOther("x.txt", "x\n", "main");
  const std::string other = otherClone();
  // The branch is created on origin without a fetch in the project, so the switch has to find it
  // through its own refresh.
  git(other, {"push", "-q", "origin", "main:topic/x"});

  // Only the remote's name is taken off the front: origin/topic/x becomes the local topic/x, which
  // keeps its own slash.
  auto tracked = post("checkout-branch", R"("name":"origin/topic/x","remote":true)");
  ASSERT_EQ(tracked.status, 200) << tracked.raw;
  EXPECT_EQ(tracked.text("message"), "Git branch switched");
  EXPECT_EQ(base::json::encode(*tracked.body.find("data")), R"({"detached":false,"name":"topic/x"})");
  EXPECT_EQ(git(app, {"rev-parse", "--abbrev-ref", "topic/x@{upstream}"}), "origin/topic/x");
  auto row = call("GET", "/api/admin/projects/" + std::to_string(appID));
  EXPECT_THAT(row.raw, HasSubstr(R"("active_branch":"topic/x")"));

  // With a local twin the twin is used as it is.
  ASSERT_EQ(post("checkout-branch", R"("name":"main")").status, 200);
  commitIn(app, "twin.txt", "local only\n");  // on main; the twin stays where it was
  // Moves the twin to main's newest commit, which origin/topic/x does not have. It can be forced
  // because the branch is not checked out.
  git(app, {"branch", "-q", "-f", "topic/x", "HEAD"});
  auto twin = post("checkout-branch", R"("name":"origin/topic/x","remote":true)");
  ASSERT_EQ(twin.text("message"), "Git branch switched") << twin.raw;
  // HEAD equals main's commit, so the twin was neither reset to origin's branch nor recreated from
  // it.
  EXPECT_EQ(git(app, {"rev-parse", "HEAD"}), git(app, {"rev-parse", "main"}));

  // A row gone since the user's projects were read: switched, only logged.
  ASSERT_TRUE(store->DeleteProject(ctx, appID));
  // The users are not reloaded after the deletion, so the request still passes the project check
  // and reaches the switch. The capture has to exist before the request to catch the line it logs.
  LogCapture log;
  auto unrecorded = post("checkout-branch", R"("name":"main")");
  EXPECT_EQ(unrecorded.text("message"), "Git branch switched") << unrecorded.raw;
  EXPECT_THAT(log.lines, ::testing::Contains("checkout: no project row matched \"" + app +
                                             "\"; active branch not recorded"));
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(GitCheckoutRecordTest);

}  // namespace
}  // namespace tolvane::test
