/*
 * Holds the role table and the terminal command rules in one process-wide object, filled by
 * `loadRoleSettings` from defaults and two JSON settings. The getters return references into that
 * object, so a later load changes what their holders see.
 */
#include "server/roles.h"

#include "server/config_json.h"

namespace tolvane {
namespace {

// The rules start with their defaults while the roles start empty, so before loading a role lookup
// finds nothing.
struct RoleSettings {
  RoleTable roles;
  terminalCommandRules rules = defaultTerminalCommandRules();
};

RoleSettings& settings() {
  static RoleSettings s;
  return s;
}

}  // namespace

RoleTable defaultRoleTable() {
  return {
      {"admin",
       {"Administrator",
        {"index:read", "index:write", "shell:read", "shell:write", "file:read", "file:write", "git:read",
         "git:write", "system:read", "system:write", "scheduler:read", "scheduler:write", "daemon:read",
         "daemon:write", "operations:read", "reports:read", "domain:read", "domain:write", "autopull:manage"}}},
      {"developer",
       {"Developer", {"index:read", "index:write", "shell:read", "shell:write", "file:read", "file:write"}}},
      {"viewer", {"Viewer", {"index:read", "index:write", "shell:read", "file:read"}}},
      {"operator", {"Operator", {"scheduler:read", "daemon:read", "operations:read", "reports:read"}}},
  };
}

terminalCommandRules defaultTerminalCommandRules() {
  return {{"pwd", "ls", "cat", "head", "tail", "stat", "du", "wc", "find", "git", "docker", "docker-compose", "sudo",
           "nano", "ping", "htop", "mkdir", "touch", "cp", "mv", "rm"},
          {}};
}

const RoleTable& roleTable() { return settings().roles; }
const terminalCommandRules& globalTerminalCommandRules() { return settings().rules; }

base::Result<> loadRoleSettings() {
  RoleSettings& s = settings();
  // Starting again from the defaults keeps a repeated load from building on the previous one.
  // Parsing then works directly on the live table, so a failure below does not bring the former
  // roles back.
  s.roles = defaultRoleTable();
  if (auto r = parseJSONEnv("TOLVANE_ROLES_JSON", s.roles); !r) return r;
  if (s.roles.empty()) return base::fail("TOLVANE_ROLES_JSON must define at least one role");
  if (!s.roles.contains("admin")) return base::fail("TOLVANE_ROLES_JSON must define the admin role");

  // Reached only once the roles have passed; a role failure leaves the rules as they were.
  s.rules = defaultTerminalCommandRules();
  if (auto r = parseJSONEnv("TOLVANE_TERMINAL_COMMAND_RULES_JSON", s.rules); !r) return r;
  if (s.rules.Allow.empty()) {
    return base::fail("TOLVANE_TERMINAL_COMMAND_RULES_JSON must include at least one allowed command");
  }
  return {};
}

}  // namespace tolvane
