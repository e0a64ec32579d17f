/*
 * Keeps a process-wide map from operation id to a shared entry, so that one thread can inspect a
 * command another thread is running. The registry's lock covers only the map; each entry has its
 * own mutex for the process and its started flag. Entries are shared pointers, so one obtained by
 * lookup or listing stays valid after it is untracked.
 */
#include "terminal/active_processes.h"

#include <chrono>
#include <map>
#include <shared_mutex>

namespace tolvane {
namespace {

struct Registry {
  std::shared_mutex mu;
  // The transparent comparator lets lookups take a string_view without building a string.
  std::map<std::string, ActiveProcessRef, std::less<>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: runners may outlive main
  return *r;
}

}  // namespace

ActiveProcess::ActiveProcess(const base::exec::Command& command) {
  argv_.reserve(command.args.size() + 1);
  argv_.push_back(command.path);
  argv_.insert(argv_.end(), command.args.begin(), command.args.end());
}

int ActiveProcess::pid() const {
  std::lock_guard lock(mu_);
  return started_ ? process_.pid() : -1;
}

base::exec::ProcessRef ActiveProcess::process() const {
  std::lock_guard lock(mu_);
  return process_;
}

// Both fields change under one lock, so pid() cannot see the flag without the process.
void ActiveProcess::started(const base::exec::ProcessRef& process) {
  std::lock_guard lock(mu_);
  process_ = process;
  started_ = true;
}

ActiveProcessRef trackActiveProcess(std::string id, const base::exec::Command& command) {
  auto entry = std::make_shared<ActiveProcess>(command);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.entries.insert_or_assign(std::move(id), entry);
  return entry;
}

void untrackActiveProcess(std::string_view id) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (auto it = r.entries.find(id); it != r.entries.end()) r.entries.erase(it);
}

ActiveProcessRef lookupActiveProcess(std::string_view id) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(id);
  return it == r.entries.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, ActiveProcessRef>> listActiveProcesses() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  // A copy, so callers walk it without holding the lock.
  return {r.entries.begin(), r.entries.end()};
}

std::string operationID(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id(prefix);
  id += std::to_string(ns);
  return id;
}

}  // namespace tolvane
