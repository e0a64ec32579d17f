// The project terminal sandbox as the terminals meet it: a non-administrator's
// command line is turned into a command confined to the project by the
// operating system's sandbox and bound to a per-command lease. This build
// has neither the sandbox nor pseudo-terminals, so every function here
// refuses as documented, and no lease ever exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/terminal_project_sandbox.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// Would return the sandboxed command for `line` bound to a fresh lease and
// the action releasing it. Here: "unsupported" when a pseudo-terminal is
// wanted, else the refusal of `projectSandboxInvocation`. Never a command.
base::Result<ProjectTerminalCommand> projectTerminalCommand(const base::Context& ctx, std::string_view username,
                                                            std::string_view root, std::string_view workDir,
                                                            bool write, std::string_view line, uint64_t generation,
                                                            bool pty);

// The error of starting `command` on a pseudo-terminal: always
// "unsupported" here.
base::Error startProjectTerminalPTY(const StreamCommand& command);

// The lease the sandbox registered for `command`: none here.
std::shared_ptr<void> projectTerminalLeaseFor(const StreamCommand& command);

// "[Tolvane] ..." when the command's lease saw its git credential rejected;
// "" here, as no lease exists.
std::string takeTerminalGitAuthFailure(const StreamCommand& command);

}  // namespace tolvane
