/*
 * Runs the start-up check against a table of environment settings and compares both the complete
 * list of log lines and the outcome. Each row sets its variables, loads the configuration from
 * them and only then starts capturing the log. The expected texts are written out in full, so
 * rewording a message means changing it here as well.
 */
#include "access/otp_config.h"

#include <gtest/gtest.h>

#include "server/config_env.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

// One entry for each line of the message. The last entry is two adjacent literals that form one
// string, so a comma between them would add a sixth line.
const std::vector<std::string> kRefusal = {
    "TOLVANE_OTP_REQUIRED is enabled but SMTP is not configured.",
    "Every login would fail, and password recovery also sends email, so there would be no way back in.",
    "Set TOLVANE_SMTP_HOST, TOLVANE_SMTP_PORT, TOLVANE_SMTP_USERNAME and TOLVANE_SMTP_PASSWORD,",
    "or set TOLVANE_OTP_REQUIRED=false.",
    "To run without a mail server during development, also set TOLVANE_OTP_LOG_CODES=true (codes appear in this "
    "log).",
};

// Puts a newline between the lines and none after the last: {"a", "b"} gives "a\nb".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(ValidateOTPConfiguration, LinesAndRefusal) {
  const std::string enabled = "startup: email OTP enabled (code lifetime 5 minutes, 5 attempts, 3 resends)";
  const std::string noSMTP =
      "startup: WARNING SMTP is not configured — verification codes are delivered ONLY through this log. This is a "
      "development mode; configure SMTP before real use.";
  const std::string bypass =
      "startup: WARNING otp bypass is active for \"ops@example.com\" — that account signs in with a password alone. "
      "Remove TOLVANE_OTP_BYPASS_EMAIL once normal access is restored.";
  const std::string logging =
      "startup: WARNING TOLVANE_OTP_LOG_CODES is enabled — verification codes are written to this log. Anyone who "
      "can read it can complete any user's login. Disable it outside development.";
  const std::string ignored =
      "startup: otp is disabled (TOLVANE_OTP_REQUIRED is not true); the bypass and log-codes settings have no effect";
  const std::string disabled = "startup: email OTP disabled";

  // The rows also cover the spellings of a switch: "true", "TRUE" and "1" turn it on, while
  // "false", "0" and an unset variable leave it off.
  struct Case {
    std::string name;
    std::optional<std::string> required, bypassEmail, logCodes;
    bool smtp;
    std::vector<std::string> wantLines;
    bool wantError;
  } cases[] = {
      {"off", std::nullopt, std::nullopt, std::nullopt, false, {disabled}, false},
      {"off with bypass", "false", " Ops@Example.com ", std::nullopt, false, {ignored, disabled}, false},
      {"off with log codes", "0", std::nullopt, "true", true, {ignored, disabled}, false},
      {"on with smtp", "true", std::nullopt, std::nullopt, true, {enabled}, false},
      {"on with everything", "1", "Ops@Example.com", "TRUE", true, {enabled, bypass, logging}, false},
      {"on with log codes only", "true", std::nullopt, "true", false, {enabled, noSMTP, logging}, false},
      {"on with nothing to deliver", "true", "ops@example.com", "false", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All seven variables are given in each row, unset ones too, so that nothing from the
    // surrounding environment takes part.
    ScopedEnv env{{"TOLVANE_OTP_REQUIRED", c.required},
                  {"TOLVANE_OTP_BYPASS_EMAIL", c.bypassEmail},
                  {"TOLVANE_OTP_LOG_CODES", c.logCodes},
                  {"TOLVANE_SMTP_HOST", c.smtp ? std::optional<std::string>("127.0.0.1") : std::nullopt},
                  {"TOLVANE_SMTP_PORT", c.smtp ? std::optional<std::string>("2525") : std::nullopt},
                  {"TOLVANE_SMTP_USERNAME", c.smtp ? std::optional<std::string>("mailer") : std::nullopt},
                  {"TOLVANE_SMTP_PASSWORD", c.smtp ? std::optional<std::string>("pw") : std::nullopt}};
    // Loaded before the capture starts, so lines logged by the loading are not compared.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    LogCapture log;
    auto r = validateOTPConfiguration();
    EXPECT_EQ(log.lines, c.wantLines);
    ASSERT_EQ(!r.has_value(), c.wantError);
    if (!r) {
      EXPECT_EQ(r.error().message(), joinLines(kRefusal));
    }
  }
  // The last row's variables are out of scope here, so this load drops its settings before other
  // tests run.
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
}

}  // namespace
}  // namespace tolvane
