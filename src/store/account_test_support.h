// Fixtures for tests of accounts without a store: the default role table
// and plain account records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config_env.h"
#include "store/user.h"

namespace tolvane::account_testing {

// Loads the built-in roles (the process has no TOLVANE_ROLES_JSON in tests).
inline void loadDefaultRoles() { ASSERT_TRUE(loadEnvironmentConfig().has_value()); }

inline User account(std::string name, std::string role, bool enabled = true) {
  User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  u.Enabled = enabled;
  return u;
}

}  // namespace tolvane::account_testing
