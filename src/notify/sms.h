// Text messages (task-run notices, daily report summaries) leave the console
// through one small interface with three implementations: the Twilio REST
// API, a generic HTTP gateway taking a JSON body, and one that only writes
// the message to the log.
//
// Which one is used is decided from the TOLVANE_SMS_ settings (legacy names
// too) every time a sender asks, so a changed environment is seen by the
// next message; nothing is cached and nothing is retried here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

// What TOLVANE_SMS_TWILIO_BASE_URL is when it is not set.
inline constexpr std::string_view kDefaultTwilioBaseURL = "https://api.twilio.com";

// "no SMS provider configured (set TOLVANE_SMS_PROVIDER)": SMS is switched
// off. Senders count a message as skipped, not failed, on exactly this kind.
extern const base::ErrorKind errNoSMSProvider;

// One way of delivering a text message.
class smsProvider {
 public:
  virtual ~smsProvider() = default;
  // "twilio", "http" or "log".
  virtual std::string Name() const = 0;
  // Delivers `message` to the number `to`; success means the provider
  // accepted it. Network providers give up after 20 s or when `ctx` ends,
  // whichever comes first, and read at most 4096 bytes of the reply.
  virtual base::Result<> Send(const base::Context& ctx, std::string_view to, std::string_view message) const = 0;
};

// POSTs a form to <baseURL>/2010-04-01/Accounts/<accountSID>/Messages.json
// with basic authentication. Errors: "build twilio request: ...", "twilio
// request failed: ...", "twilio returned 400 Bad Request: <digest>".
class twilioSMSProvider : public smsProvider {
 public:
  twilioSMSProvider(std::string accountSID, std::string authToken, std::string from, std::string baseURL);
  std::string Name() const override { return "twilio"; }
  base::Result<> Send(const base::Context& ctx, std::string_view to, std::string_view message) const override;

  std::string accountSID;
  std::string authToken;
  std::string from;
  std::string baseURL;  // without trailing "/"
};

// POSTs {"from":...,"message":...,"to":...} to the gateway, with
// "Authorization: Bearer <token>" only when a token is set. Errors: "build
// sms gateway request: ..." (a token that would break the header), "sms
// gateway request failed: ...", "sms gateway returned 500 Internal Server
// Error: <digest>".
class httpSMSProvider : public smsProvider {
 public:
  httpSMSProvider(std::string endpoint, std::string token, std::string from);
  std::string Name() const override { return "http"; }
  base::Result<> Send(const base::Context& ctx, std::string_view to, std::string_view message) const override;

  std::string endpoint;
  std::string token;
  std::string from;
};

// Writes "sms(log): to=<number> message=<quoted message>" and succeeds.
class logSMSProvider : public smsProvider {
 public:
  std::string Name() const override { return "log"; }
  base::Result<> Send(const base::Context& ctx, std::string_view to, std::string_view message) const override;
};

// TOLVANE_SMS_PROVIDER trimmed and lower-cased.
std::string smsProviderName();

// A provider built from the current settings:
//   "", "off", "none", "disabled": errNoSMSProvider;
//   "log": the log provider;
//   "http": TOLVANE_SMS_HTTP_URL (an http or https URL with a host; else
//     "TOLVANE_SMS_HTTP_URL \"...\" is not a valid http(s) URL", or "http SMS
//     provider needs TOLVANE_SMS_HTTP_URL" when empty), with
//     TOLVANE_SMS_HTTP_TOKEN and TOLVANE_SMS_FROM;
//   "twilio": TOLVANE_SMS_TWILIO_ACCOUNT_SID, TOLVANE_SMS_TWILIO_AUTH_TOKEN
//     and TOLVANE_SMS_FROM all required (else "twilio SMS provider needs
//     ..."), TOLVANE_SMS_TWILIO_BASE_URL or kDefaultTwilioBaseURL;
//   anything else: "unknown TOLVANE_SMS_PROVIDER \"x\" (want twilio, http,
//     log, or disabled)".
// Every error other than errNoSMSProvider is a configuration fault.
base::Result<std::unique_ptr<smsProvider>> resolveSMSProvider();

// True when resolveSMSProvider gives a provider.
bool smsConfigured();

// Logs where SMS stands, once at start-up: disabled, misconfigured (a
// WARNING with the reason) or enabled via the provider's name. Never stops
// the start-up.
void validateSMSConfiguration();

// `message` as it is when it holds at most 320 characters (code points, a
// byte of broken UTF-8 counting as one), else its first 319 and "…": the
// most any text message of the console carries.
std::string clipSMSText(std::string message);

// A one-line digest of an error reply for logs and event details: the body
// trimmed ("(empty response)" when nothing is left), cut before its first
// line break, and when still longer than 200 bytes its first 200 bytes (never
// half a character) and "…".
std::string gatewayErrorSummary(std::string_view body);

}  // namespace tolvane
