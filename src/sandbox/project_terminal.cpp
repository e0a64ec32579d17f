#include "sandbox/project_terminal.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "server/platform.h"

namespace tolvane {
namespace {

// A command is found by the lease it carries (`StreamCommand::lease`):
// copies of the command made while it is prepared and run all name the same
// lease.
struct LeaseRegistry {
  std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<projectTerminalLease>> leases;
  std::unordered_map<const void*, std::shared_ptr<projectTerminalLease>> ptys;
};
LeaseRegistry& registry() {
  static LeaseRegistry* r = new LeaseRegistry;  // never destroyed: leases may outlive main
  return *r;
}

// This build's pseudo-terminal facility.
base::Error noPseudoTerminal() { return unsupportedPlatformError("unsupported"); }

}  // namespace

std::function<void()> registerProjectTerminalLease(const std::shared_ptr<projectTerminalLease>& lease, bool pty) {
  const void* key = lease.get();
  {
    std::lock_guard lock(registry().mu);
    registry().leases[key] = lease;
    if (pty) registry().ptys[key] = lease;
  }
  return [key] {
    std::lock_guard lock(registry().mu);
    registry().leases.erase(key);
    registry().ptys.erase(key);
  };
}

base::Result<ProjectTerminalCommand> projectTerminalCommand(const base::Context& ctx, std::string_view username,
                                                            std::string_view root, std::string_view workDir,
                                                            bool write, std::string_view line, uint64_t generation,
                                                            bool pty) {
  auto made = newProjectTerminalLease(username, root, generation);
  if (!made) return base::fail(std::move(made.error()));
  std::shared_ptr<projectTerminalLease> lease = std::move(*made);
  if (pty) {
    // Opening the pair fails on this build; with a facility the lease would
    // keep both sides and name the terminal side in its runtime's `tty`.
    lease->Close();
    return base::fail(noPseudoTerminal());
  }
  auto invocation = projectSandboxInvocation(root, workDir, line, write, &lease->runtime());
  if (!invocation) {
    lease->Close();
    return base::fail(std::move(invocation.error()));
  }

  ProjectTerminalCommand out;
  // The runners kill the command's whole process group when `ctx` ends.
  out.command.ctx = ctx;
  out.command.pipeWait = kProjectTerminalPipeWait;
  out.command.command.path = std::move(invocation->program);
  out.command.command.args = std::move(invocation->args);
  out.command.command.env = projectTerminalEnv(root, &lease->runtime());
  out.command.command.dir = std::string(workDir);
  out.command.lease = lease;
  auto unregister = registerProjectTerminalLease(lease, false);
  out.release = [unregister = std::move(unregister), lease, done = std::make_shared<std::atomic<bool>>(false)] {
    if (done->exchange(true)) return;
    unregister();
    lease->Close();
  };
  return out;
}

base::Error startProjectTerminalPTY(const StreamCommand& /*command*/) {
  // Neither a registered lease's pair nor a fresh one can exist here.
  return noPseudoTerminal();
}

std::shared_ptr<projectTerminalLease> projectTerminalLeaseFor(const StreamCommand& command) {
  if (!command.lease) return nullptr;
  std::lock_guard lock(registry().mu);
  auto it = registry().leases.find(command.lease.get());
  return it == registry().leases.end() ? nullptr : it->second;
}

std::string takeTerminalGitAuthFailure(const StreamCommand& command) {
  auto lease = projectTerminalLeaseFor(command);
  if (!lease) return {};
  auto failure = lease->takeGitAuthFailure();
  return failure ? failure->hint() : std::string();
}

}  // namespace tolvane
