// Reading the console's settings from the environment: by their current
// "TOLVANE_" name with a fallback to the earlier "QUENDRILL_" prefix, the
// small typed readers every subsystem uses for its own settings, and the
// dotenv files that fill the environment at start-up. Every fallback is
// remembered so that start-up can warn about the names that still need
// renaming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvane {

inline constexpr std::string_view kAppEnvPrefix = "TOLVANE_";
inline constexpr std::string_view kLegacyEnvPrefix = "QUENDRILL_";

// The fixed legacy environment file, read after the service environment file.
inline constexpr std::string_view kLegacyEnvFilePath = "/etc/quendrill/quendrill.env";

// The raw (untrimmed) value of `name`, or of its legacy twin when `name`
// starts with "TOLVANE_" and is absent. A variable that exists counts even
// when empty, and then the legacy name is not consulted. Taking the legacy
// value records the pair for `legacyEnvNames`. Safe from any thread.
std::optional<std::string> lookupAppEnv(std::string_view name);

// (legacy name, current name) pairs taken through the fallback so far,
// sorted by legacy name.
std::vector<std::pair<std::string, std::string>> legacyEnvNames();

// Forgets the recorded fallbacks. For tests.
void resetLegacyEnvNamesForTesting();

// `lookupAppEnv` trimmed; empty when absent.
std::string appEnv(std::string_view name);
// The trimmed value when the variable exists (possibly empty), else `def`.
std::string envString(std::string_view name, std::string_view def);
// A TCP port 1..65535 or `def` when unset or blank; anything else fails with
// "<name> must be a valid TCP port".
base::Result<int> envPort(std::string_view name, int def);
// The switch values 1 t T TRUE true True / 0 f F FALSE false False after
// trimming; `def` when absent. Any other value (blank included) logs
// "config: invalid NAME=\"raw\", using <def>" and gives `def`.
bool envBool(std::string_view name, bool def);

// Adds the variables of one dotenv file that the environment does not hold
// yet (an existing variable wins even when empty). A missing or unreadable
// file is skipped silently.
void loadDotEnv(const std::string& path);

// `TOLVANE_SYSTEMD_UNIT_PATH`, else /etc/systemd/system/tolvane.service.
std::string systemdUnitPath();
// `TOLVANE_SYSTEMD_ENV_PATH`, else /etc/tolvane/tolvane.env.
std::string systemdEnvPath();

// Logs the settings that were found only under their legacy names, once,
// at the end of start-up; nothing when there are none.
void warnAboutLegacyEnvNames();

}  // namespace tolvane
