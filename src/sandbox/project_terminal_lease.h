// A project command's lease: the private tools directory (sudo shim, docker
// wrappers, isolated client configuration, state directory), the filtering
// Docker proxy on the lease's own socket and, with a deployment credential,
// the session git proxy. One lease serves one sandboxed command and lives
// exactly as long as its owner keeps it open.
//
// Threads: the Docker proxy's server and the git proxy's server run on
// threads of their own from creation until `Close`; `Close` runs on whichever
// thread ends the command and cuts both off without waiting for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/response.h"
#include "sandbox/project_git_proxy.h"
#include "sandbox/terminal_project_sandbox.h"

namespace tolvane {

// Where every lease's tools directory is made, with the name prefix
// "tolv-tools-".
inline constexpr std::string_view kProjectToolsParent = "/tmp";
inline constexpr std::string_view kProjectToolsPrefix = "tolv-tools-";

// Owned by whoever made it (through the shared pointer); `Close` may be
// called from any thread, more than once.
class projectTerminalLease {
 public:
  virtual ~projectTerminalLease() = default;

  // The lease's paths and git-proxy settings, for `projectTerminalEnv` and
  // `projectSandboxInvocation`.
  virtual const projectTerminalRuntime& runtime() const = 0;

  // The project root as the creator gave it.
  virtual const std::string& root() const = 0;

  // Stops the lease's servers and removes its directory. Immediate and
  // idempotent.
  virtual void Close() = 0;

  // The last git credential failure the lease's git proxy recorded, taken
  // (the next call finds none until another is recorded). Still answers
  // after `Close`.
  virtual std::optional<gitAuthFailure> takeGitAuthFailure() = 0;

  // The failures queued since the last call, oldest first (at most 8 are
  // kept; later ones are dropped until the queue is taken). None without a
  // git proxy or after `Close`.
  virtual std::vector<gitAuthFailure> takeQueuedGitAuthFailures() = 0;
};

// Builds a lease for `username`'s command in `root` under the operations
// `generation`, in this order: the tools directory (0700, links resolved),
// "sudo" (0700), "state" (0700), "docker" and "docker-compose" (0700, only
// when a docker program is on the console's PATH), "config.json" (0600),
// the Docker proxy on "docker.sock" (0600; request headers within 10 s, no
// other limit), then the session git proxy. On any failure nothing is left
// behind and the error is returned: the directory's or file's own error,
// "start project Docker proxy: ..." for the socket, or the git proxy's.
base::Result<std::shared_ptr<projectTerminalLease>> newProjectTerminalLease(std::string_view username,
                                                                            std::string_view root,
                                                                            uint64_t generation);

// The handler of a lease's Docker socket for `username` in `root` under
// `generation`: the filtering Docker proxy, which lies above this layer.
using projectDockerProxyMaker =
    std::function<base::http::Handler(const std::string& username, const std::string& root, uint64_t generation)>;

// Installs the maker (start-up; tests may replace it, an empty one removes
// it). Until one is installed no lease can be made: `newProjectTerminalLease`
// fails with "start project Docker proxy: the Docker proxy is not installed"
// rather than serve an unfiltered or dead socket.
void setProjectDockerProxyMaker(projectDockerProxyMaker maker);

// The text of the project sudo shim.
std::string projectSudoShim();

// The isolated Docker client configuration: {"auths":{<the public
// registry's index address>:{}},"cliPluginsExtraDirs":[...]}, compact,
// keys sorted, no trailing newline; the list holds those of the three
// plug-in directories that exist (an empty list when none does).
std::string projectDockerConfig();

}  // namespace tolvane
