/*
 * Drives the cloning code against a local git daemon and recording HTTP endpoints, and checks its
 * environment, masking, path and parsing helpers on plain strings. The fixture points the managed
 * root at a temporary directory and serves a bare repository, so a clone runs through its real
 * stages: destination check, branch lookup, git clone, verification and removal after a failure.
 * The managed root, the process environment and the credential snapshot are shared by the whole
 * process. A test that needs credentials therefore sets them first and then takes the snapshot,
 * and a changed root is put back at the end.
 */
#include "git/project_clone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_exec.h"
#include "git/git_test_support.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/server_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane {
namespace {

namespace fsx = base::fsx;

// Gives an empty string for an error that carries no gitFlowError, so a case can expect "" where a
// plain, uncoded failure is the right answer.
std::string codeOf(const base::Error& err) {
  const gitFlowError* flow = findGitFlowError(err);
  return flow != nullptr ? flow->Code : "";
}

// access follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A managed root beside a served repository with the branches main and dev
// (HEAD main), and one more branch whose content is missing so that it lists
// but cannot be cloned. Git runs without the machine's or the user's config.
class ProjectCloneTest : public ::testing::Test {
 protected:
  // Runs after the members are built and before SetUp, so the git commands that create the served
  // repositories are already isolated.
  ProjectCloneTest() { test::isolateGitEnvironment(env, base.path()); }

  void SetUp() override {
    // Saved before anything that can fail: GoogleTest calls TearDown even after a fatal failure in
    // SetUp, and TearDown restores this value.
    previousRoot_ = appConfig().RootPath;
    setManagedRootPath(root);
    ASSERT_TRUE(fsx::mkdirAll(root, 0750));
    testing::makeBareRepository(remotes + "/app.git", {"main", "dev"});
    testing::addBranchWithMissingObject(remotes + "/app.git", "broken");
    daemon = std::make_unique<testing::GitDaemon>(remotes);
    ASSERT_TRUE(daemon->running()) << "git daemon did not start";
    // Takes the credential baseline for this test's environment. The credential header test takes
    // it again once it has loaded its own service file.
    snapshotGitCredentialFiles();
  }
  void TearDown() override { setManagedRootPath(previousRoot_); }

  // Needs the running daemon, since the URL comes from it; only the branch and the destination
  // vary between tests.
  RepositoryConfig repo(const std::string& branch, const std::string& dest) const {
    return RepositoryConfig{daemon->url("app.git"), branch, dest, "app", {}};
  }
  // Serves both to read the state of a clone and to alter it on purpose. The result comes without
  // its final newline, which is why it can be compared with bare names.
  std::string git(const std::string& dir, std::vector<std::string> args) const {
    return testing::fixtureGitOutput(dir, args);
  }

  // Must stay the first member: root and remotes are built from its path, and since members are
  // destroyed in reverse order, the daemon goes away before the directory it serves.
  testing::TempDir base;
  const std::string root = base.path() + "/projects";
  const std::string remotes = base.path() + "/remotes";
  // Starts each test with the variable unset, so a value in the developer's shell cannot turn a
  // single-branch clone into a full one.
  ScopedEnv env{{"TOLVANE_GIT_CLONE_ALL_BRANCHES", std::nullopt}};
  std::unique_ptr<testing::GitDaemon> daemon;

 private:
  // The root is global configuration, so leaving the temporary path in place would leak into later
  // tests of the same process.
  std::string previousRoot_;
};

TEST_F(ProjectCloneTest, ClonesTheChosenBranchAndRefusesItsDestinationAfterwards) {
  env.set("TOLVANE_GIT_CLONE_ALL_BRANCHES", "yes");  // only the listed true values count
  const std::string dest = root + "/app";
  ASSERT_TRUE(cloneProjectRepository(base::Context::background(), repo("dev", dest)));
  EXPECT_EQ(git(dest, {"branch", "--show-current"}), "dev");
  EXPECT_EQ(git(dest, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}), "origin/dev");
  // Exactly one remote ref proves that only the chosen branch was fetched. Had "yes" been read as
  // true, origin/main would be listed as well.
  EXPECT_EQ(git(dest, {"for-each-ref", "--format=%(refname)", "refs/remotes"}), "refs/remotes/origin/dev");
  EXPECT_TRUE(exists(dest + "/dev.txt"));

  // Asks for another branch on purpose: the refusal has to come from the non-empty destination,
  // and the cleanup of failed clones must not touch a directory this call did not fill.
  auto again = cloneProjectRepository(base::Context::background(), repo("main", dest));
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), "GIT_DESTINATION_NOT_EMPTY");
  EXPECT_EQ(again.error().message(),
            "clone destination already exists and is not empty; choose another project name: " + dest);
  EXPECT_EQ(git(dest, {"branch", "--show-current"}), "dev");  // the first clone is untouched

  // Nested paths are caught against the registered project before any clone.
  const std::vector<ProjectRecord> projects{{.ProjectRootPath = " ", .ProjectName = "blank"},
                                            {.ProjectRootPath = root + "/app/", .ProjectName = "app"}};
  // Covers a path below the project, the project's own path and a path above it. The record is
  // stored with a trailing slash, which must not matter, and the blank record listed first must be
  // passed over, or "blank" would be returned.
  for (const std::string& p : {root + "/app/web", root + "/app", root}) {
    const ProjectRecord* conflict = projectPathConflict(projects, p);
    ASSERT_NE(conflict, nullptr) << p;
    EXPECT_EQ(conflict->ProjectName, "app");
  }
  // "/apps" begins with the text "/app" but is a sibling, so the comparison has to respect path
  // components.
  EXPECT_EQ(projectPathConflict(projects, root + "/apps"), nullptr);
}

// The remote is asked for the branch first, so a wrong name gets its own code and message instead
// of the general GIT_CLONE_FAILED with git's output.
TEST_F(ProjectCloneTest, MissingBranchStopsBeforeTheClone) {
  const std::string dest = root + "/group/app";
  auto cloned = cloneProjectRepository(base::Context::background(), repo("nope", dest));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(codeOf(cloned.error()), "GIT_BRANCH_NOT_FOUND");
  EXPECT_EQ(cloned.error().message(), "branch \"nope\" does not exist in the remote repository");
  EXPECT_FALSE(exists(dest));
}

// The "broken" branch is listed by the remote and so passes the branch lookup; the failure happens
// inside git clone, which is the point where something may have to be removed.
TEST_F(ProjectCloneTest, AFailedCloneLeavesNothingBehind) {
  const std::string fresh = root + "/fresh";
  auto cloned = cloneProjectRepository(base::Context::background(), repo("broken", fresh));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(codeOf(cloned.error()), "GIT_CLONE_FAILED");
  // Only the prefix is fixed; what follows is git's own text and differs between git versions.
  EXPECT_TRUE(cloned.error().message().starts_with("git clone failed: ")) << cloned.error().message();
  EXPECT_FALSE(exists(fresh));

  // The second half starts from an empty directory that already exists. It must survive the
  // failure, while a destination created by the clone must go.
  const std::string empty = root + "/empty";
  ASSERT_TRUE(fsx::mkdirAll(empty, 0750));
  cloned = cloneProjectRepository(base::Context::background(), repo("broken", empty));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(codeOf(cloned.error()), "GIT_CLONE_FAILED");
  auto left = fsx::readDir(empty);
  ASSERT_TRUE(left) << "the directory that existed before must stay";
  EXPECT_TRUE(left->empty());
}

TEST_F(ProjectCloneTest, VerificationOfAFreshClone) {
  // A separate repository is needed because the loop below clones all branches, and the missing
  // object in app.git would make that fail. The daemon is already running and finds the new
  // repository when it is asked for it.
  testing::makeBareRepository(remotes + "/clean.git", {"main", "dev"});
  const std::string url = daemon->url("clean.git");
  // GoogleTest's ASSERT macros need a function returning void. A failure here leaves only the
  // lambda, not the test.
  const auto write = [](const std::string& file, const std::string& content) {
    ASSERT_TRUE(fsx::writeFile(file, content));
  };
  // Each change damages a healthy clone so that the checks before the intended one still pass; the
  // expected message therefore shows which check fired. The cases follow the order of the checks,
  // down to a single untracked file for the last one.
  const struct {
    std::string name;
    std::string clonedBranch;
    std::function<void(const std::string& dir)> change;
    std::string want;  // "" passes
    std::string code;
  } cases[] = {
      {"as cloned", "main", [](const std::string&) {}, "", ""},
      {"not a work tree", "main", [](const std::string& d) { ASSERT_TRUE(fsx::removeAll(d + "/.git")); },
       "clone destination is not a Git working tree", "GIT_POST_CLONE_VERIFICATION_FAILED"},
      {"another origin", "main",
       [this](const std::string& d) {
         // Only the stored URL changes; nothing is fetched afterwards, so the other host is not
         // contacted.
         git(d, {"remote", "set-url", "origin", "https://example.com/other.git"});
       },
       "repository origin does not match the configured repository URL", "GIT_REMOTE_MISMATCH"},
      {"no origin", "main",
       [this](const std::string& d) {
         // Removing the remote also drops the tracking refs and the upstream setting, yet the
         // origin error is expected because that check runs before the branch and upstream ones.
         git(d, {"remote", "remove", "origin"});
       },
       "repository has no origin remote", "GIT_REMOTE_MISMATCH"},
      {"unfinished merge", "main",
       [&](const std::string& d) {
         // Git treats the presence of MERGE_HEAD as a merge in progress, so writing the current
         // commit into it is enough; no real merge is needed.
         write(d + "/.git/MERGE_HEAD", git(d, {"rev-parse", "HEAD"}) + "\n");
       },
       "an unfinished git merge operation exists in the fresh clone", "GIT_OPERATION_IN_PROGRESS"},
      {"detached head is switched back", "main",
       [this](const std::string& d) {
         // A detached HEAD has no branch name to contradict the request, so verification checks
         // out main itself. The case with dev checked out, in contrast, is refused.
         git(d, {"checkout", "-q", "--detach"});
       },
       "", ""},
      {"branch only on origin is created", "dev", [](const std::string&) {}, "", ""},
      {"another branch checked out", "main",
       [this](const std::string& d) {
         git(d, {"checkout", "-q", "dev"});
       },
       "active branch \"dev\" does not match the selected branch \"main\"", "GIT_CHECKOUT_FAILED"},
      {"no upstream", "main",
       [this](const std::string& d) {
         git(d, {"branch", "-q", "--unset-upstream"});
       },
       "branch \"main\" has no upstream tracking branch", "GIT_UPSTREAM_MISSING"},
      {"another upstream", "main",
       [this](const std::string& d) {
         // origin/dev exists locally because the clone fetched every branch; without that, git
         // would refuse to set it as upstream.
         git(d, {"branch", "-q", "-u", "origin/dev"});
       },
       "branch \"main\" tracks \"origin/dev\" instead of \"origin/main\"", "GIT_UPSTREAM_MISSING"},
      {"dirty tree", "main", [&](const std::string& d) { write(d + "/stray.txt", "x"); },
       "working tree is not clean immediately after the clone", "GIT_WORKTREE_NOT_CLEAN"},
  };
  // Numbers the directories so that each case gets a new one; git would refuse to clone into the
  // altered directory of the case before.
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = root + "/verify" + std::to_string(n++);
    // Without --single-branch, --branch only picks what is checked out and all remote branches are
    // still fetched. The case cloned at dev relies on this: main exists there only as origin/main,
    // from which verification creates it.
    git(root, {"clone", "-q", "--branch", c.clonedBranch, url, dir});
    c.change(dir);
    // The requested branch is main in every case, whichever branch was cloned.
    auto got = verifyClonedRepository(base::Context::background(), {url, "main", dir, "clean", {}});
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.name;
    EXPECT_EQ(got ? "" : codeOf(got.error()), c.code) << c.name;
    // A pass must also leave main checked out, which matters for the two cases where verification
    // had to switch to it.
    if (c.want.empty()) {
      EXPECT_EQ(git(dir, {"branch", "--show-current"}), "main") << c.name;
    }
  }
}

// The context has ended before the call, so the first git command, the branch lookup, reports it.
// The error is plain, which lets a caller tell a cancellation from a coded git failure.
TEST_F(ProjectCloneTest, AnEndedContextCancelsTheClone) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto cloned = cloneProjectRepository(ctx, repo("main", root + "/app"));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().message(), "git ls-remote timed out or was cancelled: context canceled");
  EXPECT_EQ(codeOf(cloned.error()), "");
}

TEST_F(ProjectCloneTest, DestinationsLeadingOutOfTheRoot) {
  // All the destinations below lie inside the root as text; only the two links lead out of it, so
  // a purely textual check would accept them.
  const std::string outside = base.path() + "/outside";
  ASSERT_TRUE(fsx::mkdirAll(outside + "/sub", 0750));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/sub").c_str(), (root + "/linkdest").c_str()), 0);
  base.write("projects/file", "x");

  // For out/app the nearest existing ancestor is the link itself, which does not count as a
  // directory. For out/sub/app it is the real directory sub, reached through the link, so only
  // resolving the path shows that it is outside; out/sub/deeper/app ends at the same ancestor one
  // level higher. The last two destinations exist already and are refused with a code, whereas
  // parent problems are plain errors.
  const struct {
    std::string dest, want, code;
  } cases[] = {
      {root + "/out/app", "clone destination parent is not a directory", ""},
      {root + "/out/sub/app", "clone destination resolves outside TOLVANE_ROOT_PATH", ""},
      {root + "/out/sub/deeper/app", "clone destination resolves outside TOLVANE_ROOT_PATH", ""},
      {root + "/linkdest", "clone destination already exists and is not a directory: " + root + "/linkdest",
       "GIT_DESTINATION_NOT_EMPTY"},
      {root + "/file", "clone destination already exists and is not a directory: " + root + "/file",
       "GIT_DESTINATION_NOT_EMPTY"},
  };
  for (const auto& c : cases) {
    auto cloned = cloneProjectRepository(base::Context::background(), repo("main", c.dest));
    ASSERT_FALSE(cloned) << c.dest;
    EXPECT_EQ(cloned.error().message(), c.want);
    EXPECT_EQ(codeOf(cloned.error()), c.code);
  }
  // An empty listing shows that the refusal came before any missing parent, such as "deeper", was
  // created outside the root.
  auto outsideEntries = fsx::readDir(outside + "/sub");
  ASSERT_TRUE(outsideEntries);
  EXPECT_TRUE(outsideEntries->empty());

  // The check repeated just before git runs resolves the deepest existing ancestor.
  EXPECT_EQ(verifyCloneDestinationInsideRoot(root + "/out/sub/new/app").error().message(),
            "clone destination resolves outside TOLVANE_ROOT_PATH");
  // Neither new nor deeper exists, so the search climbs to the root itself, which counts as
  // inside.
  EXPECT_TRUE(verifyCloneDestinationInsideRoot(root + "/new/deeper/app"));
}

TEST_F(ProjectCloneTest, ListsTheRemoteBranches) {
  auto list = fetchRemoteBranchList(base::Context::background(), daemon->url("app.git"));
  ASSERT_TRUE(list) << list.error().message();
  // "broken" appears because a listing needs only the ref, not the objects behind it. The order is
  // git's, by ref name, and the default comes from the remote's HEAD.
  EXPECT_EQ(*list, (RemoteBranchList{{"broken", "dev", "main"}, "main"}));

  // The blanks around the URL must be removed before it is judged and handed to git.
  auto [status, reply] = remoteBranchesReply(base::Context::background(), " " + daemon->url("app.git") + " ");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(encodeAPIResponse(reply),
            "{\"success\":true,\"message\":\"\",\"data\":{\"branches\":[\"broken\",\"dev\",\"main\"],"
            "\"default_branch\":\"main\"}}\n");

  // A listing failure is still a 200, with the code and the error in the body; 400 is kept for a
  // URL refused beforehand.
  auto missing = remoteBranchesReply(base::Context::background(), daemon->url("missing.git"));
  EXPECT_EQ(missing.first, 200);
  EXPECT_EQ(missing.second.code, "GIT_CLONE_FAILED");
  EXPECT_TRUE(missing.second.error.starts_with("git ls-remote failed: ")) << missing.second.error;
}

TEST_F(ProjectCloneTest, RefusedURLsNeverReachGit) {
  testing::RecordingGit git;
  // The first two would be read by git as options, ext:: makes git run a command as its transport,
  // the fourth carries a password in the URL and the last has no scheme.
  for (const std::string url : {"-uecho", "--upload-pack=touch /tmp/x", "ext::sh -c touch% /tmp/x",
                                "https://user:pw@example.com/app.git", "example.com/app"}) {
    auto [status, reply] = remoteBranchesReply(base::Context::background(), url);
    EXPECT_EQ(status, 400) << url;
    EXPECT_FALSE(reply.success);
    EXPECT_FALSE(reply.error.empty());
  }
  EXPECT_FALSE(git.started());
  // The same path with an acceptable URL does start git.
  EXPECT_EQ(remoteBranchesReply(base::Context::background(), daemon->url("app.git")).first, 200);
  // The counter-check: without it, a recorder that noticed nothing would make the expectation
  // above pass as well.
  EXPECT_TRUE(git.started());
}

TEST_F(ProjectCloneTest, CloneChildrenSeeNoSecretsAndCannotPrompt) {
  testing::RecordingGit git;
  // The two secrets test different rules: the first falls under the console's own prefix, the
  // second does not. The prompt variable is set to 1 so that the 0 seen later must come from an
  // override and not from a default.
  env.set("TOLVANE_SMTP_PASSWORD", "smtp-secret");
  env.set("SUDO_PASSWORD", "sudo-secret");
  env.set("GIT_TERMINAL_PROMPT", "1");
  ASSERT_TRUE(fetchRemoteBranchList(base::Context::background(), daemon->url("app.git")));
  const auto vars = git.environment();
  EXPECT_FALSE(vars.contains("TOLVANE_SMTP_PASSWORD"));
  EXPECT_FALSE(vars.contains("SUDO_PASSWORD"));
  EXPECT_EQ(vars.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(vars.at("GIT_ASKPASS"), "");

  // A remote that asks for credentials fails at once instead of waiting for an answer.
  testing::GitAuthRecordingEndpoint http;
  auto list = fetchRemoteBranchList(base::Context::background(), http.url("/team/app.git"));
  ASSERT_FALSE(list);
  EXPECT_EQ(codeOf(list.error()), "GIT_CLONE_FAILED");
  EXPECT_NE(list.error().message().find("terminal prompts disabled"), std::string::npos) << list.error().message();
  // The general runner meets the same refusal but names the two variables to set, since no
  // credential is configured here.
  auto run = runGitCommand(base::Context::background(), "", {"ls-remote", http.url("/team/app.git")});
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error->message().find("TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are not configured"),
            std::string::npos)
      << run.error->message();
}

// Git matches the header's key against https://<host>/ on the default port,
// so the endpoint that should receive it listens on 127.0.0.1:443.
TEST_F(ProjectCloneTest, CredentialHeaderReachesOnlyTheConfiguredHTTPSHost) {
  testing::TestCa ca;
  base.write("ca.pem", ca.certPem());
  // Makes git accept the certificate issued by the test's own authority; otherwise the connection
  // would end before any header was sent.
  env.set("GIT_SSL_CAINFO", base.path() + "/ca.pem");
  std::unique_ptr<testing::GitAuthRecordingEndpoint> https;
  try {
    // Binding port 443 often needs extra rights, so a failure to listen skips the test instead of
    // failing it.
    https = std::make_unique<testing::GitAuthRecordingEndpoint>(ca.issueLoopback(), 443);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.0.1:443 is not available here: " << e.what();
  }
  testing::GitAuthRecordingEndpoint http;

  // As at start-up: the service file is loaded into the environment, then its baseline taken.
  base.write("service.env",
             "TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=first-token\nTOLVANE_GIT_HOST=127.0.0.1\n");
  loadDotEnv(base.path() + "/service.env");
  snapshotGitCredentialFiles();
  const std::string first = "Basic " + base::crypto::base64Encode("deploy-bot:first-token");
  const std::string second = "Basic " + base::crypto::base64Encode("deploy-bot:the-second-token");
  const auto ctx = base::Context::background();
  LogCapture log;
  std::vector<std::string> texts;  // every error text that could reach a reply

  // Rejects an empty list explicitly, because all_of is true for no elements and a run that sent
  // no request would pass. Every request has to match, so an attempt without the header before an
  // authenticated one fails too.
  auto only = [](const std::vector<std::string>& seen, const std::string& want) {
    return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](const std::string& a) { return a == want; });
  };

  // The clone's commands and the runner's both send it to the configured host.
  auto listed = fetchRemoteBranchList(ctx, https->url("/team/app.git"));
  // The commands are expected to fail throughout this test; what counts is the header that the
  // endpoint recorded and the text of the errors.
  ASSERT_FALSE(listed);
  texts.push_back(listed.error().message());
  auto cloned = cloneProjectRepository(ctx, {https->url("/team/app.git"), "main", root + "/app", "app", {}});
  ASSERT_FALSE(cloned);
  texts.push_back(cloned.error().message());
  auto run = runGitCommand(ctx, "", {"ls-remote", https->url("/team/app.git")});
  ASSERT_FALSE(run.ok());
  texts.push_back(run.error->message());
  EXPECT_TRUE(only(https->authorizations(), first)) << ::testing::PrintToString(https->authorizations());

  // A rotated token is used by the next command.
  https->clear();
  base.write("service.env",
             "TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=the-second-token\nTOLVANE_GIT_HOST=127.0.0.1\n");
  // Only the file was rewritten: neither loadDotEnv nor the snapshot is repeated, so the new token
  // can only come from reading the file again for this command.
  listed = fetchRemoteBranchList(ctx, https->url("/team/app.git"));
  ASSERT_FALSE(listed);
  run = runGitCommand(ctx, "", {"ls-remote", https->url("/team/app.git")});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(only(https->authorizations(), second)) << ::testing::PrintToString(https->authorizations());

  // Another host name of the same server, and plain HTTP, get nothing.
  https->clear();
  listed = fetchRemoteBranchList(ctx, https->url("/team/app.git", "localhost"));
  ASSERT_FALSE(listed);
  run = runGitCommand(ctx, "", {"ls-remote", https->url("/team/app.git", "localhost")});
  ASSERT_FALSE(run.ok());
  texts.push_back(run.error->message());
  // An empty entry stands for a request that arrived without the header, so requests were made and
  // none carried it.
  EXPECT_TRUE(only(https->authorizations(), "")) << ::testing::PrintToString(https->authorizations());
  env.set("TOLVANE_GIT_HOST", "127.0.0.1");
  listed = fetchRemoteBranchList(ctx, http.url("/team/app.git"));
  ASSERT_FALSE(listed);
  run = runGitCommand(ctx, "", {"ls-remote", http.url("/team/app.git")});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(only(http.authorizations(), "")) << ::testing::PrintToString(http.authorizations());

  // Error texts and log lines are searched for both tokens and for their Base64 forms; substr(6)
  // strips the six characters of "Basic " so that the encoded part is found on its own.
  for (const auto& lines : {texts, log.lines}) {
    for (const auto& line : lines) {
      for (const std::string& secret :
           std::vector<std::string>{"first-token", "the-second-token", first.substr(6), second.substr(6)}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

TEST(ProjectCloneEnvironment, HeaderOnlyOverHTTPSToTheConfiguredHost) {
  testing::TempDir d;
  // The service file path names a file that does not exist, so the variables here are the only
  // source. GIT_CONFIG_COUNT is unset because the header is expected at index 0, and an inherited
  // count could shift it.
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/none.env"},
                {"TOLVANE_GIT_USERNAME", "deploy-bot"},
                {"TOLVANE_GIT_PASSWORD", "s3cr3t"},
                {"TOLVANE_GIT_HOST", "git.example.com"},
                {"GIT_CONFIG_COUNT", std::nullopt}};
  snapshotGitCredentialFiles();
  const std::string header = "Authorization: Basic " + base::crypto::base64Encode("deploy-bot:s3cr3t");
  // Scheme and host are compared without regard to case, and the key is expected in lower case
  // even for the mixed-case URL. The right host over http or ssh gets no header, nor does the form
  // without a scheme.
  const struct {
    std::string url;
    bool header;
  } cases[] = {
      {"https://git.example.com/team/app.git", true}, {"HTTPS://Git.Example.com/team/app.git", true},
      {"http://git.example.com/team/app.git", false}, {"https://other.example.com/team/app.git", false},
      {"git@git.example.com:team/app.git", false},    {"ssh://git.example.com/team/app.git", false},
  };
  for (const auto& c : cases) {
    auto built = projectCloneEnvironment(c.url);
    ASSERT_TRUE(built) << c.url;
    const auto& e = *built;
    const bool has =
        std::find(e.begin(), e.end(), "GIT_CONFIG_KEY_0=http.https://git.example.com/.extraHeader") != e.end() &&
        std::find(e.begin(), e.end(), "GIT_CONFIG_VALUE_0=" + header) != e.end();
    EXPECT_EQ(has, c.header) << c.url;
    // The prefix is stripped even when the header is built, so the child receives the credential
    // only in its header form.
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& v) { return v.starts_with("TOLVANE_"); }), 0);
    EXPECT_NE(std::find(e.begin(), e.end(), "GIT_ALLOW_PROTOCOL=https:http:ssh:git"), e.end()) << c.url;
  }
  // Leaves a password without a user name. This is reported as an error rather than treated as
  // having no credential, which would hide the mistake behind a refused login.
  env.set("TOLVANE_GIT_USERNAME", std::nullopt);
  EXPECT_EQ(projectCloneEnvironment("https://git.example.com/x").error().message(),
            "TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together");
}

TEST(ProjectCloneErrors, RemoteOutputIsMaskedAndShortened) {
  testing::TempDir d;
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/none.env"},
                {"TOLVANE_GIT_USERNAME", "deploy-bot"},
                {"TOLVANE_GIT_PASSWORD", "s3cr3t"},
                {"TOLVANE_GIT_HOST", std::nullopt}};
  snapshotGitCredentialFiles();
  const base::Error runError("exit status 128");
  const std::string b64 = base::crypto::base64Encode("deploy-bot:s3cr3t");
  // The Base64 form has to be masked separately, because neither the name nor the password appears
  // in it as readable text. The blank start and the final newline are trimmed away.
  const base::Error masked =
      sanitizedRemoteGitError("GIT_CLONE_FAILED", "ls-remote", runError,
                              "\n remote: user deploy-bot, token s3cr3t, header Basic " + b64 + "\n");
  EXPECT_EQ(masked.message(),
            "git ls-remote failed: remote: user [redacted], token [redacted], header Basic [redacted]");
  EXPECT_EQ(codeOf(masked), "GIT_CLONE_FAILED");
  // Output of blanks only counts as empty, so the run error's text takes its place.
  EXPECT_EQ(sanitizedRemoteGitError("GIT_CLONE_FAILED", "clone", runError, " \n").message(),
            "git clone failed: exit status 128");
  // The text is 4 + 1300 + 4 = 1308 bytes, so the first 108 go: "head" and 104 of the x. The end
  // is kept because git prints its final error last.
  const std::string longOutput = "head" + std::string(1300, 'x') + "tail";
  EXPECT_EQ(sanitizedRemoteGitError("GIT_CLONE_FAILED", "clone", runError, longOutput).message(),
            "git clone failed: " + longOutput.substr(longOutput.size() - 1200));
}

TEST(ProjectClonePaths, Normalisation) {
  const std::string previous = appConfig().RootPath;
  setManagedRootPath("/srv/projects/");
  // A leading "!" in want marks an expected error message, so one column can hold both outcomes.
  const struct {
    std::string in, want;
  } cases[] = {
      {"apps/site", "/srv/projects/apps/site"},
      {" /srv/projects/a/../b/ ", "/srv/projects/b"},
      {"/srv/projects/..cache", "/srv/projects/..cache"},
      {"/srv/projects", "!project root path must be a child of TOLVANE_ROOT_PATH"},
      {".", "!project root path must be a child of TOLVANE_ROOT_PATH"},
      {"../elsewhere", "!project root path must be a child of TOLVANE_ROOT_PATH"},
      {"/srv/projects-old/app", "!project root path must be a child of TOLVANE_ROOT_PATH"},
      {"  ", "!project root path is required"},
  };
  // "." cleans to the root itself, which is not strictly inside, and "../elsewhere" to
  // /srv/elsewhere. "..cache" is an ordinary name that merely starts with two dots, and
  // "/srv/projects-old" shares the root's text but not its path component.
  for (const auto& c : cases) {
    auto got = normalizeProjectClonePath(c.in);
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want) << c.in;
  }
  setManagedRootPath(" ");
  EXPECT_EQ(normalizeProjectClonePath("app").error().message(), "TOLVANE_ROOT_PATH is not configured");
  // There is no fixture here to restore the root, so the test does it; the checks above are
  // EXPECTs, which do not return early and skip this line.
  setManagedRootPath(previous);
}

TEST(ProjectCloneBranches, ParsesTheListing) {
  // The "ref:" line supplies the default branch. The plain HEAD line, the tag and the line without
  // a tab add nothing, and blanks around a line are ignored, so dev and main remain in the order
  // listed.
  EXPECT_EQ(parseRemoteBranchList("ref: refs/heads/main\tHEAD\n"
                                  "1111111111111111111111111111111111111111\tHEAD\n"
                                  "2222222222222222222222222222222222222222\trefs/heads/dev\n"
                                  "  3333333333333333333333333333333333333333\trefs/heads/main  \n"
                                  "4444444444444444444444444444444444444444\trefs/tags/v1\n"
                                  "no tab here\n\n"),
            (RemoteBranchList{{"dev", "main"}, "main"}));
  const RemoteBranchList none = parseRemoteBranchList("");
  // With no branches the list is encoded as [] and not as null, and the unknown default branch is
  // left out altogether.
  EXPECT_EQ(base::json::encode(none), "{\"branches\":[]}");
}

}  // namespace
}  // namespace tolvane
