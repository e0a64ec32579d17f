// The rules follow the URL reader that git remotes are commonly judged with:
// lenient about paths, strict about the authority. Only what the git engine
// needs is kept (no opaque URLs, no query or fragment values).
#include "git/remote_url.h"

#include "base/text/strings.h"

namespace tolvane {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters that may stand unescaped in a host name (besides non-ASCII).
bool hostCharAllowed(unsigned char c) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

enum class Part { host, zone, other };

// Decodes percent-escapes; refuses malformed ones and, in a host, ASCII
// characters a host cannot hold.
std::optional<std::string> unescape(std::string_view s, Part part) {
  if (part != Part::other) {
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '%') {
        // In a host only non-ASCII bytes may be escaped ("%25" introduces a zone).
        if (part == Part::host && s.substr(i, 3) != "%25" &&
            (i + 1 >= s.size() || base::text::hexDigitValue(s[i + 1]) < 8)) {
          return std::nullopt;
        }
        i += 2;
        continue;
      }
      if (c < 0x80 && !hostCharAllowed(c)) return std::nullopt;
    }
  }
  return base::text::percentDecode(s, /*plusIsSpace=*/false);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::host);
      auto b = unescape(host.substr(zone, close - zone), Part::zone);
      auto c = unescape(host.substr(close), Part::host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if (!isAlnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<ParsedRemoteURL> parseRemoteURL(std::string_view raw) {
  if (hasControlByte(raw)) return std::nullopt;
  // The fragment goes first, then the query; neither counts here, but a
  // malformed escape in the fragment makes the whole URL unreadable.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (!unescape(raw.substr(hash + 1), Part::other)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedRemoteURL u;
  u.scheme = base::text::toLower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) return u;  // opaque: no authority
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !unescape(userinfo, Part::other)) return std::nullopt;
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
    std::string_view name = u.host;
    if (const size_t c = name.rfind(':'); c != std::string_view::npos && validOptionalPort(name.substr(c))) {
      u.port = std::string(name.substr(c + 1));
      name = name.substr(0, c);
    }
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    u.hostname = std::string(name);
  }
  auto path = unescape(rest, Part::other);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

}  // namespace tolvane
