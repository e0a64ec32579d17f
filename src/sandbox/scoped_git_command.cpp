#include "sandbox/scoped_git_command.h"

#include "access/user_snapshot.h"
#include "server/operations_registry.h"
#include "server/platform.h"

namespace tolvane {

base::Error projectSandboxUnsupportedError() {
  return unsupportedPlatformError(std::string(kProjectSandboxUnsupportedMessage));
}

std::optional<PreparedGitCommand> scopedOperationsGitCommand(const base::Context& ctx, std::string_view dir,
                                                             const std::vector<std::string>& args) {
  const operationsActor* actor = operationsActorFrom(ctx);
  if (actor == nullptr) return std::nullopt;
  if (!actor->forceSandbox) {
    auto user = getUser(actor->username);
    if (user != nullptr && user->Enabled && user->Role == "admin") return std::nullopt;
  }
  // The command a lease would confine; it never starts here.
  PreparedGitCommand confined{ctx, {}, projectSandboxUnsupportedError()};
  confined.command.path = "git";
  confined.command.args = args;
  if (!dir.empty()) confined.command.args.insert(confined.command.args.begin(), {"-C", std::string(dir)});
  return confined;
}

void installScopedOperationsGitCommand() { setScopedGitCommandFunc(&scopedOperationsGitCommand); }

}  // namespace tolvane
