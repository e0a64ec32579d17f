// The SMS start-up line of the real executable: disabled, misconfigured or
// enabled, as the settings say.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace tolvane::testing {
namespace {

// Starts the executable once per row and checks its log for the SMS line. A row's settings go on
// top of a common managed root and bootstrap administrator, so that the start-up can get as far as
// serving, and runServing hands back the finished run. Its log must hold the row's exact line and
// just one SMS start-up line in all.
TEST(SMSStartup, SaysWhereSMSStands) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "startup: SMS notifications disabled (TOLVANE_SMS_PROVIDER not set)"},
      {{{"TOLVANE_SMS_PROVIDER", "off"}}, "startup: SMS notifications disabled (TOLVANE_SMS_PROVIDER not set)"},
      {{{"TOLVANE_SMS_PROVIDER", " Twilio "},
        {"TOLVANE_SMS_TWILIO_ACCOUNT_SID", "AC1"},
        {"TOLVANE_SMS_TWILIO_AUTH_TOKEN", "tok"}},
       "startup: WARNING SMS notifications are misconfigured: twilio SMS provider needs "
       "TOLVANE_SMS_TWILIO_ACCOUNT_SID, TOLVANE_SMS_TWILIO_AUTH_TOKEN and TOLVANE_SMS_FROM \u2014 SMS recipients "
       "will be recorded as failed"},
      {{{"QUENDRILL_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", "https://sms.example.com/send"}},
       "startup: SMS notifications enabled via http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConsoleRun run;
    run.env["TOLVANE_ROOT_PATH"] = run.dir.path() + "/projects";
    run.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    run.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    run.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    for (const auto& [k, v] : c.env) run.env[k] = v;
    auto r = runServing(run);
    EXPECT_EQ(r.status, 0) << r.err;
    int found = 0;
    // && binds tighter than +=, so a matching line adds 1.
    for (const auto& line : logLines(r)) found += line.starts_with("startup: ") && line.find(" SMS ") != std::string::npos;
    EXPECT_EQ(found, 1) << r.err;
    EXPECT_TRUE(hasLine(r, c.want)) << r.err;
  }
}

}  // namespace
}  // namespace tolvane::testing
