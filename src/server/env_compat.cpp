/*
 * Looks up a setting under its current prefix, then under the legacy one, and keeps the legacy
 * hits in a process-wide map behind a mutex. legacyEnvNames hands out a copy of that map, so
 * callers iterate without the lock.
 */
#include "server/env_compat.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace tolvane {
namespace {

struct LegacyRecord {
  std::mutex mu;
  std::map<std::string, std::string> names;  // legacy -> current
};

LegacyRecord& legacyRecord() {
  static LegacyRecord record;
  return record;
}

}  // namespace

std::optional<std::string> lookupAppEnv(std::string_view name) {
  std::string key(name);
  // Testing the pointer, not the text, lets an existing empty variable end the search here.
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  if (!name.starts_with(kAppEnvPrefix)) return std::nullopt;
  std::string legacy(kLegacyEnvPrefix);
  // Swaps only the prefix: "TOLVANE_X" becomes "QUENDRILL_X".
  legacy.append(name.substr(kAppEnvPrefix.size()));
  const char* v = std::getenv(legacy.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  auto& record = legacyRecord();
  {
    std::lock_guard lock(record.mu);
    record.names.insert_or_assign(std::move(legacy), std::move(key));
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> legacyEnvNames() {
  auto& record = legacyRecord();
  std::lock_guard lock(record.mu);
  return {record.names.begin(), record.names.end()};
}

void resetLegacyEnvNamesForTesting() {
  auto& record = legacyRecord();
  std::lock_guard lock(record.mu);
  record.names.clear();
}

}  // namespace tolvane
