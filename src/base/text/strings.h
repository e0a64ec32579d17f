// Small text helpers with the exact semantics the console's messages and
// settings rely on: Unicode-aware trimming and splitting, ASCII case mapping,
// and strict integer and boolean parsing.
//
// Functions returning std::string_view return a view into their argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base::text {

// The code point starting at s[i] and its length in bytes. Invalid UTF-8
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF,
// truncated sequence) yields U+FFFD with length 1, so callers always advance.
struct DecodedRune {
  char32_t rune;
  int size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values above
// U+10FFFF).
void appendRune(std::string& out, char32_t r);

// The number of code points in `s`, each byte of invalid UTF-8 counting as
// one.
size_t runeCount(std::string_view s);

// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence: a character the limit cuts is dropped whole.
std::string_view utf8Prefix(std::string_view s, size_t maxBytes);
// The longest prefix of `s` holding at most `maxRunes` code points (each
// byte of invalid UTF-8 counting as one), as a column measured in
// characters takes it.
std::string_view runePrefix(std::string_view s, size_t maxRunes);
// The mirror image: the longest suffix of at most `maxBytes` bytes that does
// not begin inside a UTF-8 sequence.
std::string_view utf8Suffix(std::string_view s, size_t maxBytes);

// True for the Unicode White_Space characters (ASCII \t \n \v \f \r and
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool isSpace(char32_t r);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD
// (one replacement per stray byte, as decodeRune reads them), for stores
// that refuse invalid text. Valid text comes back unchanged.
std::string toValidUTF8(std::string_view s);

// True when `s` holds a Unicode control character (general category Cc:
// NUL, the C0 and C1 controls, DEL) or format character (Cf: zero-width
// spaces and joiners, direction marks and overrides, the byte order mark,
// tag characters, ...). These either do not show or change how their
// neighbours show, so a name holding one can pass for another on screen.
// Stray bytes of invalid UTF-8 are not reported. Costs one pass and a
// binary search per non-ASCII character.
bool hasControlOrFormat(std::string_view s);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is never
// trimmed.
std::string_view trimSpace(std::string_view s);

// Splits around runs of Unicode white space; never yields empty fields.
std::vector<std::string_view> fields(std::string_view s);

// Splits at every occurrence of `sep` (non-empty); "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// ASCII-only case mapping: other bytes are copied unchanged.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Unicode simple lower-case mapping of one code point (Kelvin sign to "k",
// "İ" to "i"; runes without a mapping are returned unchanged).
char32_t toLowerRune(char32_t r);
// Every rune of `s` through toLowerRune; a byte that is not valid UTF-8
// becomes U+FFFD, so the result is always valid UTF-8. ASCII text costs one
// table lookup per byte.
std::string toLowerUnicode(std::string_view s);
// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes (hex digits of either case) and, when `plusIsSpace`
// (query strings), "+" as a space. Nothing when a "%" is not followed by
// two hex digits. The result may hold any byte, NUL included.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Appends `s` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;; with
// `replaceNUL` a NUL byte becomes U+FFFD. Costs one pass, no allocation
// beyond `out`'s growth.
void appendHTMLEscaped(std::string& out, std::string_view s, bool replaceNUL = false);
// `s` escaped as appendHTMLEscaped does (NUL kept).
std::string htmlEscape(std::string_view s);

// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence: a sequence the limit would split is dropped
// whole. Bytes that lead no sequence count as one character each.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);

inline bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
// `s` without `prefix` when it starts with it, else `s` unchanged.
inline std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// Errors of the number and boolean parsers; the message names the parser,
// the text and the kind: `strconv.ParseInt: parsing "x": invalid syntax`.
extern const ErrorKind errSyntax;  // "invalid syntax"
extern const ErrorKind errRange;   // "value out of range"

// A base-10 signed 64-bit integer: optional "+" or "-", then digits only
// (no spaces, no underscores, no base prefixes). Refuses an empty text
// (errSyntax) and values outside the int64 range (errRange).
Result<int64_t> parseInt64(std::string_view s);

// Exactly 1 t T TRUE true True (true) and 0 f F FALSE false False (false);
// anything else fails with errSyntax.
Result<bool> parseBool(std::string_view s);

}  // namespace tolvane::base::text
