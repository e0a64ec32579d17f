// Which git commands the project sandbox must confine, and what it answers
// for them on this platform: an enabled administrator's git runs as the
// console's own, every other acting user's git belongs in a project
// terminal lease, and without an operating-system sandbox such a command
// fails before any process starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/git_exec.h"

namespace tolvane {

// The failure of every command that needs the project terminal sandbox here.
inline constexpr std::string_view kProjectSandboxUnsupportedMessage =
    "Project terminal requires an OS sandbox; this platform is unsupported";

// That failure as an unsupported-platform error.
base::Error projectSandboxUnsupportedError();

// None (the caller builds an ordinary git command) when `ctx` carries no
// acting user, or when the actor is an enabled user whose role is exactly
// "admin" and the sandbox is not forced. Otherwise a command that fails
// when started with kProjectSandboxUnsupportedMessage and starts no
// process. Reads the user snapshot once.
std::optional<PreparedGitCommand> scopedOperationsGitCommand(const base::Context& ctx, std::string_view dir,
                                                             const std::vector<std::string>& args);

// Hands `scopedOperationsGitCommand` to the git engine, which asks it for
// every git command of an acting user. Called by the wiring at start-up;
// calling it again changes nothing.
void installScopedOperationsGitCommand();

}  // namespace tolvane
