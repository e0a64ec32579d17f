/*
 * Implements UTF-8 aware text helpers and strict number and boolean parsers. decodeRune underlies
 * the rune-level functions: they advance by its size, which is at least 1 even for a broken byte,
 * so their loops end. The functions that cut at a byte limit look only at the bytes near the cut.
 * Control checks and Unicode lower-casing search sorted range tables. The parsers build their
 * errors in numError through quote, which itself calls decodeRune, so this code and the quoting
 * code depend on each other.
 */
#include "base/text/strings.h"

#include <algorithm>
#include <iterator>

#include "base/text/quote.h"

namespace tolvane::base::text {

const ErrorKind errSyntax{"invalid syntax"};
const ErrorKind errRange{"value out of range"};

// Reads s[i] without a bounds check, so i must be below s.size(). The lead byte fixes how many
// continuation bytes must follow (need) and the smallest code point that justifies this length
// (min); each continuation byte then adds six bits to r.
DecodedRune decodeRune(std::string_view s, size_t i) {
  constexpr DecodedRune bad{U'\uFFFD', 1, false};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // i + need is the index of the last byte of the sequence, so it has to lie inside s.
  if (i + static_cast<size_t>(need) >= s.size()) return bad;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // The min test catches overlong forms that the lead byte does not reveal: E0 80 80 decodes to 0,
  // below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need + 1, true};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: its top bits 3 go into the lead byte and its low six bits, 0x29, into
    // the continuation byte.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(decodeRune(s, i).size)) ++n;
  return n;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Walk back over the continuation bytes before the cut to their lead
  // byte; its sequence is cut when it needs more bytes than lie before.
  size_t i = maxBytes;
  // At most three steps back are needed, since a valid sequence has at most three continuation
  // bytes.
  size_t back = 0;
  while (i > 0 && back < 3 && isContinuation(s[i - 1])) --i, ++back;
  if (i > 0) {
    const auto lead = static_cast<unsigned char>(s[i - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For "a" plus the euro sign E2 82 AC and a limit of 3, back is 1 and the lead E2 needs 3
    // bytes where 2 fit, so "a" is left.
    if (need > back + 1) return s.substr(0, i - 1);
  }
  return s.substr(0, maxBytes);
}

std::string_view runePrefix(std::string_view s, size_t maxRunes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < maxRunes; ++n) i += static_cast<size_t>(decodeRune(s, i).size);
  return s.substr(0, i);
}

std::string_view utf8Suffix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t start = s.size() - maxBytes;
  // Moves forward over the tail of a cut character, so the suffix may come out shorter than the
  // limit or empty. The bound of three keeps a long run of stray continuation bytes from being
  // skipped whole.
  for (int k = 0; k < 3 && start < s.size() && isContinuation(s[start]); ++k) ++start;
  return s.substr(start);
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// The general categories Cc and Cf of the Unicode Character Database 14.0.0
// (the same version as the printable ranges of quote.cpp), closed ranges in
// ascending order.
constexpr RuneRange kControlOrFormat[] = {
    {0x0, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},     {0x600, 0x605},   {0x61C, 0x61C},
    {0x6DD, 0x6DD},    {0x70F, 0x70F},     {0x890, 0x891},   {0x8E2, 0x8E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},  {0x202A, 0x202E},   {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},  {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Binary search over closed ranges, so the table must stay ascending and free of overlaps. U+2010
// lands on the range 200B..200F and is refused because it lies above the upper end.
bool isControlOrFormat(char32_t r) {
  const auto* end = std::end(kControlOrFormat);
  const auto* it = std::upper_bound(std::begin(kControlOrFormat), end, r,
                                    [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kControlOrFormat) && r <= (it - 1)->hi;
}

}  // namespace

std::string toValidUTF8(std::string_view s) {
  std::string out;
  size_t copied = 0;  // s[0, copied) is in `out` already
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      // Each replacement turns one byte into three, so a little room is reserved beyond the input
      // size.
      if (out.empty()) out.reserve(s.size() + 8);
      // Flushes the valid stretch waiting since the last replacement, then adds U+FFFD as its
      // three UTF-8 bytes.
      out.append(s.substr(copied, i - copied)).append("\xEF\xBF\xBD");
      copied = i + 1;
    }
    i += static_cast<size_t>(d.size);
  }
  // A replacement sets copied to at least 1, so 0 means that nothing was replaced and out is still
  // empty.
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

bool hasControlOrFormat(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    if (d.valid && isControlOrFormat(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

namespace {

// Length of the white-space rune that ends at s[end-1], or 0.
size_t trailingSpaceLen(std::string_view s, size_t end) {
  // A rune is at most 4 bytes: find its start by skipping continuation bytes.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = decodeRune(s, start);
  // The decoded rune must end exactly at end. For a space followed by a stray 80 byte, the walk
  // back stops at the space, whose length 1 falls one short, so nothing is trimmed.
  if (!d.valid || start + static_cast<size_t>(d.size) != end) return 0;
  return isSpace(d.rune) ? static_cast<size_t>(d.size) : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    DecodedRune d = decodeRune(s, b);
    if (!d.valid || !isSpace(d.rune)) break;
    b += static_cast<size_t>(d.size);
  }
  size_t e = s.size();
  // Stopping at b keeps the two walks from crossing; for text that is all white space, e meets b
  // and the result is empty.
  while (e > b) {
    size_t n = trailingSpaceLen(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that no field is open; otherwise start is the offset where the current field began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    // A byte of invalid UTF-8 counts as field content, never as a separator.
    bool space = d.valid && isSpace(d.rune);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(d.size);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    // sep must not be empty: an empty one would match at pos every time without moving it, and the
    // loop would not end.
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

// Bytes of multi-byte UTF-8 sequences are 0x80 or above, so none is mistaken for a letter and the
// length never changes.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// A run of code points sharing one mapping: counting from first up to and including last, every
// stride-th one is mapped by adding delta.
struct LowerRange {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "base/text/lower_ranges.inc"
};

}  // namespace

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* end = std::end(kLowerRanges);
  const auto* it = std::upper_bound(std::begin(kLowerRanges), end, r,
                                    [](char32_t v, const LowerRange& range) { return v < range.first; });
  if (it == std::begin(kLowerRanges)) return r;
  --it;
  // A code point off the stride has no mapping in this range. With first 0x100 and stride 2, 0x101
  // leaves remainder 1 and comes back unchanged.
  if (r > it->last || (r - it->first) % static_cast<char32_t>(it->stride) != 0) return r;
  // Computed as signed because delta can be negative: the Kelvin sign U+212A maps down to "k".
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

std::string toLowerUnicode(std::string_view s) {
  std::string out(s.size(), '\0');
  char* o = out.data();
  size_t i = 0;
  // ASCII runs: a byte each, written in place.
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    const char c = s[i++];
    *o++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  if (i == s.size()) return out;
  // Keeps just the ASCII run written so far. The rest is appended, since lengths may now change:
  // the Kelvin sign shrinks from three bytes to one, and a stray byte grows to three.
  out.resize(static_cast<size_t>(o - out.data()));
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    appendRune(out, d.valid ? toLowerRune(d.rune) : char32_t{0xFFFD});
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps lengths, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // i + 2 is the index of the second hex digit. For "%4" that is 2, equal to the size, so the
      // escape is refused before anything is read past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]);
      const int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void appendHTMLEscaped(std::string& out, std::string_view s, bool replaceNUL) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '\0':
        // This continue belongs to the for loop: the NUL stays in the pending stretch and is
        // copied with it later.
        if (!replaceNUL) continue;
        rep = "\xEF\xBF\xBD";
        break;
      default: continue;
    }
    out.append(s.substr(start, i - start)).append(rep);
    // start marks the first byte not yet appended, so unescaped runs are copied in one piece.
    start = i + 1;
  }
  out.append(s.substr(start));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHTMLEscaped(out, s);
  return out;
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // Look back from the cut for the lead byte of the sequence that may
  // straddle it; drop that sequence when it does not end before the cut.
  for (size_t back = 1; back <= 4 && back <= cut; ++back) {
    const auto lead = static_cast<unsigned char>(s[cut - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further
    size_t len = 1;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
    }
    // back is the number of bytes from the lead to the cut. For a two-byte character and a limit
    // of 1, len 2 exceeds back 1 and the cut moves to 0.
    if (len > back) cut -= back;
    break;
  }
  return s.substr(0, cut);
}

namespace {

// Attaches kind to the error and also spells its name into the message, with the text quoted so
// that control characters stay visible.
Error numError(std::string_view fn, std::string_view s, const ErrorKind& kind) {
  return Error(kind, fmt::format("strconv.{}: parsing {}: {}", fn, quote(s), kind.name));
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) {
  // The sign is stripped from this copy, so messages can still quote s as it was given.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(numError("ParseInt", s, errSyntax));
  // Accumulate as unsigned so that the most negative value fits.
  constexpr uint64_t limit = uint64_t{1} << 63;
  // Like the platform's parser, overflow is reported as soon as it happens,
  // even when a bad character follows.
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(numError("ParseInt", s, errSyntax));
    // Refuses before n * 10 could wrap; the check after the addition handles the last digit.
    if (n > limit / 10) return fail(numError("ParseInt", s, errRange));
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > limit) return fail(numError("ParseInt", s, errRange));
  }
  // The loop lets a magnitude of 2^63 through because "-9223372036854775808" needs it; without a
  // minus sign it is out of range.
  if (!neg && n == limit) return fail(numError("ParseInt", s, errRange));
  if (neg) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

Result<bool> parseBool(std::string_view s) {
  // Only these spellings count, with no trimming or case folding, so "tRUE" and " true" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(numError("ParseBool", s, errSyntax));
}

}  // namespace tolvane::base::text
