/*
 * Sets the credential variables, refreshes the credential snapshot and then compares the exact log
 * line or remedy that the check produces.
 */
#include "install/git_remote_check.h"

#include <gtest/gtest.h>

#include "git/git_credentials.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

TEST(GitRemoteCredentials, StartupLineForEachState) {
  testing::TempDir d;
  const struct {
    std::optional<std::string> user, password;
    std::string line;
  } cases[] = {
      {"deploy-bot", "s3cr3t",
       "startup: Git remote credentials: HTTPS credential for git.example.com (user deploy-bot); administrators "
       "receive it directly, project sandboxes through the session Git proxy"},
      {std::nullopt, "s3cr3t",
       "startup: WARNING Git remote credentials: TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together"},
      {std::nullopt, std::nullopt,
       "startup: WARNING Git remote credentials: not configured; private HTTPS remotes will fail to authenticate "
       "(public remotes work)"},
  };
  for (const auto& c : cases) {
    // The environment file named here is never created, so the credentials come from the variables
    // alone. The mixed-case host is expected back in lower case.
    ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/none.env"},
                  {"TOLVANE_GIT_USERNAME", c.user},
                  {"TOLVANE_GIT_PASSWORD", c.password},
                  {"TOLVANE_GIT_HOST", "Git.Example.com"}};
    // Comes after the variables are set and is repeated for each case, so that the check sees this
    // case's values.
    snapshotGitCredentialFiles();
    LogCapture log;
    logGitRemoteCredentials();
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
  }
  // The table leaves out the user name; this leaves out the password. The remedy must name the
  // overridden environment file path.
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", d.path() + "/none.env"},
                {"TOLVANE_GIT_USERNAME", "deploy-bot"},
                {"TOLVANE_GIT_PASSWORD", std::nullopt}};
  snapshotGitCredentialFiles();
  EXPECT_EQ(checkGitRemoteCredentials().remedy,
            "Set both TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD in " + d.path() + "/none.env, or remove both");
}

}  // namespace
}  // namespace tolvane
