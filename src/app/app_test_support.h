// Small helpers shared by the route-level tests of src/app: reading members
// of a JSON reply and the web tree the route table needs.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed/embed.h"
#include "base/json/value.h"

namespace tolvane::app_testing {

// The text member `key` of `v`; "" when absent or not a text.
inline std::string str(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.find(key);
  auto s = m != nullptr ? m->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// The integer member `key` of `v`; -999 when absent or not an integer.
inline int64_t num(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.find(key);
  return m != nullptr ? m->asInt64().value_or(-999) : -999;
}

// The boolean member `key` of `v`; false when absent or not a boolean.
inline bool flag(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.find(key);
  return m != nullptr && m->asBool().value_or(false);
}

// A web tree holding only the sign-in page, built once: enough for the
// route table, whose page routes the API tests do not visit.
inline std::shared_ptr<const base::embed::EmbeddedTree> loginOnlyWebTree() {
  static const std::shared_ptr<const base::embed::EmbeddedTree> tree = [] {
    static const std::vector<base::embed::EmbeddedFile> files = {{"login.html", "<html>login</html>"}};
    auto built = base::embed::EmbeddedTree::build(files);
    if (!built) throw std::runtime_error(built.error().message());
    return std::make_shared<const base::embed::EmbeddedTree>(std::move(*built));
  }();
  return tree;
}

}  // namespace tolvane::app_testing
