/*
 * Tests the try-lock, the path rules and the way failed git steps are worded and classified. The
 * lock tests use paths purely as registry keys and need no repository. The step test runs real git
 * in one clone, and its sections build on each other: each has to clear or reuse what the one
 * before left behind, so their order matters.
 */
#include "git/git_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "git/git_exec.h"
#include "git/git_test_support.h"

namespace tolvane {
namespace {

const base::Context bg = base::Context::background();

// An error without a code gives an empty string, so a comparison fails readably instead of
// following a null pointer.
std::string codeOf(const base::Error& err) {
  const gitFlowError* flow = findGitFlowError(err);
  return flow != nullptr ? flow->Code : "";
}

TEST(GitRepositoryLock, OneHolderPerCleanedPath) {
  auto first = acquireGitRepositoryLock("/srv/lock-test/app");
  ASSERT_TRUE(first);
  // Cleans to /srv/lock-test/app, the key that is already held.
  auto second = acquireGitRepositoryLock("/srv/lock-test/other/../app/");
  ASSERT_FALSE(second);
  EXPECT_EQ(codeOf(second.error()), "GIT_BUSY");
  EXPECT_EQ(second.error().message(),
            "another Git operation is already running for this project; wait for it to finish and retry");
  EXPECT_TRUE(findGitFlowError(second.error())->Details.empty());
  EXPECT_TRUE(acquireGitRepositoryLock("/srv/lock-test/app2"));  // and released at once
  (*first)();
  (*first)();  // a second release changes nothing
  // The double release must leave the lock free but still exclusive: this take succeeds and the
  // next one is refused.
  auto again = acquireGitRepositoryLock("/srv/lock-test/app");
  ASSERT_TRUE(again);
  EXPECT_FALSE(acquireGitRepositoryLock("/srv/lock-test/app"));
  (*again)();
}

// Many threads race for one free lock, round after round: exactly one wins
// each round (a try-lock that failed spuriously would leave a round without
// a winner).
TEST(GitRepositoryLock, ExactlyOneWinnerPerRound) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    // Winners park their release here until all threads are joined. Releasing inside the thread
    // would let a slower one win the same round. Each thread writes only its own element, so the
    // vector needs no lock.
    std::vector<GitLockRelease> releases(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A starting gate: no thread tries the lock until all 8 are running, which makes them
        // collide.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (auto got = acquireGitRepositoryLock("/srv/lock-race")) {
          winners.fetch_add(1);
          releases[t] = std::move(*got);
        }
      });
    }
    for (auto& th : threads) th.join();
    // Checked after the joins, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    // The next round needs a free lock. The losers' entries are empty functions and are skipped.
    for (auto& r : releases) {
      if (r) r();
    }
  }
}

TEST(GitRelativePaths, StayInsideTheProject) {
  struct Case {
    std::string path, want;  // want: "" for accepted
  } cases[] = {
      {"a/../b", ""},
      {"dir/file.txt", ""},
      {" spaced name.txt ", ""},
      {"../a", "path must stay inside the project"},
      {"sub/../../a", "path must stay inside the project"},
      {"a\\..\\..\\b", "path must stay inside the project"},
      {"-a", "path must not start with '-'"},
      {"", "path is required"},
      {"   ", "path is required"},
      {"/etc/x", "path must be relative to the project"},
      {std::string("a\0b", 3), "path must be relative to the project"},
      {"a\nb", "path must be relative to the project"},
  };
  for (const auto& c : cases) {
    auto got = validateRelativeRepoPath(c.path);
    // PrintToString keeps the NUL and newline cases legible in a failure message.
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << ::testing::PrintToString(c.path);
  }
}

class GitStepTest : public test::GitWorkTest {};

TEST_F(GitStepTest, StepsAndTheirClassification) {
  const std::string dir = cloneOf("app");

  // A failure no rule knows: the label and git's own text.
  auto missing = runGitResolutionStep(bg, dir, "git add -- nope.txt", {"add", "--", "nope.txt"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(),
            "git add -- nope.txt failed: fatal: pathspec 'nope.txt' did not match any files");
  // The output shows no lock collision, conflict or credential problem, so there is no code and a
  // caller keeps the labelled error.
  EXPECT_FALSE(classifyGitFailure(bg, dir, "", "commit", missing.output));

  // No commit identity: the advice, then git's text.
  env.set("TOLVANE_GIT_AUTHOR_NAME", std::nullopt);
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", std::nullopt);
  // Stops git from making up an identity from the login and host names, which could let the commit
  // succeed.
  git(dir, {"config", "user.useConfigOnly", "true"});
  write(dir + "/new.txt", "x\n");
  // Something must be staged, or the commit could fail for having nothing to commit.
  git(dir, {"add", "new.txt"});
  auto noIdentity = runGitResolutionStep(bg, dir, "git commit -m \"x\"", {"commit", "-m", "x"});
  ASSERT_TRUE(noIdentity.error);
  EXPECT_TRUE(noIdentity.error->message().starts_with(
      "git commit -m \"x\" failed: Git commit author identity is not configured. Set TOLVANE_GIT_AUTHOR_NAME"))
      << noIdentity.error->message();

  // A lock collision git reports.
  write(dir + "/.git/index.lock", "");
  auto locked = runGitResolutionStep(bg, dir, "git add --all", {"add", "--all"});
  ASSERT_TRUE(locked.error);
  auto lockCode = classifyGitFailure(bg, dir, "", "commit", locked.output);
  ASSERT_TRUE(lockCode);
  EXPECT_EQ(codeOf(*lockCode), "GIT_INDEX_LOCKED");
  // The lock file has to go before the reset below, which writes the index too.
  ASSERT_EQ(::unlink((dir + "/.git/index.lock").c_str()), 0);

  // Conflicts name the unfinished operation, else the kind asked for.
  env.set("TOLVANE_GIT_AUTHOR_NAME", "Console Bot");
  env.set("TOLVANE_GIT_AUTHOR_EMAIL", "bot@example.com");
  // Drops the staged new.txt so that the conflict starts from a clean tree.
  git(dir, {"reset", "-q", "--hard"});
  // Both branches then change the single line of this common base, which gives exactly one
  // both-modified file.
  commit(dir, "c.txt", "base\n", "base");
  git(dir, {"checkout", "-q", "-b", "other"});
  commit(dir, "c.txt", "other\n", "other");
  git(dir, {"checkout", "-q", "main"});
  commit(dir, "c.txt", "main\n", "main");
  auto merged = runGitResolutionStep(bg, dir, "git merge --no-edit -- other", {"merge", "--no-edit", "--", "other"});
  ASSERT_TRUE(merged.error) << merged.output;
  // The kind "stash" is deliberately wrong: the expected message says merge, which shows that the
  // unfinished operation wins.
  auto conflict = classifyGitFailure(bg, dir, "", "stash", merged.output);
  ASSERT_TRUE(conflict) << merged.output;
  EXPECT_EQ(conflict->message(), "git merge stopped with 1 conflicted file(s); resolve them, then continue or abort");
  // The keys are in alphabetical order because the details are a std::map. A merge has no step
  // count, hence the zeros.
  EXPECT_EQ(base::json::encode(findGitFlowError(*conflict)->Details),
            R"({"conflicts":[{"kind":"both-modified","path":"c.txt"}],"operation":"merge","step":0,"total":0})");

  EXPECT_TRUE(gitRefExists(bg, dir, "refs/heads/other"));
  EXPECT_FALSE(gitRefExists(bg, dir, "refs/heads/nope"));
}

}  // namespace
}  // namespace tolvane
