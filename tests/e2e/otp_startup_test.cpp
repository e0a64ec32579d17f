// One-time codes in the real executable: the start-up check of the set-up
// (a one-shot mode that runs right after the check shows where it stands:
// every mode stops on a refused set-up), and a whole sign-in with the code
// mailed through a real SMTP server.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/http_test_client.h"
#include "support/smtp_server.h"

namespace tolvane::testing {
namespace {

// Codes are required here, but neither a complete SMTP set-up nor log delivery is there to carry
// them, so the process must stop with status 1 before it does the work of the requested mode.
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
  // Guards the next line: with fewer log lines than expected, lines.end() - want.size() would
  // point before the start of the vector.
  ASSERT_GE(lines.size(), want.size()) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.end() - want.size(), lines.end()), want) << r.err;
}

// The same one-shot mode as above, now with the log as a way of delivery: the check passes, the
// mode runs to its end with status 0, and the risks are only logged.
TEST(OTPStartup, LogOnlyDeliveryStartsWithItsWarnings) {
  ConsoleRun c;
  c.env["QUENDRILL_OTP_REQUIRED"] = "1";  // the legacy name counts too
  c.env["TOLVANE_OTP_LOG_CODES"] = "true";
  c.env["TOLVANE_OTP_TTL"] = "90s";
  auto r = c.run({"-prepare-project-permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The lifetime is the 90 seconds set above, written as 60 + 30. The try and resend limits are
  // not set here, so these are the defaults.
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

TEST(OTPStartup, SignInWithTheMailedCode) {
  // Declared before the console so that it is destroyed after it: the mail server outlives the
  // process that sends to it.
  SMTPServer smtp;
  ConsoleRun c;
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  // Without an address this account could not receive a code, and with codes required it could not
  // sign in.
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  c.env["TOLVANE_OTP_REQUIRED"] = "true";
  c.env["TOLVANE_SMTP_HOST"] = smtp.host();
  c.env["TOLVANE_SMTP_PORT"] = std::to_string(smtp.port());
  c.env["TOLVANE_SMTP_USERNAME"] = "mailer@example.com";
  c.env["TOLVANE_SMTP_PASSWORD"] = "s3cret";
  ServingConsole run(c, {});
  // The streamed part is evaluated only when the assertion fails. Otherwise run.wait() would wait
  // here for a process that is meant to keep serving.
  ASSERT_TRUE(run.serving()) << run.wait().err;
  HttpTestClient client(run.address());
  const HeaderList json = {{"Content-Type", "application/json"}};

  auto started = client.request("POST", "/api/auth/login", json,
                                "{\"username\":\"admin\",\"password\":\"correct horse\"}");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, 200);
  // The right password alone must not open a session; the cookie comes only with the verified
  // code.
  EXPECT_EQ(started->headers.get("Set-Cookie"), "");
  auto reply = base::json::parse(started->body);
  ASSERT_TRUE(reply.has_value()) << started->body;
  EXPECT_EQ(reply->find("message")->asString().value_or(""), "Verification code sent") << started->body;
  const std::string challenge(reply->find("data")->find("challenge")->asString().value_or(""));

  std::string code;
  // The mail arrives some time after the login reply, so the inbox is polled: 2000 rounds of 10 ms
  // give up after about 20 seconds. The code is taken from the subject line.
  for (int i = 0; i < 2000 && code.empty(); ++i) {
    for (const auto& m : smtp.messages()) {
      std::smatch match;
      static const std::regex subject("\r\nSubject: Quendrill Manager verification code: ([0-9]{6})\r\n");
      if (std::regex_search(m.data, match, subject)) code = match[1].str();
    }
    if (code.empty()) base::Context::background().waitFor(std::chrono::milliseconds(10));
  }
  // Also guards messages()[0] below: a code was found only if at least one message has arrived.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(smtp.messages()[0].rcptTo, std::vector<std::string>{"admin@example.com"});

  auto done = client.request("POST", "/api/auth/otp/verify", json,
                             "{\"challenge\":\"" + challenge + "\",\"code\":\"" + code + "\"}");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200);
  // Only the start of the body is compared, since what follows belongs to the new session and
  // differs from run to run.
  EXPECT_TRUE(done->body.starts_with("{\"success\":true,\"message\":\"Login successful\"")) << done->body;
  EXPECT_TRUE(done->headers.get("Set-Cookie").starts_with("session=")) << done->body;

  // The process is ended before its log is read, so that ended.err holds everything it wrote.
  // SIGTERM must lead to an orderly exit with status 0, not to death by the signal.
  run.signal(SIGTERM);
  auto ended = run.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_TRUE(hasLine(ended, "auth: otp verification succeeded for \"admin\"")) << ended.err;
  // The code itself never reaches the log unless asked for.
  EXPECT_EQ(ended.err.find(code), std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing
