/*
 * Splits a raw query into decoded key/value pairs and converts URL paths between their escaped,
 * decoded and rooted forms. parseQuery cuts the text first and decodes each half afterwards, then
 * stores the pairs in a QueryValues, whose lookups scan them in order. The views those lookups
 * return point into the stored strings, so they must not outlive the object.
 */
#include "base/http/url.h"

#include <algorithm>

#include "base/path/path.h"
#include "base/text/strings.h"

namespace tolvane::base::http {

std::string_view QueryValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  // A key present with an empty value gives the same result; has() tells the two apart.
  return {};
}

std::vector<std::string_view> QueryValues::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

bool QueryValues::has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would never end.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = internal::queryUnescape(rawKey);
    if (!key) continue;
    auto value = internal::queryUnescape(rawValue);
    if (!value) continue;
    out.add(std::move(*key), std::move(*value));
  }
  return out;
}

namespace internal {

std::optional<std::string> pathUnescape(std::string_view s) { return text::percentDecode(s, false); }
std::optional<std::string> queryUnescape(std::string_view s) { return text::percentDecode(s, true); }

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte of 0x80 or more cannot give a negative index into kHex.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    // "%" is not kept, so an already escaped "%20" would become "%2520".
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared out here because p may view it until the end of the function.
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    p = rooted;
  }
  std::string np = path::clean(p);
  // The root already ends in a slash; without the second test it would become "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

}  // namespace internal

}  // namespace tolvane::base::http
