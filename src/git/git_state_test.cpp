/*
 * Runs git probes against real repositories and compares counts, names, messages and encoded JSON.
 * The tests clone a remote through the fixture, drive the clone with git commands into one state
 * (dirty, ahead, conflicted, stashed, locked or detached) and call the probe on that same
 * directory. The conflict fixture does its merge in SetUp, so its tests start inside an unfinished
 * merge. Steps within a test build on each other, above all in the branch and lock tests, and
 * moving one changes the numbers the next expects.
 */
#include "git/git_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "git/git_common.h"
#include "git/git_test_support.h"

namespace tolvane {
namespace {

using std::chrono::minutes;

const base::Context bg = base::Context::background();

// Gives "" for an error that carries no flow error, so comparing codes fails as an ordinary
// expectation instead of reading through null.
std::string codeOf(const base::Error& err) {
  const gitFlowError* flow = findGitFlowError(err);
  return flow != nullptr ? flow->Code : "";
}

class GitStateTest : public test::GitWorkTest {};

TEST_F(GitStateTest, ChangeStatusCounts) {
  const std::string dir = cloneOf("app");
  auto clean = detectGitChangeStatus(bg, dir);
  ASSERT_TRUE(clean) << clean.error().message();
  // Comparing the encoded text pins the key names, their order and the sending of zero and false
  // values, not just the numbers.
  EXPECT_EQ(base::json::encode(*clean),
            R"({"dirty":false,"commit_required":false,"push_required":false,"changed_files":0,"staged_files":0,)"
            R"("unstaged_files":0,"untracked_files":0,"ahead":0,"behind":0,"has_upstream":true})");

  // Staged, then changed again (MM): once in each count. Untracked: changed
  // and untracked. One commit ahead of origin/main.
  commit(dir, "ahead.txt", "x\n", "ahead");
  write(dir + "/main.txt", "staged\n");
  git(dir, {"add", "main.txt"});
  write(dir + "/main.txt", "changed again\n");
  write(dir + "/new file.txt", "new\n");
  auto st = detectGitChangeStatus(bg, dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Dirty);
  EXPECT_TRUE(st->CommitRequired);
  // main.txt and "new file.txt" make 2, although the next three counts add up to 3, because
  // main.txt is in both the staged and the unstaged one.
  EXPECT_EQ(st->ChangedFiles, 2);
  EXPECT_EQ(st->StagedFiles, 1);
  EXPECT_EQ(st->UnstagedFiles, 1);
  EXPECT_EQ(st->UntrackedFiles, 1);
  EXPECT_EQ(st->Ahead, 1);
  EXPECT_TRUE(st->PushRequired);

  // `base.path()` is the fixture's object while `base::` still names the namespace, since lookup
  // before `::` skips objects. That directory is no work tree, and git's own text has to survive
  // in the error.
  auto outside = detectGitChangeStatus(bg, base.path());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("not a git repository"), std::string::npos) << outside.error().message();
}

TEST_F(GitStateTest, BranchesWithoutUpstream) {
  const std::string dir = cloneOf("app");
  // Only local, with no remote counterpart at all: it must be published.
  git(dir, {"checkout", "-q", "-b", "local-only"});
  auto st = detectGitChangeStatus(bg, dir);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->HasUpstream);
  // Ahead stays 0 for this branch, so the need to push cannot be derived from Ahead alone.
  EXPECT_TRUE(st->PushRequired);
  EXPECT_EQ(st->Ahead, 0);

  // Counterparts on upstream (one commit ahead of HEAD) and origin (two
  // behind HEAD): origin wins even though upstream sorts first... and with
  // only upstream, upstream is used.
  const std::string other = base.path() + "/other";
  git(base.path(), {"clone", "-q", remote("app"), other});
  git(other, {"checkout", "-q", "-b", "feature"});
  commit(other, "u.txt", "u\n", "upstream side");
  git(other, {"push", "-q", remote("app"), "feature"});
  git(dir, {"remote", "add", "upstream", remote("app")});
  git(dir, {"fetch", "-q", "upstream"});
  git(dir, {"checkout", "-q", "-b", "feature", "main"});  // no upstream configured
  commit(dir, "a1.txt", "1\n", "local 1");
  commit(dir, "a2.txt", "2\n", "local 2");
  // HEAD is main plus two commits and upstream/feature is main plus one other, so counting from
  // main gives 2 ahead and 1 behind.
  auto onlyUpstream = detectUntrackedBranchPushState(bg, dir);
  EXPECT_TRUE(onlyUpstream.pushRequired);
  EXPECT_EQ(onlyUpstream.ahead, 2);
  EXPECT_EQ(onlyUpstream.behind, 1);

  git(dir, {"update-ref", "refs/remotes/origin/feature", "HEAD~2"});
  // Behind tells the two apart: HEAD is 2 ahead of either ref, but only upstream/feature has a
  // commit HEAD lacks, so 0 means origin was used.
  auto both = detectUntrackedBranchPushState(bg, dir);
  EXPECT_TRUE(both.pushRequired);
  EXPECT_EQ(both.ahead, 2);
  EXPECT_EQ(both.behind, 0);

  // A tracking name shaped like an option never reaches rev-list.
  git(dir, {"update-ref", "-d", "refs/remotes/origin/feature"});
  git(dir, {"update-ref", "-d", "refs/remotes/upstream/feature"});
  const std::string marker = base.path() + "/written-by-rev-list";
  git(dir, {"update-ref", "refs/remotes/--output=" + marker + "/feature", "HEAD"});
  auto refused = detectUntrackedBranchPushState(bg, dir);
  EXPECT_TRUE(refused.pushRequired);  // no usable counterpart: publish it
  EXPECT_EQ(refused.ahead, 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "rev-list wrote " << marker;

  // Detached: nothing to publish.
  git(dir, {"checkout", "-q", "--detach"});
  auto detached = detectUntrackedBranchPushState(bg, dir);
  EXPECT_FALSE(detached.pushRequired);
}

// One merge that leaves every conflict kind, with names that git quotes.
class GitConflictTest : public test::GitWorkTest {
 protected:
  // gtest calls just this override, so the base fixture's set-up has to be chained by hand, and
  // first.
  void SetUp() override {
    test::GitWorkTest::SetUp();
    dir = cloneOf("app");
    // b.txt is missing on purpose: each side adds it later, which makes it both-added instead of
    // both-modified.
    for (const char* f : {"a.txt", "c.txt", "d.txt", "my file.txt", "caf\xc3\xa9.txt", "q\"uote.txt"}) {
      write(dir + "/" + f, "base\n");
    }
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "base"});
    git(dir, {"checkout", "-q", "-b", "feature"});
    for (const char* f : {"a.txt", "c.txt", "my file.txt", "caf\xc3\xa9.txt", "q\"uote.txt"}) {
      write(dir + "/" + f, "theirs\n");
    }
    write(dir + "/b.txt", "theirs\n");
    // Dropped here but rewritten on main, so the merge run from main sees it as deleted by them.
    // c.txt is the mirror case.
    git(dir, {"rm", "-q", "d.txt"});
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "feature side"});
    git(dir, {"checkout", "-q", "main"});
    for (const char* f : {"a.txt", "d.txt", "my file.txt", "caf\xc3\xa9.txt", "q\"uote.txt"}) {
      write(dir + "/" + f, "ours\n");
    }
    write(dir + "/b.txt", "ours\n");
    git(dir, {"rm", "-q", "c.txt"});
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "main side"});
    // The merge has to stop on conflicts. If it went through, this fatal failure in SetUp would
    // keep the test body from running.
    ASSERT_FALSE(gitMayFail(dir, {"merge", "--no-edit", "feature"}));
  }
  std::string dir;
};

TEST_F(GitConflictTest, ConflictsKeepTheirRealNames) {
  auto conflicts = listMergeConflicts(bg, dir);
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  std::map<std::string, std::string> byPath;
  for (const auto& c : *conflicts) byPath[c.Path] = c.Kind;
  EXPECT_EQ(byPath, (std::map<std::string, std::string>{
                        {"a.txt", "both-modified"},
                        {"b.txt", "both-added"},
                        {"c.txt", "deleted-by-us"},
                        {"d.txt", "deleted-by-them"},
                        {"my file.txt", "both-modified"},
                        {"caf\xc3\xa9.txt", "both-modified"},
                        {"q\"uote.txt", "both-modified"},
                    }));

  auto state = inspectGitRepositoryState(bg, dir, "");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Operation.Type, "merge");
  EXPECT_TRUE(state->Operation.InProgress);
  EXPECT_EQ(state->Operation.Head, "Merge branch 'feature'");
  EXPECT_EQ(state->Conflicts.size(), 7u);
  // Unmerged entries count as changed, staged and unstaged.
  EXPECT_EQ(state->ChangedFiles, 7);
  EXPECT_EQ(state->StagedFiles, 7);
  EXPECT_EQ(state->UnstagedFiles, 7);
}

TEST_F(GitConflictTest, MergeWithoutMessageShowsTheCommit) {
  auto gitDir = gitDirPath(bg, dir);
  ASSERT_TRUE(gitDir);
  // With the message emptied there is no subject line to show, so Head falls back to the short
  // hash of the merged commit.
  ASSERT_TRUE(base::fsx::writeFile(*gitDir + "/MERGE_MSG", ""));
  auto op = gitOperationState(bg, dir);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Head, git(dir, {"rev-parse", "--short", "feature"}));
}

TEST_F(GitStateTest, UnfinishedOperations) {
  const std::string dir = cloneOf("app");
  commit(dir, "f.txt", "base\n", "base");
  git(dir, {"checkout", "-q", "-b", "feature"});
  commit(dir, "f.txt", "feature 1\n", "feature 1");
  commit(dir, "g.txt", "feature 2\n", "feature 2");
  // HEAD~1 is "feature 1", the commit that edits f.txt and so conflicts with main. The branch's
  // last commit only adds g.txt and would apply cleanly.
  const std::string featureTip = git(dir, {"rev-parse", "HEAD~1"});
  git(dir, {"checkout", "-q", "main"});
  commit(dir, "f.txt", "main\n", "main change");
  const std::string mainShort = git(dir, {"rev-parse", "--short", "main"});

  // Both rebases replay the two feature commits onto main and stop at the first, hence step 1 of
  // 2. The apply back end is expected to give an empty fourth value, and a cherry-pick has no
  // progress, hence 0 and 0.
  struct Case {
    std::string name;
    std::vector<std::string> start;
    std::vector<std::string> abort;
    GitOperationState want;
  } cases[] = {
      {"rebase, merge back end",
       {"rebase", "--merge", "main", "feature"},
       {"rebase", "--abort"},
       {"rebase", true, "feature", mainShort, 1, 2}},
      {"rebase, apply back end",
       {"rebase", "--apply", "main", "feature"},
       {"rebase", "--abort"},
       {"rebase", true, "feature", "", 1, 2}},
      {"cherry-pick",
       {"cherry-pick", featureTip},
       {"cherry-pick", "--abort"},
       {"cherry-pick", true, git(dir, {"rev-parse", "--short", featureTip}), "", 0, 0}},
  };
  for (const auto& c : cases) {
    // Aborting a rebase that was started with a branch argument leaves that branch checked out, so
    // each round returns to main, where the cherry-pick must conflict.
    git(dir, {"checkout", "-q", "main"});
    ASSERT_FALSE(gitMayFail(dir, c.start)) << c.name;
    auto op = gitOperationState(bg, dir);
    ASSERT_TRUE(op) << c.name;
    EXPECT_EQ(base::json::encode(*op), base::json::encode(c.want)) << c.name;
    if (c.name == "rebase, merge back end") {
      // Progress files that hold no number give 0.
      ASSERT_TRUE(base::fsx::writeFile(dir + "/.git/rebase-merge/msgnum", "text\n"));
      auto text = gitOperationState(bg, dir);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->Step, 0);
      EXPECT_EQ(text->Total, 2);
    }
    git(dir, c.abort);
  }

  // A revert that stops on a conflict: a later commit changed the same line.
  git(dir, {"checkout", "-q", "feature"});
  commit(dir, "f.txt", "feature 3\n", "feature 3");
  ASSERT_FALSE(gitMayFail(dir, {"revert", "--no-edit", featureTip}));
  auto revert = gitOperationState(bg, dir);
  ASSERT_TRUE(revert);
  EXPECT_EQ(revert->Type, "revert");
  EXPECT_EQ(revert->Head, git(dir, {"rev-parse", "--short", featureTip}));
  git(dir, {"revert", "--abort"});

  auto none = gitOperationState(bg, dir);
  ASSERT_TRUE(none);
  // With nothing unfinished, the type, head and progress keys are left out of the JSON altogether.
  EXPECT_EQ(base::json::encode(*none), R"({"in_progress":false})");
}

TEST_F(GitStateTest, Stashes) {
  const std::string dir = cloneOf("app");
  // Each stash needs a fresh edit, since git makes no entry for a clean tree. Index 0 is the
  // newest, so "wip" is listed before "first".
  write(dir + "/main.txt", "one\n");
  git(dir, {"stash", "push", "-q", "-m", "first"});
  write(dir + "/main.txt", "two\n");
  git(dir, {"stash", "push", "-q", "-m", "wip"});
  auto stashes = listGitStashes(bg, dir);
  ASSERT_TRUE(stashes);
  EXPECT_EQ(base::json::encode(*stashes),
            R"([{"index":0,"message":"On main: wip"},{"index":1,"message":"On main: first"}])");
  auto state = inspectGitRepositoryState(bg, dir, "");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->StashCount, 2);
}

TEST_F(GitStateTest, LockFiles) {
  const std::string dir = cloneOf("app");
  const std::string gd = dir + "/.git";
  write(gd + "/index.lock", "");
  // The ages of 11 and 9 minutes lie on either side of the default limit of ten minutes.
  age(gd + "/index.lock", minutes(11));
  write(gd + "/HEAD.lock", "");
  age(gd + "/HEAD.lock", minutes(9));
  write(gd + "/refs/heads/feature.lock", "");
  age(gd + "/refs/heads/feature.lock", minutes(30));
  ASSERT_EQ(::symlink((gd + "/index.lock").c_str(), (gd + "/refs/x.lock").c_str()), 0);
  ASSERT_TRUE(base::fsx::mkdirAll(gd + "/logs/dir.lock", 0755));  // a directory is no lock

  auto locks = inspectGitLocks(bg, dir);
  ASSERT_TRUE(locks);
  // Five entries end in .lock; the symlink and the directory do not count. The order is by bytes,
  // so "HEAD.lock" comes before "index.lock".
  ASSERT_EQ(locks->size(), 3u);
  EXPECT_EQ((*locks)[0].Path, "HEAD.lock");
  EXPECT_FALSE((*locks)[0].Stale);
  // Whole minutes are compared so that the seconds the test itself takes do not matter.
  EXPECT_EQ((*locks)[0].AgeSeconds / 60, 9);
  EXPECT_EQ((*locks)[1].Path, "index.lock");
  EXPECT_TRUE((*locks)[1].Stale);
  EXPECT_EQ((*locks)[2].Path, "refs/heads/feature.lock");
  EXPECT_TRUE((*locks)[2].Stale);
  EXPECT_EQ(base::json::encode((*locks)[1]).find("holder_pid"), std::string::npos);

  {
    ScopedEnv threshold{{"TOLVANE_GIT_LOCK_STALE_AFTER", "1m"}};
    auto shorter = inspectGitLocks(bg, dir);
    ASSERT_TRUE(shorter);
    // The 9-minute lock is past the one-minute limit, which also shows that the setting is read
    // again on each call.
    EXPECT_TRUE((*shorter)[0].Stale);
  }
  {
    ScopedEnv threshold{{"TOLVANE_GIT_LOCK_STALE_AFTER", "soon"}};
    LogCapture log;
    auto kept = inspectGitLocks(bg, dir);
    ASSERT_TRUE(kept);
    EXPECT_FALSE((*kept)[0].Stale);
    EXPECT_THAT(log.lines,
                ::testing::Contains("config: invalid TOLVANE_GIT_LOCK_STALE_AFTER=\"soon\" (want a duration like 24h, "
                                    "30m); using default 10m0s"));
  }

  // Some locks live: the preflight refuses without calling them stale.
  auto refused = gitLockPreflight(bg, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "GIT_INDEX_LOCKED");
  EXPECT_EQ(refused.error().message(), "another Git process is using this repository; wait for it to finish");

  // Clearing goes lock by lock: the two stale ones are removed even though HEAD.lock is still live
  // and stays.
  auto cleared = clearStaleGitLocks(bg, dir);
  EXPECT_FALSE(cleared.error);
  EXPECT_EQ(cleared.removed, (std::vector<std::string>{"index.lock", "refs/heads/feature.lock"}));
  EXPECT_TRUE(base::fsx::lstat(gd + "/HEAD.lock"));
  EXPECT_TRUE(base::fsx::lstat(gd + "/refs/x.lock"));  // the link is left alone
  EXPECT_TRUE(clearStaleGitLocks(bg, dir).removed.empty());

  // Only stale ones left: the stale text and flag.
  age(gd + "/HEAD.lock", minutes(60));
  auto stale = gitLockPreflight(bg, dir);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "a stale Git lock file is blocking the repository (no git process holds it); clear stale locks and retry");
  EXPECT_EQ(base::json::encode(findGitFlowError(stale.error())->Details.at("stale")), "true");
}

TEST_F(GitStateTest, LockCollisionReportedByGitAlone) {
  const std::string dir = cloneOf("app");
  // No lock file exists in this clone, so the error below rests on git's output alone, which is
  // why its details hold null locks and a false stale flag.
  EXPECT_TRUE(gitLockPreflight(bg, dir));
  const std::string output = "fatal: Unable to create '" + dir + "/.git/index.lock': File exists.\n";
  auto err = gitLockedError(bg, dir, nullptr, output);
  EXPECT_EQ(err.message(),
            "Git reported a lock collision: fatal: Unable to create '" + dir + "/.git/index.lock': File exists.");
  const auto& details = findGitFlowError(err)->Details;
  EXPECT_EQ(base::json::encode(details), R"({"locks":null,"original_error":"fatal: Unable to create ')" + dir +
                                             R"(/.git/index.lock': File exists.","stale":false})");
}

TEST_F(GitStateTest, TheStateOfAFreshClone) {
  const std::string dir = cloneOf("app");
  auto state = inspectGitRepositoryState(bg, dir, "nobody");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(base::json::encode(*state),
            R"({"branch":"main","detached":false,"upstream":"origin/main","ahead":0,"behind":0,"dirty":false,)"
            R"("changed_files":0,"staged_files":0,"unstaged_files":0,"untracked_files":0,)"
            R"("operation":{"in_progress":false},"conflicts":[],"stash_count":0,"locks":[],)"
            R"("remote":{"name":"origin","scheme":"local","auth":{"configured":false,"host_matches":false}}})");

  git(dir, {"checkout", "-q", "--detach"});
  // The commit is the same as before; without a branch there is no name to show and no upstream to
  // look up.
  auto detached = inspectGitRepositoryState(bg, dir, "nobody");
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached->Detached);
  EXPECT_EQ(detached->Branch, "");
  EXPECT_EQ(detached->Upstream, "");
}

}  // namespace
}  // namespace tolvane
