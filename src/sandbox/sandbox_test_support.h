// For tests only: a stand-in for the operating system's sandbox that runs
// the line with "/bin/sh -c" in the working directory with exactly the
// environment given, confining nothing. Nothing but test code may include
// this header; no setting, flag or variable installs the stand-in.
#pragma once

#include <dirent.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/http/request.h"
#include "sandbox/project_terminal_lease.h"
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

// Installs, for its lifetime, a stand-in for the Docker proxy of every
// lease: it answers each request 200 with "<user> <root> <generation>".
class ScopedDockerProxyStandIn {
 public:
  ScopedDockerProxyStandIn() {
    setProjectDockerProxyMaker([](const std::string& username, const std::string& root, uint64_t generation) {
      const std::string who = username + " " + root + " " + std::to_string(generation);
      return base::http::Handler([who](base::http::ResponseWriter& w, base::http::Request&) {
        w.writeHeader(200);
        (void)w.write(who);
      });
    });
  }
  ~ScopedDockerProxyStandIn() { setProjectDockerProxyMaker({}); }
  ScopedDockerProxyStandIn(const ScopedDockerProxyStandIn&) = delete;
  ScopedDockerProxyStandIn& operator=(const ScopedDockerProxyStandIn&) = delete;
};

// The lease directories ("tolv-tools-*") now in /tmp, as full paths.
inline std::set<std::string> leaseDirectories() {
  std::set<std::string> out;
  DIR* d = ::opendir(std::string(kProjectToolsParent).c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.starts_with(kProjectToolsPrefix)) out.insert(std::string(kProjectToolsParent) + "/" + name);
  }
  ::closedir(d);
  return out;
}

// Those of `now` that were not in `before`: the lease directories made
// since, and still there. Other processes' leases made in between would
// show too, so callers take `before` right before the step they check.
inline std::set<std::string> newLeaseDirectories(const std::set<std::string>& before,
                                                 const std::set<std::string>& now = leaseDirectories()) {
  std::set<std::string> out;
  for (const auto& d : now) {
    if (!before.contains(d)) out.insert(d);
  }
  return out;
}

// Whether every lease directory not in `before` goes within 10 s. Leases
// close as their owners finish, and /tmp is shared with tests running
// beside this one in other processes, whose leases come and go too.
inline bool newLeaseDirectoriesGone(const std::set<std::string>& before) {
  for (int i = 0; i < 1000; ++i) {
    if (newLeaseDirectories(before).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace sandbox_testing
}  // namespace tolvane
