// The one EC2 call the console makes: AuthorizeSecurityGroupIngress through
// the Query API (version 2016-11-15), a form POST signed with Signature V4.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/aws_sigv4.h"

namespace tolvane {

// An error answer of an AWS API: its Code and Message. Errors carrying it
// are of kind errAWSAPIError.
extern const base::ErrorKind errAWSAPIError;
struct awsAPIErrorDetail : base::ErrorDetail {
  awsAPIErrorDetail(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  std::string code;
  std::string message;
};

// Where and as whom the EC2 API is called.
struct ec2ClientConfig {
  std::string region;
  std::string endpoint;  // "https://ec2.<region>.amazonaws.com" or an override
  awsCredentials credentials;
};

// The configuration for `region`. Static credentials are used when given;
// otherwise AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN,
// else the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
// ~/.aws/credentials; profile AWS_PROFILE or "default"). The endpoint is
// AWS_ENDPOINT_URL_EC2, else AWS_ENDPOINT_URL, else the region's. Fails
// when no credentials are found or the region is empty.
base::Result<ec2ClientConfig> loadEC2ClientConfig(std::string_view region,
                                                  const std::optional<awsCredentials>& staticCredentials);

// One inbound rule: TCP on `port` from either an IPv4 CIDR or an IPv6 one.
struct ec2IngressRule {
  std::string groupID;
  int port = 0;
  std::string cidrIPv4;  // "a.b.c.d/32", or empty
  std::string cidrIPv6;  // "x::y/128", or empty
  std::string description;
};

// The form body of the call (also for tests that check what was sent).
std::string ec2AuthorizeIngressForm(const ec2IngressRule& rule);

// Sends the call within `ctx`. An AWS error answer fails with
// errAWSAPIError (its Code and Message in awsAPIErrorDetail); a transport
// failure, a request the client refuses to send (a header value holding a
// line break) and an answer that is not the API's fail as they come.
base::Result<void> authorizeSecurityGroupIngress(const base::Context& ctx, const ec2ClientConfig& config,
                                                 const ec2IngressRule& rule);

}  // namespace tolvane
