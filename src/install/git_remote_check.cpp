/*
 * Turns the deployment's Git credential setting into a status, a detail and a remedy, and writes a
 * log line from it. The log line carries only the detail, so the remedy reaches only callers that
 * use checkGitRemoteCredentials directly.
 */
#include "install/git_remote_check.h"

#include "base/log.h"
#include "git/git_credentials.h"
#include "server/env.h"

namespace tolvane {

GitRemoteCredentialCheck checkGitRemoteCredentials() {
  auto pair = gitHTTPCloneCredentials();
  // An error here is a half-set pair; having neither half is a valid pair with configured false,
  // which falls through to the WARNING at the end.
  if (!pair) {
    return {
        "FAIL", pair.error().message(),
        fmt::format("Set both TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD in {}, or remove both", systemdEnvPath())};
  }
  if (pair->configured) {
    return {"PASS",
            fmt::format("HTTPS credential for {} (user {}); administrators receive it directly, project sandboxes "
                        "through the session Git proxy",
                        gitConfiguredHost(), pair->username),
            ""};
  }
  return {"WARNING", "not configured; private HTTPS remotes will fail to authenticate (public remotes work)",
          fmt::format("Set TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD (a token) and, for a host other than {}, "
                      "TOLVANE_GIT_HOST in {}",
                      kDefaultGitHost, systemdEnvPath())};
}

void logGitRemoteCredentials() {
  const GitRemoteCredentialCheck check = checkGitRemoteCredentials();
  if (check.status == "PASS") {
    base::log::printf("startup: Git remote credentials: {}", check.detail);
  } else {
    // FAIL is logged as WARNING too, so a half-set pair does not stand out by its level.
    base::log::printf("startup: WARNING Git remote credentials: {}", check.detail);
  }
}

}  // namespace tolvane
