/*
 * Tests sign-in codes from generation to delivery. The first tests cover the plain helpers:
 * sealing, code formats, masking, the bypass and the address lookup. The next drive an
 * OTPChallengeTable of their own through create, verify, markResent and sweep, moving a shared
 * test clock instead of sleeping. The delivery tests send through a local SMTP server, the log or
 * both, and there the environment, the loaded configuration and the log sink are process-wide, so
 * small guard objects set them up and undo them.
 */
#include "access/otp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/log.h"
#include "notify/mail.h"
#include "server/config_env.h"
#include "server/server_test_support.h"
#include "store/user.h"
#include "support/smtp_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Moves the challenge clock in a test and puts it back afterwards.
class OTPClockTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a moved clock cannot expire the challenges of a later
  // test.
  void TearDown() override { internal::resetOTPClockForTesting(); }
  static void advance(base::Duration d) { internal::advanceOTPClockForTesting(d); }
};

// Log lines from any thread, without time stamps.
class ThreadSafeLog {
 public:
  // The sink keeps a pointer to this object, so the object must stay where it is until the
  // destructor runs. Time stamps and one trailing newline are cut off so that tests can compare
  // plain text.
  ThreadSafeLog() {
    base::log::setSinkForTesting([this](std::string_view line) {
      std::string text = testing::stripLogTimes(std::string(line));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
      cv_.notify_all();
    });
  }
  // Replaces the sink before the mutex and the list it writes to are destroyed.
  ~ThreadSafeLog() { base::log::setSinkForTesting({}); }
  std::vector<std::string> lines() const {
    // Returns a copy, so the caller can search it while other threads go on logging.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (boundedly) for a line starting with `prefix`.
  bool waitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so a line logged before the call counts as
    // well. After 20 seconds without a match the result is false.
    return cv_.wait_for(lock, 20s, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(OTPCode, SealAndOpen) {
  auto sealed = sealOTPCode("012345");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->salt.size(), 32u);
  EXPECT_EQ(sealed->mac.size(), 32u);
  struct Case {
    std::string_view code;
    bool want;
  } cases[] = {
      {"012345", true},
      {"  012345\t", true},  // typed with surrounding spaces
      {"12345", false},      // the leading zero is part of the code
      {"012346", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openOTPCode(sealed->salt, sealed->mac, c.code), c.want) << c.code;
  }
  // A missing salt or MAC must fail even with the right code.
  EXPECT_FALSE(openOTPCode("", sealed->mac, "012345"));
  EXPECT_FALSE(openOTPCode(sealed->salt, "", "012345"));
  // The salt is the key: another salt never opens the same MAC.
  auto other = sealOTPCode("012345");
  ASSERT_TRUE(other.has_value());
  // The same code sealed twice gives different MACs, because each sealing has its own salt.
  EXPECT_NE(other->mac, sealed->mac);
  EXPECT_FALSE(openOTPCode(other->salt, sealed->mac, "012345"));
}

// Codes are checked for form only, since repeats among them are legitimate: 200 even draws from a
// million codes hold an equal pair in about one run of fifty. Identifiers must all differ, so the
// set has to reach 200.
TEST(OTPCode, FormsOfCodesAndIdentifiers) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto code = generateOTPCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u) << *code;
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
    auto id = generateOTPChallengeID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 43u);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// A local part of one or two characters is starred completely; a longer one keeps its first two.
// "alice" becomes "al" and three stars, and "first@second", twelve characters, becomes "fi" and
// ten. Without an "@", or with nothing before it, a fixed phrase takes the place of the address.
TEST(MaskEmail, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"jo@example.com", "**@example.com"},
      {"alice@example.com", "al***@example.com"},
      {"  alice@example.com ", "al***@example.com"},
      {"a@b", "*@b"},
      {"first@second@example.com", "fi**********@example.com"},  // the last "@" splits
      {"no-at-sign", "your registered email address"},
      {"@example.com", "your registered email address"},
      {"", "your registered email address"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskEmail(c.in), c.want) << c.in;
}

// The last two rows matter most: an empty or unset setting must not match an empty address, or an
// account without an email would skip the code.
TEST(OTPBypass, ComparesTheTrimmedAddressIgnoringCase) {
  struct Case {
    std::optional<std::string> setting;
    std::string_view email;
    bool want;
  } cases[] = {
      {" Ops@Example.com ", "ops@example.COM", true},
      {"ops@example.com", "  OPS@example.com ", true},
      {"ops@example.com", "other@example.com", false},
      {"", "", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    // The second variable is cleared as well, so a value from the surrounding environment cannot
    // affect the result.
    ScopedEnv env{{"TOLVANE_OTP_BYPASS_EMAIL", c.setting}, {"QUENDRILL_OTP_BYPASS_EMAIL", std::nullopt}};
    EXPECT_EQ(otpBypassAllowed(c.email), c.want) << c.setting.value_or("(unset)") << " vs " << c.email;
  }
}

// A usable address comes back trimmed, while one of only spaces and tabs counts as missing and the
// error names the account.
TEST(OTPUserEmail, BlankAddressIsAnError) {
  User u;
  u.Username = "ann";
  u.Email = "  ann@example.com ";
  EXPECT_EQ(otpUserEmail(u).value(), "ann@example.com");
  u.Email = " \t";
  auto none = otpUserEmail(u);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "account \"ann\" has no email address on file");
}

// The life of one challenge, told as steps of verify and resend.
TEST_F(OTPClockTest, ChallengeScenarios) {
  enum class Op { WrongCode, RightCode, Resend, Advance };
  struct Step {
    Op op;
    // Compared with the outcome of the step by the name of the error kind.
    const base::ErrorKind* want = nullptr;  // nullptr: success
    // Used by Advance steps only.
    base::Duration by{};
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // The numbers are chosen to sit at the limits. Eight wrong codes pass in the third scenario only
  // because the resend after the fourth restarts the count of five. The resend scenario advances
  // 240 s in total, so its code is still inside the five minutes at the end. In "a resend keeps
  // the expiry", 4 min and 61 s make 5 min 1 s since creation, which is too late although the
  // resent code is only 61 s old.
  const Scenario scenarios[] = {
      {"right code signs in once",
       {{Op::RightCode}, {Op::RightCode, &errOTPChallengeNotFound}}},
      {"the fifth wrong code ends the challenge",
       {{Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPTooManyAttempts},
        {Op::RightCode, &errOTPChallengeNotFound}}},
      {"a resend starts the count again",
       {{Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::Advance, nullptr, 60s},
        {Op::Resend},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::WrongCode, &errOTPIncorrectCode},
        {Op::RightCode}}},
      {"resends wait 60 s and stop after three",
       {{Op::Resend, &errOTPTooRecent},
        {Op::Advance, nullptr, 59s},
        {Op::Resend, &errOTPTooRecent},
        {Op::Advance, nullptr, 1s},
        {Op::Resend},
        {Op::Resend, &errOTPTooRecent},
        {Op::Advance, nullptr, 60s},
        {Op::Resend},
        {Op::Advance, nullptr, 60s},
        {Op::Resend},
        {Op::Advance, nullptr, 60s},
        {Op::Resend, &errOTPResendLimit},
        {Op::RightCode}}},
      {"the code expires with the challenge",
       {{Op::Advance, nullptr, 5min + 1s}, {Op::RightCode, &errOTPChallengeNotFound}}},
      {"a resend keeps the expiry",
       {{Op::Advance, nullptr, 4min},
        {Op::Resend},
        {Op::Advance, nullptr, 61s},
        {Op::RightCode, &errOTPChallengeNotFound}}},
      {"an expired challenge cannot be resent",
       {{Op::Advance, nullptr, 6min}, {Op::Resend, &errOTPChallengeNotFound}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // All scenarios share one clock and TearDown runs only after the last, so each has to start
    // from an unmoved clock itself.
    internal::resetOTPClockForTesting();
    OTPChallengeTable table;
    auto issued = table.create("ann", "ann@example.com");
    ASSERT_TRUE(issued.has_value());
    const std::string id = issued->challenge.ID;
    std::string code = issued->code;
    const std::string wrong = code == "000000" ? "000001" : "000000";
    for (size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = s.steps[i];
      const base::ErrorKind* got = nullptr;
      switch (step.op) {
        case Op::Advance:
          advance(step.by);
          // Moves on to the next step of the loop, because advancing the clock has no outcome to
          // compare.
          continue;
        case Op::WrongCode:
        case Op::RightCode: {
          auto r = table.verify(id, step.op == Op::RightCode ? code : wrong);
          if (r) {
            EXPECT_EQ(*r, "ann");
          } else {
            got = r.error().kind();
          }
          break;
        }
        case Op::Resend: {
          auto r = table.markResent(id);
          if (r) {
            EXPECT_EQ(r->challenge.ID, id);
            // The expiry is still the one set at creation.
            EXPECT_EQ(r->challenge.Expires, issued->challenge.Expires);
            // Later RightCode steps must use the newest code, as the resend has replaced the
            // earlier one.
            code = r->code;
          } else {
            got = r.error().kind();
          }
          break;
        }
      }
      // Comparing names, with "ok" for success, makes a failure readable in the test output.
      EXPECT_EQ(got ? got->name : "ok", step.want ? step.want->name : "ok");
    }
  }
}

TEST_F(OTPClockTest, OldCodeStopsWorkingAfterResend) {
  OTPChallengeTable table;
  auto issued = table.create("ann", "ann@example.com");
  ASSERT_TRUE(issued.has_value());
  // A resend is refused until 60 s have passed since the code was issued.
  advance(60s);
  auto resent = table.markResent(issued->challenge.ID);
  ASSERT_TRUE(resent.has_value());
  // The new code can equal the old one by chance. Verifying it would then succeed and use up the
  // challenge, and the final check would fail.
  if (resent->code != issued->code) {
    auto old = table.verify(issued->challenge.ID, issued->code);
    ASSERT_FALSE(old.has_value());
    EXPECT_TRUE(old.error().isOrWraps(errOTPIncorrectCode));
  }
  // The wrong try above cost one of five attempts, so the challenge is still open.
  EXPECT_TRUE(table.verify(issued->challenge.ID, resent->code).has_value());
}

TEST_F(OTPClockTest, NewSignInReplacesTheUsersChallenge) {
  OTPChallengeTable table;
  auto first = table.create("Ann", "ann@example.com");
  auto other = table.create("bob", "bob@example.com");
  // User names are matched without regard to case: "ann" replaces the challenge of "Ann", which
  // leaves two entries, this one and bob's.
  auto second = table.create("ann", "ann@example.com");
  ASSERT_TRUE(first && other && second);
  EXPECT_EQ(table.size(), 2u);
  auto old = table.verify(first->challenge.ID, first->code);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().isOrWraps(errOTPChallengeNotFound));
  EXPECT_EQ(table.verify(other->challenge.ID, other->code).value(), "bob");
  EXPECT_EQ(table.verify(second->challenge.ID, second->code).value(), "ann");
}

TEST_F(OTPClockTest, RemainingSecondsAndSweep) {
  OTPChallengeTable table;
  auto early = table.create("ann", "ann@example.com");
  // Of the five minutes, 179.5 s remain for the first challenge, and the half second shows whether
  // the result is cut or rounded.
  advance(2min + 500ms);
  auto late = table.create("bob", "bob@example.com");
  ASSERT_TRUE(early && late);
  EXPECT_EQ(otpRemainingSeconds(early->challenge), 179);  // truncated
  // The first challenge is now 5 min 0.5 s old and expired, the second only 3 min old, so the
  // sweep must remove exactly one.
  advance(3min);
  EXPECT_EQ(otpRemainingSeconds(early->challenge), 0);  // never below zero
  EXPECT_EQ(table.sweep(), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.verify(late->challenge.ID, late->code).value(), "bob");
}

TEST(OTPChallengeTable, DeliveryMarks) {
  OTPChallengeTable table;
  auto issued = table.create("ann", "ann@example.com");
  ASSERT_TRUE(issued.has_value());
  const std::string& id = issued->challenge.ID;
  EXPECT_FALSE(table.deliveryFailed(id));
  table.recordDeliveryFailure(id, base::Error("dial tcp: connection refused"));
  EXPECT_TRUE(table.deliveryFailed(id));
  table.clearDeliveryFailure(id);
  EXPECT_FALSE(table.deliveryFailed(id));
  // A challenge gone meanwhile is left alone, not brought back.
  table.remove(id);
  table.recordDeliveryFailure(id, base::Error("late"));
  EXPECT_FALSE(table.deliveryFailed(id));
  EXPECT_EQ(table.size(), 0u);
}

// The process-wide settings for one test: SMTP pointing at `server` (or
// unset), and the log-codes switch.
class MailSettings {
 public:
  MailSettings(const testing::SMTPServer* server, bool logCodes) {
    // A setting that is off becomes an unset variable rather than an empty one, so an outside
    // value cannot slip in.
    auto when = [](bool on, std::string v) { return on ? std::optional<std::string>(std::move(v)) : std::nullopt; };
    const bool smtp = server != nullptr;
    env_.emplace();
    // The inner condition is needed because arguments are evaluated even when SMTP is off, and
    // `server` is null then.
    env_->set("TOLVANE_SMTP_HOST", when(smtp, smtp ? server->host() : ""));
    env_->set("TOLVANE_SMTP_PORT", when(smtp, smtp ? std::to_string(server->port()) : ""));
    env_->set("TOLVANE_SMTP_USERNAME", when(smtp, "mailer@example.com"));
    env_->set("TOLVANE_SMTP_PASSWORD", when(smtp, "s3cret"));
    env_->set("TOLVANE_OTP_LOG_CODES", when(logCodes, "true"));
    // The variables take effect through the loaded configuration, so they have to be set before
    // this call.
    EXPECT_TRUE(loadEnvironmentConfig().has_value());
  }
  ~MailSettings() {
    // Members are destroyed only after the destructor's body, so the variables are put back by
    // hand first; otherwise the load below would read the test's values again.
    env_.reset();
    (void)loadEnvironmentConfig();
  }

 private:
  std::optional<ScopedEnv> env_;
};

TEST(DeliverOTPCode, LogOnlySmtpOnlyAndBoth) {
  struct Case {
    bool smtp, logCodes;
    bool wantMail, wantLogLine;
  } cases[] = {
      {false, true, false, true},
      {true, false, true, false},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "smtp=" << c.smtp << " log=" << c.logCodes);
    // Declared before the settings and the log, so it is destroyed after both and the configured
    // port stays served throughout.
    testing::SMTPServer server;
    MailSettings settings(c.smtp ? &server : nullptr, c.logCodes);
    ThreadSafeLog log;
    otpChallenge challenge;
    challenge.Username = "ann";
    challenge.Email = "ann@example.com";
    auto sent = deliverOTPCodeTo(challenge, "042917", "192.0.2.7");
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    // The send has finished when the call returns, so the log and the mailbox can be read without
    // waiting.
    const auto lines = log.lines();
    const bool logged =
        std::find(lines.begin(), lines.end(), "auth: OTP for \"ann\" is 042917 (TOLVANE_OTP_LOG_CODES is enabled)") !=
        lines.end();
    EXPECT_EQ(logged, c.wantLogLine);
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), c.wantMail ? 1u : 0u);
    if (c.wantMail) {
      EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{"ann@example.com"});
      // The code stands on a line of its own, indented by four spaces; the mail uses CRLF line
      // ends.
      EXPECT_NE(mails[0].data.find("    042917\r\n"), std::string::npos);
      EXPECT_NE(mails[0].data.find("192.0.2.7"), std::string::npos);
    }
  }

  // Neither path: the send fails and says why.
  MailSettings none(nullptr, false);
  otpChallenge challenge;
  challenge.Email = "ann@example.com";
  auto failed = deliverOTPCodeTo(challenge, "042917", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "smtp is not configured");
}

TEST(DeliverOTPCode, BackgroundFailureMarksTheChallenge) {
  // The configuration is complete and only the recipient is refused, so the failure comes from the
  // mail server's answer.
  testing::SMTPServer server({.refuseRecipients = {"ann@example.com"}});
  MailSettings settings(&server, false);
  ThreadSafeLog log;
  // Goes into the process-wide table, unlike the local tables above, so the user name is one that
  // no other test here uses.
  auto issued = createOTPChallenge("ann-background", "ann@example.com");
  ASSERT_TRUE(issued.has_value());
  const std::string id = issued->challenge.ID;
  deliverOTPCodeInBackground(issued->challenge, issued->code, "");
  // The send runs in the background, so the test waits for its log line. The next check does not
  // wait, so the mark must be set before the line is logged.
  ASSERT_TRUE(log.waitFor("auth: otp delivery to an*@example.com failed: "));
  EXPECT_TRUE(otpDeliveryFailed(id));
  EXPECT_TRUE(server.messages().empty());
  // The process-wide table outlives the test, so the entry is removed by hand.
  deleteOTPChallenge(id);
}

}  // namespace
}  // namespace tolvane
