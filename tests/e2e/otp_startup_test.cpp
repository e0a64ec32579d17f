// The start-up check of the one-time-code set-up, on the real executable.
// A one-shot mode that runs right after the check shows where it stands:
// every mode stops on a refused set-up.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace tolvane::testing {
namespace {

TEST(OTPStartup, RefusesRequiredCodesWithoutAnyDelivery) {
  ConsoleRun c;
  c.env["TOLVANE_OTP_REQUIRED"] = "true";
  c.env["TOLVANE_SMTP_HOST"] = "127.0.0.1";  // host alone is not a configured server
  auto r = c.run({"-prepare-project-permissions"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> want = {
      "startup: TOLVANE_OTP_REQUIRED is enabled but SMTP is not configured.",
      "Every login would fail, and password recovery also sends email, so there would be no way back in.",
      "Set TOLVANE_SMTP_HOST, TOLVANE_SMTP_PORT, TOLVANE_SMTP_USERNAME and TOLVANE_SMTP_PASSWORD,",
      "or set TOLVANE_OTP_REQUIRED=false.",
      "To run without a mail server during development, also set TOLVANE_OTP_LOG_CODES=true (codes appear in this "
      "log).",
  };
  // The refusal is the last thing the process says.
  auto lines = logLines(r);
  ASSERT_GE(lines.size(), want.size()) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.end() - want.size(), lines.end()), want) << r.err;
}

TEST(OTPStartup, LogOnlyDeliveryStartsWithItsWarnings) {
  ConsoleRun c;
  c.env["QUENDRILL_OTP_REQUIRED"] = "1";  // the legacy name counts too
  c.env["TOLVANE_OTP_LOG_CODES"] = "true";
  c.env["TOLVANE_OTP_TTL"] = "90s";
  auto r = c.run({"-prepare-project-permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(r, "startup: email OTP enabled (code lifetime 1 min 30 sec, 5 attempts, 3 resends)")) << r.err;
  EXPECT_TRUE(hasLine(r,
                      "startup: WARNING SMTP is not configured — verification codes are delivered ONLY through this "
                      "log. This is a development mode; configure SMTP before real use."))
      << r.err;
  EXPECT_TRUE(hasLine(r,
                      "startup: WARNING TOLVANE_OTP_LOG_CODES is enabled — verification codes are written to this "
                      "log. Anyone who can read it can complete any user's login. Disable it outside development."))
      << r.err;
}

}  // namespace
}  // namespace tolvane::testing
