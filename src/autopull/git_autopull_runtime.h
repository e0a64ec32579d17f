// What the git engine may ask the auto-pull engine: the auto-pull state of
// one project, shown with the project's repository state.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace tolvane {

// The auto-pull runtime of the project whose cleaned root path is
// `rootPath`, as the engine's JSON record, or none when no engine runs or it
// holds no state for that path. Never creates a state.
std::optional<base::json::Raw> RuntimeByPath(std::string_view rootPath);

}  // namespace tolvane
