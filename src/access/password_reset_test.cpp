/*
 * Follows reset codes from generation to single use, replacement, expiry and sweeping, and pins
 * the mail text. Time is moved by hand on the OTP clock, so no test sleeps. Tests that need a
 * table build their own, which keeps the process-wide one out of play, but the clock is shared and
 * has to be put back after each use.
 */
#include "access/password_reset.h"

#include <gtest/gtest.h>

#include <chrono>

#include "access/otp.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class PasswordResetTest : public ::testing::Test {
 protected:
  // An advance left behind would shift the time seen by later tests in the same process.
  void TearDown() override { internal::resetOTPClockForTesting(); }
};

TEST(PasswordReset, Normalisers) {
  struct Case {
    std::string_view in, want;
  } codes[] = {
      {"abcd-2345", "ABCD2345"},
      {"  ab cd 23 45\t", "ABCD2345"},
      {"AB--CD2345", "ABCD2345"},
      {"", ""},
  };
  for (const auto& c : codes) EXPECT_EQ(normalizeResetCode(c.in), c.want) << c.in;
  // Upper case and outer blanks together, since the table key must be the same for every such
  // spelling.
  EXPECT_EQ(normalizeResetEmail("  Ann@Example.COM "), "ann@example.com");
}

TEST(PasswordReset, CodesUseOnlyTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    auto code = generateResetCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 8u);
    // 200 codes give 1,600 characters to check. A position left at its initial NUL would fail here
    // too.
    EXPECT_EQ(code->find_first_not_of(kResetCodeAlphabet), std::string::npos) << *code;
  }
}

std::string lowerWithHyphen(const std::string& code) {
  std::string out;
  for (size_t i = 0; i < code.size(); ++i) {
    // Puts the hyphen after the fourth character: "ABCD2345" becomes "abcd-2345".
    if (i == 4) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
  }
  return out;
}

TEST_F(PasswordResetTest, ConsumeScenarios) {
  enum class Op { Wrong, Right, RightTyped, Advance, Replace };
  struct Step {
    Op op;
    // Null means the consume must succeed; otherwise this is the error expected. It is not looked
    // at for Advance and Replace.
    const base::ErrorKind* want = nullptr;
    base::Duration by{};
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // Several scenarios repeat Right after a success or a final error, to prove that the challenge
  // is really gone and not merely refused once.
  const Scenario scenarios[] = {
      {"the right code works once", {{Op::Right}, {Op::Right, &errResetCodeNotFound}}},
      {"typed in lower case with a hyphen and spaces", {{Op::RightTyped}}},
      {"five wrong codes are tolerated, the sixth try of any code is not",
       {{Op::Wrong, &errResetIncorrectCode},
        {Op::Wrong, &errResetIncorrectCode},
        {Op::Wrong, &errResetIncorrectCode},
        {Op::Wrong, &errResetIncorrectCode},
        {Op::Wrong, &errResetIncorrectCode},
        {Op::Right, &errResetTooManyAttempts},
        {Op::Right, &errResetCodeNotFound}}},
      {"expired after 15 minutes",
       {{Op::Advance, nullptr, 15min + 1s}, {Op::Right, &errResetCodeExpired}, {Op::Right, &errResetCodeNotFound}}},
      {"still good just before", {{Op::Advance, nullptr, 14min + 59s}, {Op::Right}}},
      {"a second request replaces the first code", {{Op::Replace}, {Op::Right, &errResetIncorrectCode}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // An earlier scenario may have advanced the clock, so each one starts from the real time.
    internal::resetOTPClockForTesting();
    PasswordResetTable table;
    auto code = table.create("ann", "Ann@Example.com");
    ASSERT_TRUE(code.has_value());
    // Both candidates have the right length and alphabet, so it is the comparison that rejects
    // them. The second is used if the random code happens to equal the first.
    const std::string wrong = *code == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA";
    for (size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = s.steps[i];
      base::Result<std::string> r;
      switch (step.op) {
        case Op::Advance:
          internal::advanceOTPClockForTesting(step.by);
          // Continues the step loop, not the switch, so the result check below is passed over.
          continue;
        case Op::Replace: {
          auto newer = table.create("ann", "ann@example.com");
          ASSERT_TRUE(newer.has_value());
          // With equal codes the old one would still be accepted and the expected error would not
          // come. The odds are 1 in 32^8, and the skip ends the whole test.
          if (*newer == *code) GTEST_SKIP() << "the random source repeated a code";
          continue;
        }
        case Op::Wrong:
          r = table.consume(" ann@example.com", wrong);
          break;
        case Op::Right:
          // Each consume spells the address differently from create, so the lookup has to go
          // through normalisation.
          r = table.consume("ANN@example.com ", *code);
          break;
        case Op::RightTyped:
          r = table.consume("ann@example.com", "  " + lowerWithHyphen(*code) + " ");
          break;
      }
      if (step.want == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, "ann");
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), step.want->name);
      }
    }
  }
}

TEST_F(PasswordResetTest, SweepRemovesOnlyExpired) {
  PasswordResetTable table;
  ASSERT_TRUE(table.create("ann", "ann@example.com").has_value());
  internal::advanceOTPClockForTesting(10min);
  auto bob = table.create("bob", "bob@example.com");
  ASSERT_TRUE(bob.has_value());
  internal::advanceOTPClockForTesting(6min);
  // Ann's challenge is now 16 minutes old and past its 15, while Bob's is 6 minutes old and must
  // stay usable.
  EXPECT_EQ(table.sweep(), 1u);
  EXPECT_EQ(table.consume("bob@example.com", *bob).value(), "bob");
}

TEST(PasswordReset, MailBody) {
  // The whole text is compared, so a change of wording or of the lifetime must be made here as
  // well.
  EXPECT_EQ(passwordResetMailBody("ann", "ABCD2345"),
            "Hello ann,\n"
            "\n"
            "A password reset was requested for your Tolvane Manager account.\n"
            "\n"
            "Username: ann\n"
            "Reset code: ABCD2345\n"
            "\n"
            "Enter this code on the reset form within 15m0s to choose a new password. The code is single-use.\n"
            "\n"
            "If you did not request this you can ignore this email — your password has not been changed.");
}

}  // namespace
}  // namespace tolvane
