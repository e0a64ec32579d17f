#include "sandbox/project_git_proxy.h"

namespace tolvane {

std::string gitAuthFailure::hint() const {
  if (Policy) return "[Tolvane] " + Message;
  return "[Tolvane] " + Host + " rejected the deployment's Git credentials (HTTP " + std::to_string(Status) +
         "): the token is expired or revoked, or it has no access to this repository. Ask an administrator to "
         "update TOLVANE_GIT_PASSWORD.";
}

// Placeholder until the proxy serves: no lease gets one yet.
base::Result<std::unique_ptr<sessionGitProxy>> startGitProxy(std::string_view /*username*/, std::string_view /*root*/,
                                                             uint64_t /*generation*/,
                                                             gitAuthFailureRecorder& /*recorder*/) {
  return std::unique_ptr<sessionGitProxy>{};
}

}  // namespace tolvane
