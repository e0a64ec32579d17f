// The registry of running external commands (`activeProcesses`), by
// operation identifier: the running-operations list shows it and its kill
// action ends a command through it. Every subsystem that starts a command
// registers it here for as long as it runs.
//
// Identifiers are a kind prefix and the current Unix time in nanoseconds
// ("proc_", "shell_exec_", "git_status_", "daemon-7", ...); `operationID`
// builds the usual form.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec/exec.h"

namespace tolvane {

// One registered command. It is entered before its child starts, so the
// process id is -1 until the runner reports the start (`started`).
class ActiveProcess {
 public:
  explicit ActiveProcess(const base::exec::Command& command);

  // The program followed by its arguments.
  const std::vector<std::string>& argv() const { return argv_; }
  // The child's process id; -1 until it has started.
  int pid() const;
  // The child, once started (an empty reference before).
  base::exec::ProcessRef process() const;
  // Called by the runner once the child runs (RunOptions::onStart).
  void started(const base::exec::ProcessRef& process);

 private:
  std::vector<std::string> argv_;
  mutable std::mutex mu_;
  base::exec::ProcessRef process_;
  bool started_ = false;
};

using ActiveProcessRef = std::shared_ptr<ActiveProcess>;

// Enters `command` under `id`, replacing an entry with the same id, and
// returns the entry for the runner to report the start to. Takes the
// registry's lock exclusively.
ActiveProcessRef trackActiveProcess(std::string id, const base::exec::Command& command);

// Removes `id`; an absent id is ignored. Takes the lock exclusively.
void untrackActiveProcess(std::string_view id);

// The entry under `id`, or nullptr. Takes the lock shared.
ActiveProcessRef lookupActiveProcess(std::string_view id);

// Every entry with its id, in id order. Takes the lock shared.
std::vector<std::pair<std::string, ActiveProcessRef>> listActiveProcesses();

// `prefix` followed by the current Unix time in nanoseconds.
std::string operationID(std::string_view prefix);

}  // namespace tolvane
