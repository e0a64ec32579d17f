/*
 * Checks the request signer in three ways: against fixed canonical requests and signatures, by the
 * headers it leaves on a request, and against a second signer run as a Perl process. The tests
 * share one set of example credentials and one fixed instant, so the results compared do not
 * depend on the clock. The first test hands a complete request to computeAWSSignatureV4, while the
 * other two let signAWSRequestV4 add the headers first. The last one needs Perl and its modules on
 * the machine and sends each signed request to it as JSON.
 */
#include "cloud/aws_sigv4.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/crypto.h"
#include "base/exec/exec.h"
#include "base/text/time.h"
#include "cloud/ec2_client.h"

namespace tolvane {
namespace {

// The example credentials of AWS's published Signature V4 examples.
const awsCredentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// The instant every signature here is made at. It has to match the X-Amz-Date values written out
// in the cases, because the date enters both the string to sign and the signing key.
std::chrono::system_clock::time_point exampleTime() {
  auto t = base::text::parseRFC3339("2015-08-30T12:36:00Z");
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(AWSSignatureV4, PublishedExamples) {
  // The signing key of the documentation's IAM example.
  EXPECT_EQ(base::crypto::hexEncode(awsSigningKey(kExample.secretAccessKey, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");

  // The canonical request is compared as well as the signature: a wrong signature alone shows only
  // that some byte differed, while the canonical text shows which one.
  struct Case {
    std::string name;
    base::http::ClientRequest request;
    std::string service;
    std::string canonicalRequest;
    std::string signature;
  };
  auto request = [](std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = {}) {
    base::http::ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    r.body = std::move(body);
    return r;
  };
  // Each expected text lists method, path, sorted query, header lines, signed header names and
  // body hash, joined by newlines. The second case sends Version before Action and expects Action
  // first, so it fails if the query is taken in URL order.
  const std::vector<Case> cases = {
      {"get-vanilla",
       request("GET", "https://example.amazonaws.com/",
               {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}),
       "service",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"iam-list-users",
       request("GET", "https://iam.amazonaws.com/?Version=2010-05-08&Action=ListUsers",
               {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                {"Host", "iam.amazonaws.com"},
                {"X-Amz-Date", "20150830T123600Z"}}),
       "iam",
       "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
       "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    auto sig = computeAWSSignatureV4(c.request, kExample, "us-east-1", c.service, exampleTime());
    // Stops here on a failure, since the next lines dereference the result.
    ASSERT_TRUE(sig.has_value()) << c.name;
    EXPECT_EQ(sig->canonicalRequest, c.canonicalRequest) << c.name;
    EXPECT_EQ(sig->signature, c.signature) << c.name;
  }
}

TEST(AWSSignatureV4, SigningSetsTheHeaders) {
  // Host is left unset on purpose: the value expected below can then come only from the URL.
  base::http::ClientRequest r{.method = "POST", .url = "https://ec2.us-east-1.amazonaws.com/", .body = "a=1"};
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  awsCredentials withToken = kExample;
  withToken.sessionToken = "token/with+chars=";
  ASSERT_TRUE(signAWSRequestV4(r, withToken, "us-east-1", "ec2", exampleTime()).has_value());
  EXPECT_EQ(r.headers.get("Host"), "ec2.us-east-1.amazonaws.com");
  EXPECT_EQ(r.headers.get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(r.headers.get("X-Amz-Security-Token"), "token/with+chars=");
  const std::string auth(r.headers.get("Authorization"));
  // Only the part before the signature digits is pinned. The signed header names must be in lower
  // case, sorted and joined by semicolons, and the token header must be among them.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ec2/aws4_request, "
                               "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature="))
      << auth;
}

// Signs the same requests with Debian's independent Perl signer and
// compares the Authorization headers.
TEST(AWSSignatureV4, AgreesWithAnIndependentSigner) {
  // The script reads one JSON object from standard input and prints nothing but the Authorization
  // value, without a newline, so that its output can be compared as it stands. Clearing $/ makes
  // the read take the whole input at once.
  const char* script = R"PERL(
use strict; use warnings;
use JSON::PP; use HTTP::Request; use AWS::Signature4;
local $/; my $in = decode_json(<STDIN>);
my $req = HTTP::Request->new($in->{method}, $in->{url});
for my $h (@{$in->{headers}}) { $req->push_header($h->[0] => $h->[1]); }
$req->content($in->{body});
my $signer = AWS::Signature4->new(-access_key => $in->{access}, -secret_key => $in->{secret});
$signer->sign($req, $in->{region});
print $req->header('Authorization');
)PERL";

  ec2IngressRule rule{.groupID = "sg-0123456789abcdef0",
                      .port = 3306,
                      .cidrIPv4 = "203.0.113.5/32",
                      .description = "Tolvane Manager: alice public IP"};
  struct Case {
    std::string name;
    base::http::ClientRequest request;
    awsCredentials credentials;
  };
  std::vector<Case> cases;
  {
    base::http::ClientRequest r{.method = "POST", .url = "https://ec2.us-east-1.amazonaws.com/",
                                .body = ec2AuthorizeIngressForm(rule)};
    r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    cases.push_back({"ec2 form", r, kExample});
    awsCredentials temp = kExample;
    // The token has slashes, and equals signs at its end. The script gets it only as the
    // X-Amz-Security-Token header, not as a credential.
    temp.sessionToken = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ==";
    cases.push_back({"ec2 form with a session token", r, temp});
    rule.cidrIPv4.clear();
    rule.cidrIPv6 = "2001:db8::7/128";
    // The body is built again because the form is a snapshot of the rule: changing the rule alone
    // would leave the IPv4 form in place.
    r.body = ec2AuthorizeIngressForm(rule);
    cases.push_back({"ec2 form for IPv6", r, kExample});
  }
  {
    // Tests sorting by name and then by value: the canonical query is a=1&a=x%20y&b=2. The %20
    // must stay as it is and not become %2520.
    base::http::ClientRequest r{.method = "GET", .url = "https://ec2.us-east-1.amazonaws.com/?b=2&a=x%20y&a=1"};
    // Signature V4 drops the outer blanks and folds each inner run to one, so this is signed as
    // "several inner blanks".
    r.headers.set("X-Custom", "  several   inner   blanks ");
    cases.push_back({"query and blanks", r, kExample});
  }

  for (auto& c : cases) {
    ASSERT_TRUE(signAWSRequestV4(c.request, c.credentials, "us-east-1", "ec2", exampleTime()).has_value());
    nlohmann::json in{{"method", c.request.method},
                      {"url", c.request.url},
                      {"body", c.request.body},
                      {"access", c.credentials.accessKeyID},
                      {"secret", c.credentials.secretAccessKey},
                      {"region", "us-east-1"},
                      {"headers", nlohmann::json::array()}};
    for (const auto& [k, v] : c.request.headers) {
      // Our own signature is left out, so the other signer has to compute one. X-Amz-Date does go
      // along, as both sides must sign for the same instant.
      if (k != "Authorization") in["headers"].push_back({k, v});
    }
    base::exec::Command cmd{.path = "/usr/bin/perl", .args = {"-e", script}, .stdinData = in.dump()};
    auto out = base::exec::run(base::Context::background(), cmd);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(out->ok()) << c.name << ": " << out->errorOutput;
    EXPECT_EQ(std::string(c.request.headers.get("Authorization")), out->output) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
