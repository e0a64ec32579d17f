// The environment administrators' terminal commands run with: git and build
// tools set up for a terminal, the git credential offered as it is to the
// console's own git, and none of the console's settings or secrets.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

// The console's environment without SUDO_PASSWORD and the TOLVANE_ and
// QUENDRILL_ settings; BUILDKIT_PROGRESS=plain, GIT_PAGER=cat and
// GIT_TERMINAL_PROMPT=0 in place of any earlier value; then the credential's
// configuration entries (none when it cannot be read) and the
// shared-repository entry of the file-mode policy, as numbered git
// configuration variables.
std::vector<std::string> adminTerminalGitEnvironment();

// The environment of an administrator's one-shot shell command: the
// console's environment without SUDO_PASSWORD and the TOLVANE_ and
// QUENDRILL_ settings, BUILDKIT_PROGRESS=plain in place of any earlier
// value, then the credential's configuration entries (none when it cannot
// be read).
std::vector<std::string> oneShotCommandGitEnvironment();

}  // namespace tolvane
