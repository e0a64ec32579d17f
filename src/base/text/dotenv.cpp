/*
 * Turns dotenv text into a name-to-value map in one pass, skipping lines it cannot use instead of
 * reporting them.
 */
#include "base/text/dotenv.h"

#include "base/text/strings.h"

namespace tolvane::base::text {

std::map<std::string, std::string> parseDotEnv(std::string_view content) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = trimSpace(content.substr(pos, end - pos));
    // When no newline is left, this makes pos size + 1, which ends the loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    line = trimPrefix(line, "export ");
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    // The size check keeps a value that is one lone quote from matching itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) continue;
    // The first definition wins: A=1 followed by A=2 leaves A as 1.
    values.try_emplace(std::string(name), value);
  }
  return values;
}

}  // namespace tolvane::base::text
