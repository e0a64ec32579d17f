// Query strings and the small URL path rules the server, the router and the
// file server share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::base::http {

// Decoded query parameters in the order they appeared; a key may repeat.
class QueryValues {
 public:
  // The first value of `key`, or "" when absent.
  std::string_view get(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string_view> values(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=x+y&a=%2F" (the "?" already removed): "+" stands for a blank
// and %XX for a byte. Pairs that cannot be decoded, and pairs holding a ";"
// (no longer a separator), are skipped; a key without "=" has the value "".
QueryValues parseQuery(std::string_view rawQuery);

namespace internal {

// Percent-decodes a URL path ("+" stays "+"); empty on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);
// Percent-decodes a query component ("+" becomes a blank); empty on a
// malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// Escapes a decoded path for a Location header or a link: every byte but
// letters, digits, "-_.~" and "$&+,/:;=@" becomes %XX.
std::string escapePath(std::string_view path);
// The router's form: "" becomes "/", a leading "/" is added, the path is
// cleaned, and a trailing slash of the input survives.
std::string cleanRequestPath(std::string_view path);

}  // namespace internal

}  // namespace tolvane::base::http
