/*
 * Turns the text of a data-source name into a MySQLConfig without connecting to anything. The last
 * slash splits the text into a left half with credentials and address and a right half with
 * database name and parameters. Parameters are applied one by one to the same config, then missing
 * network values get their defaults and a tcp address is split into host and port. The first error
 * ends the parse, and the config is returned only when each step has passed.
 */
#include "base/sql/mysql_dsn.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text/strings.h"

namespace tolvane::base::sql {
namespace {

// Parameters of the data-source name form that have no meaning for this
// client: times are read as text, arguments are always bound, and the
// connection settings the console relies on (changed-row counts, no
// multi-statements, no LOCAL INFILE) are fixed.
constexpr std::array<std::string_view, 17> kIgnoredParams = {
    "allowAllFiles",     "allowCleartextPasswords", "allowFallbackToPlaintext",
    "allowNativePasswords", "allowOldPasswords",    "checkConnLiveness",
    "clientFoundRows",   "columnsWithAlias",        "connectionAttributes",
    "interpolateParams", "loc",                     "maxAllowedPacket",
    "multiStatements",   "parseTime",               "rejectReadOnly",
    "serverPubKey",      "timeTruncate",
};

Error dsnError(std::string_view what) { return Error(fmt::format("invalid DSN: {}", what)); }

// A duration of decimal numbers with units: "300ms", "1.5s", "1m30s", "0".
std::optional<Duration> parseDuration(std::string_view s) {
  // The bare zero is accepted without a unit; "5" fails below because its unit is empty.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  if (s.front() == '-') return std::nullopt;  // a negative time-out means nothing useful
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // The fraction is kept as an integer and its power of ten: "2.5s" gives whole 2, frac 5 and
    // scale 10, so (2 + 5/10) * 1e9 ns. ".5s" passes too, while a lone "." fails for want of
    // digits.
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    // A unit runs up to the next digit or dot, so "1m30s" is read as "1m" and then "30s", which
    // add up to 90e9 ns.
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      ns = 1e3;
    } else if (unit == "ms") {
      ns = 1e6;
    } else if (unit == "s") {
      ns = 1e9;
    } else if (unit == "m") {
      ns = 60e9;
    } else if (unit == "h") {
      ns = 3600e9;
    } else {
      return std::nullopt;
    }
    total += (whole + frac / scale) * ns;
    // The result is an int64 count of nanoseconds, about 292 years at most: "3000000h" would be
    // 1.08e19 and is rejected.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    s.remove_prefix(u);
  }
  return Duration(static_cast<std::int64_t>(total));
}

// Applies one parameter to the config. The key is compared as written, case included, while the
// value is decoded first, so a bad escape is an error even for a parameter that is otherwise
// ignored. A repeated parameter overwrites the earlier one.
Result<void> applyParam(MySQLConfig& cfg, std::string_view key, std::string_view rawValue) {
  auto value = text::percentDecode(rawValue, /*plusIsSpace=*/true);
  if (!value) return fail(dsnError(fmt::format("invalid value for {}", key)));
  if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto d = parseDuration(*value);
    if (!d) return fail(dsnError(fmt::format("invalid value for {}", key)));
    (key == "timeout" ? cfg.timeout : key == "readTimeout" ? cfg.readTimeout : cfg.writeTimeout) = *d;
    return {};
  }
  if (key == "charset") {
    std::string_view first = *value;
    // Without a comma, find gives npos and substr keeps the whole value; ",utf8" has an empty
    // first name and is refused.
    first = first.substr(0, first.find(','));
    if (first.empty()) return fail(dsnError("invalid value for charset"));
    cfg.charset = first;
    return {};
  }
  if (key == "collation") {
    if (value->empty()) return fail(dsnError("invalid value for collation"));
    cfg.collation = *value;
    return {};
  }
  if (key == "tls") {
    // Encryption asked for but not provided would send the password in the
    // clear while the operator believes otherwise: refuse it.
    if (*value == "false" || *value == "0" || value->empty()) return {};
    return fail(dsnError(fmt::format("tls={} is not supported; remove the parameter", *value)));
  }
  for (auto ignored : kIgnoredParams) {
    if (key == ignored) return {};
  }
  return fail(dsnError(fmt::format("unsupported parameter {:?}", key)));
}

// Accepts ASCII letters, digits and "_". Quotes, spaces and ";" fail, which is why "utf8;DROP" is
// refused as a charset.
bool isIdentifierText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Fills host and port from addr, then rewrites addr so that the port is present: "db.example"
// becomes "db.example:3306".
Result<void> splitHostPort(MySQLConfig& cfg) {
  // The views below point into cfg.addr, so it may be overwritten only after the host is copied
  // and the port is parsed.
  std::string_view addr = cfg.addr;
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail(dsnError("invalid tcp address"));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) {
      port = "3306";
    } else if (rest.front() == ':') {
      port = rest.substr(1);
    } else {
      return fail(dsnError("invalid tcp address"));
    }
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      host = addr;
      port = "3306";
    } else {
      // With several colons and no brackets it is unclear where the host ends: in "::1" the first
      // colon is at 0 and the last at 1, so it is refused.
      if (addr.find(':') != colon) return fail(dsnError("invalid tcp address (put IPv6 hosts in brackets)"));
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
  }
  // The whole port text must be digits, so an empty port or trailing text fails; 99999 parses but
  // is above 65535.
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
    return fail(dsnError("invalid port"));
  }
  if (host.empty()) host = "127.0.0.1";
  cfg.host = host;
  cfg.port = p;
  bool v6 = cfg.host.find(':') != std::string::npos;
  cfg.addr = v6 ? fmt::format("[{}]:{}", cfg.host, p) : fmt::format("{}:{}", cfg.host, p);
  return {};
}

}  // namespace

Result<MySQLConfig> parseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // The database name follows the last "/", so a password or socket path may
  // hold slashes; parameter values must escape theirs.
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return fail(dsnError("missing the slash separating the database name"));
  }
  std::string_view left = dsn.substr(0, slash);
  std::string_view right = dsn.substr(slash + 1);

  std::string_view netAddr = left;
  // The last "@" ends the credentials and the first ":" ends the user: "u:p:a@ss/w@tcp(h:1)" gives
  // user "u" and password "p:a@ss/w". Without an "@" the whole left side is taken as the network.
  if (auto at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    netAddr = left.substr(at + 1);
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      cfg.user = cred.substr(0, colon);
      cfg.password = cred.substr(colon + 1);
    } else {
      cfg.user = cred;
    }
  }
  if (auto open = netAddr.find('('); open != std::string_view::npos) {
    // A ")" before the end hints that an unescaped slash in a parameter moved the cut: with
    // "tcp(h:1)/db?loc=Europe/Paris" the left side ends in "Europe". back() needs a non-empty
    // view, which the "(" just found ensures.
    if (netAddr.back() != ')') {
      if (netAddr.substr(open + 1).find(')') != std::string_view::npos) {
        return fail(dsnError("did you forget to escape a param value?"));
      }
      return fail(dsnError("network address not terminated (missing closing brace)"));
    }
    cfg.net = netAddr.substr(0, open);
    // Minus two for both brackets: "tcp(h:1)" has size 8 and open 3, so 3 characters remain,
    // "h:1".
    cfg.addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  } else {
    cfg.net = netAddr;
  }

  std::string_view params;
  if (auto q = right.find('?'); q != std::string_view::npos) {
    params = right.substr(q + 1);
    right = right.substr(0, q);
  }
  // A name with these is a DSN whose password holds a "/" and was cut there;
  // refuse it before the server's "Unknown database" error can quote it.
  if (right.find_first_of("@()") != std::string_view::npos) {
    return fail(dsnError("unexpected character in the database name (a \"/\" in the password?)"));
  }
  cfg.dbName = right;

  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // The first "=" splits the pair, so a value may hold more of them. Empty pieces, as in
    // "a=1&&b=2", have none and are skipped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;  // a bare word without "=" is skipped
    if (auto r = applyParam(cfg, kv.substr(0, eq), kv.substr(eq + 1)); !r) return fail(r.error());
  }

  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.net == "tcp") {
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:3306";
    if (auto r = splitHostPort(cfg); !r) return fail(r.error());
  } else if (cfg.net == "unix") {
    if (cfg.addr.empty()) cfg.addr = "/tmp/mysql.sock";
  } else {
    // Not echoed: in a mistyped DSN this part may hold the password.
    return fail(dsnError("unsupported network (use tcp or unix)"));
  }
  if (!cfg.charset.empty() && !isIdentifierText(cfg.charset)) {
    return fail(dsnError("invalid value for charset"));
  }
  if (!cfg.collation.empty() && !isIdentifierText(cfg.collation)) {
    return fail(dsnError("invalid value for collation"));
  }
  return cfg;
}

}  // namespace tolvane::base::sql
