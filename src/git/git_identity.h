// The start-up line on the git commit identity of automated commits.
#pragma once

namespace tolvane {

// Logs whether a git commit identity is configured for the console's own
// commits. Never fails.
void logGitCommitIdentity();

}  // namespace tolvane
