// Which git commands the project sandbox must confine, and what it answers
// for them: an enabled administrator's git runs as the console's own (unless
// the actor forces the sandbox, as auto-pull does); every other acting
// user's git is checked against the account, its projects and its terminal
// rules, and belongs in a project terminal lease. Without an
// operating-system sandbox (this platform) such a command fails when it is
// started, before any process runs.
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

// The shell line that runs git with `args` confined: every word single
// quoted ("git'x" as 'git'\''x'), preceded by "-c core.hooksPath=/dev/null
// -c core.fsmonitor=false -c credential.helper=" when `harden`.
std::string operationsGitShellLine(const std::vector<std::string>& args, bool harden);

// None (the caller builds an ordinary git command) when `ctx` carries no
// acting user, or when the actor is an enabled user whose role is exactly
// "admin" and the sandbox is not forced. Otherwise the confined command,
// or one that fails when started with the first refusal that applies:
// "User access is unavailable", "Terminal access is unavailable", "Git path
// is outside an assigned project", "Git command is not permitted by this
// user's terminal rules" (terminal access "write" only), the lease's error,
// then the sandbox's refusal (kProjectSandboxUnsupportedMessage on this
// platform). A refusal leaves no lease behind.
//
// The confined command runs the sandbox's invocation in `dir` with exactly
// the lease's `projectTerminalEnv`, on a child of `ctx` registered under the
// actor's generation (a stale one cancels it at once). Its lease lives until
// `ctx` ends, not until git exits: one waiter thread per command then
// unregisters it, cancels the child and closes the lease. The caller has
// nothing to release.
std::optional<PreparedGitCommand> scopedOperationsGitCommand(const base::Context& ctx, std::string_view dir,
                                                             const std::vector<std::string>& args);

// Hands `scopedOperationsGitCommand` to the git engine, which asks it for
// every git command of an acting user. Called by the wiring at start-up;
// calling it again changes nothing.
void installScopedOperationsGitCommand();

}  // namespace tolvane
