/*
 * Lets a user open their own public address to the database after entering their password again.
 * whitelistRDSIPAddress runs the checks from cheap to costly: body, address, attempt limit,
 * account, password, settings, and last the AWS call, which goes through a replaceable function.
 * The attempt limiter and that function are shared by all requests; the settings are read anew for
 * each one. AWS and configuration errors are logged in full, while the client gets a fixed text.
 */
#include "cloud/rds_whitelist.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <mutex>

#include "access/client_address.h"
#include "access/password_hashing.h"
#include "access/user_snapshot.h"
#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "cloud/ec2_client.h"
#include "server/api_response.h"
#include "server/env.h"
#include "server/init_tables.h"

namespace tolvane {

const base::ErrorKind errRDSWhitelistNotConfigured{"AWS RDS whitelist is not configured"};

namespace {

namespace text = base::text;

constexpr std::size_t kBodyLimit = 16384;
constexpr int kReauthLimit = 5;
// The handler's Retry-After of 600 seconds is this window written out; change the two together.
constexpr auto kReauthWindow = std::chrono::minutes(10);
// EC2 accepts at most 255 characters in a rule description. The cut is made in bytes, which can
// only be stricter. The fixed words take 27 bytes, so a user name of up to 228 bytes fits whole.
constexpr std::size_t kDescriptionLimit = 255;

// Guards the function held in authorizerSlot, which both callAuthorizer and
// setRDSIngressAuthorizer touch.
std::mutex gAuthorizerMu;
rdsIngressAuthorizer& authorizerSlot() {
  static rdsIngressAuthorizer authorize;
  return authorize;
}

base::Result<bool> callAuthorizer(const base::Context& ctx, std::string_view address, std::string_view username,
                                  const rdsWhitelistConfig& config) {
  // The function is copied under the lock and called after its release, so a slow AWS call holds
  // up neither other requests nor a replacement.
  rdsIngressAuthorizer authorize;
  {
    std::lock_guard lock(gAuthorizerMu);
    authorize = authorizerSlot();
  }
  if (authorize) return authorize(ctx, address, username, config);
  return authorizeRDSIngressWithAWS(ctx, address, username, config);
}

// Meant for text already known to be an address: it looks for a colon and checks nothing else. An
// IPv4-mapped IPv6 address must have been turned into plain IPv4 before it gets here.
bool isIPv4(std::string_view address) { return address.find(':') == std::string_view::npos; }

}  // namespace

bool isWhitelistablePublicIP(std::string_view address) {
  // The address parsers do not accept a zone, so "fe80::1%eth0" is tested as "fe80::1" and then
  // refused as link-local.
  if (const auto zone = address.find('%'); zone != std::string_view::npos) address = address.substr(0, zone);
  if (auto v4 = boost::urls::parse_ipv4_address(address)) {
    const auto b = v4->to_bytes();
    if (v4->to_uint() == 0 || v4->to_uint() == 0xFFFFFFFFu) return false;  // unspecified, broadcast
    if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return false;         // loopback, multicast
    if (b[0] == 169 && b[1] == 254) return false;                           // link-local
    // The mask keeps the high four bits of the second byte, which covers 172.16 to 172.31: 31 &
    // 0xF0 is 16, but 32 & 0xF0 is 32.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return false;
    return true;
  }
  auto v6 = boost::urls::parse_ipv6_address(address);
  if (!v6) return false;
  if (v6->is_unspecified() || v6->is_loopback()) return false;
  const auto b = v6->to_bytes();
  if (b[0] == 0xFF) return false;                       // multicast
  // fe80::/10 fixes the first ten bits, so the second byte runs from 0x80 to 0xBF; 0xC0 no longer
  // matches.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  // Dropping the lowest bit lets one test cover both 0xFC and 0xFD, the two first bytes of
  // fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return false;               // unique local
  return true;
}

base::Result<std::string> parseRequestIPAddress(std::string_view raw) {
  auto address = parseHeaderIPAddress(text::trimSpace(raw));
  if (!address) return base::fail("invalid public IP address");
  if (!isWhitelistablePublicIP(*address)) return base::fail("a public IPv4 or IPv6 address is required");
  return std::move(*address);
}

base::Result<rdsWhitelistConfig> loadRDSWhitelistConfig() {
  rdsWhitelistConfig c;
  for (const char* name : {"TOLVANE_AWS_DEFAULT_REGION", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
    // The loop stops at the first variable that exists. An empty TOLVANE_AWS_DEFAULT_REGION
    // therefore hides a good AWS_REGION, and the check below reports the whitelist as not
    // configured.
    if (auto v = lookupAppEnv(name)) {
      c.Region = std::string(text::trimSpace(*v));
      break;
    }
  }
  c.SecurityGroupID = appEnv("TOLVANE_AWS_RDS_SECURITY_GROUP_ID");
  auto port = envPort("TOLVANE_AWS_RDS_DATABASE_PORT", 3306);
  if (!port) return base::fail(std::move(port.error()));
  c.DatabasePort = *port;
  if (c.Region.empty() || !matchesPattern(SharedPattern::rdsSecurityGroup, c.SecurityGroupID)) {
    return base::fail(errRDSWhitelistNotConfigured, "AWS RDS whitelist is not configured");
  }
  c.AccessKeyID = appEnv("TOLVANE_AWS_ACCESS_KEY_ID");
  c.SecretAccessKey = appEnv("TOLVANE_AWS_SECRET_ACCESS_KEY");
  // True when exactly one of the two is empty. Both empty is allowed and leaves the search for
  // credentials to loadEC2ClientConfig.
  if (c.AccessKeyID.empty() != c.SecretAccessKey.empty()) {
    return base::fail("both TOLVANE_AWS_ACCESS_KEY_ID and TOLVANE_AWS_SECRET_ACCESS_KEY are required");
  }
  c.SessionToken = lookupAppEnv("TOLVANE_AWS_SESSION_TOKEN").value_or("");
  return c;
}

base::Result<bool> authorizeRDSIngressWithAWS(const base::Context& ctx, std::string_view address,
                                              std::string_view username, const rdsWhitelistConfig& config) {
  std::optional<awsCredentials> keys;
  // Testing the access key is enough, since loadRDSWhitelistConfig refuses one key without the
  // other. With no keys, the AWS environment variables and the shared file are tried.
  if (!config.AccessKeyID.empty()) keys = awsCredentials{config.AccessKeyID, config.SecretAccessKey, config.SessionToken};
  auto client = loadEC2ClientConfig(config.Region, keys);
  if (!client) return base::fail(base::Error::wrapPrefix("load AWS configuration", std::move(client.error())));

  ec2IngressRule rule;
  rule.groupID = config.SecurityGroupID;
  rule.port = config.DatabasePort;
  const std::string description = fmt::format("Tolvane Manager: {} public IP", text::trimSpace(username));
  // Cut at a character boundary: half a character is text the API refuses.
  rule.description = std::string(text::utf8Prefix(description, kDescriptionLimit));
  if (isIPv4(address)) {
    rule.cidrIPv4 = std::string(address) + "/32";
  } else {
    rule.cidrIPv6 = std::string(address) + "/128";
  }
  auto done = authorizeSecurityGroupIngress(ctx, *client, rule);
  // The result tells whether the rule existed before, so false here means success with a newly
  // added rule.
  if (done) return false;
  // AWS refuses a rule that is already present. For the user the goal is reached, so this error
  // becomes a success, and asking twice does no harm.
  if (const auto* api = done.error().findDetail<awsAPIErrorDetail>(); api && api->code == "InvalidPermission.Duplicate") {
    return true;
  }
  return base::fail(base::Error::wrapPrefix("authorize security group ingress", std::move(done.error())));
}

void setRDSIngressAuthorizer(rdsIngressAuthorizer authorize) {
  std::lock_guard lock(gAuthorizerMu);
  authorizerSlot() = std::move(authorize);
}

attemptLimiter& rdsReauthFailures() {
  static attemptLimiter limiter(kReauthLimit, kReauthWindow);
  return limiter;
}

void startRDSReauthSweeper() {
  // Keys are pruned when used again; this drops the ones never used again
  // (an address tried once), so the table cannot only grow.
  static auto* sweeper = new base::sched::PeriodicEngine("cloud: RDS re-authentication sweeper",
                                                         std::chrono::minutes(5),
                                                         [](const base::Context&) { (void)rdsReauthFailures().sweep(); });
  sweeper->start();
}

// Name and address together form the key, so failures for one address do not count against
// another. " Alice " and "alice" share a key, which keeps changes of case or spacing from giving
// fresh attempts.
std::string rdsReauthKey(std::string_view username, std::string_view address) {
  return text::toLower(text::trimSpace(username)) + "|" + std::string(address);
}

void accountPublicIPAddress(base::http::ResponseWriter& w, base::http::Request& r) {
  auto source = requestSourceIPAddress(r);
  if (!source || !isWhitelistablePublicIP(*source)) {
    // The status is 200 here too; a client has to look at the error field to learn that no address
    // was found.
    writeAPIResponse(w, 200,
                     APIResponse{.error = "Public IP address is unavailable from the connection or trusted proxy headers"});
    return;
  }
  base::json::Value data = base::json::Value::object();
  data.set("ip_address", base::json::Value(*source));
  writeAPIData(w, 200, "", base::json::encode(data));
}

namespace {

// An attempt counted before the password check. Unless `keep` turns it into
// a recorded failure (or the key is cleared), it is taken back on exit, so
// only wrong passwords count while parallel attempts are all held to the
// limit.
class ReauthReservation {
 public:
  explicit ReauthReservation(std::string key) : key_(std::move(key)) {}
  ReauthReservation(const ReauthReservation&) = delete;
  ReauthReservation& operator=(const ReauthReservation&) = delete;
  ~ReauthReservation() {
    if (held_) rdsReauthFailures().release(key_);
  }
  // Assigns and returns at once: held_ records whether there is a reservation to give back, so a
  // refused attempt releases nothing.
  bool take() { return held_ = rdsReauthFailures().reserve(key_); }
  void keep() { held_ = false; }
  void clearAll() {
    // The reset already drops the key's count, so the destructor must not release a reservation on
    // top of it.
    held_ = false;
    rdsReauthFailures().reset(key_);
  }

 private:
  std::string key_;
  bool held_ = false;
};

}  // namespace

void whitelistRDSIPAddress(base::http::ResponseWriter& w, base::http::Request& r) {
  rdsWhitelistRequest req;
  {
    auto body = r.readBody(kBodyLimit);
    if (!body || !base::json::decodeFirst(*body, req, {.refuseUnknown = true})) {
      writeAPIError(w, 400, "Invalid request body");
      return;
    }
  }
  if (req.password.empty()) {
    writeAPIError(w, 400, "Password is required");
    return;
  }
  auto address = parseRequestIPAddress(req.ip_address);
  if (!address) {
    writeAPIError(w, 400, address.error().message());
    return;
  }
  // The comparison is on text, so it depends on both addresses being spelled the same way;
  // parseRequestIPAddress returns the canonical form for that reason.
  if (auto source = requestSourceIPAddress(r); source && isWhitelistablePublicIP(*source) && *source != *address) {
    writeAPIError(w, 403, "Public IP does not match the current connection");
    return;
  }
  const std::string username(text::trimSpace(r.headers().get("X-Username")));
  // Reserved before the account lookup and the password check, so parallel requests cannot all
  // slip past the limit while none has failed yet. Every return from here on must leave the
  // reservation in the right state: the early 403s below let the destructor give it back, and a
  // wrong password keeps it.
  ReauthReservation attempt(rdsReauthKey(username, *address));
  if (!attempt.take()) {
    w.header().set("Retry-After", "600");
    writeAPIError(w, 429, "Too many password attempts. Try again later.");
    return;
  }
  auto user = getUser(username);
  if (!user || !user->Enabled) {
    writeAPIError(w, 403, "Account verification failed");
    return;
  }
  if (!user->AWSWhitelistEnabled) {
    writeAPIError(w, 403, "AWS whitelist access is disabled for this account");
    return;
  }
  const PasswordVerdict verdict = verifyPassword(user->PasswordHash, req.password);
  if (!verdict.match) {
    attempt.keep();
    writeAPIError(w, 403, "Password verification failed");
    return;
  }
  // Done as soon as the password is proven right, so a configuration or AWS failure further down
  // does not count as a password failure. Earlier failures for this key are forgotten as well.
  attempt.clearAll();
  // The plain password is at hand only during such a request, so an outdated hash is replaced now.
  // If that fails it is logged and the request goes on, because the password itself was correct.
  if (verdict.needsUpgrade) {
    if (auto upgraded = upgradePasswordToBcrypt(username, req.password); !upgraded) {
      base::log::printf("password rehash for {} after RDS whitelist verification failed: {}", text::quote(username),
                        upgraded.error().message());
    }
  }

  // Read after the password check, so a caller who fails that check gets its 403 and learns
  // nothing about the state of the settings.
  auto config = loadRDSWhitelistConfig();
  if (!config) {
    base::log::printf("RDS whitelist configuration error: {}", config.error().message());
    // Missing or malformed region or group gives 503, a feature not set up. A bad port or half a
    // key pair gives 500, a setup with a mistake in it.
    if (config.error().isOrWraps(errRDSWhitelistNotConfigured)) {
      writeAPIError(w, 503, "AWS RDS whitelist is not configured");
    } else {
      writeAPIError(w, 500, "AWS RDS whitelist configuration is invalid");
    }
    return;
  }
  auto existed = callAuthorizer(r.context(), *address, username, *config);
  if (!existed) {
    base::log::printf("RDS whitelist failed for user={} ip={} group={}: {}", text::quote(username), *address,
                      config->SecurityGroupID, existed.error().message());
    writeAPIError(w, 502, "Unable to update AWS RDS inbound access");
    return;
  }
  rdsWhitelistResponse data;
  data.ip_address = *address;
  // The authorizer returns just a flag, so the CIDR is built again here. It must follow the same
  // rule as authorizeRDSIngressWithAWS, or the client would be shown a range other than the one
  // opened.
  data.cidr = *address + (isIPv4(*address) ? "/32" : "/128");
  data.database_port = config->DatabasePort;
  data.already_exists = *existed;
  base::log::printf("RDS whitelist success user={} ip={} port={} existing={}", text::quote(username), data.cidr,
                    data.database_port, data.already_exists);
  writeAPIData(w, 200, *existed ? "Public IP is already allowed for AWS RDS" : "Public IP added to AWS RDS inbound access",
               base::json::encode(data));
}

}  // namespace tolvane
