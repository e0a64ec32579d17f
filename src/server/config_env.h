// The console's structural configuration, read once from the environment at
// start-up (after the dotenv files), and the small readers every subsystem
// uses for its own settings. The values built here are written only on the
// main thread before any other thread starts, and read without locks after.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/env_compat.h"

namespace tolvane {

// The version compiled into this executable.
inline constexpr std::string_view kCompiledVersion = "1.3.20";

// The fixed legacy environment file, read after the service environment file.
inline constexpr std::string_view kLegacyEnvFilePath = "/etc/quendrill/quendrill.env";

struct SMTPConfig {
  std::string Host;
  int Port = 0;  // 0: not set
  std::string Username;
  std::string Password;
  std::string FromEmail;
};

struct AppConfig {
  std::string AppName;
  std::string Version;
  std::string AdminEmail;
  std::string RootPath;
  SMTPConfig SMTP;
};

struct CloudflareConfig {
  std::string APIToken;
  std::string ZoneID;
  std::string RecordName;
};

// A role's display name and its permissions ("area:level").
struct Role {
  std::string Name;
  std::vector<std::string> Permissions;
};

// Role key (exact, case-sensitive) to role.
using RoleTable = std::map<std::string, Role>;

// The global allow and deny lists of command-prefix rules of terminals.
struct terminalCommandRules {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
};

// The four built-in roles: admin, developer, viewer, operator.
RoleTable defaultRoleTable();
// The 21 commands allowed by default, nothing denied.
terminalCommandRules defaultTerminalCommandRules();

// The process-wide values. Before `loadEnvironmentConfig`: empty configs, an
// empty role table and the default command rules.
const AppConfig& appConfig();
const CloudflareConfig& cloudflareConfig();
const RoleTable& roleTable();
const terminalCommandRules& globalTerminalCommandRules();

// Replaces the managed root with the one start-up prepared. Start-up only.
void setManagedRootPath(std::string path);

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

// Builds AppConfig, CloudflareConfig, the role table (defaults merged with
// `TOLVANE_ROLES_JSON`) and the command rules (defaults merged with
// `TOLVANE_TERMINAL_COMMAND_RULES_JSON`). The first failure returns at once:
// a bad SMTP port, invalid JSON ("NAME contains invalid JSON: ..."), an empty
// role table, a table without "admin", an empty allow list.
base::Result<> loadEnvironmentConfig();

// Logs the settings that were found only under their legacy names, once,
// at the end of start-up; nothing when there are none.
void warnAboutLegacyEnvNames();

}  // namespace tolvane
