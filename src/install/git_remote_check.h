// The git remote credential check: whether the deployment credential is
// usable as configured, and the start-up line that reports it.
#pragma once

#include <string>

namespace tolvane {

// One finding of the check: "PASS", "WARNING" or "FAIL", a detail (never the
// password) and the remedy for anything short of a pass.
struct GitRemoteCredentialCheck {
  std::string status;
  std::string detail;
  std::string remedy;
};

// Judges the live credential pair: FAIL when only one half is set, PASS
// naming the host and user when both are, WARNING when neither is.
GitRemoteCredentialCheck checkGitRemoteCredentials();

// Logs "startup: Git remote credentials: <detail>" on a pass, else
// "startup: WARNING Git remote credentials: <detail>". Never fails.
void logGitRemoteCredentials();

}  // namespace tolvane
