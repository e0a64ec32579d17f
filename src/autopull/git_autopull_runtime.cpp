#include "autopull/git_autopull_runtime.h"

namespace tolvane {

std::optional<base::json::Raw> RuntimeByPath(std::string_view) { return std::nullopt; }

}  // namespace tolvane
