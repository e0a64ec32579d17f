/*
 * Turns text into a double-quoted, escaped form. quote walks its input through decodeRune and
 * gives each rune a raw copy, a named escape or a hex escape; isPrint makes the choice between
 * copying and escaping by searching the included range table.
 */
#include "base/text/quote.h"

#include <algorithm>
#include <cstdint>

#include "base/text/strings.h"

namespace tolvane::base::text {
namespace {

struct Range {
  uint32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/text/printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Emits the highest nibble first at a fixed width, so 0x85 with 4 digits gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintable);
  // Finds the first range starting above r, which leaves the range before it as the one candidate.
  // This needs the table in ascending order without overlaps.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, static_cast<uint32_t>(r),
                                    [](uint32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      // Prints the original byte instead of the U+FFFD that decodeRune reports, so different
      // broken inputs stay distinguishable.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvane::base::text
