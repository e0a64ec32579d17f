#include "git/git_credentials.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "server/env.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

// A service environment file in a temporary directory and a process
// environment without any git credential, as at a fresh start.
struct CredentialFiles {
  testing::TempDir dir;
  std::string path = dir.path() + "/service.env";
  ScopedEnv env{
      {"TOLVANE_SYSTEMD_ENV_PATH", path},       {"TOLVANE_GIT_USERNAME", std::nullopt},
      {"TOLVANE_GIT_PASSWORD", std::nullopt},   {"TOLVANE_GIT_HOST", std::nullopt},
      {"QUENDRILL_GIT_USERNAME", std::nullopt}, {"QUENDRILL_GIT_PASSWORD", std::nullopt},
      {"QUENDRILL_GIT_HOST", std::nullopt},
  };

  void write(const std::string& content) const { dir.write("service.env", content); }
  // What start-up does: load the file into the environment, then take the baseline.
  void start(const std::string& content) const {
    write(content);
    loadDotEnv(path);
    snapshotGitCredentialFiles();
  }
};

std::string pairText() {
  auto pair = gitHTTPCloneCredentials();
  if (!pair) return "error: " + pair.error().message();
  return pair->configured ? pair->username + "/" + pair->password : "not configured";
}

TEST(GitCredentials, AnEditedServiceFileTakesEffectAtOnce) {
  CredentialFiles f;
  f.start("TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=first-token\n");
  EXPECT_EQ(pairText(), "deploy-bot/first-token");

  f.write("TOLVANE_GIT_USERNAME=deploy-bot\nTOLVANE_GIT_PASSWORD=the-second-token\n");
  EXPECT_EQ(pairText(), "deploy-bot/the-second-token");

  // Removing the line unsets the password even though the process still holds the old value.
  f.write("TOLVANE_GIT_USERNAME=deploy-bot\n");
  EXPECT_EQ(pairText(), "error: TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together");
  EXPECT_FALSE(gitHTTPAuthEntries());

  // A file that disappears reads as empty: both values came from it.
  ::unlink(f.path.c_str());
  EXPECT_EQ(pairText(), "not configured");
}

TEST(GitCredentials, AProcessValueOfItsOwnIgnoresFileEdits) {
  CredentialFiles f;
  f.env.set("TOLVANE_GIT_USERNAME", "ops");
  f.env.set("TOLVANE_GIT_PASSWORD", "from-the-unit");
  f.start("TOLVANE_GIT_PASSWORD=from-the-file\n");
  EXPECT_EQ(pairText(), "ops/from-the-unit");
  f.write("TOLVANE_GIT_PASSWORD=edited-in-the-file\n");
  EXPECT_EQ(pairText(), "ops/from-the-unit");
}

TEST(GitCredentials, HostFromTheFileUnderEitherName) {
  CredentialFiles f;
  f.start("");
  EXPECT_EQ(gitConfiguredHost(), kDefaultGitHost);
  f.write("QUENDRILL_GIT_HOST= Legacy.Example.com \n");
  EXPECT_EQ(gitConfiguredHost(), "legacy.example.com");
  f.write("QUENDRILL_GIT_HOST=legacy.example.com\nTOLVANE_GIT_HOST=current.example.com\n");
  EXPECT_EQ(gitConfiguredHost(), "current.example.com");
}

TEST(GitCredentials, HeaderOnlyForTheConfiguredHost) {
  CredentialFiles f;
  f.env.set("TOLVANE_GIT_USERNAME", " deploy-bot ");
  f.env.set("TOLVANE_GIT_PASSWORD", "tok:en ");
  f.env.set("TOLVANE_GIT_HOST", "Git.Example.COM");
  f.start("");

  auto entries = gitHTTPAuthEntries();
  ASSERT_TRUE(entries);
  EXPECT_EQ(
      *entries,
      (std::vector<gitConfigEntry>{{"http.https://git.example.com/.extraHeader",
                                    "Authorization: Basic " + base::crypto::base64Encode("deploy-bot:tok:en ")}}));
  auto same = resolveGitCredential(" git.example.com");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->host, "git.example.com");
  auto other = resolveGitCredential("example.com");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  f.env.set("TOLVANE_GIT_USERNAME", std::nullopt);
  EXPECT_EQ(resolveGitCredential("git.example.com").error().message(),
            "TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together");
}

TEST(GitCredentials, RedactsThePasswordAndItsHeaderForm) {
  CredentialFiles f;
  f.env.set("TOLVANE_GIT_USERNAME", "deploy-bot");
  f.env.set("TOLVANE_GIT_PASSWORD", "s3cr3t-token");
  f.start("");
  const std::string header = base::crypto::base64Encode("deploy-bot:s3cr3t-token");
  EXPECT_EQ(redactGitSecrets("fatal: https://deploy-bot:s3cr3t-token@host/ Authorization: Basic " + header),
            "fatal: https://deploy-bot:***@host/ Authorization: Basic ***");

  f.env.set("TOLVANE_GIT_PASSWORD", std::nullopt);
  EXPECT_EQ(redactGitSecrets("deploy-bot s3cr3t-token"), "deploy-bot s3cr3t-token");
}

TEST(GitCredentials, ClassifiesRemotes) {
  const struct {
    std::string url, scheme, host;
  } cases[] = {
      {"https://Git.Example.com:8443/team/app.git", "https", "git.example.com"},
      {" HTTP://example.com/app", "http", "example.com"},
      {"ssh://git@Example.com:22/app", "ssh", "example.com"},
      {"git://[::1]:9418/app", "git", "::1"},
      {"git@Example.COM:team/app.git", "ssh", "example.com"},
      {"example.com:team/app.git", "local", ""},
      {"C:\\repos\\app", "local", ""},
      {"file:///srv/git/app@v1:x", "local", ""},
      {"/srv/git/app", "local", ""},
      {"https://exa mple.com/app", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyGitRemoteURL(c.url), std::make_pair(c.scheme, c.host)) << c.url;
  }
}

TEST(GitCredentials, PromptFailures) {
  EXPECT_TRUE(isGitCredentialPromptFailure(
      "fatal: could not read Username for 'https://example.com': terminal prompts disabled"));
  EXPECT_TRUE(isGitCredentialPromptFailure("fatal: could not read Password for 'x': No such device or address"));
  EXPECT_FALSE(isGitCredentialPromptFailure("fatal: Authentication failed for 'https://example.com/'"));
  EXPECT_FALSE(isGitCredentialPromptFailure("terminal prompts disabled"));
}

}  // namespace
}  // namespace tolvane
