// The start-up line on the git remote credentials.
#pragma once

namespace tolvane {

// Checks the configured git remote credentials and logs the outcome
// ("startup: Git remote credentials: ..." or a WARNING). Never fails.
void logGitRemoteCredentials();

}  // namespace tolvane
