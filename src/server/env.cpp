/*
 * Resolves settings from the process environment at each call, without caching. The typed readers
 * and the systemd paths all go through lookupAppEnv, which tries the current name, then the legacy
 * one, and notes each legacy hit in a mutex-guarded record. loadDotEnv writes into that same
 * environment, so a reader called before it does not see the file's values.
 * warnAboutLegacyEnvNames reports what the record holds by then, so it has to run after the
 * settings have been read.
 */
#include "server/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/dotenv.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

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

// For "TOLVANE_PORT" the second lookup asks for "QUENDRILL_PORT". The value is copied before the
// lock is taken, and repeated hits on one legacy name keep a single record entry.
std::optional<std::string> lookupAppEnv(std::string_view name) {
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  if (!name.starts_with(kAppEnvPrefix)) return std::nullopt;
  std::string legacy(kLegacyEnvPrefix);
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

std::string appEnv(std::string_view name) {
  auto v = lookupAppEnv(name);
  return v ? std::string(base::text::trimSpace(*v)) : std::string();
}

std::string envString(std::string_view name, std::string_view def) {
  auto v = lookupAppEnv(name);
  return v ? std::string(base::text::trimSpace(*v)) : std::string(def);
}

base::Result<int> envPort(std::string_view name, int def) {
  // The empty default makes unset and blank look alike here, so both give `def`, which is returned
  // without a range check. "0" and "65536" fail.
  const std::string v = envString(name, "");
  if (v.empty()) return def;
  auto n = base::text::parseInt64(v);
  if (!n || *n < 1 || *n > 65535) return base::fail(fmt::format("{} must be a valid TCP port", name));
  return static_cast<int>(*n);
}

bool envBool(std::string_view name, bool def) {
  auto raw = lookupAppEnv(name);
  if (!raw) return def;
  auto parsed = base::text::parseBool(base::text::trimSpace(*raw));
  if (parsed) return *parsed;
  base::log::printf("config: invalid {}={}, using {}", name, base::text::quote(*raw), def);
  return def;
}

// Calls setenv, which must not overlap getenv in other threads, so load files before threads
// start. With several files, the one loaded first wins.
void loadDotEnv(const std::string& path) {
  // A directory opens but fails to read: skipped like a missing file.
  auto content = base::fsx::readFile(path);
  if (!content) return;
  for (const auto& [name, value] : base::text::parseDotEnv(*content)) {
    // Only the exact name is checked: a file's TOLVANE_ entry is added even if its QUENDRILL_ twin
    // is set, and then takes precedence over it.
    if (std::getenv(name.c_str()) != nullptr) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

std::string systemdUnitPath() {
  std::string v = appEnv("TOLVANE_SYSTEMD_UNIT_PATH");
  return v.empty() ? base::path::join({"/etc/systemd/system", "tolvane.service"}) : v;
}

std::string systemdEnvPath() {
  std::string v = appEnv("TOLVANE_SYSTEMD_ENV_PATH");
  return v.empty() ? base::path::join({"/etc/tolvane", "tolvane.env"}) : v;
}

void warnAboutLegacyEnvNames() {
  // A copy, so the record's mutex is free again when systemdEnvPath below does its own lookup,
  // which may need to record a fallback.
  const auto pairs = legacyEnvNames();
  if (pairs.empty()) return;
  base::log::printf(
      "startup: WARNING {} environment variable(s) still use the deprecated {} prefix. They work today but will "
      "stop being read in a future release:",
      pairs.size(), kLegacyEnvPrefix);
  for (const auto& [legacy, current] : pairs) base::log::printf("startup:   {}  ->  {}", legacy, current);
  base::log::printf("startup:   Rename them in your .env and in {}, then restart.", systemdEnvPath());
}

}  // namespace tolvane
