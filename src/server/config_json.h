// Decoding the JSON-valued settings of the structural configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "server/env.h"
#include "server/roles.h"

template <>
struct tolvane::base::json::Fields<tolvane::Role> {
  static constexpr auto list =
      std::make_tuple(field("name", &tolvane::Role::Name), field("permissions", &tolvane::Role::Permissions));
};

template <>
struct tolvane::base::json::Fields<tolvane::terminalCommandRules> {
  static constexpr auto list = std::make_tuple(field("Allow", &tolvane::terminalCommandRules::Allow),
                                               field("Deny", &tolvane::terminalCommandRules::Deny));
};

namespace tolvane {

// Decodes the JSON text of the setting `name` (read with envString) into
// `target`; a blank or unset setting leaves it untouched. Member names match
// without regard to letter case and unknown members are ignored; for the
// role table every key given replaces that role whole and null empties the
// table; for the command rules each list given replaces that list and null
// empties it. Fails with "<name> contains invalid JSON: <reason>".
template <class T>
base::Result<> parseJSONEnv(std::string_view name, T& target) {
  const std::string text = envString(name, "");
  if (text.empty()) return {};
  if (auto r = base::json::decode(text, target); !r) {
    return base::fail(
        base::Error::wrap(fmt::format("{} contains invalid JSON: {}", name, r.error().message()), r.error()));
  }
  return {};
}

}  // namespace tolvane
