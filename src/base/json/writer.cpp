#include "base/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json/internal.h"

namespace tolvane::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are inside a string literal: printable ASCII except
// the quote, the backslash and the three HTML-sensitive characters. DEL is
// safe; bytes from 0x80 need a UTF-8 check and are handled separately.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

namespace internal {

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (kSafe[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      size_t len = internal::utf8SequenceLength(p + i, n - i);
      // U+2028 and U+2029 end a line in JavaScript source.
      bool separator = len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (separator) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        ++i;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        // Other control bytes and < > &; \b and \f included on purpose.
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The shortest digits come from to_chars in scientific form; the plain
// decimal layout is done here because to_chars' fixed form prints the exact
// binary value of large numbers (123456789012345683968) instead of the
// shortest digits padded with zeros (123456789012345680000).
template <class F>
void appendFloatImpl(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  F abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // Negative exponents are not padded ("1e-7", not "1e-07"), the form
    // browsers print too; positive ones here always have two digits.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Split "-d.ddde+XX" into sign, digits and decimal exponent.
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (v == 0) {
    out.push_back('0');
    return;
  }
  if (exp10 >= 0) {
    size_t intDigits = static_cast<size_t>(exp10) + 1;
    for (size_t i = 0; i < intDigits; ++i) out.push_back(i < nd ? digits[i] : '0');
    if (nd > intDigits) {
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, nd);
  }
}

}  // namespace

void appendFloat(std::string& out, double v) { appendFloatImpl(out, v); }
void appendFloat(std::string& out, float v) { appendFloatImpl(out, v); }

}  // namespace internal

void Writer::null() {
  separate();
  out_->append("null");
  comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_->append(b ? "true" : "false");
  comma_ = true;
}

void Writer::number(int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
  comma_ = true;
}

void Writer::number(uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
  comma_ = true;
}

void Writer::number(double v) {
  separate();
  internal::appendFloat(*out_, v);
  comma_ = true;
}

void Writer::number(float v) {
  separate();
  internal::appendFloat(*out_, v);
  comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  internal::appendQuoted(*out_, s);
  comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_->append(json.empty() ? std::string_view("null") : json);
  comma_ = true;
}

void Writer::beginObject() {
  separate();
  out_->push_back('{');
  comma_ = false;
}

void Writer::key(std::string_view k) {
  separate();
  internal::appendQuoted(*out_, k);
  out_->push_back(':');
  comma_ = false;
}

void Writer::endObject() {
  out_->push_back('}');
  comma_ = true;
}

void Writer::beginArray() {
  separate();
  out_->push_back('[');
  comma_ = false;
}

void Writer::endArray() {
  out_->push_back(']');
  comma_ = true;
}

}  // namespace tolvane::base::json
