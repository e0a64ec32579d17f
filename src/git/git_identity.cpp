// The identity is handed to git per command by the git runner, which arrives
// with the git engine; start-up only reports what is configured.
#include "git/git_identity.h"

#include "base/log.h"
#include "server/config_env.h"

namespace tolvane {

void logGitCommitIdentity() {
  const std::string name = appEnv("TOLVANE_GIT_AUTHOR_NAME");
  const std::string email = appEnv("TOLVANE_GIT_AUTHOR_EMAIL");
  if (name.empty() && email.empty()) {
    base::log::print(
        "startup: Git commit identity not configured at app level; automated commits require repository or user "
        "Git config");
    return;
  }
  if (name.empty() || email.empty()) {
    base::log::print(
        "startup: WARNING Git commit identity configuration is incomplete: TOLVANE_GIT_AUTHOR_NAME and "
        "TOLVANE_GIT_AUTHOR_EMAIL must be set together");
    return;
  }
  base::log::printf("startup: Git commit identity {} <{}> available through per-command config", name, email);
}

}  // namespace tolvane
