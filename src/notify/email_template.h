// The bodies of the one-time sign-in code mail: an HTML part in the
// console's look (warm light background, white card, orange badge) and a
// plain-text part carrying the same information in the same order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// The values both one-time-code bodies are rendered from.
struct otpEmailData {
  std::string AppName;
  std::string Username;
  std::string Code;
  std::string ExpiryText;  // "5 minutes"
  std::string RequestIP;   // empty: the IP address line is left out
  std::string RequestAt;   // "7 Mar 2026, 09:05 UTC"
  std::string SupportTo;   // empty: the mail names no one to tell
};

// Both bodies of one mail.
struct RenderedEmail {
  std::string HTML;
  std::string Text;
};

// Renders the HTML body, then the text body, from one otpEmailData. In the
// HTML every value is escaped for where it stands; the badge holds the
// first character (not byte) of the application name and is empty for an
// empty name. The text body holds the values as they are. A failure would be
// reported as "render otp html email: ..." or "render otp text email: ...";
// with these fixed layouts rendering does not fail.
base::Result<RenderedEmail> renderOTPEmail(std::string_view appName, std::string_view username,
                                           std::string_view code, std::string_view expiryText,
                                           std::string_view requestIP, std::string_view requestAt,
                                           std::string_view supportTo);

}  // namespace tolvane
