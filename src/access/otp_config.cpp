/*
 * Checks at start-up that required sign-in codes have some way to reach their users. The settings
 * are read first and lead to one of three ends: codes off, which succeeds whatever else is set;
 * codes required with neither SMTP nor the log to carry them, which returns an error; and codes
 * required with a delivery path, which logs a summary and then a warning for each setting that
 * weakens sign-in.
 */
#include "access/otp_config.h"

#include "access/otp.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "notify/mail.h"
#include "notify/mail_otp.h"
#include "server/env.h"

namespace tolvane {

base::Result<> validateOTPConfiguration() {
  // Each setting is read once, so a bad value logs its config line once.
  const bool required = envBool("TOLVANE_OTP_REQUIRED", false);
  const std::string bypass = otpBypassEmail();
  const bool logCodes = envBool("TOLVANE_OTP_LOG_CODES", false);

  if (!required) {
    if (!bypass.empty() || logCodes) {
      base::log::print(
          "startup: otp is disabled (TOLVANE_OTP_REQUIRED is not true); the bypass and log-codes settings have no "
          "effect");
    }
    base::log::print("startup: email OTP disabled");
    return {};
  }

  const bool smtp = smtpConfigured();
  // Password recovery mails too, so without any delivery path a required
  // code would lock everybody out for good.
  if (!smtp && !logCodes) {
    return base::fail(
        "TOLVANE_OTP_REQUIRED is enabled but SMTP is not configured.\n"
        "Every login would fail, and password recovery also sends email, so there would be no way back in.\n"
        "Set TOLVANE_SMTP_HOST, TOLVANE_SMTP_PORT, TOLVANE_SMTP_USERNAME and TOLVANE_SMTP_PASSWORD,\n"
        "or set TOLVANE_OTP_REQUIRED=false.\n"
        "To run without a mail server during development, also set TOLVANE_OTP_LOG_CODES=true (codes appear in "
        "this log).");
  }

  // Printed only once the refusal above is ruled out, so a failing set-up never reports itself as
  // enabled.
  base::log::printf("startup: email OTP enabled (code lifetime {}, {} attempts, {} resends)",
                    humanizeDuration(otpLifetime()), kOTPMaxAttempts, kOTPMaxResends);
  // Without SMTP, logCodes must be true here, so this warning is followed by the log-codes one
  // below.
  if (!smtp) {
    base::log::print(
        "startup: WARNING SMTP is not configured — verification codes are delivered ONLY through this log. This is "
        "a development mode; configure SMTP before real use.");
  }
  if (!bypass.empty()) {
    base::log::printf(
        "startup: WARNING otp bypass is active for {} — that account signs in with a password alone. Remove "
        "TOLVANE_OTP_BYPASS_EMAIL once normal access is restored.",
        base::text::quote(bypass));
  }
  if (logCodes) {
    base::log::print(
        "startup: WARNING TOLVANE_OTP_LOG_CODES is enabled — verification codes are written to this log. Anyone who "
        "can read it can complete any user's login. Disable it outside development.");
  }
  return {};
}

}  // namespace tolvane
