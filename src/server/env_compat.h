// Reading settings by their current "TOLVANE_" name with a fallback to the
// earlier "QUENDRILL_" prefix. Every fallback is remembered so that start-up
// can warn about the names that still need renaming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr std::string_view kAppEnvPrefix = "TOLVANE_";
inline constexpr std::string_view kLegacyEnvPrefix = "QUENDRILL_";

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

}  // namespace tolvane
