/*
 * Builds an AWS Signature Version 4 for an HTTP request. The method, path, query, headers and body
 * hash are brought into one canonical text, whose hash goes into a string to sign together with
 * the date and scope; a key derived from the secret then signs that string. signAWSRequestV4 first
 * adds the headers that must be covered, has computeAWSSignatureV4 do the calculation, and adds
 * Authorization last. The receiver repeats the same steps, so a single byte of difference in the
 * canonical text makes the signature fail.
 */
#include "cloud/aws_sigv4.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/http/url.h"
#include "base/text/strings.h"

namespace tolvane {

namespace {

namespace crypto = base::crypto;

// Returns the 32 raw digest bytes, not hex, because the result serves as the key of the next HMAC.
std::string hmac(std::string_view key, std::string_view message) {
  const auto d = crypto::hmacSha256(key, message);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Header values as signed: surrounding blanks dropped, inner runs of blanks
// made one.
std::string canonicalHeaderValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : base::text::trimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, so "a \t b" becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string canonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view part : base::text::split(raw, "&")) {
    if (part.empty()) continue;
    // A parameter without "=" gets an empty value and is written as "k=", the form the canonical
    // query requires.
    const auto eq = part.find('=');
    const std::string_view k = part.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Decoding before encoding keeps an escaped value from being escaped twice: "%2F" stays "%2F"
    // instead of becoming "%252F". If decoding fails, the raw text is encoded as it stands.
    auto dk = base::http::internal::pathUnescape(k);
    auto dv = base::http::internal::pathUnescape(v);
    pairs.emplace_back(awsURIEncode(dk ? *dk : std::string(k)), awsURIEncode(dv ? *dv : std::string(v)));
  }
  // Sorted after encoding, since the canonical order is that of the encoded bytes; equal names are
  // ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string awsURIEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned so that bytes from 0x80 up give a valid index into kHex: 0xC3 becomes "%C3",
  // where a signed char would shift to a negative index.
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string awsAmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string awsSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                          std::string_view service) {
  // Each HMAC's output keys the next, which binds the final key to one day, region and service.
  // The secret itself enters only this first step.
  const std::string kDate = hmac("AWS4" + std::string(secret), date);
  const std::string kRegion = hmac(kDate, region);
  const std::string kService = hmac(kRegion, service);
  return hmac(kService, "aws4_request");
}

base::Result<awsSignature> computeAWSSignatureV4(const base::http::ClientRequest& request,
                                                 const awsCredentials& credentials, std::string_view region,
                                                 std::string_view service,
                                                 std::chrono::system_clock::time_point now) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) return base::fail("sign request: invalid URL " + request.url);
  // A date header already on the request wins over now, so the signed time matches the one that is
  // sent.
  const std::string amzDate = request.headers.has("X-Amz-Date") ? std::string(request.headers.get("X-Amz-Date"))
                                                                 : awsAmzDate(now);
  // The first eight characters are the day: "20250309T070000Z" gives "20250309". Scope and signing
  // key must use the same one.
  const std::string date = amzDate.substr(0, 8);

  std::string path(std::string_view(parsed->encoded_path()));
  if (path.empty()) path = "/";
  auto decodedPath = base::http::internal::pathUnescape(path);
  const std::string canonicalURI = awsURIEncode(decodedPath ? *decodedPath : path, true);

  // Lower-case names, values of a repeated name joined by ",".
  std::map<std::string, std::string> headers;
  for (const auto& [key, value] : request.headers) {
    std::string name = base::text::toLower(key);
    auto [it, inserted] = headers.try_emplace(name, canonicalHeaderValue(value));
    if (!inserted) it->second += "," + canonicalHeaderValue(value);
  }
  if (!headers.contains("host")) headers["host"] = std::string(std::string_view(parsed->encoded_host_and_port()));

  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += name;
  }

  awsSignature sig;
  // canonicalHeaders already ends in a line break, so the "\n" after it produces the blank line
  // that separates the headers from the list of signed names.
  sig.canonicalRequest = request.method + "\n" + canonicalURI + "\n" +
                         canonicalQuery(std::string_view(parsed->encoded_query())) + "\n" + canonicalHeaders + "\n" +
                         signedHeaders + "\n" + crypto::sha256Hex(request.body);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  sig.stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + crypto::sha256Hex(sig.canonicalRequest);
  sig.signature =
      crypto::hexEncode(hmac(awsSigningKey(credentials.secretAccessKey, date, region, service), sig.stringToSign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyID + "/" + scope +
                      ", SignedHeaders=" + signedHeaders + ", Signature=" + sig.signature;
  return sig;
}

base::Result<void> signAWSRequestV4(base::http::ClientRequest& request, const awsCredentials& credentials,
                                    std::string_view region, std::string_view service,
                                    std::chrono::system_clock::time_point now) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) return base::fail("sign request: invalid URL " + request.url);
  // Host, date and session token are set before the calculation because it signs the headers it
  // finds on the request; one added afterwards would not be covered.
  request.headers.set("Host", std::string_view(parsed->encoded_host_and_port()));
  request.headers.set("X-Amz-Date", awsAmzDate(now));
  if (!credentials.sessionToken.empty()) request.headers.set("X-Amz-Security-Token", credentials.sessionToken);
  auto sig = computeAWSSignatureV4(request, credentials, region, service, now);
  if (!sig) return base::fail(std::move(sig.error()));
  request.headers.set("Authorization", sig->authorization);
  return {};
}

}  // namespace tolvane
