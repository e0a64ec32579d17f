// HTTP header fields: a case-insensitive, multi-valued map that keeps the
// order in which fields were added.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/strings.h"

namespace tolvane::base::http {

// The canonical spelling of a header key: the first letter and every letter
// after a hyphen upper case, all other letters lower case ("content-type" ->
// "Content-Type", "WWW-Authenticate" -> "Www-Authenticate"). A key holding a
// byte that is not allowed in a header name (a space, for example) is
// returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// True when `key` is a non-empty HTTP token, the only form a header name
// may take on the wire.
bool validHeaderName(std::string_view key);

// Header fields. Keys are compared without regard to case and stored in
// canonical spelling; a key may hold several values, kept in insertion order.
// Views returned by `get` and `values` stay valid until the headers change.
// Small by design: lookups are linear, which beats hashing for the dozen
// fields a request carries.
class Headers {
 public:
  struct Field {
    std::string key;  // canonical spelling
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of `key`, or "" when absent.
  std::string_view get(std::string_view key) const;
  // Every value of `key`, in insertion order.
  std::vector<std::string_view> values(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces every value of `key` with `value` (keeping the position of the
  // first one when the key was present).
  void set(std::string_view key, std::string_view value);
  // Appends one more value of `key`.
  void add(std::string_view key, std::string_view value);
  // Removes every value of `key`.
  void del(std::string_view key);
  void clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Iterates fields (one per value) in insertion order.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal ignoring ASCII case.
using text::equalFold;

// True for the characters of an HTTP token (header names, cookie names):
// letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool isTokenChar(unsigned char c);

// True when the comma-separated header value list of `key` holds `token`
// (compared ignoring case), as in "Connection: keep-alive, Upgrade".
bool headerHasToken(const Headers& h, std::string_view key, std::string_view token);

}  // namespace tolvane::base::http
