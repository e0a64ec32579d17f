// AWS Signature Version 4: the request signing every AWS API call needs.
// Our own small signer, for the one EC2 call the console makes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/client.h"

namespace tolvane {

struct awsCredentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: long-term keys
};

// The pieces of one signature, for tests and for the log of a refusal.
struct awsSignature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // 64 hex digits
  std::string authorization;  // the Authorization header's value
};

// "20150830T123600Z".
std::string awsAmzDate(std::chrono::system_clock::time_point t);

// The signing key: HMAC-SHA-256 chained over "AWS4" + secret, the date
// (YYYYMMDD), the region, the service and "aws4_request".
std::string awsSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                          std::string_view service);

// Computes the signature of `request` as it stands (its method, URL,
// headers and body). Every header present is signed, plus Host from the URL
// when the request sets none. Refuses a URL it cannot parse.
base::Result<awsSignature> computeAWSSignatureV4(const base::http::ClientRequest& request,
                                                 const awsCredentials& credentials, std::string_view region,
                                                 std::string_view service,
                                                 std::chrono::system_clock::time_point now);

// Signs `request` in place: sets Host, X-Amz-Date, X-Amz-Security-Token
// (with a session token, untrimmed, so that a value the client refuses to
// send is never quietly repaired) and Authorization.
base::Result<void> signAWSRequestV4(base::http::ClientRequest& request, const awsCredentials& credentials,
                                    std::string_view region, std::string_view service,
                                    std::chrono::system_clock::time_point now);

// RFC 3986 percent-encoding of everything but letters, digits and "-._~"
// (and "/" when `keepSlash`), upper-case hex, as AWS canonicalises.
std::string awsURIEncode(std::string_view s, bool keepSlash = false);

}  // namespace tolvane
