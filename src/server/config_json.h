// Decoding the JSON-valued settings of the structural configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "server/config_env.h"

namespace tolvane {

// Decodes the JSON text of the setting `name` (read with envString) into
// `target`; a blank or unset setting leaves it untouched. Member names match
// without regard to letter case and unknown members are ignored. For the
// role table every key given replaces that role whole and null empties the
// table; for the command rules each list given replaces that list and null
// empties it. Fails with "<name> contains invalid JSON: <reason>".
base::Result<> parseJSONEnv(std::string_view name, RoleTable& target);
base::Result<> parseJSONEnv(std::string_view name, terminalCommandRules& target);

}  // namespace tolvane
