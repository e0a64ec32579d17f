// Fixtures for the access tests: the default role table and accounts in
// the snapshot without a store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/user.h"
#include "access/user_snapshot.h"
#include "server/config_env.h"

namespace tolvane::access_testing {

// Loads the built-in roles (the process has no TOLVANE_ROLES_JSON in tests).
inline void loadDefaultRoles() { ASSERT_TRUE(loadEnvironmentConfig().has_value()); }

inline User account(std::string name, std::string role, bool enabled = true) {
  User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  u.Enabled = enabled;
  return u;
}

}  // namespace tolvane::access_testing
