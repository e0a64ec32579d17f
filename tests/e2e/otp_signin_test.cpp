// Sign-in with codes required, through the real route table and a real SMTP
// server: the challenge, the mailed code, verification, resends, expiry and
// the two per-client limiters. The challenge clock is moved instead of
// waiting out minutes.
#include <gtest/gtest.h>

#include "e2e/otp_support.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// The three replies mark three states: kWrong leaves the challenge usable, kTooMany comes with the
// try that ends it, and kExpired answers for a challenge the server no longer honours, whether it
// was used, replaced, timed out or never known.
const std::string kWrong = "That code is not correct. Please check your email and try again.";
const std::string kTooMany = "Too many incorrect attempts. Please sign in again to get a new code.";
const std::string kExpired = "Your verification code has expired. Please sign in again.";

class OTPSignIn : public OTPServerTest {
 protected:
  void SetUp() override {
    OTPServerTest::SetUp();
    addUser("ann", "pw-ann");
  }

  // Signs in with the right password and returns the challenge.
  std::string startChallenge() {
    // The message is checked and not success(), because success() is still false after a right
    // password while a code is outstanding. The returned challenge is what verify() and resend()
    // take.
    Reply r = signIn("ann", "pw-ann");
    EXPECT_EQ(r.json.find("message")->asString().value_or(""), "Verification code sent") << r.body;
    return dataText(r, "challenge");
  }
  // A fixed wrong code could happen to be the real one. "482913" gives "000000", and only a real
  // "000000" gives "000001", so the result always differs from the code.
  static std::string otherThan(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

TEST_F(OTPSignIn, RightCodeFromTheMailSignsIn) {
  Reply started = signIn("ann", "pw-ann");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(started.success());
  EXPECT_EQ(started.headers.get("Set-Cookie"), "");  // no session yet
  EXPECT_TRUE(started.data("otp_required")->asBool().value_or(false));
  EXPECT_EQ(started.data("code_length")->asInt64(), 6);
  EXPECT_EQ(dataText(started, "email_hint"), "an*@example.com");
  const int64_t expiresIn = started.data("expires_in")->asInt64().value_or(0);
  // The lifetime is 300 seconds, and a little of it may have passed by the time the reply is
  // built, so 299 is accepted too.
  EXPECT_TRUE(expiresIn == 299 || expiresIn == 300) << expiresIn;
  const std::string challenge = dataText(started, "challenge");
  ASSERT_EQ(challenge.size(), 43u) << started.body;

  const std::string code = awaitCode(1);
  ASSERT_EQ(code.size(), 6u) << code;
  auto mail = awaitMail(1);
  EXPECT_EQ(mail->rcptTo, std::vector<std::string>{"ann@example.com"});
  EXPECT_NE(mail->data.find("IP address: " + clientIP), std::string::npos);

  // Blanks around the code, as copying from a mail may leave them, must not count as part of it.
  Reply done = verify(challenge, "  " + code + " ");
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.success()) << done.body;
  EXPECT_EQ(done.json.find("message")->asString().value_or(""), "Login successful");
  EXPECT_FALSE(sessionCookie(done).empty());
  Reply status = call("GET", "/api/auth/status", {{"Authorization", "Bearer " + token(done)}});
  EXPECT_TRUE(status.success()) << status.body;

  // A code works once.
  Reply again = verify(challenge, code);
  // A used code gets the same answer as an expired one, with the flag that sends the client back
  // to the password step.
  EXPECT_EQ(again.error(), kExpired);
  EXPECT_TRUE(restart(again));
}

TEST_F(OTPSignIn, WrongCodesThenTheChallengeIsGone) {
  const std::string challenge = startChallenge();
  const std::string code = awaitCode(1);
  // Five tries are allowed. Tries 1 to 4 leave the challenge open, the fifth reports the limit and
  // removes the challenge, so the right code on try six finds nothing to match.
  for (int i = 1; i <= 4; ++i) {
    Reply r = verify(challenge, otherThan(code));
    EXPECT_EQ(r.error(), kWrong) << "attempt " << i;
    EXPECT_FALSE(restart(r));
    // The fallback is "?" and not "", so a message that is not a string fails here: the field has
    // to be an empty string.
    EXPECT_EQ(r.json.find("message")->asString().value_or("?"), "");
  }
  Reply fifth = verify(challenge, otherThan(code));
  EXPECT_EQ(fifth.error(), kTooMany);
  EXPECT_TRUE(restart(fifth));
  Reply right = verify(challenge, code);
  EXPECT_EQ(right.error(), kExpired);
  EXPECT_FALSE(right.success());
}

TEST_F(OTPSignIn, CodeInputThatIsNotTheCode) {
  const std::string challenge = startChallenge();
  const std::string code = awaitCode(1);
  // The third case drops the first digit, so "012345" is sent as "12345": a short code is an
  // ordinary wrong code and uses up a try. The last case pairs the right code with a challenge
  // that was never issued.
  struct Case {
    std::string body;
    std::string wantError;
  } cases[] = {
      {"{\"challenge\":", "Invalid request body"},
      {"{\"challenge\":\"" + challenge + "\",\"code\":\" \"}", "Enter the verification code from your email."},
      {"{\"challenge\":\"" + challenge + "\",\"code\":\"" + code.substr(1) + "\"}", kWrong},
      {"{\"challenge\":\"unknown\",\"code\":\"" + code + "\"}", kExpired},
  };
  for (const auto& c : cases) {
    // The body is sent raw because verify() could not produce the broken JSON of the first case.
    // Even that one is answered with status 200, unlike the password reset routes, which use 400.
    Reply r = call("POST", "/api/auth/otp/verify", client(), c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.error(), c.wantError) << c.body;
  }
  // The bad input above must leave the challenge open: at most one of the five tries has been
  // spent on it.
  EXPECT_TRUE(verify(challenge, code).success());
}

TEST_F(OTPSignIn, ResendRules) {
  const std::string challenge = startChallenge();
  const std::string first = awaitCode(1);

  Reply early = resend(challenge);
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.error(), "A code was just sent. Please wait a moment before requesting another.");
  // At 59 seconds a resend is still too early. All later steps add to this: resends at 1:59, 2:59
  // and 3:59, the refused one at 4:59. The last verify() therefore runs just inside the 300-second
  // lifetime, and a longer step anywhere would make it fail as expired.
  internal::advanceOTPClockForTesting(59s);
  EXPECT_EQ(resend(challenge).error(), "A code was just sent. Please wait a moment before requesting another.");

  // Four wrong codes, then a resend: the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(challenge, otherThan(first)).error(), kWrong);
  std::string code = first;
  // The sign-in sent message 1, so resend n brings message n + 1. Only the newest code is kept for
  // the checks after the loop.
  for (int n = 1; n <= 3; ++n) {
    internal::advanceOTPClockForTesting(60s);
    Reply r = resend(challenge);
    ASSERT_TRUE(r.success()) << r.body;
    EXPECT_EQ(r.json.find("message")->asString().value_or(""), "A new verification code is on its way.");
    EXPECT_EQ(dataText(r, "email_hint"), "an*@example.com");
    code = awaitCode(static_cast<size_t>(n) + 1);  // a resend waits for its mail
  }
  // Together with the four before the resends this makes eight wrong codes on one challenge, which
  // works only because the count was restarted. One try is left, and the final verify() uses it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(challenge, otherThan(code)).error(), kWrong);

  // Moving the clock first makes sure that the refusal comes from the limit of three resends and
  // not from the one-minute wait.
  internal::advanceOTPClockForTesting(60s);
  Reply limit = resend(challenge);
  EXPECT_EQ(limit.error(), "Resend limit reached. Please sign in again to get a new code.");
  EXPECT_TRUE(restart(limit));
  // One mail from the sign-in and three from the resends. No waiting is needed, since each resend
  // had its mail delivered before it answered.
  EXPECT_EQ(smtp->messages().size(), 4u);

  // The refused resend asks for a restart but does not withdraw the challenge: the last mailed
  // code still signs in.
  Reply done = verify(challenge, code);
  EXPECT_TRUE(done.success()) << done.body;
}

TEST_F(OTPSignIn, ExpiryIsNotMovedByResends) {
  const std::string challenge = startChallenge();
  // The first mail goes out in the background. Waiting for it keeps the numbering fixed, so that
  // message 2 is the resend's.
  awaitCode(1);
  internal::advanceOTPClockForTesting(4min);
  Reply resent = resend(challenge);
  ASSERT_TRUE(resent.success()) << resent.body;
  // 300 seconds less the 240 just skipped leaves 60: the resend reports what remains of the first
  // lifetime, not a new one.
  const int64_t left = resent.data("expires_in")->asInt64().value_or(0);
  EXPECT_TRUE(left == 59 || left == 60) << left;
  const std::string code = awaitCode(2);
  // 240 + 61 = 301 seconds after the sign-in. The second code is only about a minute old, yet it
  // ends with its challenge.
  internal::advanceOTPClockForTesting(61s);
  Reply late = verify(challenge, code);
  EXPECT_EQ(late.error(), kExpired);
  EXPECT_TRUE(restart(late));
  EXPECT_EQ(resend(challenge).error(), kExpired);
}

TEST_F(OTPSignIn, SigningInAgainReplacesTheChallenge) {
  const std::string first = startChallenge();
  const std::string firstCode = awaitCode(1);
  // The clock is not moved here: the one-minute wait applies to resends, not to a new sign-in.
  const std::string second = startChallenge();
  const std::string secondCode = awaitCode(2);
  EXPECT_NE(first, second);
  EXPECT_EQ(verify(first, firstCode).error(), kExpired);
  EXPECT_TRUE(verify(second, secondCode).success());
}

TEST_F(OTPSignIn, FailureLimiterClosesAfterFifteen) {
  const std::string challenge = startChallenge();
  const std::string code = awaitCode(1);
  // Failures are counted per client, whatever challenge they name. The real challenge has no wrong
  // try against it, yet the sixteenth request is turned away before its right code can count.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(verify("no-such-challenge", code).error(), kExpired);
  Reply closed = verify(challenge, code);  // even the right code
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.headers.get("Retry-After"), "900");
  EXPECT_EQ(closed.error(), "Too many incorrect codes. Please wait before trying again.");

  // The window slides: a quarter of an hour later the client may try again.
  internal::advanceOTPClockForTesting(15min + 1s);
  // The answer is no longer 429, so the limiter has opened again. The challenge itself ended after
  // five minutes.
  EXPECT_EQ(verify(challenge, code).error(), kExpired);  // the challenge did not wait
}

TEST_F(OTPSignIn, StartLimiterClosesAfterTen) {
  for (int i = 0; i < 10; ++i) {
    Reply r = signIn("ann", "pw-ann");
    EXPECT_EQ(r.json.find("message")->asString().value_or(""), "Verification code sent") << i;
  }
  // The eleventh start is refused although the password is right.
  Reply closed = signIn("ann", "pw-ann");
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.headers.get("Retry-After"), "900");
  EXPECT_EQ(closed.error(), "Too many verification requests. Please try again later.");
  // A wrong password is the sign-in's own failure, not a start.
  EXPECT_EQ(signIn("ann", "wrong").error(), "Invalid username or password");
  // Ten starts mean ten mails in the background. Waiting for the tenth lets them finish before the
  // fixture is taken down.
  awaitMail(10);
}

TEST_F(OTPSignIn, AccountsWithoutTheSecondStep) {
  // The bypass address, in another letter case, signs in with a password.
  env->set("TOLVANE_OTP_BYPASS_EMAIL", " ANN@Example.com ");
  // The new setting applies to the very next sign-in, with no call to loadEnvironmentConfig().
  Reply bypass = signIn("ann", "pw-ann");
  EXPECT_TRUE(bypass.success()) << bypass.body;
  EXPECT_FALSE(sessionCookie(bypass).empty());
  env->set("TOLVANE_OTP_BYPASS_EMAIL", std::nullopt);

  // An account without an address cannot get a code.
  UserWrite u;
  u.Username = "noaddr";
  u.Role = "developer";
  u.Enabled = true;
  // Cost 4 is the lowest bcrypt allows and keeps the test quick.
  u.PasswordHash = base::crypto::bcryptHash("pw", 4).value();
  ASSERT_TRUE(store->CreateUser(base::Context::background(), u).has_value());
  // The account was written straight to the store, so the users that sign-in works with have to be
  // reloaded.
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  Reply none = signIn("noaddr", "pw");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.error(),
            "This account cannot complete two-step verification because it has no email address on file. Contact an "
            "administrator.");
  EXPECT_EQ(none.headers.get("Set-Cookie"), "");
  EXPECT_TRUE(smtp->messages().empty());
}

// The first mail is refused: verification says so until a resend gets
// through, and the resend that fails says so too.
class OTPUndeliverable : public OTPSignIn {
 protected:
  // The server is up and talks SMTP but rejects this one recipient, so the failure is a 550 reply
  // and not a connection error.
  SMTPServerOptions smtpOptions() const override { return {.refuseRecipients = {"ann@example.com"}}; }
};

TEST_F(OTPUndeliverable, FailedDeliveryIsReported) {
  SharedLog log;
  const std::string challenge = startChallenge();
  // Delivery runs in the background after the sign-in has answered. Waiting for this line makes
  // sure the failure is known before verify() asks about it.
  auto line = log.waitFor("auth: otp delivery to an*@example.com failed: ");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("550"), std::string::npos) << *line;  // the server's refusal

  // The failed delivery is reported ahead of any comparison, so a guessed code gets this text and
  // not kWrong.
  Reply r = verify(challenge, "123456");
  EXPECT_EQ(r.error(),
            "We could not send your verification code. Try requesting a new one, or contact an administrator if the "
            "problem continues.");
  internal::advanceOTPClockForTesting(60s);
  EXPECT_EQ(resend(challenge).error(), "Could not send your verification code. Please try again shortly.");
  // A plain has() is enough because the resend waits for its mail before it answers. What follows
  // the prefix in the first log line is the reason, and the resend must log the same one.
  EXPECT_TRUE(log.has("auth: otp resend to \"an*@example.com\" failed: " +
                      line->substr(std::string("auth: otp delivery to an*@example.com failed: ").size())));
  EXPECT_TRUE(smtp->messages().empty());
}

// Without SMTP but with log-codes on, the log is the delivery.
class OTPLogOnly : public OTPSignIn {
 protected:
  // Only the configuration goes without SMTP. The test server object still exists, which lets the
  // test check that nothing was mailed.
  bool smtpEnabled() const override { return false; }
};

TEST_F(OTPLogOnly, TheCodeIsOnlyInTheLog) {
  env->set("TOLVANE_OTP_LOG_CODES", "true");
  SharedLog log;
  const std::string challenge = startChallenge();
  auto line = log.waitFor("auth: OTP for \"ann\" is ");
  ASSERT_TRUE(line.has_value());
  const std::string code = line->substr(std::string("auth: OTP for \"ann\" is ").size(), 6);
  EXPECT_TRUE(verify(challenge, code).success());
  EXPECT_TRUE(smtp->messages().empty());
}

}  // namespace
}  // namespace tolvane::testing
