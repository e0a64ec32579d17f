#include "base/mail/address.h"

#include <arpa/inet.h>

#include <optional>

#include "base/mail/encoded_word.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane::base::mail {
namespace {

namespace text = base::text;


struct Rune {
  char32_t r;
  size_t size;  // 0 at the end of input
  bool valid;
};

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0, true};
  auto d = text::decodeRune(s, 0);
  return {d.rune, static_cast<size_t>(d.size), d.valid};
}

// Multi-byte characters are allowed wherever printable ASCII is (RFC 6532).
bool isMultibyte(char32_t r) { return r >= 0x80; }
bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || isMultibyte(r); }
bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool isQtext(char32_t r) { return r != '\\' && r != '"' && isVchar(r); }
bool isDtext(char32_t r) { return r != '[' && r != ']' && r != '\\' && isVchar(r); }

bool isAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"':
      return false;
    default:
      return isVchar(r);
  }
}

// One character in single quotes, escaped as the error messages show it.
std::string quoteRune(char32_t r) {
  if (r == '\'') return "'\\''";
  if (r == '\\') return "'\\\\'";
  if (r == '\n') return "'\\n'";
  if (r == '\r') return "'\\r'";
  if (r == '\t') return "'\\t'";
  if (r < 0x20 || r == 0x7F) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
  std::string out = "'";
  text::appendRune(out, r);
  out.push_back('\'');
  return out;
}

void appendRune(std::string& out, std::string_view src, size_t size) { out.append(src.substr(0, size)); }

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Error misformattedComment() { return Error("mail: misformatted parenthetical comment"); }

// A recursive-descent parser over the remaining input `s`, which each
// consume step shortens.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<std::vector<Address>> parseAddressList() {
    std::vector<Address> list;
    for (;;) {
      skipSpace();
      // Empty entries are allowed (obsolete list syntax).
      if (consume(',')) continue;
      auto addrs = parseAddress(true);
      if (!addrs) return fail(addrs.error());
      for (auto& a : *addrs) list.push_back(std::move(a));
      if (!skipCFWS()) return fail(misformattedComment());
      if (empty()) break;
      if (peek() != ',') return fail("mail: expected comma");
      while (consume(',')) skipSpace();
      if (empty()) break;
    }
    return list;
  }

  Result<Address> parseSingleAddress() {
    auto addrs = parseAddress(true);
    if (!addrs) return fail(addrs.error());
    if (!skipCFWS()) return fail(misformattedComment());
    if (!empty()) return fail(fmt::format("mail: expected single address, got {}", text::quote(s_)));
    if (addrs->empty()) return fail("mail: empty group");
    if (addrs->size() > 1) return fail("mail: group with multiple addresses");
    return std::move(addrs->front());
  }

 private:
  Result<std::vector<Address>> parseAddress(bool handleGroup) {
    skipSpace();
    if (empty()) return fail("mail: no address");

    // The bare addr-spec is the stricter form, so it is tried first and
    // the name-addr form is the fallback.
    if (auto addrSpec = consumeAddrSpec()) {
      std::string name;
      skipSpace();
      if (!empty() && peek() == '(') {
        auto comment = consumeDisplayNameComment();
        if (!comment) return fail(comment.error());
        name = std::move(*comment);
      }
      return std::vector<Address>{{std::move(name), std::move(*addrSpec)}};
    }

    std::string displayName;
    if (peek() != '<') {
      auto phrase = consumePhrase();
      if (!phrase) return fail(phrase.error());
      displayName = std::move(*phrase);
    }
    skipSpace();
    if (handleGroup && consume(':')) return consumeGroupList();

    if (!consume('<')) {
      bool atext = true;
      std::string_view rest = displayName;
      while (!rest.empty()) {
        Rune r = decodeRune(rest);
        if (!isAtext(r.r, true)) {
          atext = false;
          break;
        }
        rest.remove_prefix(r.size);
      }
      // "foo.bar" was probably meant as an address; "Full Name" as a name
      // missing its "<...>".
      if (atext) return fail("mail: missing @ in addr-spec");
      return fail("mail: no angle-addr");
    }
    auto addrSpec = consumeAddrSpec();
    if (!addrSpec) return fail(addrSpec.error());
    if (!consume('>')) return fail("mail: unclosed angle-addr");
    return std::vector<Address>{{std::move(displayName), std::move(*addrSpec)}};
  }

  Result<std::vector<Address>> consumeGroupList() {
    std::vector<Address> group;
    skipSpace();
    if (consume(';')) {
      if (!skipCFWS()) return fail(misformattedComment());
      return group;
    }
    for (;;) {
      skipSpace();
      // Groups do not nest.
      auto addrs = parseAddress(false);
      if (!addrs) return fail(addrs.error());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!skipCFWS()) return fail(misformattedComment());
      if (consume(';')) {
        if (!skipCFWS()) return fail(misformattedComment());
        break;
      }
      if (!consume(',')) return fail("mail: expected comma");
    }
    return group;
  }

  // local-part "@" domain; on failure the input is left as it was.
  Result<std::string> consumeAddrSpec() {
    std::string_view orig = s_;
    auto result = consumeAddrSpecInner();
    if (!result) s_ = orig;
    return result;
  }

  Result<std::string> consumeAddrSpecInner() {
    std::string local;
    skipSpace();
    if (empty()) return fail("mail: no addr-spec");
    if (peek() == '"') {
      auto qs = consumeQuotedString();
      if (!qs) return fail(qs.error());
      if (qs->empty()) return fail("mail: empty quoted-string in addr-spec");
      local = std::move(*qs);
    } else {
      auto atom = consumeAtom(true, false);
      if (!atom) return fail(atom.error());
      local = std::move(*atom);
    }
    if (!consume('@')) return fail("mail: missing @ in addr-spec");

    skipSpace();
    if (empty()) return fail("mail: no domain in addr-spec");
    std::string domain;
    if (peek() == '[') {
      auto lit = consumeDomainLiteral();
      if (!lit) return fail(lit.error());
      domain = std::move(*lit);
    } else {
      auto atom = consumeAtom(true, false);
      if (!atom) return fail(atom.error());
      domain = std::move(*atom);
    }
    local.push_back('@');
    local += domain;
    return local;
  }

  // One or more words (atoms, quoted strings, encoded words); adjacent
  // encoded words join without a space, as RFC 2047 says.
  Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    bool prevEncoded = false;
    std::optional<Error> err;
    for (;;) {
      if (!words.empty() && !skipCFWS()) return fail(misformattedComment());
      skipSpace();
      if (empty()) break;
      std::string word;
      bool encoded = false;
      if (peek() == '"') {
        auto qs = consumeQuotedString();
        if (!qs) {
          err = qs.error();
          break;
        }
        word = std::move(*qs);
      } else {
        // A dot-atom, more permissive than a phrase's atoms, so that
        // "J. Roe" needs no quotes.
        auto atom = consumeAtom(true, true);
        if (!atom) {
          err = atom.error();
          break;
        }
        auto decoded = decodeWord(*atom, encoded);
        if (!decoded) {
          err = decoded.error();
          break;
        }
        word = std::move(*decoded);
      }
      if (prevEncoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prevEncoded = encoded;
    }
    // Whatever stops the phrase after its first word is left to the caller.
    if (err && words.empty()) return fail(fmt::format("mail: missing word in phrase: {}", *err));
    std::string phrase;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase.push_back(' ');
      phrase += words[i];
    }
    return phrase;
  }

  // An atom that is a valid encoded word is decoded; one that only looks
  // like it stays as it is. A known-good word in an unknown charset is an
  // error, since its text cannot be shown.
  static Result<std::string> decodeWord(const std::string& word, bool& encoded) {
    auto decoded = decodeEncodedWord(word);
    if (decoded) {
      encoded = true;
      return decoded;
    }
    if (decoded.error().isOrWraps(errUnsupportedCharset)) {
      encoded = true;
      return fail(decoded.error());
    }
    encoded = false;
    return word;
  }

  Result<std::string> consumeQuotedString() {
    size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    for (;;) {
      Rune r = decodeRune(s_.substr(i));
      if (r.size == 0) return fail("mail: unclosed quoted-string");
      if (!r.valid) {
        return fail(fmt::format("mail: invalid utf-8 in quoted-string: {}", text::quote(s_)));
      }
      if (escaped) {
        if (!isVchar(r.r) && !isWSP(r.r)) {
          return fail(fmt::format("mail: bad character in quoted-string: {}", quoteRune(r.r)));
        }
        appendRune(out, s_.substr(i), r.size);
        escaped = false;
      } else if (isQtext(r.r) || isWSP(r.r)) {
        appendRune(out, s_.substr(i), r.size);
      } else if (r.r == '"') {
        break;
      } else if (r.r == '\\') {
        escaped = true;
      } else {
        return fail(fmt::format("mail: bad character in quoted-string: {}", quoteRune(r.r)));
      }
      i += r.size;
    }
    s_.remove_prefix(i + 1);
    return out;
  }

  // An atom, or a dot-atom when `dot`; `permissive` lets leading, trailing
  // and doubled dots through (display names like "J.. Roe").
  Result<std::string> consumeAtom(bool dot, bool permissive) {
    size_t i = 0;
    for (;;) {
      Rune r = decodeRune(s_.substr(i));
      if (!r.valid) {
        return fail(fmt::format("mail: invalid utf-8 in address: {}", text::quote(s_)));
      }
      if (r.size == 0 || !isAtext(r.r, dot)) break;
      i += r.size;
    }
    if (i == 0) return fail("mail: invalid string");
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    if (!permissive) {
      if (atom.starts_with('.')) return fail("mail: leading dot in atom");
      if (atom.find("..") != std::string::npos) return fail("mail: double dot in atom");
      if (atom.ends_with('.')) return fail("mail: trailing dot in atom");
    }
    return atom;
  }

  Result<std::string> consumeDomainLiteral() {
    if (!consume('[')) return fail("mail: missing \"[\" in domain-literal");
    std::string dtext;
    for (;;) {
      if (empty()) return fail("mail: unclosed domain-literal");
      if (peek() == ']') break;
      Rune r = decodeRune(s_);
      if (!r.valid) {
        return fail(fmt::format("mail: invalid utf-8 in domain-literal: {}", text::quote(s_)));
      }
      if (!isDtext(r.r)) {
        return fail(fmt::format("mail: bad character in domain-literal: {}", quoteRune(r.r)));
      }
      appendRune(dtext, s_, r.size);
      s_.remove_prefix(r.size);
    }
    consume(']');
    if (!isIPAddress(dtext)) {
      return fail(fmt::format("mail: invalid IP address in domain-literal: {}", text::quote(dtext)));
    }
    return "[" + dtext + "]";
  }

  // "addr@example.com (Display Name)": the comment is the name.
  Result<std::string> consumeDisplayNameComment() {
    if (!consume('(')) return fail("mail: comment does not start with (");
    std::string comment;
    if (!consumeComment(&comment)) return fail(misformattedComment());
    std::string name;
    size_t i = 0;
    while (i < comment.size()) {
      while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
      if (i == comment.size()) break;
      size_t end = i;
      while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
      std::string word = comment.substr(i, end - i);
      bool encoded = false;
      auto decoded = decodeWord(word, encoded);
      if (!decoded) return fail(decoded.error());
      if (!name.empty()) name.push_back(' ');
      name += *decoded;
      i = end;
    }
    return name;
  }

  // After "(": up to the matching ")", nested parentheses and backslash
  // escapes honoured. False when the input ends first.
  bool consumeComment(std::string* comment) {
    int depth = 1;
    while (!empty() && depth > 0) {
      if (peek() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (peek() == '(') {
        ++depth;
      } else if (peek() == ')') {
        --depth;
      }
      if (depth > 0 && comment != nullptr) comment->push_back(s_[0]);
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  // Spaces, tabs and comments; false for an unclosed comment.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!consumeComment(nullptr)) return false;
      skipSpace();
    }
    return true;
  }

  void skipSpace() {
    size_t n = 0;
    while (n < s_.size() && (s_[n] == ' ' || s_[n] == '\t')) ++n;
    s_.remove_prefix(n);
  }

  bool consume(char c) {
    if (empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  char peek() const { return s_[0]; }
  bool empty() const { return s_.empty(); }

  std::string_view s_;
};

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A stray byte is written as U+FFFD so the header stays valid UTF-8.
    std::string_view chars = r.valid ? s.substr(0, r.size) : std::string_view("\xEF\xBF\xBD");
    if (isQtext(r.r) || isWSP(r.r)) {
      out += chars;
    } else if (isVchar(r.r)) {
      out.push_back('\\');
      out += chars;
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<Address> parseAddress(std::string_view text) { return Parser(text).parseSingleAddress(); }

Result<std::vector<Address>> parseAddressList(std::string_view text) { return Parser(text).parseAddressList(); }

namespace {

// Whether `local` may go unquoted: atext, with dots only between atext (not
// at either end, never two in a row). The empty text stays as it is.
bool isDotAtom(std::string_view local) {
  for (size_t i = 0; i < local.size();) {
    Rune r = decodeRune(local.substr(i));
    bool ok = isAtext(r.r, false) || (r.r == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1);
    if (!ok) return false;
    i += r.size;
  }
  return true;
}

// "local@domain" with the local part quoted when it is not a dot-atom; an
// address without "@" gives "local@" when `alwaysAt`, else the local part.
std::string formatAddrSpec(std::string_view address, bool alwaysAt) {
  size_t at = address.rfind('@');
  std::string_view local = address, domain;
  if (at != std::string_view::npos) {
    local = address.substr(0, at);
    domain = address.substr(at + 1);
  }
  std::string out = isDotAtom(local) ? std::string(local) : quoteString(local);
  if (at != std::string_view::npos || alwaysAt) {
    out.push_back('@');
    out += domain;
  }
  return out;
}

}  // namespace

std::string envelopeAddress(std::string_view address) {
  if (address.empty()) return {};
  if (auto parsed = parseAddress(address)) {
    return formatAddrSpec(parsed->address, false);
  }
  return formatAddrSpec(address, false);
}

std::string Address::string() const {
  std::string out;
  out.reserve(address.size() + name.size() + 8);
  std::string mailbox = "<";
  mailbox += formatAddrSpec(address, true);
  mailbox.push_back('>');
  if (name.empty()) return mailbox;

  bool printable = true;
  for (std::string_view rest = name; !rest.empty();) {
    Rune r = decodeRune(rest);
    if ((!isVchar(r.r) && !isWSP(r.r)) || isMultibyte(r.r)) {
      printable = false;
      break;
    }
    rest.remove_prefix(r.size);
  }
  if (printable) {
    out = quoteString(name);
  } else if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    // These may not appear inside a Q-encoded display name (RFC 2047 5.3).
    out = encodeWords(WordEncoding::B, name);
  } else {
    out = encodeWords(WordEncoding::Q, name);
  }
  out.push_back(' ');
  out += mailbox;
  return out;
}

}  // namespace tolvane::base::mail
