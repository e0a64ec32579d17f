/*
 * Turns the auto-deploy fields of a project request into a normalized policy or an error text,
 * without storing anything. The mode is settled first; the script is then checked whatever the
 * mode, so an oversized script fails an "auto" request too.
 */
#include "autopull/autodeploy_admin_request.h"

#include <fmt/core.h>

#include "base/text/strings.h"

namespace tolvane {

namespace text = base::text;

std::function<void(const ProjectRecord&)> autoPullSetPolicy;

base::Result<std::vector<std::string>> validateAutoDeployCommands(std::string_view script) {
  const std::string_view trimmed = text::trimSpace(script);
  // Blanks around the whole script are not counted, but those between its lines are.
  if (trimmed.size() > kAutoDeployMaxScriptBytes) {
    return base::fail(fmt::format("custom commands may use at most {} bytes", kAutoDeployMaxScriptBytes));
  }
  std::vector<std::string> commands;
  for (std::string_view line : text::split(trimmed, "\n")) {
    line = text::trimSpace(line);
    if (line.empty()) continue;
    // Tested after blank lines are skipped and before the append: 20 commands pass, the 21st
    // non-blank line fails.
    if (commands.size() == kAutoDeployMaxCommandLines) {
      return base::fail(fmt::format("custom mode allows at most {} command lines", kAutoDeployMaxCommandLines));
    }
    commands.emplace_back(line);
  }
  return commands;
}

base::Result<AutoDeployAdminPolicy> validateAutoDeployAdminRequest(const std::optional<bool>& autoDeploy,
                                                                   std::string_view mode, std::string_view script) {
  AutoDeployAdminPolicy policy;
  if (!autoDeploy.has_value()) return policy;
  policy.Present = true;
  policy.AutoDeploy = *autoDeploy;
  policy.Mode = text::toLower(text::trimSpace(mode));
  if (policy.Mode.empty()) policy.Mode = "auto";
  if (policy.Mode == "script") policy.Mode = "custom";
  if (policy.Mode != "auto" && policy.Mode != "compose" && policy.Mode != "custom") {
    return base::fail("auto-deploy mode must be auto, compose, or custom");
  }
  auto commands = validateAutoDeployCommands(script);
  if (!commands) return base::fail(std::move(commands.error()));
  policy.Commands = std::move(*commands);
  // A disabled custom policy may come without commands; only enabling it requires one.
  if (policy.AutoDeploy && policy.Mode == "custom" && policy.Commands.empty()) {
    return base::fail("custom mode requires at least one command");
  }
  return policy;
}

}  // namespace tolvane
