// Re-indenting compact JSON for documents people read (reports, the
// doctor's JSON output).
#pragma once

#include <string>
#include <string_view>

namespace tolvane::base::json {

// `compact` (valid JSON as `encode` writes it) with each member and element
// on its own line, nested `unit` deeper per level, ": " after names, and
// empty objects and arrays kept as "{}" and "[]". Texts are copied as they
// stand, escapes included. Costs one pass and one allocation of the result.
std::string indent(std::string_view compact, std::string_view unit = "  ");

}  // namespace tolvane::base::json
