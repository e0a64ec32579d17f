/*
 * Table-driven checks of the sync guard's pure decision functions, with no repository or git
 * process involved. The first test covers intent normalisation; the second feeds hand-built
 * statuses to the block rule and compares the user's message wherever the rule blocks.
 */
#include "git/git_sync.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(GitSyncIntent, Normalised) {
  // An empty `error` marks a case that must succeed. " PUSH " covers trimming and case folding at
  // once, and the empty intent must fall back to pull.
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"", "pull", ""},
      {" PUSH ", "push", ""},
      {"pull", "pull", ""},
      {"fetch", "", "git sync intent must be pull or push"},
  };
  for (const auto& c : cases) {
    auto got = normalizeGitSyncIntent(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The block rule and its texts per intent; "" means the intent passes.
TEST(GitSyncGuard, BlockRuleAndTexts) {
  // `push` is passed separately from `ahead` because an unpublished branch needs a push while both
  // counters are still zero.
  auto status = [](bool dirty, int ahead, int behind, bool upstream, bool push) {
    GitChangeStatus s;
    s.Dirty = s.CommitRequired = dirty;
    s.Ahead = ahead;
    s.Behind = behind;
    s.HasUpstream = upstream;
    s.PushRequired = push;
    return s;
  };
  // The two text columns differ where only one direction is harmful: one commit ahead stops a pull
  // but not a push, and two behind stops a push but not a pull.
  struct Case {
    std::string name;
    GitChangeStatus status;
    std::string pull, push;
  } cases[] = {
      {"in step", status(false, 0, 0, true, false), "", ""},
      {"one ahead", status(false, 1, 0, true, true), "Git pull paused: synchronize the local and remote branch first",
       ""},
      {"two behind", status(false, 0, 2, true, false), "",
       "Git push paused: integrate 2 newer remote commit(s) before pushing"},
      {"dirty and three behind", status(true, 0, 3, true, false),
       "Git pull paused: save or stash local changes, integrate 3 remote commit(s), then push",
       "Git push paused: save or stash local changes, integrate 3 remote commit(s), then push"},
      {"unpublished", status(false, 0, 0, false, true),
       "Git pull paused: publish the current branch and configure its upstream",
       "Git push paused: publish the current branch and configure its upstream"},
      {"ahead and behind", status(false, 2, 1, true, true),
       "Git pull paused: the branch is 2 commit(s) ahead and 1 behind; rebase before pushing",
       "Git push paused: the branch is 2 commit(s) ahead and 1 behind; rebase before pushing"},
      {"dirty only", status(true, 0, 0, true, false),
       "Git pull paused: commit or stash the working tree before synchronization",
       "Git push paused: commit or stash the working tree before synchronization"},
  };
  for (const auto& c : cases) {
    for (const auto& [intent, want] : {std::pair{"pull", c.pull}, std::pair{"push", c.push}}) {
      const bool blocked = shouldBlockGitSync(intent, c.status);
      // The expected text doubles as the expected decision, so a message is asked for only when
      // the intent is blocked.
      EXPECT_EQ(blocked, !want.empty()) << c.name << " " << intent;
      if (blocked) EXPECT_EQ(gitSyncBlockedMessage(intent, c.status), want) << c.name << " " << intent;
    }
  }
}

}  // namespace
}  // namespace tolvane
