// For tests only: a stand-in for the operating system's sandbox that runs
// the line with "/bin/sh -c" in the working directory with exactly the
// environment given, confining nothing. Nothing but test code may include
// this header; no setting, flag or variable installs the stand-in.
#pragma once

#include <memory>
#include <string>

#include "sandbox/terminal_project_sandbox.h"

namespace tolvane {

namespace sandbox_internal {
// Replaces the engine (nullptr puts this build's own back).
void installProjectSandboxEngine(std::shared_ptr<const ProjectSandboxEngine> engine);
}  // namespace sandbox_internal

namespace sandbox_testing {

// With `docker` set, a line's first command "docker" runs that program
// instead of the one the sandbox's search path would find (whose fixed
// directories come before the console's PATH). With `binDir` set, the line
// runs with that directory first on its PATH, so that programs placed there
// (recording stand-ins of build tools) answer in place of the machine's.
class PassThroughSandbox : public ProjectSandboxEngine {
 public:
  explicit PassThroughSandbox(std::string docker = {}, std::string binDir = {})
      : docker_(std::move(docker)), binDir_(std::move(binDir)) {}
  base::Result<SandboxInvocation> invocation(const std::string&, const std::string&, const std::string& line, bool,
                                             bool, const projectTerminalRuntime*) const override {
    std::string run = line;
    if (const auto at = run.find("; docker "); !docker_.empty() && at != std::string::npos) {
      run.replace(at + 2, 6, docker_);
    }
    if (!binDir_.empty()) run = "PATH=" + shellWord(binDir_) + ":\"$PATH\"; export PATH; " + run;
    return SandboxInvocation{"/bin/sh", {"-c", run}};
  }
  sandboxAvailability probe(const base::Context&, const runtimeIdentity&) const override {
    return sandboxAvailability{.Available = true, .Engine = "pass-through"};
  }

 private:
  static std::string shellWord(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string docker_;
  std::string binDir_;
};

// Installs the pass-through sandbox for its lifetime.
class ScopedPassThroughSandbox {
 public:
  explicit ScopedPassThroughSandbox(std::string docker = {}, std::string binDir = {}) {
    sandbox_internal::installProjectSandboxEngine(
        std::make_shared<PassThroughSandbox>(std::move(docker), std::move(binDir)));
  }
  ~ScopedPassThroughSandbox() { sandbox_internal::installProjectSandboxEngine(nullptr); }
  ScopedPassThroughSandbox(const ScopedPassThroughSandbox&) = delete;
  ScopedPassThroughSandbox& operator=(const ScopedPassThroughSandbox&) = delete;
};

}  // namespace sandbox_testing
}  // namespace tolvane
