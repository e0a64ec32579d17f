/*
 * Keeps one mutex per cleaned path in a guarded table, and passes mutations straight through.
 */
#include "server/file_ops_repair.h"

#include <map>
#include <memory>
#include <string>

#include "base/path/path.h"

namespace tolvane {
namespace {

struct LockTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
};

LockTable& lockTable() {
  static LockTable t;
  return t;
}

}  // namespace

std::mutex& lockPath(std::string_view path) {
  const std::string key = base::path::clean(path);
  auto& t = lockTable();
  // Guards only the table lookup; the caller locks the returned mutex itself. The unique_ptr keeps
  // its address fixed as the table grows.
  std::lock_guard guard(t.mu);
  auto& slot = t.locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

base::Result<> repairingMutation(std::string_view, const std::function<base::Result<>()>& mutate) {
  return mutate();
}

}  // namespace tolvane
