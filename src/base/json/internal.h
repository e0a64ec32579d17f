// Helpers shared by the writer, the parser and the typed readers of this
// folder only; nothing outside src/base/json includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::base::json::internal {

// The length (2, 3 or 4) of the valid multi-byte UTF-8 sequence at p, or 0
// when the bytes there are not one (overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences all count as invalid). p[0] must be
// at least 0x80; n is the number of bytes available.
inline size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return n >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are not characters
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Appends `s` as a JSON string literal, escaped as `Writer::string` says.
void appendQuoted(std::string& out, std::string_view s);

// Appends the UTF-8 form of a code point (which must be a valid scalar).
void appendUtf8(std::string& out, char32_t c);

// Appends a double or float in the shortest round-tripping form: plain
// decimal for 1e-6 <= |v| < 1e21, otherwise exponent form ("1e+21", "1e-7").
// Non-finite values are written as null.
void appendFloat(std::string& out, double v);
void appendFloat(std::string& out, float v);

// A byte as syntax errors name it: 'x', '\n', '\x01', '"'.
std::string quoteChar(unsigned char c);

}  // namespace tolvane::base::json::internal
