/*
 * Looks up one path in the current engine and encodes the result; a missing engine and an unknown
 * path both give none.
 */
#include "autopull/git_autopull_runtime.h"

#include "autopull/git_autopull_engine.h"

namespace tolvane {

std::optional<base::json::Raw> RuntimeByPath(std::string_view rootPath) {
  gitAutoPullEngine* engine = currentGitAutoPullEngine();
  if (engine == nullptr) return std::nullopt;
  auto view = engine->RuntimeByPath(rootPath);
  if (!view) return std::nullopt;
  return base::json::Raw{base::json::encode(*view)};
}

}  // namespace tolvane
