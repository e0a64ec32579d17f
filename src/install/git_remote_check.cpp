// The doctor's full remote check (probing the configured host) arrives with
// the diagnostics subsystem; until then start-up reports whether the
// credential pair is usable as configured.
#include "install/git_remote_check.h"

#include "base/log.h"
#include "server/config_env.h"

namespace tolvane {

void logGitRemoteCredentials() {
  const std::string user = appEnv("TOLVANE_GIT_USERNAME");
  const auto password = lookupAppEnv("TOLVANE_GIT_PASSWORD");
  const bool hasPassword = password && !password->empty();
  if (user.empty() != !hasPassword) {
    base::log::print(
        "startup: WARNING Git remote credentials: TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set together");
    return;
  }
  base::log::printf("startup: Git remote credentials: {}",
                    user.empty() ? "not configured (HTTPS remotes that need a login will fail)" : "configured");
}

}  // namespace tolvane
