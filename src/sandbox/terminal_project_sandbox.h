// How a command runs confined to a project: the program and arguments that
// run a shell line inside the operating system's sandbox, and the command's
// whole environment, built from nothing. The sandbox itself is an engine
// behind `projectSandboxInvocation`; this build's engine refuses every
// invocation (the platform has none), so nothing confined ever starts here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/git_config_entry.h"
#include "sandbox/sandbox_availability.h"
#include "server/runtime_identity.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The refusal of every confined command on this platform.
inline constexpr std::string_view kProjectSandboxUnsupported =
    "Project terminal requires an OS sandbox; this platform is unsupported";

// The paths and git-proxy settings of a lease that decide a sandboxed
// command's Docker and git environment. Only `tools` may be set (Compose
// rendering); then the others are empty.
struct projectTerminalRuntime {
  std::string tools;      // the lease's tools directory, links resolved
  std::string state;      // tools + "/state"
  std::string socket;     // tools + "/docker.sock"
  std::string tty;        // the pseudo-terminal's device; "" without one
  std::string gitProxy;   // "127.0.0.1:<port>"; "" without a git proxy
  std::string gitSecret;  // 64 lower-case hex characters; "" without
  std::string gitHost;    // the git host the proxy serves; "" without

  // None without a git proxy; else the "url.<proxy>/<host>/.insteadOf"
  // rewrite of "https://<host>/" and the lease header for the proxy.
  std::vector<gitConfigEntry> gitProxyConfigEntries() const;
};

// The search path of sandboxed commands: /opt/homebrew/bin, /usr/local/bin,
// /usr/bin, /bin, /usr/sbin, /sbin, then the console's PATH, each with its
// links resolved (as written when that fails), relative and repeated
// entries dropped, joined by ":".
std::string trustedTerminalPath();

// The complete environment of a sandboxed command in `root`, in a fixed
// order: HOME and TMPDIR (the root, links resolved), LANG, TERM, the six
// git switches, then with `runtime->tools` DOCKER_CONFIG (and BUILDX_CONFIG
// with a state directory, DOCKER_HOST with a socket), the git configuration
// (safe directories, the shared-repository mode, the git proxy) as numbered
// variables, and PATH last (the tools directory first when given). Nothing
// of the console's own environment is inherited.
std::vector<std::string> projectTerminalEnv(std::string_view root, const projectTerminalRuntime* runtime = nullptr);

// "umask <policy umask, 4 octal digits>; <line>".
std::string sandboxShellLine(std::string_view line);

// The program and arguments that run `line` in a shell confined to `root`,
// started in `workDir` with exactly `projectTerminalEnv(root, runtime)`;
// read-only unless `write`. Refusals: "project directory is unavailable"
// (the root does not resolve), "working directory is outside the assigned
// project" (the directory, links resolved, is not in the root), then the
// engine's (here kProjectSandboxUnsupported, an unsupported-platform error).
base::Result<SandboxInvocation> projectSandboxInvocation(std::string_view root, std::string_view workDir,
                                                         std::string_view line, bool write,
                                                         const projectTerminalRuntime* runtime = nullptr);

// The operating system's sandbox under `projectSandboxInvocation`.
class ProjectSandboxEngine {
 public:
  virtual ~ProjectSandboxEngine() = default;
  // The program and arguments for the formed `line` (umask first) in the
  // resolved root and directory; `hasBash` tells whether /bin/bash exists.
  virtual base::Result<SandboxInvocation> invocation(const std::string& root, const std::string& workDir,
                                                     const std::string& line, bool write, bool hasBash,
                                                     const projectTerminalRuntime* runtime) const = 0;
  // Whether the sandbox works for the service account, within 10 s.
  virtual sandboxAvailability probe(const base::Context& ctx, const runtimeIdentity& identity) const = 0;
};

// The engine in force: this build's refusing one unless a test installed
// another (sandbox_test_support.h).
std::shared_ptr<const ProjectSandboxEngine> projectSandboxEngine();

}  // namespace tolvane
