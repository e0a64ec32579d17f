/*
 * Turns the raw option texts of an Nginx site into a checked NginxServiceOptions, or returns the
 * first error met. resolveNginxServiceOptions checks domain, upstream list, e-mail and upload size
 * in that order. It splits the upstream text at commas, and for each piece
 * parseNginxUpstreamParams fills in the parameters before the URL itself is checked. Accepted
 * servers are then written back as text by canonical(), so a parameter is emitted only after it
 * has passed its check.
 */
#include "daemons/nginx_options.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <set>

#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/domain_name.h"
#include "server/env.h"
#include "server/init_tables.h"

namespace tolvane {
namespace {

using base::text::quote;

// The buffer has the 16 bytes an IPv6 address needs. inet_pton takes no brackets, so `[::1]` must
// arrive here as `::1`.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An RFC 5322 atom character (multi-byte UTF-8 allowed, as mail parsers do).
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  // Refuses control characters, the space and DEL; the switch then removes the printable
  // characters that have a meaning of their own in an address.
  if (c < '!' || c > '~') return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '"': case '.':
      return false;
    default:
      return true;
  }
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (c != '.' && !isAtext(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool isPlainEmailAddress(std::string_view text) {
  // A quoted local part, a domain literal or any comment would not read back
  // as the same text, so only the dot-atom form qualifies.
  const size_t at = text.rfind('@');
  // The split is at the last `@`. An earlier one lands in the local part, where isAtext refuses
  // it, so `a@b@c` fails.
  if (at == std::string_view::npos) return false;
  return isDotAtom(text.substr(0, at)) && isDotAtom(text.substr(at + 1));
}

bool nginxUpstreamServer::hasParams() const {
  // Tests for text, not for a value other than zero: `max_fails=0` counts as a parameter.
  return !Weight.empty() || !MaxFails.empty() || !FailTimeout.empty() || !MaxConns.empty() || Backup || Down ||
         Resolve;
}

std::string nginxUpstreamServer::canonical() const {
  std::string out = URL;
  auto add = [&](std::string_view item) {
    out.push_back(' ');
    out.append(item);
  };
  if (!Weight.empty()) add("weight=" + Weight);
  if (!MaxFails.empty()) add("max_fails=" + MaxFails);
  if (!FailTimeout.empty()) add("fail_timeout=" + FailTimeout);
  if (!MaxConns.empty()) add("max_conns=" + MaxConns);
  if (Backup) add("backup");
  if (Down) add("down");
  if (Resolve) add("resolve");
  return out;
}

// On failure the server may already hold the parameters read before the bad token, so callers must
// drop it.
base::Result<> parseNginxUpstreamParams(nginxUpstreamServer& server, const std::vector<std::string_view>& tokens) {
  std::set<std::string_view> seen;
  for (std::string_view token : tokens) {
    const size_t eq = token.find('=');
    const bool hasValue = eq != std::string_view::npos;
    // Without `=`, eq is npos and substr takes the whole token, which is how flags get their key.
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = hasValue ? token.substr(eq + 1) : std::string_view{};
    // Checked before the key or value is judged, so `weight=1 weight=2` fails as a repeat instead
    // of the last one winning.
    if (!seen.insert(key).second) return base::fail(fmt::format("upstream parameter {} is repeated", quote(key)));
    const bool number = hasValue && matchesPattern(SharedPattern::nginxUpstreamNumber, value);
    if (key == "weight") {
      // Looks for a digit other than 0 in the text, so no conversion can overflow: `000` is
      // refused and `007` is kept as typed.
      if (!number || value.find_first_not_of('0') == std::string_view::npos) {
        return base::fail("weight must be an integer of 1 or more");
      }
      server.Weight = value;
    } else if (key == "max_fails") {
      if (!number) return base::fail("max_fails must be an integer of 0 or more");
      server.MaxFails = value;
    } else if (key == "max_conns") {
      if (!number) return base::fail("max_conns must be an integer of 0 or more");
      server.MaxConns = value;
    } else if (key == "fail_timeout") {
      if (!hasValue || !matchesPattern(SharedPattern::nginxFailTimeout, value)) {
        return base::fail("fail_timeout must be an nginx time such as 30s, 1m, or 10");
      }
      server.FailTimeout = value;
    } else if (key == "backup" || key == "down" || key == "resolve") {
      // `backup=` has an `=` and so counts as having a value, even though that value is empty.
      if (hasValue) return base::fail(fmt::format("{} is a flag and takes no value", key));
      (key == "backup" ? server.Backup : key == "down" ? server.Down : server.Resolve) = true;
    } else {
      return base::fail(fmt::format(
          "unknown upstream parameter {}; supported: weight, max_fails, fail_timeout, max_conns, backup, down, resolve",
          quote(key)));
    }
  }
  return {};
}

base::Result<NginxServiceOptions> resolveNginxServiceOptions(std::string_view domain, std::string_view upstream,
                                                            std::string_view email, std::string_view upload) {
  NginxServiceOptions out;
  auto d = normalizeNginxDomain(domain);
  // The domain error starts with the bare word `domain`; the dash turns it into the flag name
  // `-domain`.
  if (!d) return base::fail("-" + d.error().message());
  out.domain = *d;

  const std::string_view text = base::text::trimSpace(upstream);
  if (text.empty()) return base::fail("-upstream is required");
  const auto pieces = base::text::split(text, ",");
  // Counts pieces before repeats are dropped and before empty ones are refused, so 16 commas and
  // one URL make 17 and fail here.
  if (pieces.size() > 16) return base::fail("-upstream accepts at most 16 URLs");
  // Also counts repeats: the same URL with a path given twice is pooled and therefore refused.
  const bool pooled = pieces.size() > 1;
  std::vector<nginxUpstreamServer> accepted;
  std::set<std::string> urls;
  std::string firstScheme;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = base::text::trimSpace(pieces[i]);
    if (piece.empty()) return base::fail("-upstream contains an empty URL");
    auto fields = base::text::fields(piece);
    nginxUpstreamServer server;
    server.URL = fields[0];
    fields.erase(fields.begin());
    if (auto r = parseNginxUpstreamParams(server, fields); !r) {
      return base::fail(fmt::format("upstream {}: {}", quote(piece), r.error().message()));
    }
    const std::string& url = server.URL;
    // These characters end or change a token in an Nginx configuration, for example `;` ends a
    // directive and `$` starts a variable. The URL is later emitted as typed, so they are refused
    // here.
    if (url.find_first_of(" \t\r\n;{}\"'\\$`#") != std::string::npos) {
      return base::fail(fmt::format("invalid upstream URL {}", quote(url)));
    }
    auto parsed = boost::urls::parse_uri(url);
    const std::string scheme = parsed ? base::text::toLower(std::string(parsed->scheme())) : std::string();
    if (!parsed || (scheme != "http" && scheme != "https") || !parsed->has_authority() ||
        parsed->encoded_host().empty()) {
      return base::fail(fmt::format("upstream {} must be an http:// or https:// URL", quote(url)));
    }
    if (parsed->has_userinfo() || parsed->has_fragment()) {
      return base::fail(fmt::format("upstream {} must not contain credentials or a fragment", quote(url)));
    }
    // host_address() gives an IPv6 host without its brackets, the form isIPLiteral needs.
    const std::string host = parsed->host_address();
    if (host.empty() || (!isIPLiteral(host) && !matchesPattern(SharedPattern::nginxUpstreamHost, host))) {
      return base::fail(fmt::format("upstream {} has an invalid host", quote(url)));
    }
    if (parsed->has_port() && !parsed->port().empty()) {
      auto port = base::text::parseInt64(std::string(parsed->port()));
      if (!port || *port < 1 || *port > 65535) return base::fail(fmt::format("upstream {} has an invalid port", quote(url)));
    }
    // A single URL without parameters may keep its path and query; in the other cases only an
    // empty path or `/` is allowed.
    if (pooled || server.hasParams()) {
      const auto path = parsed->encoded_path();
      if (!path.empty() && path != "/") return base::fail("pooled or parameterized upstream URLs cannot include paths");
      if (!parsed->encoded_query().empty()) {
        return base::fail("pooled or parameterized upstream URLs cannot include query strings");
      }
    }
    if (pooled) {
      if (i == 0) firstScheme = scheme;
      if (scheme != firstScheme) return base::fail("multiple upstream URLs must use the same scheme");
    }
    // Repeats are found by the exact URL text, and the first one wins with its parameters. A
    // repeat has still passed every check above.
    if (!urls.insert(url).second) continue;
    accepted.push_back(std::move(server));
  }
  bool primary = false;
  for (const auto& s : accepted) primary = primary || (!s.Backup && !s.Down);
  if (!primary) return base::fail("at least one upstream server must be neither backup nor down");
  for (const auto& s : accepted) out.upstreams.push_back(s.canonical());

  std::string mail(base::text::trimSpace(email));
  // The fallback goes through the same address check. If both are empty, the e-mail stays empty
  // and this is no error.
  if (mail.empty()) mail = appEnv("TOLVANE_ADMIN_EMAIL");
  if (!mail.empty() && !isPlainEmailAddress(mail)) return base::fail("-email must be a plain valid email address");
  out.email = mail;

  const std::string_view size = base::text::trimSpace(upload);
  if (!size.empty() && !matchesPattern(SharedPattern::nginxUploadSize, size)) {
    return base::fail("-upload must be an Nginx size such as 10m, 100M, or 1g");
  }
  out.upload = size;
  return out;
}

}  // namespace tolvane
