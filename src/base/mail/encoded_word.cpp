/*
 * Converts between UTF-8 text and RFC 2047 encoded words in both directions. Decoding checks the
 * outer frame, cuts the word into charset, encoding and text, turns the text into bytes with the
 * Base64 or Q decoder, and then converts those bytes to UTF-8. Encoding returns plain text
 * untouched; otherwise it opens a word, appends content while counting columns, and closes and
 * reopens the word at a character boundary when the next character would not fit. No state is kept
 * between calls apart from constant tables.
 */
#include "base/mail/encoded_word.h"

#include <array>
#include <cstdint>

#include "base/text/strings.h"

namespace tolvane::base::mail {

const ErrorKind errInvalidEncodedWord{"mime: invalid RFC 2047 encoded-word"};
const ErrorKind errUnsupportedCharset{"charset not supported"};

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 2047 caps an encoded word at 75 characters; "=?utf-8?q?" and "?="
// take 12 of them.
constexpr size_t kMaxEncodedWordLen = 75;
// 75 - 10 - 2 leaves 63 columns for content. Base64 grows in groups of four, so only 60 of them
// are usable: 63 / 4 * 3 = 45 input bytes.
constexpr size_t kMaxContentLen = kMaxEncodedWordLen - 10 - 2;
// The most input bytes whose Base64 form still fits in kMaxContentLen.
constexpr size_t kMaxBase64Input = kMaxContentLen / 4 * 3;

Error invalidWord() { return Error(errInvalidEncodedWord, std::string(errInvalidEncodedWord.name)); }

// Standard Base64 with padding required; line breaks inside are ignored.
Result<std::string> base64Decode(std::string_view in) {
  // Built once, on the first call. Bytes outside the alphabet map to -1, and indexing goes through
  // unsigned char because a plain char above 0x7F may be negative.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
      t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // An empty text passes this test and decodes to an empty string.
  if (clean.size() % 4 != 0) return fail(invalidWord());
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places.
        if (i + 4 != clean.size() || j < 2) return fail(invalidWord());
        ++pad;
        v[j] = 0;
        continue;
      }
      // Once a '=' was seen, the rest of the quantum must be '=' too, so "TQ=A" is rejected.
      if (pad > 0) return fail(invalidWord());
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return fail(invalidWord());
    }
    // Four 6-bit values make 24 bits, cut into three bytes: "TWFu" gives 19, 22, 5, 46, which is
    // 0x4D616E or "Man". Each '=' drops one byte from the end, so "TWE=" gives "Ma" and "TQ=="
    // gives "M".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Undoes the Q encoding: '_' is a space, "=C3" is the byte 0xC3, and printable ASCII, tab, CR and
// LF stand for themselves. Other raw bytes make the word invalid.
Result<std::string> qDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both hex digits must lie inside the text; "a=4" fails here because i + 2 equals the size.
      if (i + 2 >= s.size()) return fail(invalidWord());
      int hi = text::hexDigitValue(s[i + 1]), lo = text::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(invalidWord());
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(c);
    } else {
      return fail(invalidWord());
    }
  }
  return out;
}

// Pads at the end of its input, so each call yields a complete Base64 text. `encodeWords`
// therefore calls it once per word with all of that word's bytes.
void appendBase64(std::string& out, std::string_view in) {
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kBase64Alphabet[n >> 18]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One or two bytes are left; missing ones count as zero bits and show up as '='. For "M", n is
    // 0x4D0000, giving 19 and 16, hence "TQ==".
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[n >> 18]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// Bytes that Q encoding may write as they are. `encodeWords` counts columns with the same set plus
// the space, so a change here must be made there as well.
bool qPlain(unsigned char b) { return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_'; }

// Writes one column for a space or plain byte and three for an escaped one: "é" becomes "=C3=A9".
void appendQ(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : s) {
    if (b == ' ') {
      out.push_back('_');
    } else if (qPlain(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// Adds exactly the 10 characters that kMaxContentLen subtracts. The enumerator's value is the
// letter itself, so the cast writes 'b' or 'q'.
void openWord(std::string& out, WordEncoding e) {
  out += "=?utf-8?";
  out.push_back(static_cast<char>(e));
  out.push_back('?');
}

// The space only separates the two words: decoders drop white space between adjacent encoded
// words, so it does not become part of the text.
void splitWord(std::string& out, WordEncoding e) {
  out += "?= ";
  openWord(out, e);
}

}  // namespace

Result<std::string> decodeEncodedWord(std::string_view word) {
  size_t questionMarks = 0;
  for (char c : word) questionMarks += c == '?';
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=") || questionMarks != 4) {
    return fail(invalidWord());
  }
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  std::string_view charset = inner.substr(0, q1);
  if (charset.empty()) return fail(invalidWord());
  std::string_view rest = inner.substr(q1 + 1);
  size_t q2 = rest.find('?');
  std::string_view encoding = rest.substr(0, q2);
  std::string_view text = rest.substr(q2 + 1);
  if (encoding.size() != 1) return fail(invalidWord());

  // Starts out as a failure, so an encoding letter other than B or Q is reported as an invalid
  // word.
  Result<std::string> content = fail(invalidWord());
  if (encoding[0] == 'B' || encoding[0] == 'b') {
    content = base64Decode(text);
  } else if (encoding[0] == 'Q' || encoding[0] == 'q') {
    content = qDecode(text);
  }
  // The content is checked before the charset: a word with both a broken text and an unknown
  // charset yields errInvalidEncodedWord.
  if (!content) return content;

  if (text::equalFold(charset, "utf-8")) return content;
  std::string out;
  out.reserve(content->size() * 2);
  if (text::equalFold(charset, "iso-8859-1")) {
    for (unsigned char c : *content) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // Latin-1 bytes equal their code points, so the upper half takes two UTF-8 bytes: 0xE9
        // becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  if (text::equalFold(charset, "us-ascii")) {
    for (unsigned char c : *content) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out += "\xEF\xBF\xBD";
      }
    }
    return out;
  }
  const std::string lower = text::toLower(charset);
  return fail(errUnsupportedCharset, fmt::format("charset not supported: \"{}\"", lower));
}

std::string encodeWords(WordEncoding encoding, std::string_view text) {
  bool needed = false;
  for (unsigned char c : text) {
    // A single byte outside this range, CR and LF included, causes the whole text to be encoded,
    // its ASCII parts too.
    if ((c < ' ' || c > '~') && c != '\t') {
      needed = true;
      break;
    }
  }
  if (!needed) return std::string(text);

  std::string out;
  out.reserve(text.size() * 3 + 16);
  openWord(out, encoding);
  if (encoding == WordEncoding::B) {
    // Rounds up to whole groups: 45 bytes take 60 columns and fit in one word, 46 would take 64.
    if ((text.size() + 2) / 3 * 4 <= kMaxContentLen) {
      appendBase64(out, text);
    } else {
      // `last` is where the pending word starts and `current` how many bytes it holds. With 60
      // two-byte characters, the 23rd would make 46 bytes, so the first word closes at 44; the
      // words carry 44, 44 and 32 bytes.
      size_t current = 0, last = 0, len = 0;
      for (size_t i = 0; i < text.size(); i += len) {
        len = static_cast<size_t>(base::text::decodeRune(text, i).size);  // an invalid byte counts as one
        if (current + len <= kMaxBase64Input) {
          current += len;
        } else {
          appendBase64(out, text.substr(last, i - last));
          splitWord(out, encoding);
          last = i;
          current = len;
        }
      }
      appendBase64(out, text.substr(last));
    }
  } else {
    size_t current = 0, len = 0;
    for (size_t i = 0; i < text.size(); i += len) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      size_t encLen;
      if (b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_') {
        len = 1;
        encLen = 1;
      } else {
        len = static_cast<size_t>(base::text::decodeRune(text, i).size);  // an invalid byte counts as one
        // Each byte of the character becomes "=XX", so a two-byte character costs 6 columns and a
        // four-byte one 12.
        encLen = 3 * len;
      }
      // Tested before writing, with the cost of the whole character, so its escapes stay in one
      // word: at column 58 a two-byte character would reach 64 and opens a new word instead.
      if (current + encLen > kMaxContentLen) {
        splitWord(out, encoding);
        current = 0;
      }
      appendQ(out, text.substr(i, len));
      current += encLen;
    }
  }
  out += "?=";
  return out;
}

}  // namespace tolvane::base::mail
