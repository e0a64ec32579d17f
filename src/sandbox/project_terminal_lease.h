// A project command's lease: the private tools directory (sudo shim, docker
// wrappers, isolated client configuration, state directory), the filtering
// Docker proxy on the lease's own socket and, with a deployment credential,
// the session git proxy. One lease serves one sandboxed command and lives
// exactly as long as its owner keeps it open.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "sandbox/terminal_project_sandbox.h"

namespace tolvane {

// Owned by whoever made it (through the shared pointer); `Close` may be
// called from any thread, more than once.
class projectTerminalLease {
 public:
  virtual ~projectTerminalLease() = default;

  // The lease's paths and git-proxy settings, for `projectTerminalEnv` and
  // `projectSandboxInvocation`.
  virtual const projectTerminalRuntime& runtime() const = 0;

  // Stops the lease's servers and removes its directory. Immediate and
  // idempotent.
  virtual void Close() = 0;
};

// Builds a lease for `username`'s command in `root` under the operations
// `generation`; on any failure nothing is left behind and the error is
// returned.
base::Result<std::shared_ptr<projectTerminalLease>> newProjectTerminalLease(std::string_view username,
                                                                            std::string_view root,
                                                                            uint64_t generation);

}  // namespace tolvane
