// The RDS address whitelist: a signed-in user whose account allows it
// re-enters their password to open their public address, on the database
// port, in the EC2 security group that guards the RDS database. The
// settings come from the environment at every request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "access/attempt_limiter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

struct rdsWhitelistRequest {
  std::string password;
  std::string ip_address;
};

struct rdsWhitelistResponse {
  std::string ip_address;
  std::string cidr;
  int database_port = 0;
  bool already_exists = false;
};

// The settings, read by `loadRDSWhitelistConfig` at every request.
struct rdsWhitelistConfig {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // untrimmed
  std::string Region;
  std::string SecurityGroupID;
  int DatabasePort = 3306;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::rdsWhitelistRequest> {
  using T = tolvane::rdsWhitelistRequest;
  static constexpr auto list = std::make_tuple(field("password", &T::password), field("ip_address", &T::ip_address));
};
template <>
struct tolvane::base::json::Fields<tolvane::rdsWhitelistResponse> {
  using T = tolvane::rdsWhitelistResponse;
  static constexpr auto list =
      std::make_tuple(field("ip_address", &T::ip_address), field("cidr", &T::cidr),
                      field("database_port", &T::database_port), field("already_exists", &T::already_exists));
};

namespace tolvane {

// True for an address (canonical text, an IPv6 zone allowed) that is global
// unicast and neither private (10/8, 172.16/12, 192.168/16, fc00::/7),
// loopback nor link-local (169.254/16, fe80::/10).
bool isWhitelistablePublicIP(std::string_view address);

// The trimmed text as an address in canonical form, IPv4-mapped IPv6 as
// IPv4. "invalid public IP address" when it does not parse, "a public IPv4
// or IPv6 address is required" when it is not public.
base::Result<std::string> parseRequestIPAddress(std::string_view text);

// The region or the security group is missing or malformed.
extern const base::ErrorKind errRDSWhitelistNotConfigured;

// Region (TOLVANE_AWS_DEFAULT_REGION, else AWS_REGION, else
// AWS_DEFAULT_REGION: the first that exists, even when empty), security
// group, port (TOLVANE_AWS_RDS_DATABASE_PORT, 3306) and the optional static
// keys. A bad port fails first; then errRDSWhitelistNotConfigured; then
// "both TOLVANE_AWS_ACCESS_KEY_ID and TOLVANE_AWS_SECRET_ACCESS_KEY are
// required" when only one key is set.
base::Result<rdsWhitelistConfig> loadRDSWhitelistConfig();

// Opens `address` (canonical) on the database port in the security group,
// with the description "Tolvane Manager: <user> public IP" cut to 255
// bytes. True when the rule was already there. Fails with "load AWS
// configuration: ..." or "authorize security group ingress: ...".
base::Result<bool> authorizeRDSIngressWithAWS(const base::Context& ctx, std::string_view address,
                                              std::string_view username, const rdsWhitelistConfig& config);

// The function the handler calls (empty: authorizeRDSIngressWithAWS);
// replaceable for tests.
using rdsIngressAuthorizer = std::function<base::Result<bool>(
    const base::Context& ctx, std::string_view address, std::string_view username, const rdsWhitelistConfig& config)>;
void setRDSIngressAuthorizer(rdsIngressAuthorizer authorize);

// The password failures per user name (trimmed, lower case) and requested
// address: 5 within 10 minutes close the key.
attemptLimiter& rdsReauthFailures();
std::string rdsReauthKey(std::string_view username, std::string_view address);
// Sweeps the table's expired keys every 5 minutes for the life of the
// process. Start-up only; a second call does nothing.
void startRDSReauthSweeper();

// GET /api/account/public-ip (signed-in users).
void accountPublicIPAddress(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/account/rds/whitelist-ip (signed-in users).
void whitelistRDSIPAddress(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
