// The project terminal sandbox as the terminals meet it: a non-administrator's
// command line is turned into a command confined to the project by the
// operating system's sandbox and bound to a per-command lease, which the
// command's owner releases when the command has ended. Two registries find
// a command's lease again: every sandboxed command's, and those holding a
// pseudo-terminal. This build has neither the sandbox nor pseudo-terminals,
// so no command is ever returned here; each attempt makes its lease and
// closes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/project_terminal_lease.h"
#include "sandbox/terminal_project_sandbox.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The wait for a sandboxed terminal command's output after it ended or its
// context did; a process still running then is killed.
inline constexpr std::chrono::seconds kProjectTerminalPipeWait{2};

// The sandboxed command for `line` in `workDir`, bound to a fresh lease for
// `username` in `root` under `generation`, not yet started: killed with its
// process group when `ctx` ends, its environment exactly
// `projectTerminalEnv(root, lease runtime)`, and the action that releases
// it (forgets it in both registries, then closes the lease; call it once the
// command has ended or was abandoned). Errors: the lease's, "unsupported"
// for a pseudo-terminal (this build has none), the sandbox invocation's;
// the lease is closed on each.
base::Result<ProjectTerminalCommand> projectTerminalCommand(const base::Context& ctx, std::string_view username,
                                                            std::string_view root, std::string_view workDir,
                                                            bool write, std::string_view line, uint64_t generation,
                                                            bool pty);

// Starts `command` on a pseudo-terminal: the lease's when it holds one,
// else a fresh one. This build has no pseudo-terminal facility: always the
// error "unsupported", nothing started.
base::Error startProjectTerminalPTY(const StreamCommand& command);

// The lease registered for a sandboxed command until its release, or null.
std::shared_ptr<projectTerminalLease> projectTerminalLeaseFor(const StreamCommand& command);

// "[Tolvane] ..." (`gitAuthFailure::hint`) for the last git credential
// failure the command's lease recorded, taken so it shows once; "" when
// there is none or the command has no registered lease.
std::string takeTerminalGitAuthFailure(const StreamCommand& command);

// Adds `lease` to the lease registry (and, with `pty`, the pseudo-terminal
// registry) and returns the action that removes it from both; for makers of
// sandboxed commands. Calling the action twice is harmless.
std::function<void()> registerProjectTerminalLease(const std::shared_ptr<projectTerminalLease>& lease, bool pty);

}  // namespace tolvane
