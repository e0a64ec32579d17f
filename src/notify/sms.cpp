/*
 * Sends text messages through the provider chosen in the environment. `resolveSMSProvider` turns
 * the settings into a new provider object on each call or explains why it cannot; `smsConfigured`
 * and the startup check use that same path, so they judge the settings just as a sender would. The
 * two network providers differ only in how they build the request, form fields or JSON, and then
 * share `postAndCheck` for limits, status check and error text.
 */
#include "notify/sms.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "base/crypto/crypto.h"
#include "base/http/client.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/env.h"

namespace tolvane {

// Marks "switched off" as distinct from "set up wrongly": `validateSMSConfiguration` tests for
// this kind to choose between a plain notice and a warning.
const base::ErrorKind errNoSMSProvider{"no SMS provider configured (set TOLVANE_SMS_PROVIDER)"};

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using base::fail;

// Each send gives up after this, or earlier when the caller's context ends.
constexpr auto kSendTimeout = 20s;
// Only the start of a reply matters (its status and the first line of an
// error page); the rest is never read.
constexpr std::size_t kReplyBytes = 4096;
// The longest error digest kept, in bytes, before "…".
constexpr std::size_t kSummaryBytes = 200;
// The longest text message, in characters.
constexpr std::size_t kMessageChars = 320;

// Indexed by a value from 0 to 15, so the order of the digits matters.
constexpr std::string_view kHex = "0123456789ABCDEF";

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of multi-byte
// characters fall outside them.
bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The cast matters where char is signed: a byte above 127 would otherwise be a negative index. "+"
// is 0x2B, so its halves 2 and 11 pick "2" and "B".
void appendPercent(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// A form value: a blank becomes "+", everything but the unreserved
// characters %XX (so a "+" of a number goes out as %2B).
std::string formEscape(std::string_view s) {
  // Works byte by byte: "+49 30" becomes "%2B49+30", and a two-byte UTF-8 character becomes two
  // %XX groups.
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// One path segment: "/", "?", "#", ";" and "," cannot stay literal in it,
// nor anything outside the characters a segment may hold as they are.
std::string pathSegmentEscape(std::string_view s) {
  // Differs from `formEscape` in the blank, which becomes %20 because "+" stands for itself in a
  // path: "a/b c" gives "a%2Fb%20c".
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c) || std::string_view("$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Sends a provider's request with the common limits and reads its reply:
// 2xx is success, anything else "<provider> returned <status line>:
// <digest>". `buildPrefix` and `failPrefix` name the two ways it can fail
// before a reply.
Result<> postAndCheck(const base::Context& ctx, base::http::ClientRequest request, std::string_view buildPrefix,
                      std::string_view failPrefix, std::string_view who) {
  // Checked before anything is sent, so a bad header value is reported under `buildPrefix` and not
  // as a failed request.
  if (auto ok = base::http::checkHeaderValues(request.headers); !ok) {
    return fail(Error::wrapPrefix(buildPrefix, std::move(ok.error())));
  }
  request.maxResponseBytes = kReplyBytes;
  request.truncateResponse = true;
  auto [sendCtx, cancel] = base::withTimeout(ctx, kSendTimeout);
  // Releases the timeout on each return below, whether the send worked or not.
  base::Defer release(cancel);
  auto reply = base::http::send(sendCtx, std::move(request));
  if (!reply) return fail(Error::wrapPrefix(failPrefix, std::move(reply.error())));
  // A redirect status that reaches this point counts as a failure too.
  if (reply->status >= 200 && reply->status <= 299) return {};
  return fail(fmt::format("{} returned {}: {}", who, reply->statusLine(), gatewayErrorSummary(reply->body)));
}

// Needs an absolute URL: a bare host and path has no scheme and fails. The scheme is compared in
// lower case, so "HTTPS" passes. The host test catches an authority that is present but empty, as
// with three slashes after the scheme.
bool validGatewayURL(const std::string& raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return false;
  const std::string scheme = base::text::toLower(std::string(parsed->scheme()));
  return (scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->encoded_host().empty();
}

}  // namespace

// `baseURL` must not end in a slash, because `Send` appends a path that starts with one;
// `resolveSMSProvider` strips it beforehand.
twilioSMSProvider::twilioSMSProvider(std::string accountSID, std::string authToken, std::string from,
                                     std::string baseURL)
    : accountSID(std::move(accountSID)),
      authToken(std::move(authToken)),
      from(std::move(from)),
      baseURL(std::move(baseURL)) {}

Result<> twilioSMSProvider::Send(const base::Context& ctx, std::string_view to, std::string_view message) const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = baseURL + "/2010-04-01/Accounts/" + pathSegmentEscape(accountSID) + "/Messages.json";
  // The fields in the order of their names.
  request.body = "Body=" + formEscape(message) + "&From=" + formEscape(from) + "&To=" + formEscape(to);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // Basic credentials are the base64 form of "user:password". The account goes in as it is here,
  // while the URL above carries its escaped form.
  request.headers.set("Authorization", "Basic " + base::crypto::base64Encode(accountSID + ":" + authToken));
  return postAndCheck(ctx, std::move(request), "build twilio request", "twilio request failed", "twilio");
}

httpSMSProvider::httpSMSProvider(std::string endpoint, std::string token, std::string from)
    : endpoint(std::move(endpoint)), token(std::move(token)), from(std::move(from)) {}

Result<> httpSMSProvider::Send(const base::Context& ctx, std::string_view to, std::string_view message) const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = endpoint;
  // The writer appends straight into `request.body`, so the object has to be finished before the
  // request is moved away below.
  base::json::Writer w(request.body);
  w.beginObject();
  // `from` is written even when it is empty; the resolver does not insist on it for this provider.
  w.key("from");
  w.string(from);
  w.key("message");
  w.string(message);
  w.key("to");
  w.string(to);
  w.endObject();
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json");
  // The token is optional: without one the header is left out altogether.
  if (!token.empty()) request.headers.set("Authorization", "Bearer " + token);
  return postAndCheck(ctx, std::move(request), "build sms gateway request", "sms gateway request failed",
                      "sms gateway");
}

// Contacts nobody and reports success, so callers run the same path as after a real send.
Result<> logSMSProvider::Send(const base::Context&, std::string_view to, std::string_view message) const {
  base::log::printf("sms(log): to={} message={}", to, base::text::quote(message));
  return {};
}

// Lower case here lets the comparisons in `resolveSMSProvider` accept "Twilio" or "OFF".
std::string smsProviderName() { return base::text::toLower(appEnv("TOLVANE_SMS_PROVIDER")); }

Result<std::unique_ptr<smsProvider>> resolveSMSProvider() {
  const std::string name = smsProviderName();
  if (name.empty() || name == "off" || name == "none" || name == "disabled") {
    return fail(errNoSMSProvider, std::string(errNoSMSProvider.name));
  }
  if (name == "log") return std::make_unique<logSMSProvider>();
  if (name == "http") {
    std::string url = appEnv("TOLVANE_SMS_HTTP_URL");
    if (url.empty()) return fail("http SMS provider needs TOLVANE_SMS_HTTP_URL");
    if (!validGatewayURL(url)) {
      return fail(fmt::format("TOLVANE_SMS_HTTP_URL {} is not a valid http(s) URL", base::text::quote(url)));
    }
    return std::make_unique<httpSMSProvider>(std::move(url), appEnv("TOLVANE_SMS_HTTP_TOKEN"),
                                             appEnv("TOLVANE_SMS_FROM"));
  }
  if (name == "twilio") {
    std::string sid = appEnv("TOLVANE_SMS_TWILIO_ACCOUNT_SID");
    std::string token = appEnv("TOLVANE_SMS_TWILIO_AUTH_TOKEN");
    std::string from = appEnv("TOLVANE_SMS_FROM");
    // All three are required: the account and token form the credentials, and `from` is a field of
    // each message.
    if (sid.empty() || token.empty() || from.empty()) {
      return fail(
          "twilio SMS provider needs TOLVANE_SMS_TWILIO_ACCOUNT_SID, TOLVANE_SMS_TWILIO_AUTH_TOKEN and "
          "TOLVANE_SMS_FROM");
    }
    // The override is optional. Its trailing slashes are removed below to fit the path added by
    // `Send`.
    std::string base = appEnv("TOLVANE_SMS_TWILIO_BASE_URL");
    if (base.empty()) base = kDefaultTwilioBaseURL;
    while (base.ends_with('/')) base.pop_back();
    return std::make_unique<twilioSMSProvider>(std::move(sid), std::move(token), std::move(from), std::move(base));
  }
  // A misspelt name is an ordinary error, not `errNoSMSProvider`, so it shows up as a warning at
  // startup instead of passing for "off".
  return fail(fmt::format("unknown TOLVANE_SMS_PROVIDER {} (want twilio, http, log, or disabled)",
                          base::text::quote(name)));
}

// False both when SMS is switched off and when its settings are incomplete.
bool smsConfigured() { return resolveSMSProvider().has_value(); }

// Only logs: wrong settings do not stop the startup.
void validateSMSConfiguration() {
  auto provider = resolveSMSProvider();
  if (provider) {
    base::log::printf("startup: SMS notifications enabled via {}", (*provider)->Name());
  } else if (provider.error().isOrWraps(errNoSMSProvider)) {
    base::log::print("startup: SMS notifications disabled (TOLVANE_SMS_PROVIDER not set)");
  } else {
    base::log::printf(
        "startup: WARNING SMS notifications are misconfigured: {} \u2014 SMS recipients will be recorded as failed",
        provider.error().message());
  }
}

// Counts characters, not bytes. A text of 321 keeps its first 319 and gains "…", 320 in all, while
// one of exactly 320 is untouched.
std::string clipSMSText(std::string message) {
  if (base::text::runeCount(message) <= kMessageChars) return message;
  // Only the prefix's length is used, so shortening the string it was measured on does no harm.
  message.resize(base::text::runePrefix(message, kMessageChars - 1).size());
  message += "\u2026";
  return message;
}

// Reduces a reply to one short line for an error message: "Bad request\r\nmore" gives "Bad
// request".
std::string gatewayErrorSummary(std::string_view body) {
  std::string_view s = base::text::trimSpace(body);
  if (s.empty()) return "(empty response)";
  if (auto nl = s.find('\n'); nl != std::string_view::npos && nl > 0) {
    // The CR of a CRLF line end would otherwise stay behind in the one line.
    s = base::text::trimSpace(s.substr(0, nl));
  }
  if (s.size() <= kSummaryBytes) return std::string(s);
  // The cut respects character boundaries, so it may fall a little short of 200 bytes; the "…"
  // comes on top of the limit.
  std::string out(base::text::utf8Prefix(s, kSummaryBytes));
  out += "\u2026";
  return out;
}

}  // namespace tolvane
