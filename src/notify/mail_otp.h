// The one-time sign-in code mail: rendered from the application's name,
// the account and the request, and sent as a text-and-HTML message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "notify/mail.h"

namespace tolvane {

// What the one-time-code mail needs from the configuration.
struct OTPMailSettings {
  SMTPSettings SMTP;
  std::string AppName;     // blank: "Quendrill Manager"
  std::string AdminEmail;  // named as the one to tell; blank: nobody
  base::Duration Lifetime{};  // the code's lifetime; not positive: 5 minutes
};

// "5 minutes", "1 minute", "1 min 30 sec", "45 seconds" (also "1 seconds":
// the seconds form has no singular). Fractions are dropped.
std::string humanizeDuration(base::Duration d);

// Renders and sends the code mail to `to` with the subject "<app>
// verification code: <code>". A rendering error is returned before any
// connection is made; otherwise the errors of sendSMTPMailHTMLWithCC.
base::Result<> sendOTPEmail(const OTPMailSettings& settings, std::string_view to, std::string_view username,
                            std::string_view code, std::string_view requestIP);

namespace internal {

// A local time as the code mail shows it: "7 Mar 2026, 09:05 UTC" (day
// without a leading zero, English month, 24-hour clock, zone abbreviation).
std::string formatOTPRequestTime(const std::tm& local);

}  // namespace internal

}  // namespace tolvane
