// The structured git endpoints (commit, merge, rebase, stash, continue or
// abort, conflict resolution, lock clearing) through the console's route
// table and guards, on work trees made with the real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/git_api_test_support.h"
#include "git/git_operations.h"
#include "notify/operations_events.h"
#include "server/runtime_identity.h"

namespace tolvane::test {
namespace {

using ::testing::ElementsAre;

// Fixture for these tests: requests go in through post(), and the helpers below pick steps and
// details out of the reply. The project under test is the work tree at app; git() calls prepare or
// inspect it directly, past the console.
class GitOperationsAPITest : public GitAPITest {
 protected:
  // members is a bare JSON fragment such as "branch":"x", without braces; body() joins it to the
  // project root. Without a cookie the request acts as root, which the Actor of the commit event
  // confirms.
  Reply post(const std::string& route, const std::string& members, const std::string& cookie = {}) {
    return call("POST", "/api/git/" + route, body(app, members), cookie);
  }
  // Returns what git printed in the last step, or an empty string if that step carries no output.
  // The reply must hold at least one step, because back() on an empty list is undefined.
  static std::string lastOutput(const Reply& r) {
    const auto& items = r.data().find("steps")->items();
    const auto* out = items.back().find("output");
    return out ? std::string(*out->asString()) : "";
  }
  // Gives the error details as compact JSON, or an empty string when the reply has none. The
  // encoder writes object members in alphabetical order, so expected strings in these tests put
  // "kind" before "path" whatever order the server sent.
  std::string details(const Reply& r) const {
    const auto* d = r.body.find("details");
    return d ? base::json::encode(*d) : "";
  }

  // origin/feature and main both change conflict.txt (and café.txt).
  void divergeFeature() {
    // The base version has to be on origin before the sides split. With this common ancestor
    // conflict.txt later counts as both-modified, while café.txt has no base version and counts as
    // both-added.
    commitIn(app, "conflict.txt", "base\n");
    git(app, {"push", "-q", "origin", "main"});
    const std::string other = otherClone();
    git(other, {"checkout", "-q", "feature"});
    // Brings the base version of conflict.txt into feature. Without this merge both branches would
    // add the file independently and its conflict kind would change.
    git(other, {"merge", "-q", "--no-edit", "origin/main"});
    write(other + "/caf\xc3\xa9.txt", "theirs\n");
    commitIn(other, "conflict.txt", "feature side\n");
    git(other, {"push", "-q", "origin", "feature"});
    write(app + "/caf\xc3\xa9.txt", "ours\n");
    commitIn(app, "conflict.txt", "main side\n");
    // Only origin/feature is updated here. The project gets no local branch called feature, which
    // the merge target test relies on.
    git(app, {"fetch", "-q", "origin"});
  }
};

// Follows one commit from the reply through the repository to the recorded event, then walks
// through three ways a commit can fail after the request itself was accepted.
TEST_P(GitOperationsAPITest, CommitAndItsEvent) {
  write(app + "/docs.txt", "edited\n");
  // The blanks around the message are trimmed before git sees it: the step label, the log subject
  // and the event detail below each read "docs: edit".
  auto r = post("commit", R"("message":" docs: edit ","all":true)");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.text("message"), "Changes committed");
  EXPECT_THAT(steps(r), ElementsAre("git add --all", "git commit -m \"docs: edit\""));
  EXPECT_EQ(r.data().find("message")->asString(), "Changes committed");
  EXPECT_EQ(r.data().find("state")->find("dirty")->asBool(), false);
  EXPECT_EQ(git(app, {"log", "-1", "--format=%an <%ae>|%s"}), "Console Bot <bot@example.com>|docs: edit");

  // Exactly one event is expected, so this is read before the further commits below, which could
  // record events of their own.
  auto list = events("git.operation");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "success");
  EXPECT_EQ(list[0].Command, "git commit");
  EXPECT_EQ(list[0].Detail, "docs: edit");
  EXPECT_EQ(list[0].ResourceType, "project");
  EXPECT_EQ(list[0].ResourceID, appID);
  EXPECT_EQ(list[0].ResourceName, "app");
  EXPECT_EQ(list[0].TriggerType, "api");
  EXPECT_EQ(list[0].Actor, "root");
  auto listed = call("GET", "/api/operations/events?event_type=git.operation");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_NE(listed.raw.find("\"command\":\"git commit\""), std::string::npos) << listed.raw;

  // The tree is clean after the first commit, so git add succeeds and git commit finds nothing.
  // The answer is status 200 with success false; the steps that ran are still reported, but data
  // has no message.
  auto again = post("commit", R"("message":"docs: edit","all":true)");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("success")->asBool(), false);
  EXPECT_EQ(again.text("code"), "GIT_NOTHING_TO_COMMIT");
  EXPECT_EQ(again.text("error"), "there is nothing to commit");
  EXPECT_THAT(steps(again), ElementsAre("git add --all", "git commit -m \"docs: edit\""));
  EXPECT_EQ(again.data().find("message"), nullptr);

  // A step that fails for no reason the console knows: its label and git's text.
  auto unknown = post("commit", R"("message":"x","paths":["missing.txt"])");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.text("code"), "");
  EXPECT_EQ(unknown.text("error"),
            "git add -- missing.txt failed: fatal: pathspec 'missing.txt' did not match any files");
  EXPECT_THAT(steps(unknown), ElementsAre("git add -- missing.txt"));

  // Without a commit identity.
  gitEnv.set("TOLVANE_GIT_AUTHOR_NAME", std::nullopt);
  gitEnv.set("TOLVANE_GIT_AUTHOR_EMAIL", std::nullopt);
  // With both variables unset git could still derive an identity from the user and host name.
  // useConfigOnly forbids that guess, so the commit fails the same way on every machine.
  git(app, {"config", "user.useConfigOnly", "true"});
  write(app + "/more.txt", "x\n");
  auto anonymous = post("commit", R"("message":"x","paths":["more.txt"])");
  // Compared as a prefix because more text may follow the console's own sentence.
  EXPECT_TRUE(anonymous.text("error").starts_with(
      "git commit -m \"x\" failed: Git commit author identity is not configured."))
      << anonymous.raw;
}

// Requests that are refused on their content alone: each answers 400 with GIT_INVALID_REQUEST and
// has no data member, which shows that no step report was started.
TEST_P(GitOperationsAPITest, RefusalsBeforeTheFrame) {
  // The directory is not created here; the refusal for this path comes from the user's rights.
  const std::string otherRoot = managedRoot.path() + "/elsewhere";
  const std::string cookie = userWithGit("dev", "write");
  // Some rows sit right at a rule's edge. A message of 4097 bytes is one over the limit, and one
  // of two blanks is empty once trimmed. The path sub/../../a goes down one folder and up two, so
  // it ends outside the project. Paths are checked even when "all" is set, where one bad entry
  // after a good one is enough.
  struct Case {
    std::string name, route, body, cookie, error;  // error: whole text, or a prefix ending in "..."
  } cases[] = {
      {"empty message", "commit", body(app, R"("message":"  ","all":true)"), {},
       "a commit message of at most 4096 characters is required"},
      {"4097-byte message", "commit", body(app, R"("all":true,"message":")" + std::string(4097, 'm') + "\""), {},
       "a commit message of at most 4096 characters is required"},
      {"NUL in the message", "commit", body(app, R"("all":true,"message":"a\u0000b")"), {},
       "a commit message of at most 4096 characters is required"},
      {"neither paths nor all", "commit", body(app, R"("message":"x")"), {}, "select paths to commit or set all"},
      {"climbing path", "commit", body(app, R"("message":"x","paths":["../a"])"), {},
       "path must stay inside the project"},
      {"climbing after a folder", "commit", body(app, R"("message":"x","paths":["sub/../../a"])"), {},
       "path must stay inside the project"},
      {"option-like path", "commit", body(app, R"("message":"x","paths":["-a"])"), {},
       "path must not start with '-'"},
      {"empty path", "commit", body(app, R"("message":"x","paths":[""])"), {}, "path is required"},
      {"absolute path", "commit", body(app, R"("message":"x","paths":["/etc/x"])"), {},
       "path must be relative to the project"},
      {"bad path even with all", "commit", body(app, R"("message":"x","all":true,"paths":["ok","../a"])"), {},
       "path must stay inside the project"},
      {"unknown member", "commit", body(app, R"("message":"x","all":true,"amend":true)"), {},
       "Invalid request body: json: unknown field \"amend\""},
      {"not JSON", "commit", "{", {}, "Invalid request body: ..."},
      {"not the user's project", "commit", body(otherRoot, R"("message":"x","all":true)"), cookie,
       "Project path is not allowed for this user"},
      {"option-like branch", "merge", body(app, R"("branch":"-x")"), {}, "branch must not start with '-'"},
      {"blank onto", "rebase", body(app, R"("onto":" ")"), {}, "onto is required"},
      {"unknown control action", "operation", body(app, R"("action":"skip")"), {},
       "action must be continue or abort"},
      {"unknown strategy", "conflicts/resolve", body(app, R"("path":"a.txt","strategy":"mine")"), {},
       "strategy must be ours, theirs or content"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/git/" + c.route, c.body, c.cookie);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("code"), "GIT_INVALID_REQUEST") << c.name;
    EXPECT_EQ(r.body.find("data"), nullptr) << c.name;
    // The dots only mark a prefix and are cut off before comparing: "Invalid request body: ..."
    // has 25 characters, so the first 22 must match. The rest is the JSON parser's wording.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.text("error").starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << r.raw;
    } else {
      EXPECT_EQ(r.text("error"), c.error) << c.name;
    }
  }
  // Porcelain status prints nothing for a clean tree, so the refused requests neither staged nor
  // changed a file.
  EXPECT_EQ(git(app, {"status", "--porcelain"}), "");
}

// Checks both sides of the body limit: exactly kAdminBodyLimit bytes are accepted, one more is
// refused.
TEST_P(GitOperationsAPITest, BodiesUpToOneMebibyte) {
  // The value itself runs to the last byte: blanks inside the object.
  std::string exact = body(app, R"("message":"x","all":true)");
  // The blanks go in front of the last byte, the closing brace. Their number is worked out before
  // the string grows: a body of 100 bytes gets kAdminBodyLimit - 100 blanks and so ends up exactly
  // at the limit.
  exact.insert(exact.size() - 1, std::string(kAdminBodyLimit - exact.size(), ' '));
  ASSERT_EQ(exact.size(), kAdminBodyLimit);
  auto decoded = call("POST", "/api/git/commit", exact);
  EXPECT_EQ(decoded.status, 200) << decoded.raw.substr(0, 200);
  // This code can only come from the commit itself, so the body was read to its end and decoded.
  EXPECT_EQ(decoded.text("code"), "GIT_NOTHING_TO_COMMIT");

  exact.insert(exact.size() - 1, " ");
  auto refused = call("POST", "/api/git/commit", exact);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text("error"), "Invalid request body: http: request body too large");
}

// Three gates in front of a commit: the user's git right, the sandbox for users who are not
// administrators, and the repository lock, which is tried once and not waited for.
TEST_P(GitOperationsAPITest, RightsAndTheTryLock) {
  const std::string reader = userWithGit("reader", "read");
  const std::string writer = userWithGit("writer", "write");
  write(app + "/docs.txt", "edited\n");

  auto readOnly = post("commit", R"("message":"x","all":true)", reader);
  EXPECT_EQ(readOnly.status, 403);
  EXPECT_EQ(readOnly.text("error"), "Git read access only allows git status");
  EXPECT_EQ(readOnly.text("code"), "");
  {
    // Taking the lock here proves that the refused request does not hold it. It is released again
    // at once, or the next commit would be answered as busy.
    auto free = acquireGitRepositoryLock(app);
    ASSERT_TRUE(free) << "the refusal left the lock taken";
    (*free)();
  }

  // Set up before the request so that it would notice a git process. The writer passes the rights
  // check but is stopped at the first step, so the reply has status 200 and that step's failure as
  // its error.
  testing::RecordingGit recording;
  auto confined = post("commit", R"("message":"x","all":true)", writer);
  EXPECT_EQ(confined.status, 200) << confined.raw;
  EXPECT_EQ(confined.text("error"),
            "git add --all failed: Project terminal requires an OS sandbox; this platform is unsupported");
  EXPECT_FALSE(recording.started());

  // The test itself holds the lock while it posts. A handler that waited for the lock would not
  // get it before the release below, so a prompt 409 shows that it only tries.
  auto held = acquireGitRepositoryLock(app);
  ASSERT_TRUE(held);
  auto busy = post("commit", R"("message":"x","all":true)");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text("code"), "GIT_BUSY");
  EXPECT_EQ(busy.text("error"),
            "another Git operation is already running for this project; wait for it to finish and retry");
  EXPECT_EQ(busy.body.find("data"), nullptr);
  (*held)();
  EXPECT_EQ(post("commit", R"("message":"x","all":true)").status, 200);
}

// Walks a conflicted merge from start to finish: the merge stops, a commit is refused, each file
// is resolved in a different way, and the operation is continued. Each step needs the repository
// state left by the one before.
TEST_P(GitOperationsAPITest, MergeStopsOnConflictsAndTheConflictIsResolved) {
  divergeFeature();
  auto merge = post("merge", R"("branch":"origin/feature")");
  ASSERT_EQ(merge.status, 409) << merge.raw;
  EXPECT_EQ(merge.text("code"), "GIT_MERGE_CONFLICT");
  EXPECT_EQ(merge.text("error"),
            "git merge stopped with 2 conflicted file(s); resolve them, then continue or abort");
  // A merge has no sequence of commits to count, so step and total are 0; a rebase fills them in.
  EXPECT_EQ(details(merge),
            R"({"conflicts":[{"kind":"both-added","path":"café.txt"},{"kind":"both-modified","path":)"
            R"("conflict.txt"}],"operation":"merge","step":0,"total":0})");
  EXPECT_THAT(steps(merge), ElementsAre("git merge --no-edit -- origin/feature"));
  EXPECT_NE(lastOutput(merge).find("CONFLICT"), std::string::npos);
  // divergeFeature() runs git directly and records nothing, so the stopped merge is the sole
  // event. Its detail joins the code and the error text with a colon.
  auto conflictEvents = events("git.operation");
  ASSERT_EQ(conflictEvents.size(), 1u);
  EXPECT_EQ(conflictEvents[0].Status, "conflict");
  EXPECT_EQ(conflictEvents[0].Command, "git merge --no-edit -- origin/feature");
  EXPECT_EQ(conflictEvents[0].Detail,
            "GIT_MERGE_CONFLICT: git merge stopped with 2 conflicted file(s); resolve them, then continue or abort");

  // With "all" set, git add would mark the unmerged files as resolved, conflict markers included.
  // The commit is therefore refused while conflicts remain, and the details name the files.
  auto blocked = post("commit", R"("message":"x","all":true)");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.text("error"), "resolve every conflicted file before committing");
  EXPECT_NE(details(blocked).find("conflict.txt"), std::string::npos);
  // Whether a path is conflicted can only be told from the repository. Unlike the refusals made on
  // the request alone, this 400 therefore comes with data and with the list of files that are
  // conflicted.
  auto notConflicted = post("conflicts/resolve", R"("path":"main.txt","strategy":"ours")");
  EXPECT_EQ(notConflicted.status, 400);
  EXPECT_EQ(notConflicted.text("error"), "\"main.txt\" is not a conflicted file");
  EXPECT_NE(notConflicted.body.find("data"), nullptr);
  EXPECT_NE(details(notConflicted).find("conflict.txt"), std::string::npos);

  // The strategy is trimmed and lower-cased before it is compared, so " OURS " is taken as ours.
  auto ours = post("conflicts/resolve", R"("path":"conflict.txt","strategy":" OURS ")");
  ASSERT_EQ(ours.status, 200) << ours.raw;
  EXPECT_EQ(ours.text("message"), "Resolved conflict.txt (ours)");
  EXPECT_THAT(steps(ours), ElementsAre("git checkout --ours -- conflict.txt", "git add -- conflict.txt"));

  // The real file is written, never one named after git's quoting.
  auto content = post("conflicts/resolve", R"("path":"café.txt","strategy":"content","content":"merged\n")");
  ASSERT_EQ(content.status, 200) << content.raw;
  EXPECT_THAT(steps(content), ElementsAre("write café.txt", "git add -- café.txt"));
  EXPECT_EQ(*base::fsx::readFile(app + "/caf\xc3\xa9.txt"), "merged\n");
  EXPECT_EQ(git(app, {"ls-files", "--others"}), "");
  // No unmerged path is left in the index, which is what continuing the merge requires.
  EXPECT_EQ(git(app, {"diff", "--name-only", "--diff-filter=U"}), "");

  auto done = post("operation", R"("action":"continue")");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.text("message"), "The merge was completed");
  EXPECT_THAT(steps(done), ElementsAre("git merge --continue"));
  // In a merge "ours" is the checked-out branch, so main's line survives. The git() helper drops
  // the final newline, hence "main side" without one.
  EXPECT_EQ(git(app, {"show", "HEAD:conflict.txt"}), "main side");

  // The merge has ended, so there is nothing left to abort, and the request is a 409 rather than a
  // silent success.
  auto nothing = post("operation", R"("action":"abort")");
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.text("code"), "GIT_NO_OPERATION");
  EXPECT_EQ(nothing.text("error"), "no merge, rebase, cherry-pick or revert is in progress");
}

// Covers how a merge target is looked up (branch, remote branch, then commit), the demand for a
// clean tree, and the abort of a stopped merge.
TEST_P(GitOperationsAPITest, MergeTargetsAndPreconditions) {
  divergeFeature();
  auto missing = post("merge", R"("branch":"nope")");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.text("code"), "GIT_BRANCH_NOT_FOUND");
  EXPECT_EQ(missing.text("error"), "branch \"nope\" was not found");
  // Neither refs/heads/feature nor refs/remotes/feature exists, and git does
  // not read "feature" as origin/feature: not found either.
  EXPECT_EQ(post("merge", R"("branch":"feature")").text("code"), "GIT_BRANCH_NOT_FOUND");

  // One untracked file and one changed tracked file, so that the two counters in the details are
  // each 1 and are told apart.
  write(app + "/dirty.txt", "x\n");
  write(app + "/main.txt", "changed\n");
  auto dirty = post("merge", R"("branch":"origin/feature")");
  EXPECT_EQ(dirty.status, 409);
  EXPECT_EQ(dirty.text("code"), "GIT_WORKTREE_NOT_CLEAN");
  EXPECT_EQ(details(dirty), R"({"modified_files_count":1,"untracked_files_count":1})");
  // The tree has to be clean again, or the merges below would be refused for the same reason.
  git(app, {"checkout", "-q", "--", "main.txt"});
  ASSERT_EQ(::unlink((app + "/dirty.txt").c_str()), 0);

  // A commit that neither ref test names is found by the commit lookup.
  const std::string featureTip = git(app, {"rev-parse", "--short", "origin/feature~1"});
  auto byCommit = post("merge", "\"branch\":\"" + featureTip + "\",\"no_ff\":true");
  ASSERT_EQ(byCommit.status, 200) << byCommit.raw;
  EXPECT_EQ(byCommit.text("message"), "Merged " + featureTip);
  EXPECT_THAT(steps(byCommit), ElementsAre("git merge --no-edit --no-ff -- " + featureTip));

  // The tip carries the conflicting changes, so this merge stops and leaves something to abort.
  auto abortable = post("merge", R"("branch":"origin/feature")");
  ASSERT_EQ(abortable.status, 409);
  auto aborted = post("operation", R"("action":"abort")");
  ASSERT_EQ(aborted.status, 200) << aborted.raw;
  EXPECT_EQ(aborted.text("message"), "The merge was aborted and the working tree restored");
  EXPECT_EQ(aborted.data().find("state")->find("operation")->find("in_progress")->asBool(), false);
}

// Builds one conflict of each delete kind. Main removes x.txt while side edits it, which is
// deleted-by-us; side removes y.txt while main edits it, which is deleted-by-them.
TEST_P(GitOperationsAPITest, DeletedOnOneSide) {
  commitIn(app, "x.txt", "base\n");
  commitIn(app, "y.txt", "base\n");
  git(app, {"checkout", "-q", "-b", "side"});
  commitIn(app, "x.txt", "side\n");
  git(app, {"rm", "-q", "y.txt"});
  git(app, {"commit", "-q", "-m", "side removes y"});
  git(app, {"checkout", "-q", "main"});
  git(app, {"rm", "-q", "x.txt"});
  commitIn(app, "y.txt", "main\n");
  // The merge has to stop; false means that git exited with an error. It is run directly since the
  // subject here is the resolution.
  ASSERT_FALSE(gitMayFail(app, {"merge", "--no-edit", "side"}));

  const std::string state = base::json::encode(*call("GET", query("/api/git/state", app)).data().find("conflicts"));
  EXPECT_EQ(state, R"([{"kind":"deleted-by-us","path":"x.txt"},{"kind":"deleted-by-them","path":"y.txt"}])");

  // Our side of x.txt is its deletion. The index holds no "ours" version that git checkout could
  // restore, so the file is removed with git rm instead.
  auto keepDeletion = post("conflicts/resolve", R"("path":"x.txt","strategy":"ours")");
  ASSERT_EQ(keepDeletion.status, 200) << keepDeletion.raw;
  EXPECT_THAT(steps(keepDeletion), ElementsAre("git rm --quiet -- x.txt"));
  // For y.txt our side is the edited file, and the index still has it. The same strategy therefore
  // becomes a checkout and an add.
  auto takeTheirs = post("conflicts/resolve", R"("path":"y.txt","strategy":"ours")");
  ASSERT_EQ(takeTheirs.status, 200) << takeTheirs.raw;
  EXPECT_THAT(steps(takeTheirs), ElementsAre("git checkout --ours -- y.txt", "git add -- y.txt"));
}

// Covers the opposite choice for a file we deleted, and a resolution by content on an executable
// file.
TEST_P(GitOperationsAPITest, TheirsOnAFileDeletedByUsAndContentKeepsTheMode) {
  commitIn(app, "x.txt", "base\n");
  commitIn(app, "run.sh", "#!/bin/sh\n");
  // The mode is set and committed before the branches split, so both sides carry run.sh as
  // executable and only its content conflicts.
  ASSERT_EQ(::chmod((app + "/run.sh").c_str(), 0755), 0);
  git(app, {"add", "run.sh"});
  git(app, {"commit", "-q", "-m", "executable"});
  git(app, {"checkout", "-q", "-b", "side"});
  commitIn(app, "x.txt", "side\n");
  commitIn(app, "run.sh", "#!/bin/sh\necho side\n");
  git(app, {"checkout", "-q", "main"});
  git(app, {"rm", "-q", "x.txt"});
  commitIn(app, "run.sh", "#!/bin/sh\necho main\n");
  ASSERT_FALSE(gitMayFail(app, {"merge", "--no-edit", "side"}));

  // The file is gone on main, but the index keeps the version from side, so git checkout --theirs
  // can bring it back.
  auto theirs = post("conflicts/resolve", R"("path":"x.txt","strategy":"theirs")");
  ASSERT_EQ(theirs.status, 200) << theirs.raw;
  EXPECT_THAT(steps(theirs), ElementsAre("git checkout --theirs -- x.txt", "git add -- x.txt"));
  EXPECT_EQ(*base::fsx::readFile(app + "/x.txt"), "side\n");

  // Without a content member the file is written empty; leaving it out is not an error.
  auto emptied = post("conflicts/resolve", R"("path":"run.sh","strategy":"content")");
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  EXPECT_THAT(steps(emptied), ElementsAre("write run.sh", "git add -- run.sh"));
  EXPECT_EQ(*base::fsx::readFile(app + "/run.sh"), "");
  // Writing new content must not drop the executable bit. The permissions are those the file
  // policy sets for executables, not a fixed 0755.
  EXPECT_EQ(base::fsx::stat(app + "/run.sh")->perm(), currentFilePolicy().ExecMode);
  EXPECT_EQ(git(app, {"diff", "--cached", "--name-only", "--diff-filter=U"}), "");
}

// The rebase counterpart of the merge walk: unknown target, stop on conflicts, refusals while it
// is under way, resolution and completion.
TEST_P(GitOperationsAPITest, Rebase) {
  divergeFeature();
  auto missing = post("rebase", R"("onto":"nope")");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.text("error"), "rebase target \"nope\" was not found");

  auto stopped = post("rebase", R"("onto":"origin/feature")");
  ASSERT_EQ(stopped.status, 409) << stopped.raw;
  EXPECT_EQ(stopped.text("code"), "GIT_MERGE_CONFLICT");
  EXPECT_TRUE(stopped.text("error").starts_with("git rebase stopped with "));
  const auto* d = stopped.body.find("details");
  EXPECT_EQ(d->find("operation")->asString(), "rebase");
  // Main has to be replayed commit by commit, and the first one already conflicts, so the step is
  // 1. A total that is absent becomes 0 through value_or and fails the check.
  EXPECT_EQ(d->find("step")->asInt64(), 1);
  EXPECT_GE(d->find("total")->asInt64().value_or(0), 1);
  EXPECT_THAT(steps(stopped), ElementsAre("git rebase -- origin/feature"));

  auto commitDuring = post("commit", R"("message":"x","all":true)");
  EXPECT_EQ(commitDuring.status, 409);
  EXPECT_EQ(commitDuring.text("code"), "GIT_OPERATION_IN_PROGRESS");
  EXPECT_EQ(commitDuring.text("error"), "a git rebase is in progress; use continue or abort");
  EXPECT_EQ(base::json::encode(*commitDuring.body.find("details")->find("operation")->find("type")), "\"rebase\"");

  // Both conflict.txt and café.txt are still unmerged, so continuing is refused and the rebase
  // stays where it is.
  auto early = post("operation", R"("action":"continue")");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.text("error"), "2 file(s) are still conflicted; resolve them before continuing");
  // In a rebase the sides are swapped compared with a merge: HEAD stands on origin/feature, and
  // "theirs" is the commit being replayed. Choosing it here keeps main's versions.
  for (const char* f : {"conflict.txt", "café.txt"}) {
    auto r = post("conflicts/resolve", std::string(R"("strategy":"theirs","path":")") + f + "\"");
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  auto done = post("operation", R"("action":"continue")");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.text("message"), "The rebase was completed");
  // HEAD is detached while a rebase runs, when this command prints nothing. The name main shows
  // that the rebase finished and the branch was moved.
  EXPECT_EQ(git(app, {"branch", "--show-current"}), "main");
}

// Takes the stash through each action, first alone and then during a merge. The entries build on
// each other, so the order of the requests matters.
TEST_P(GitOperationsAPITest, Stash) {
  EXPECT_EQ(post("stash", R"("action":"list")").text("message"), "0 stash entries");
  const std::string longMessage = std::string(5000, 's');
  // The state of the tree is checked before the length of the message: on a clean tree 5000
  // characters give "no local changes", and the same message is refused as too long once there is
  // something to stash.
  auto clean = post("stash", R"("action":"push","message":")" + longMessage + "\"");
  EXPECT_EQ(clean.status, 200);
  EXPECT_EQ(clean.text("code"), "GIT_NOTHING_TO_COMMIT");
  EXPECT_EQ(clean.text("error"), "there are no local changes to stash");

  write(app + "/main.txt", "changed\n");
  write(app + "/new.txt", "new\n");
  auto tooLong = post("stash", R"("action":"push","message":")" + longMessage + "\"");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.text("error"), "stash message is too long");

  auto pushed = post("stash", R"("action":" Push ","message":"wip","include_untracked":true)");
  ASSERT_EQ(pushed.status, 200) << pushed.raw;
  EXPECT_EQ(pushed.text("message"), "Local changes stashed");
  EXPECT_THAT(steps(pushed), ElementsAre("git stash push --include-untracked -m \"wip\""));
  auto one = post("stash", R"("action":"list")");
  EXPECT_EQ(one.text("message"), "1 stash entry");
  EXPECT_EQ(base::json::encode(*one.data().find("state")->find("stashes")),
            R"([{"index":0,"message":"On main: wip"}])");

  // Valid indexes run from 0 to the entry count minus one; with one entry only 0 exists.
  auto outOfRange = post("stash", R"("action":"pop","index":3)");
  EXPECT_EQ(outOfRange.status, 400);
  EXPECT_EQ(outOfRange.text("error"), "stash index 3 does not exist (1 entries)");
  auto peek = post("stash", R"("action":"peek")");
  EXPECT_EQ(peek.status, 400);
  EXPECT_EQ(peek.text("error"), "stash action must be list, push, pop, apply or drop");
  EXPECT_NE(peek.body.find("data"), nullptr);

  // Without an index the newest entry, stash@{0}, is taken. new.txt was untracked and returns
  // because the push included untracked files.
  auto popped = post("stash", R"("action":"pop")");
  ASSERT_EQ(popped.status, 200) << popped.raw;
  EXPECT_EQ(popped.text("message"), "Stash stash@{0} applied and dropped");
  EXPECT_EQ(*base::fsx::readFile(app + "/new.txt"), "new\n");

  // During a merge a drop goes ahead, a pop does not.
  ASSERT_EQ(post("stash", R"("action":"push","include_untracked":true)").status, 200);
  // The changes are stashed before this call so that they do not end up in its commits and the
  // merge below finds a clean tree.
  divergeFeature();
  ASSERT_EQ(post("merge", R"("branch":"origin/feature")").status, 409);
  auto pop = post("stash", R"("action":"pop")");
  EXPECT_EQ(pop.status, 409);
  EXPECT_EQ(pop.text("code"), "GIT_OPERATION_IN_PROGRESS");
  // A drop only removes an entry from the stash and leaves the work tree alone, so an unfinished
  // merge does not stand in its way. A pop would write into the conflicted tree.
  auto drop = post("stash", R"("action":"drop","index":0)");
  ASSERT_EQ(drop.status, 200) << drop.raw;
  EXPECT_EQ(drop.text("message"), "Stash stash@{0} dropped");
}

// Stale and live lock files are told apart by age here: those set back 30 minutes count as stale,
// the one just made as live.
TEST_P(GitOperationsAPITest, LockFiles) {
  const std::string gd = app + "/.git";
  write(gd + "/index.lock", "");
  GitWorkTest::age(gd + "/index.lock", std::chrono::minutes(30));
  write(app + "/docs.txt", "edited\n");
  auto blocked = post("commit", R"("message":"x","all":true)");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.text("code"), "GIT_INDEX_LOCKED");
  EXPECT_EQ(blocked.text("error"),
            "a stale Git lock file is blocking the repository (no git process holds it); clear stale locks and retry");
  EXPECT_EQ(blocked.body.find("details")->find("stale")->asBool(), true);

  // A lock deep under refs is found as well, not just those at the top of .git.
  write(gd + "/refs/heads/x.lock", "");
  GitWorkTest::age(gd + "/refs/heads/x.lock", std::chrono::minutes(30));
  write(gd + "/HEAD.lock", "");  // live: just made
  // Of the three lock files the two old ones go and HEAD.lock stays. The stale ones are removed
  // even though a live one is present, and the state in the reply still lists it.
  auto cleared = post("locks/clear", "");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_EQ(cleared.text("message"), "Removed 2 stale lock file(s)");
  EXPECT_THAT(steps(cleared), ElementsAre("removed index.lock, refs/heads/x.lock"));
  EXPECT_EQ(base::json::encode(*cleared.data().find("state")->find("locks")->items()[0].find("path")),
            "\"HEAD.lock\"");
  auto lockEvents = events("git.lock.cleared");
  ASSERT_EQ(lockEvents.size(), 1u);
  EXPECT_EQ(lockEvents[0].Command, "clear stale git locks");
  EXPECT_EQ(lockEvents[0].Detail, "index.lock, refs/heads/x.lock");

  // Only the live lock is left, so nothing can be removed and the answer is 409. The test then
  // deletes the file itself to reach the case without lock files, which is a success.
  auto live = post("locks/clear", "");
  EXPECT_EQ(live.status, 409);
  EXPECT_EQ(live.text("error"),
            "the remaining lock files are live (a git process still holds them) and were not removed");
  ASSERT_EQ(::unlink((gd + "/HEAD.lock").c_str()), 0);
  EXPECT_EQ(post("locks/clear", "").text("message"), "No lock files were present");
}

// Supplies the store parameter for the TEST_P cases above; without an instantiation none of them
// would run.
TOLVANE_INSTANTIATE_SQLITE_TEST_SUITE(GitOperationsAPITest);

}  // namespace
}  // namespace tolvane::test
