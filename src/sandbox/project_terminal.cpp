#include "sandbox/project_terminal.h"

#include "base/fsx/fsx.h"
#include "server/platform.h"

namespace tolvane {

base::Result<ProjectTerminalCommand> projectTerminalCommand(const base::Context& /*ctx*/, std::string_view /*username*/,
                                                            std::string_view root, std::string_view workDir,
                                                            bool write, std::string_view line,
                                                            uint64_t /*generation*/, bool pty) {
  if (pty) return base::fail(unsupportedPlatformError("unsupported"));
  auto invocation = projectSandboxInvocation(root, workDir, line, write);
  if (!invocation) return base::fail(std::move(invocation.error()));
  // No lease can be made on this build, so even an invocation the sandbox
  // granted has nothing to run under.
  return base::fail(unsupportedPlatformError(std::string(kProjectSandboxUnsupported)));
}

base::Error startProjectTerminalPTY(const StreamCommand& /*command*/) {
  return unsupportedPlatformError("unsupported");
}

std::shared_ptr<void> projectTerminalLeaseFor(const StreamCommand& /*command*/) { return nullptr; }

std::string takeTerminalGitAuthFailure(const StreamCommand& /*command*/) { return {}; }

}  // namespace tolvane
