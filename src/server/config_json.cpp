/*
 * Lays JSON settings from the environment over a target that already holds defaults.
 * `parseJSONEnv` picks the decoder by target type, and `decodeSetting` reads the text, parses it,
 * runs the decoder and puts the setting's name before an error. The decoders change the target in
 * place: what the JSON leaves out keeps its value, and a failure midway leaves earlier members
 * applied, so a target is usable just after success.
 */
#include "server/config_json.h"

#include <nlohmann/json.hpp>

#include "base/text/strings.h"

namespace tolvane {
namespace {

using Json = nlohmann::ordered_json;

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    // Integers, unsigned and floating-point values are separate types in the library but share one
    // name in messages.
    default: return "number";
  }
}

base::Error mismatch(const Json& v, std::string_view where) {
  return base::Error(fmt::format("json: cannot unmarshal {} into {}", jsonTypeName(v), where));
}

// Turns the library's parse exception into a failed result. The whole text must be one value, so
// anything but whitespace after it fails.
base::Result<Json> parseText(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Keep the reason, not the library's error numbering.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    return base::fail(what);
  }
}

// A list of texts: null empties it, anything but an array of strings fails.
base::Result<> decodeStringList(const Json& v, std::vector<std::string>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return base::fail(mismatch(v, where));
  // Collected aside so that a bad item leaves `out` unchanged: `["ls", 1]` fails and the old list
  // stays.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return base::fail(mismatch(item, fmt::format("{} of type string", where)));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Null leaves the role as it came, and unknown members are skipped without an error.
base::Result<> decodeRole(const Json& v, Role& role) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(mismatch(v, "Role"));
  // Members in input order, so a later spelling of the same name wins.
  for (const auto& [key, member] : v.items()) {
    if (base::text::equalFold(key, "name")) {
      // A null name keeps the current one, whereas null permissions empty the list through
      // `decodeStringList`.
      if (member.is_null()) continue;
      if (!member.is_string()) return base::fail(mismatch(member, "Role.name of type string"));
      role.Name = member.get<std::string>();
    } else if (base::text::equalFold(key, "permissions")) {
      if (auto r = decodeStringList(member, role.Permissions, "Role.permissions"); !r) return r;
    }
  }
  return {};
}

// Null empties the table, while an object adds or replaces the roles it names and keeps the rest.
// Role keys are taken as written, without the case folding used for member names.
base::Result<> decodeRoles(const Json& v, RoleTable& table) {
  if (v.is_null()) {
    table.clear();
    return {};
  }
  if (!v.is_object()) return base::fail(mismatch(v, "the role table"));
  for (const auto& [key, member] : v.items()) {
    Role role;  // a role given replaces the default whole
    if (auto r = decodeRole(member, role); !r) return r;
    table.insert_or_assign(key, std::move(role));
  }
  return {};
}

// A list that is given replaces the current one; a missing member, or null for the whole value,
// changes nothing.
base::Result<> decodeRules(const Json& v, terminalCommandRules& rules) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(mismatch(v, "terminalCommandRules"));
  for (const auto& [key, member] : v.items()) {
    if (base::text::equalFold(key, "allow")) {
      if (auto r = decodeStringList(member, rules.Allow, "terminalCommandRules.Allow"); !r) return r;
    } else if (base::text::equalFold(key, "deny")) {
      if (auto r = decodeStringList(member, rules.Deny, "terminalCommandRules.Deny"); !r) return r;
    }
  }
  return {};
}

template <class T, class Decode>
base::Result<> decodeSetting(std::string_view name, T& target, Decode decode) {
  const std::string text = envString(name, "");
  // Unset and blank both end here, leaving the defaults in the target.
  if (text.empty()) return {};
  auto parsed = parseText(text);
  base::Result<> result = parsed ? decode(*parsed, target) : base::Result<>(base::fail(parsed.error()));
  if (!result) {
    // Parse and decode failures share this form. `[1]` for the roles gives "TOLVANE_ROLES_JSON
    // contains invalid JSON: json: cannot unmarshal array into the role table".
    return base::fail(base::Error::wrap(fmt::format("{} contains invalid JSON: {}", name, result.error().message()),
                                        result.error()));
  }
  return {};
}

}  // namespace

base::Result<> parseJSONEnv(std::string_view name, RoleTable& target) {
  return decodeSetting(name, target, decodeRoles);
}

base::Result<> parseJSONEnv(std::string_view name, terminalCommandRules& target) {
  return decodeSetting(name, target, decodeRules);
}

}  // namespace tolvane
