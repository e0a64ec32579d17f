// The auto-deploy policy an administrator sends with a project, checked
// before anything is stored, and the hand-over of a changed project to the
// auto-pull engine.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tolvane {

// Limits of a custom deployment script.
inline constexpr std::size_t kAutoDeployMaxScriptBytes = 1024;
inline constexpr std::size_t kAutoDeployMaxCommandLines = 20;

// The policy of one request.
struct AutoDeployAdminPolicy {
  // False when the request carried no `auto_deploy`: the stored policy then
  // stays as it is and the other members mean nothing.
  bool Present = false;
  bool AutoDeploy = false;
  // "auto", "compose" or "custom".
  std::string Mode;
  // The script's non-blank lines, trimmed, in order.
  std::vector<std::string> Commands;
};

// Splits a deployment script into its command lines (blank lines dropped,
// each line trimmed). Refuses a script of more than 1024 bytes once trimmed
// ("custom commands may use at most 1024 bytes") and more than 20 lines
// ("custom mode allows at most 20 command lines").
base::Result<std::vector<std::string>> validateAutoDeployCommands(std::string_view script);

// Without `autoDeploy` nothing is checked and `Present` is false. Otherwise
// the mode is trimmed and lower-cased, blank meaning "auto" and "script"
// meaning "custom"; another mode than auto, compose and custom fails with
// "auto-deploy mode must be auto, compose, or custom"; the script goes
// through validateAutoDeployCommands; an enabled custom mode without a
// command fails with "custom mode requires at least one command".
base::Result<AutoDeployAdminPolicy> validateAutoDeployAdminRequest(const std::optional<bool>& autoDeploy,
                                                                   std::string_view mode, std::string_view script);

// SetPolicy of the running auto-pull engine: takes the freshly stored
// project after an administrator changed it. Published once by the engine's
// start, before the server serves; empty until then, and an empty hook means
// that no engine is told.
extern std::function<void(const ProjectRecord&)> autoPullSetPolicy;

}  // namespace tolvane
