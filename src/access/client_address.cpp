/*
 * Works out which IP address a request came from, reading the environment afresh each time. When
 * proxy headers are trusted, the single-address headers are tried first and then one entry of
 * X-Forwarded-For; the connection's peer address is the fallback. Every candidate passes through
 * the same parser, so one address is spelled alike whichever source it came from, and callers can
 * use the text as a key.
 */
#include "access/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text/strings.h"
#include "server/env.h"

namespace tolvane {
namespace {

namespace text = base::text;

}  // namespace

bool trustProxyHeaders() {
  const std::string v = envString("TOLVANE_TRUST_PROXY_HEADERS", "false");
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

int trustedProxyCount() {
  auto n = text::parseInt64(text::trimSpace(envString("TOLVANE_TRUSTED_PROXY_COUNT", "1")));
  // The cap below also keeps the narrowing to int within range.
  if (!n || *n < 1) return 1;
  // Any count beyond a header's length picks its first entry alike.
  return static_cast<int>(std::min<int64_t>(*n, 1'000'000));
}

// inet_pton needs a terminated string, hence the copies. Printing the parsed bytes again gives the
// canonical spelling: 2001:0db8:0:0::0001 becomes 2001:db8::1.
std::optional<std::string> parseHeaderIPAddress(std::string_view raw) {
  std::string_view s = text::trimSpace(raw);
  if (s.empty() || s.size() > 128) return std::nullopt;
  if (s.find(':') == std::string_view::npos) {
    const std::string v4(s);
    in_addr a{};
    if (inet_pton(AF_INET, v4.c_str(), &a) != 1) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  const std::string v6(s);
  in6_addr a{};
  if (inet_pton(AF_INET6, v6.c_str(), &a) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a) && zone.empty()) {
    in_addr v4{};
    std::memcpy(&v4, &a.s6_addr[12], 4);
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  char buf[INET6_ADDRSTRLEN];
  std::string out(inet_ntop(AF_INET6, &a, buf, sizeof buf));
  if (!zone.empty()) out.append("%").append(zone);
  return out;
}

std::optional<std::string> clientForwardedForIP(std::string_view headerValue, int count) {
  const auto entries = text::split(headerValue, ",");
  const long n = static_cast<long>(entries.size());
  // With three entries, a count of 1 picks index 2 and a count of 5 gives -2, which becomes 0.
  long index = n - count;
  if (index < 0) index = 0;
  if (index >= n) return std::nullopt;
  return parseHeaderIPAddress(entries[static_cast<size_t>(index)]);
}

std::optional<std::string> requestSourceIPAddress(const base::http::Request& request) {
  if (trustProxyHeaders()) {
    for (std::string_view h : {"CF-Connecting-IP", "X-Real-IP", "X-Client-IP"}) {
      if (auto ip = parseHeaderIPAddress(request.headers().get(h))) return ip;
    }
    if (request.headers().has("X-Forwarded-For")) {
      if (auto ip = clientForwardedForIP(request.headers().get("X-Forwarded-For"), trustedProxyCount())) return ip;
    }
  }
  std::string_view peer = text::trimSpace(request.remoteAddr());
  // "host:port" or "[v6]:port"; anything else is taken whole.
  if (peer.starts_with('[')) {
    // For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1".
    if (auto close = peer.find("]:"); close != std::string_view::npos) return parseHeaderIPAddress(peer.substr(1, close - 1));
  } else if (auto colon = peer.rfind(':'); colon != std::string_view::npos && peer.find(':') == colon) {
    // Only a lone colon separates a port; a bare IPv6 address has several and is parsed whole
    // below.
    return parseHeaderIPAddress(peer.substr(0, colon));
  }
  return parseHeaderIPAddress(peer);
}

}  // namespace tolvane
