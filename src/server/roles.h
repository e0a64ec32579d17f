// The role table and the global terminal command rules: built from their
// defaults and the JSON settings at start-up, written only on the main
// thread before any other thread starts, and read without locks after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane {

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

// The process-wide values. Before `loadRoleSettings`: an empty role table
// and the default command rules.
const RoleTable& roleTable();
const terminalCommandRules& globalTerminalCommandRules();

// Builds the role table (defaults merged with `TOLVANE_ROLES_JSON`) and the
// command rules (defaults merged with `TOLVANE_TERMINAL_COMMAND_RULES_JSON`).
// The first failure returns at once: invalid JSON ("NAME contains invalid
// JSON: ..."), an empty role table, a table without "admin", an empty allow
// list. Called by `loadEnvironmentConfig`.
base::Result<> loadRoleSettings();

}  // namespace tolvane
