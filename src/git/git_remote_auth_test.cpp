/*
 * Exercises the credential verdicts, the choice of the primary remote and the classification of
 * failed git output against small repositories created under the fixture's temporary directory.
 * Two pieces of shared state steer the results: the TOLVANE_GIT_* settings, written by
 * configure(), and the user snapshot, which decides who counts as sandboxed. A test therefore sets
 * these first and asks for verdicts afterwards. Many expectations compare a complete JSON
 * encoding, so member names, omitted members and message wording are pinned together with the
 * logic.
 */
#include "git/git_remote_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "git/git_common.h"
#include "git/git_exec.h"
#include "git/git_test_support.h"
#include "store/account_test_support.h"

namespace tolvane {
namespace {

const base::Context bg = base::Context::background();

class GitRemoteAuthTest : public test::GitWorkTest {
 protected:
  // The user snapshot lives outside the fixture object, so it is emptied here; accounts left in it
  // would give roles to user names in a later test.
  void TearDown() override {
    replaceUserSnapshot({});
    test::GitWorkTest::TearDown();
  }
  // Writes all three settings every time, so an empty argument overrides what an earlier call in
  // the same test left behind. The snapshot call comes last, once the new values are in place.
  void configure(const std::string& user, const std::string& password, const std::string& host) {
    env.set("TOLVANE_GIT_USERNAME", user);
    env.set("TOLVANE_GIT_PASSWORD", password);
    env.set("TOLVANE_GIT_HOST", host);
    snapshotGitCredentialFiles();
  }
  // A repository whose only remote is `name` at `url`.
  std::string repoWithRemote(const std::string& name, const std::string& url) {
    // The counter gives each repository of a test its own directory (repo-1, repo-2, ...), so
    // several can exist side by side.
    const std::string dir = base.path() + "/repo-" + std::to_string(++repos_);
    git(base.path(), {"init", "-q", dir});
    git(dir, {"remote", "add", name, url});
    return dir;
  }

 private:
  int repos_ = 0;
};

TEST_F(GitRemoteAuthTest, Verdicts) {
  // The host is configured in mixed case while the cases and the expected messages use lower case:
  // both the comparison and the wording depend on the setting being lower-cased.
  configure("deploy", "tok", "Git.Example.com");
  struct Case {
    std::string name;
    std::string scheme, host;
    bool sandboxed;
    // The whole encoding. Empty via, code and message are left out of it, so a case also proves
    // that no unexpected code or explanation was set.
    std::string want;
  } cases[] = {
      {"no scheme", "", "", false, R"({"configured":true,"host_matches":false})"},
      {"ssh, administrator", "ssh", "git.example.com", false, R"({"configured":true,"host_matches":true})"},
      {"ssh, sandboxed", "ssh", "git.example.com", true,
       R"({"configured":true,"host_matches":true,"code":"GIT_AUTH_UNSUPPORTED","message":"SSH remotes are not )"
       R"(available in the project sandbox (no keys are exposed there); use an HTTPS remote with a token"})"},
      {"git protocol, sandboxed", "git", "h", true,
       R"({"configured":true,"host_matches":false,"code":"GIT_AUTH_UNSUPPORTED","message":"SSH remotes are not )"
       R"(available in the project sandbox (no keys are exposed there); use an HTTPS remote with a token"})"},
      {"local", "local", "", true, R"({"configured":true,"host_matches":false})"},
      {"https on the configured host", "https", "git.example.com", false,
       R"({"configured":true,"host_matches":true,"via":"direct"})"},
      {"https on the configured host, sandboxed", "https", "git.example.com", true,
       R"({"configured":true,"host_matches":true,"via":"proxy"})"},
      {"plain http on the configured host", "http", "git.example.com", false,
       R"({"configured":true,"host_matches":true,"via":"direct"})"},
      {"another host", "https", "other.example.com", false,
       R"({"configured":true,"host_matches":false,"code":"GIT_AUTH_MISMATCH","message":"credentials are scoped )"
       R"(to TOLVANE_GIT_HOST=git.example.com but this remote is on other.example.com; set )"
       R"(TOLVANE_GIT_HOST=other.example.com if that remote needs them"})"},
      {"no host", "https", "", false,
       R"({"configured":true,"host_matches":false,"code":"GIT_AUTH_MISMATCH","message":"credentials are scoped )"
       R"(to TOLVANE_GIT_HOST=git.example.com but this remote is on -; set TOLVANE_GIT_HOST=- if that remote )"
       R"(needs them"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::encode(gitRemoteAuthVerdict(c.scheme, c.host, c.sandboxed)), c.want) << c.name;
  }

  // Without a credential the missing code is reported even for the https host that gave "direct"
  // above.
  configure("", "", "");
  EXPECT_EQ(base::json::encode(gitRemoteAuthVerdict("https", "git.example.com", false)),
            R"({"configured":false,"host_matches":false,"code":"GIT_AUTH_MISSING","message":"TOLVANE_GIT_USERNAME/)"
            R"(TOLVANE_GIT_PASSWORD are not configured; a private remote on git.example.com will fail to )"
            R"j(authenticate (public remotes work)"})j");
  // An empty host is printed as "-", the same placeholder the mismatch message uses.
  EXPECT_NE(gitRemoteAuthVerdict("https", "", false).Message.find("private remote on - will"), std::string::npos);
}

TEST_F(GitRemoteAuthTest, PrimaryRemote) {
  struct Case {
    std::string name;
    std::vector<std::string> remotes;
    std::string want;  // the remote, or "error: ..."
  } cases[] = {
      {"origin listed second", {"backup", "origin"}, "origin"},
      // Git lists remotes in name order, whatever the order they were added.
      {"without origin, the first listed", {"upstream", "backup"}, "backup"},
      {"no remote", {}, "error: repository has no configured remote"},
  };
  for (const auto& c : cases) {
    const std::string dir = repoWithRemote("tmp", "https://example.com/x.git");
    // The helper always adds one remote; removing it gives every case an empty list to start from,
    // which the "no remote" case needs as it is.
    git(dir, {"remote", "remove", "tmp"});
    for (const auto& r : c.remotes) git(dir, {"remote", "add", r, "https://example.com/" + r + ".git"});
    auto got = primaryGitRemote(bg, dir);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.name;
  }

  // The temporary directory itself is no repository, so git's own complaint must come through as
  // the error. Git also searches parent directories, so this relies on the directory not lying
  // inside a working tree.
  auto outside = primaryGitRemote(bg, base.path());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("not a git repository"), std::string::npos);
}

TEST_F(GitRemoteAuthTest, ARemoteNamedLikeAnOptionIsRefused) {
  const std::string marker = base.path() + "/marker";
  const std::string dir = repoWithRemote("origin", remote("x"));
  // With origin gone, the crafted name is the only one left to pick; otherwise origin would be
  // chosen and the check on the name never reached.
  git(dir, {"remote", "remove", "origin"});
  // The section is appended to the config file by hand because `git remote add` would not accept
  // such a name.
  write(dir + "/.git/config", *base::fsx::readFile(dir + "/.git/config") + "[remote \"--upload-pack=touch " + marker +
                                  ";git-upload-pack\"]\n\turl = " + remote("x") + "\n");
  auto got = primaryGitRemote(bg, dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "remote must not start with '-'");
  EXPECT_TRUE(gitRemoteAuthPreflight(bg, dir, "").error);
  // Had git read the name as its --upload-pack option and run it, the embedded touch would have
  // created the marker.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(GitRemoteAuthTest, PreflightJudgesTheActingUser) {
  configure("deploy", "tok", "git.example.com");
  // "Admin" is capitalised on purpose: root escapes the sandbox verdict only if the role is
  // compared without regard to letter case.
  replaceUserSnapshot({account_testing::account("root", "Admin"), account_testing::account("dev", "developer")});
  // The scp-like form carries no scheme of its own; the state below must still report "ssh" and
  // the host between "@" and ":".
  const std::string ssh = repoWithRemote("origin", "git@git.example.com:team/app.git");
  auto admin = gitRemoteAuthPreflight(bg, ssh, "root");
  ASSERT_FALSE(admin.error);
  EXPECT_EQ(base::json::encode(admin.state),
            R"({"name":"origin","scheme":"ssh","host":"git.example.com","auth":{"configured":true,)"
            R"("host_matches":true}})");
  EXPECT_EQ(gitRemoteAuthPreflight(bg, ssh, "dev").state.Auth.Code, "GIT_AUTH_UNSUPPORTED");
  // A name that is not in the snapshot is not treated as sandboxed, so the SSH remote gets no
  // code.
  EXPECT_EQ(gitRemoteAuthPreflight(bg, ssh, "stranger").state.Auth.Code, "");

  // The port must neither appear in Host nor keep the remote from matching the configured host.
  const std::string https = repoWithRemote("origin", "https://git.example.com:8443/team/app.git");
  auto direct = gitRemoteAuthPreflight(bg, https, "root");
  EXPECT_EQ(direct.state.Host, "git.example.com");
  EXPECT_EQ(direct.state.Auth.Via, "direct");
}

TEST_F(GitRemoteAuthTest, CredentialFailures) {
  const std::string password = "s3cr3t-token";
  // HTTP Basic authentication sends user:password in base64, so output can hold the credential in
  // this form too. The rejected text below contains both forms, and both have to be masked.
  const std::string basic = base::crypto::base64Encode("deploy:" + password);
  const std::string dir = repoWithRemote("origin", "https://git.example.com/team/app.git");

  configure("deploy", password, "git.example.com");
  const std::string rejected =
      "remote: Permission to team/app.git denied to deploy.\nfatal: unable to access "
      "'https://deploy:" +
      password +
      "@git.example.com/team/app.git/': The requested URL "
      "returned error: 403 (" +
      basic + ")\n";
  auto err = classifyCredentialFailure(bg, dir, "root", rejected);
  ASSERT_TRUE(err);
  const gitFlowError* flow = findGitFlowError(*err);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->Code, "GIT_AUTH_REJECTED");
  EXPECT_EQ(err->message(),
            "git.example.com rejected the deployment's Git credentials: the token is expired or revoked, or it has no "
            "access to this repository. Ask an administrator to update TOLVANE_GIT_PASSWORD.");
  EXPECT_EQ(base::json::encode(flow->Details.at("host")), "\"git.example.com\"");
  const std::string original = base::json::encode(flow->Details.at("original_error"));
  EXPECT_EQ(original.find(password), std::string::npos) << original;
  EXPECT_EQ(original.find(basic), std::string::npos) << original;

  // A prompt git could not show, with a verdict that has no code: the
  // prompt explanation.
  const std::string prompt =
      "fatal: could not read Username for 'https://git.example.com': terminal prompts disabled\n";
  auto missing = classifyCredentialFailure(bg, dir, "root", prompt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(findGitFlowError(*missing)->Code, "GIT_AUTH_MISSING");
  // The prompt explanation comes without details, unlike the verdict error further down, which
  // carries the remote.
  EXPECT_TRUE(findGitFlowError(*missing)->Details.empty());
  EXPECT_EQ(missing->message(), credentialPromptFailureMessage(
                                    "fatal: could not read Username for 'https://git.example.com': terminal prompts "
                                    "disabled"));

  // The same prompt with no credential configured: the verdict's code,
  // with the remote and the output.
  configure("", "", "git.example.com");
  auto verdict = classifyCredentialFailure(bg, dir, "root", prompt);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(findGitFlowError(*verdict)->Code, "GIT_AUTH_MISSING");
  // (Details are JSON values: their members are written in name order.)
  EXPECT_EQ(base::json::encode(findGitFlowError(*verdict)->Details.at("remote")),
            R"({"auth":{"code":"GIT_AUTH_MISSING","configured":false,"host_matches":true,"message":)"
            R"("TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are not configured; a private remote on git.example.com )"
            R"j(will fail to authenticate (public remotes work)"},"host":"git.example.com","name":"origin",)j"
            R"("scheme":"https"})");

  EXPECT_FALSE(classifyCredentialFailure(bg, dir, "root", "fatal: not a git repository"));
  // No remote at all: a rejection names the configured host.
  const std::string bare = repoWithRemote("x", "https://a.example/x.git");
  git(bare, {"remote", "remove", "x"});
  // User name and password are still empty from the last configure(); a rejection is recognised
  // all the same, and the configured host alone is enough to name it.
  auto noRemote = classifyCredentialFailure(bg, bare, "root", "HTTP Basic: Access denied");
  ASSERT_TRUE(noRemote);
  EXPECT_EQ(base::json::encode(findGitFlowError(*noRemote)->Details.at("host")), "\"git.example.com\"");
}

}  // namespace
}  // namespace tolvane
