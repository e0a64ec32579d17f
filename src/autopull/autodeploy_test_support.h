// For tests only: what auto-pull's and a deployment's sandboxed steps meet
// in tests. The enabling account's git run unconfined, a stand-in lease
// (this build cannot make a real one) that counts how often it was opened
// and closed, and recording stand-ins for the build tools in a folder that
// the sandbox double puts first on each command's PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autopull/autodeploy_run.h"
#include "base/fsx/fsx.h"
#include "git/git_exec.h"
#include "sandbox/project_terminal_lease.h"
#include "server/operations_registry.h"
#include "support/executable.h"

namespace tolvane::autopull_testing {

// `actor`'s git run as the console's own, hardened as the actor asks and
// with the file transport let through, so that a bare repository on disk
// stands in for the HTTPS remote the sandbox would reach through its proxy.
inline PreparedGitCommand unconfinedGit(const operationsActor& actor, const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> full;
  if (actor.hardenGitConfig) {
    full = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "credential.helper="};
  }
  full.insert(full.end(), args.begin(), args.end());
  PreparedGitCommand command = gitCommand(base::Context::background(), dir, std::move(full));
  command.ctx = ctx;
  if (command.command.env) {
    for (std::string& entry : *command.command.env) {
      if (entry.starts_with("GIT_ALLOW_PROTOCOL=")) entry += ":file";
    }
  }
  return command;
}

// A lease with nothing behind it: its runtime is empty, so the command's
// environment is the sandbox's own without a tools directory.
class CountingLease : public projectTerminalLease {
 public:
  CountingLease(std::atomic<int>& closed, std::string root) : root_(std::move(root)), closed_(closed) {}
  const projectTerminalRuntime& runtime() const override { return runtime_; }
  const std::string& root() const override { return root_; }
  void Close() override {
    if (!done_.exchange(true)) ++closed_;
  }
  std::optional<gitAuthFailure> takeGitAuthFailure() override { return std::nullopt; }
  std::vector<gitAuthFailure> takeQueuedGitAuthFailures() override { return {}; }

 private:
  projectTerminalRuntime runtime_;
  std::string root_;
  std::atomic<int>& closed_;
  std::atomic<bool> done_{false};
};

// Puts the counting lease in place of `newProjectTerminalLease` for its
// lifetime; `refusal` set makes every opening fail with that text.
class ScopedLeaseStandIn {
 public:
  ScopedLeaseStandIn() : saved_(autopull_internal::autoDeployLeaseOpener) {
    autopull_internal::autoDeployLeaseOpener = [this](std::string_view username, std::string_view root,
                                                      uint64_t) -> base::Result<std::shared_ptr<projectTerminalLease>> {
      lastUser = std::string(username);
      if (!refusal.empty()) return base::fail(base::Error(refusal));
      ++opened;
      return std::make_shared<CountingLease>(closed, std::string(root));
    };
  }
  ~ScopedLeaseStandIn() { autopull_internal::autoDeployLeaseOpener = saved_; }
  ScopedLeaseStandIn(const ScopedLeaseStandIn&) = delete;
  ScopedLeaseStandIn& operator=(const ScopedLeaseStandIn&) = delete;

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::string refusal;
  std::string lastUser;

 private:
  autopull_internal::LeaseOpener saved_;
};

// Counts the Compose supervisor's wake signals for its lifetime.
class ScopedWakeCounter {
 public:
  ScopedWakeCounter() : saved_(autopull_internal::autoDeployComposeWake) {
    autopull_internal::autoDeployComposeWake = [this] { ++wakes; };
  }
  ~ScopedWakeCounter() { autopull_internal::autoDeployComposeWake = saved_; }
  ScopedWakeCounter(const ScopedWakeCounter&) = delete;
  ScopedWakeCounter& operator=(const ScopedWakeCounter&) = delete;
  std::atomic<int> wakes{0};

 private:
  std::function<void()> saved_;
};

// composer, php, npm, pnpm, yarn, bun, go, cargo and python3 as scripts in
// one folder: each appends "<name> <arguments> @ <working directory>" to
// calls.log beside it and exits with the status `fail` gave it (0 else).
class RecordingTools {
 public:
  RecordingTools() {
    for (const char* name : {"composer", "php", "npm", "pnpm", "yarn", "bun", "go", "cargo", "python3"}) {
      install(dir_.path() + "/" + name);
    }
  }
  const std::string& binDir() const { return dir_.path(); }

  // Writes the recording script at `path` (also usable as a project's own
  // .venv/bin/python).
  void install(const std::string& path) const {
    const std::string script =
        "#!/bin/sh\n"
        "name=$(basename \"$0\")\n"
        "{ printf '%s' \"$name\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf ' @ %s\\n' \"$(pwd)\"; } >> '" +
        dir_.path() + "/calls.log'\n"
        "if [ -f '" + dir_.path() + "'/\"$name.status\" ]; then exit \"$(cat '" + dir_.path() +
        "'/\"$name.status\")\"; fi\n"
        "exit 0\n";
    ASSERT_TRUE(base::fsx::writeFile(path, script));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Makes the tool `name` exit with `status` from now on.
  void fail(const std::string& name, int status) const {
    ASSERT_TRUE(base::fsx::writeFile(dir_.path() + "/" + name + ".status", std::to_string(status)));
  }
  // The recorded calls, one per line; forgets them with `clear`.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto data = base::fsx::readFile(dir_.path() + "/calls.log");
    if (!data) return out;
    std::string_view rest = *data;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
  }
  void clear() const {
    (void)::unlink((dir_.path() + "/calls.log").c_str());
    for (const char* name : {"composer", "php", "npm", "pnpm", "yarn", "bun", "go", "cargo", "python3", "python"}) {
      (void)::unlink((dir_.path() + "/" + name + ".status").c_str());
    }
  }

 private:
  testing::TempDir dir_;
};

}  // namespace tolvane::autopull_testing
