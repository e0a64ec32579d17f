/*
 * Finds AWS credentials and an endpoint, then sends one signed form POST that adds an inbound rule
 * to a security group. loadEC2ClientConfig settles who calls and where; its result is passed to
 * authorizeSecurityGroupIngress, which builds the form, signs it, sends it and sorts the answer
 * into success, an AWS error with its code, or a plain failure. The XML helpers serve that last
 * step and pick single elements out of the body by text search, without a real parser. Nothing is
 * kept between calls.
 */
#include "cloud/ec2_client.h"

#include <cstdlib>

#include "base/fsx/fsx.h"
#include "base/http/client.h"
#include "base/text/strings.h"

namespace tolvane {

const base::ErrorKind errAWSAPIError{"AWS API error"};

namespace {

namespace text = base::text;

constexpr std::string_view kEC2APIVersion = "2016-11-15";

// An unset variable and an empty one look the same to callers, which treat both as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The profile's keys from an INI-style shared credentials file.
std::optional<awsCredentials> sharedFileCredentials() {
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  std::string profile = std::string(text::trimSpace(env("AWS_PROFILE")));
  if (profile.empty()) profile = "default";
  // A file that cannot be read counts as having no credentials, so the caller reports the general
  // "no AWS credentials found" and not a file error.
  auto content = base::fsx::readFile(path);
  if (!content) return std::nullopt;

  awsCredentials c;
  bool inProfile = false;
  for (std::string_view line : text::split(*content, "\n")) {
    line = text::trimSpace(line);
    // Comments are recognised at the start of a line; a '#' or ';' further on stays part of the
    // value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A lone "[" fails the second test, so size() - 2 cannot wrap below zero. Any other section
    // header ends the wanted profile; if the profile appears twice, its parts are merged and the
    // later value wins.
    if (line.front() == '[' && line.back() == ']') {
      inProfile = text::trimSpace(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!inProfile) continue;
    // Splits at the first '=' because values may hold more of them: "aws_session_token = abc=="
    // gives "abc==".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::toLower(text::trimSpace(line.substr(0, eq)));
    const std::string value(text::trimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id") c.accessKeyID = value;
    if (key == "aws_secret_access_key") c.secretAccessKey = value;
    if (key == "aws_session_token") c.sessionToken = value;
  }
  // Half a key pair cannot sign anything, so it counts as none.
  if (c.accessKeyID.empty() || c.secretAccessKey.empty()) return std::nullopt;
  return c;
}

// Works in one pass and never rereads its output, so "&amp;lt;" becomes "&lt;" and not "<". An '&'
// that starts none of the five listed entities is copied as it stands.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (auto [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        // The loop's own ++i takes the last step: for "&lt;" at index 0, i becomes 3 here and 4 on
        // the next round.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// The text of the first <tag>...</tag> in `xml`, or nullopt.
std::optional<std::string> xmlElement(std::string_view xml, std::string_view tag) {
  // The match includes both angle brackets, so <Code> is not confused with a longer tag name such
  // as <Codes>; a tag with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return xmlUnescape(xml.substr(start + open.size(), end - start - open.size()));
}

// Key and value are both encoded, so an '&' or '=' in a rule's description cannot start a new
// parameter.
void addParam(std::string& form, std::string_view key, std::string_view value) {
  if (!form.empty()) form.push_back('&');
  form += awsURIEncode(key) + "=" + awsURIEncode(value);
}

}  // namespace

base::Result<ec2ClientConfig> loadEC2ClientConfig(std::string_view region,
                                                  const std::optional<awsCredentials>& staticCredentials) {
  ec2ClientConfig config;
  config.region = std::string(region);
  if (config.region.empty()) return base::fail("no AWS region is configured");
  // Keys are taken as a set from a single source. If one of the two environment keys is missing,
  // the other and the session token are ignored and the shared file is tried, so a token is never
  // paired with another source's keys.
  if (staticCredentials) {
    config.credentials = *staticCredentials;
  } else if (std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
             !id.empty() && !secret.empty()) {
    config.credentials = {std::move(id), std::move(secret), env("AWS_SESSION_TOKEN")};
  } else if (auto shared = sharedFileCredentials()) {
    config.credentials = std::move(*shared);
  } else {
    return base::fail(
        "no AWS credentials found in TOLVANE_AWS_ACCESS_KEY_ID, AWS_ACCESS_KEY_ID or the shared credentials file");
  }
  std::string endpoint(text::trimSpace(env("AWS_ENDPOINT_URL_EC2")));
  if (endpoint.empty()) endpoint = std::string(text::trimSpace(env("AWS_ENDPOINT_URL")));
  // For region eu-west-1 the host is ec2.eu-west-1.amazonaws.com. Trailing slashes of an override
  // are then dropped, because the sender appends its own "/".
  if (endpoint.empty()) endpoint = "https://ec2." + config.region + ".amazonaws.com";
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  config.endpoint = std::move(endpoint);
  return config;
}

std::string ec2AuthorizeIngressForm(const ec2IngressRule& rule) {
  std::string form;
  addParam(form, "Action", "AuthorizeSecurityGroupIngress");
  addParam(form, "Version", kEC2APIVersion);
  addParam(form, "GroupId", rule.groupID);
  addParam(form, "IpPermissions.1.IpProtocol", "tcp");
  // The same number at both ends of the range opens exactly one port.
  addParam(form, "IpPermissions.1.FromPort", std::to_string(rule.port));
  addParam(form, "IpPermissions.1.ToPort", std::to_string(rule.port));
  // One address family goes into the form; if both CIDRs are set, the IPv6 one wins.
  if (!rule.cidrIPv6.empty()) {
    addParam(form, "IpPermissions.1.Ipv6Ranges.1.CidrIpv6", rule.cidrIPv6);
    addParam(form, "IpPermissions.1.Ipv6Ranges.1.Description", rule.description);
  } else {
    addParam(form, "IpPermissions.1.IpRanges.1.CidrIp", rule.cidrIPv4);
    addParam(form, "IpPermissions.1.IpRanges.1.Description", rule.description);
  }
  return form;
}

base::Result<void> authorizeSecurityGroupIngress(const base::Context& ctx, const ec2ClientConfig& config,
                                                 const ec2IngressRule& rule) {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = config.endpoint + "/";
  request.body = ec2AuthorizeIngressForm(rule);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // An error answer is small; a huge one is not the API's.
  request.maxResponseBytes = 1 << 20;
  // Signing comes last because the signature covers the body and headers: changing them afterwards
  // would make AWS reject the request. The region is signed too, even when the endpoint is an
  // override.
  if (auto signed_ = signAWSRequestV4(request, config.credentials, config.region, "ec2",
                                      std::chrono::system_clock::now());
      !signed_) {
    return base::fail(std::move(signed_.error()));
  }
  auto response = base::http::send(ctx, std::move(request));
  if (!response) return base::fail(std::move(response.error()));
  if (response->status >= 200 && response->status < 300) return {};

  // An answer without a <Code> did not come from the API in its usual form, a proxy's error page
  // for instance. It fails without errAWSAPIError, so callers looking for the detail find none.
  auto code = xmlElement(response->body, "Code");
  if (!code) return base::fail(fmt::format("EC2 AuthorizeSecurityGroupIngress: HTTP {}", response->status));
  std::string message = xmlElement(response->body, "Message").value_or("");
  base::Error err(errAWSAPIError, fmt::format("EC2 AuthorizeSecurityGroupIngress: HTTP {}: api error {}: {}",
                                              response->status, *code, message));
  // The code travels as a detail so that callers can compare it exactly instead of searching the
  // message text.
  return base::fail(std::move(err).withDetail(std::make_shared<awsAPIErrorDetail>(*code, message)));
}

}  // namespace tolvane
