/*
 * Prepares what a confined command runs with: its search path, its environment, its umask-prefixed
 * shell line and the invocation that an engine builds from them. Paths are resolved and checked
 * here, before the engine is asked, so a replacement engine gets the same checked input. The
 * engine sits in one process-wide slot behind a mutex and starts out as the refusing one.
 */
#include "sandbox/terminal_project_sandbox.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "sandbox/sandbox_test_support.h"
#include "server/platform.h"

namespace tolvane {
namespace {

// This build's engine: the platform has no sandbox.
class UnsupportedSandboxEngine : public ProjectSandboxEngine {
 public:
  base::Result<SandboxInvocation> invocation(const std::string&, const std::string&, const std::string&, bool, bool,
                                             const projectTerminalRuntime*) const override {
    return base::fail(unsupportedPlatformError(std::string(kProjectSandboxUnsupported)));
  }
  sandboxAvailability probe(const base::Context&, const runtimeIdentity&) const override {
    return sandboxAvailability{.PlatformUnsupported = true};
  }
};

// The mutex guards the pointer only; an engine's methods run outside it, through a copy of the
// pointer.
struct EngineSlot {
  std::mutex mu;
  std::shared_ptr<const ProjectSandboxEngine> engine = std::make_shared<UnsupportedSandboxEngine>();
};

EngineSlot& engineSlot() {
  // Built on first use, so the slot is ready even for a caller that runs during static
  // initialisation.
  static EngineSlot slot;
  return slot;
}

}  // namespace

namespace sandbox_internal {
void installProjectSandboxEngine(std::shared_ptr<const ProjectSandboxEngine> engine) {
  // Null puts the refusing engine back, so the slot never holds null and callers can use the
  // pointer without a check.
  if (!engine) engine = std::make_shared<UnsupportedSandboxEngine>();
  std::lock_guard lock(engineSlot().mu);
  engineSlot().engine = std::move(engine);
}
}  // namespace sandbox_internal

std::shared_ptr<const ProjectSandboxEngine> projectSandboxEngine() {
  std::lock_guard lock(engineSlot().mu);
  // Returns a shared copy: an engine replaced during a call stays alive until that call is done
  // with it.
  return engineSlot().engine;
}

std::vector<gitConfigEntry> projectTerminalRuntime::gitProxyConfigEntries() const {
  // The proxy address alone decides; host and secret are expected to be set along with it.
  if (gitProxy.empty()) return {};
  return {
      {"url.http://" + gitProxy + "/" + gitHost + "/.insteadOf", "https://" + gitHost + "/"},
      {"http.http://" + gitProxy + "/.extraHeader", "X-Tolvane-Git-Lease: " + gitSecret},
  };
}

std::string trustedTerminalPath() {
  std::vector<std::string> candidates = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    // Empty elements are kept here and dropped below as relative.
    for (std::string_view part : base::text::split(path, ":")) candidates.emplace_back(part);
  }
  std::string out;
  std::unordered_set<std::string> seen;
  for (const std::string& candidate : candidates) {
    auto resolved = base::fsx::evalSymlinks(candidate);
    std::string dir = resolved ? *resolved : candidate;
    // Duplicates are judged after links are resolved: where /bin links to /usr/bin, only the first
    // of the two stays. A directory that does not resolve is kept as written if absolute.
    if (!base::path::isAbs(dir) || !seen.insert(dir).second) continue;
    if (!out.empty()) out.push_back(':');
    out += dir;
  }
  return out;
}

std::vector<std::string> projectTerminalEnv(std::string_view root, const projectTerminalRuntime* runtime) {
  auto resolved = base::fsx::evalSymlinks(std::string(root));
  const std::string home = resolved ? *resolved : std::string(root);
  std::vector<std::string> env = {
      "HOME=" + home,           "TMPDIR=" + home,         "LANG=C.UTF-8",
      "TERM=xterm-256color",    "GIT_CONFIG_NOSYSTEM=1",  "GIT_ATTR_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null", "GIT_PAGER=cat",     "GIT_TERMINAL_PROMPT=0",
      "GIT_OPTIONAL_LOCKS=0",
  };
  std::string searchPath = trustedTerminalPath();
  if (runtime != nullptr && !runtime->tools.empty()) {
    // In front, so a program in the tools directory is found before a system one of the same name.
    searchPath = runtime->tools + ":" + searchPath;
    env.push_back("DOCKER_CONFIG=" + runtime->tools);
    if (!runtime->state.empty()) env.push_back("BUILDX_CONFIG=" + base::path::join({runtime->state, "buildx"}));
    if (!runtime->socket.empty()) env.push_back("DOCKER_HOST=unix://" + runtime->socket);
  }
  // The order here sets the numbers of the GIT_CONFIG variables: safe directories first, then the
  // shared-repository entries, then the proxy's.
  std::vector<gitConfigEntry> entries = safeDirectoryEntries(home);
  for (auto& e : gitSharedRepositoryEntries()) entries.push_back(std::move(e));
  if (runtime != nullptr) {
    for (auto& e : runtime->gitProxyConfigEntries()) entries.push_back(std::move(e));
  }
  env = appendGitConfigEnv(std::move(env), entries);
  env.push_back("PATH=" + searchPath);
  return env;
}

std::string sandboxShellLine(std::string_view line) {
  // The umask is set in the same shell, so whatever the line starts inherits it.
  return "umask " + currentFilePolicy().UmaskString() + "; " + std::string(line);
}

base::Result<SandboxInvocation> projectSandboxInvocation(std::string_view root, std::string_view workDir,
                                                         std::string_view line, bool write,
                                                         const projectTerminalRuntime* runtime) {
  auto resolvedRoot = base::fsx::evalSymlinks(std::string(root));
  if (!resolvedRoot) return base::fail("project directory is unavailable");
  auto resolvedDir = base::fsx::evalSymlinks(std::string(workDir));
  // Both paths are compared with links resolved, so a link inside the project that leads out of it
  // is refused, although its written path looks contained.
  if (!resolvedDir || !pathWithinBase(*resolvedRoot, *resolvedDir)) {
    return base::fail("working directory is outside the assigned project");
  }
  // Looked up outside the sandbox and passed on, so the engine need not search for a shell itself.
  const bool hasBash = base::fsx::stat("/bin/bash").has_value();
  return projectSandboxEngine()->invocation(*resolvedRoot, *resolvedDir, sandboxShellLine(line), write, hasBash,
                                            runtime);
}

}  // namespace tolvane
