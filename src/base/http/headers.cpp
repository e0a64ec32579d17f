/*
 * Header fields live in one flat vector that every lookup scans from the front, comparing keys
 * without regard to case. Writes pass the key through `canonicalHeaderKey`, so the stored spelling
 * is uniform, while lookups do not depend on it. The token helpers below decide which keys may be
 * respelled, and `headerHasToken` reads comma-separated values on top of the same list.
 */
#include "base/http/headers.h"

#include <algorithm>

namespace tolvane::base::http {

namespace {

// Strips spaces and tabs only. The result is a view into `s`, and is empty when `s` is all blanks.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61) and leaves lower case alone. No other byte
  // lands in the range: '[' (0x5b) becomes 0x7b, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validHeaderName(std::string_view key) {
  // Needed because `all_of` is true for an empty range.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!validHeaderName(key)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? text::upperASCII(c) : text::lowerASCII(c);
    // The letter after a hyphen is raised, as is the first: "x-request-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// A field present with an empty value also gives ""; `has` tells the two apart.
std::string_view Headers::get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (equalFold(f.key, key)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (equalFold(f.key, key)) out.emplace_back(f.value);
  }
  return out;
}

bool Headers::has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.key, key); });
}

namespace {

// Requests and replies carry about a dozen fields: one allocation for the
// list instead of one per doubling.
constexpr std::size_t kTypicalFields = 12;

}  // namespace

void Headers::set(std::string_view key, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalFold(f.key, key); });
  if (first == fields_.end()) {
    // Capacity is zero only before the first allocation; `clear` keeps the storage, so a reused
    // object does not reserve again.
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.push_back(Field{canonicalHeaderKey(key), std::string(value)});
    return;
  }
  first->value.assign(value);
  // Later values are dropped and the first keeps its place: with A:1, B:2, A:3, setting A to 9
  // leaves A:9, B:2.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return equalFold(f.key, key); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view key, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  // The strings are copied before the vector can grow, so `value` may be a view into this same
  // object.
  fields_.push_back(Field{canonicalHeaderKey(key), std::string(value)});
}

void Headers::del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.key, key); });
}

// Repeated fields of `key` are searched one after another, as if they were one list.
bool headerHasToken(const Headers& h, std::string_view key, std::string_view token) {
  for (const auto& f : h) {
    if (!equalFold(f.key, key)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      auto comma = v.find(',');
      // Without a comma `find` gives npos and `substr` takes the whole rest, which is the last
      // item. For "keep-alive, Upgrade" the second round sees " Upgrade" and trims the space.
      auto part = trimOWS(v.substr(0, comma));
      if (equalFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace tolvane::base::http
