// One git configuration setting handed to git through its configuration
// environment variables (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, ...).
#pragma once

#include <string>

namespace tolvane {

struct gitConfigEntry {
  std::string Key;
  std::string Value;
  bool operator==(const gitConfigEntry&) const = default;
};

}  // namespace tolvane
