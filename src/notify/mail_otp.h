// The one-time sign-in code mail: rendered from the application's name,
// the account and the request, and sent as a text-and-HTML message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "server/config_env.h"

namespace tolvane {

// "5 minutes", "1 minute", "1 min 30 sec", "45 seconds" (also "1 seconds":
// the seconds form has no singular). Fractions are dropped.
std::string humanizeDuration(base::Duration d);

// Renders and sends the code mail to `to` with the subject "<app>
// verification code: <code>": the application name is AppName trimmed
// ("Quendrill Manager" when blank), the expiry the code lifetime (five
// minutes when not positive), the request time the current local time, the
// support address AdminEmail trimmed. A rendering error is returned before
// any connection is made; otherwise the errors of sendSMTPMailHTMLWithCC.
// The first form reads the process-wide configuration and TOLVANE_OTP_TTL.
base::Result<> sendOTPEmail(std::string_view to, std::string_view username, std::string_view code,
                            std::string_view requestIP);
base::Result<> sendOTPEmail(const AppConfig& app, base::Duration codeLifetime, std::string_view to,
                            std::string_view username, std::string_view code, std::string_view requestIP);

namespace internal {

// A local time as the code mail shows it: "7 Mar 2026, 09:05 UTC" (day
// without a leading zero, English month, 24-hour clock, zone abbreviation).
std::string formatOTPRequestTime(const std::tm& local);

}  // namespace internal

}  // namespace tolvane
