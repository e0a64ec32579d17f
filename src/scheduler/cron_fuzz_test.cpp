// A fuzz run of the cron parser, small enough for every test run: inputs
// mutated from a corpus of valid and broken expressions (fixed seed, so a
// failure repeats) must never crash the parser, and every expression it
// accepts must give an answer consistent with itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <absl/time/civil_time.h>

#include "scheduler/cron.h"

namespace tolvane {
namespace {

const std::vector<std::string> kCorpus = {
    "0 9 * * 1-5",      "*/15 * * * *",         "0 0 1 JAN-MAR MON", "30 2 * * *",     "0 0 29 2 *",
    "5,10-20/5 */2 ? * sun,sat", "@daily",      "@every 90s",        "@every 1h30m",   "@hourly",
    "CRON_TZ=Asia/Tokyo 0 9 * * 1-5",           "TZ=UTC 0 0 * * *",  "0 0 30 2 *",     "59 23 31 12 6",
    "* * * * *",        "1-1/1 0-0 1-31 1-12 0-6", "60 * * * *",     "@every -1s",     "*/0 * * * *",
};

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string alphabet = "0123456789*/,-? @abcdefghijklmnopqrstuvwxyzJANFEBMONSU=_+./\t\n\xff";
  std::uniform_int_distribution<int> op(0, 3);
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (op(rng)) {
      case 0:
        s.insert(pos, 1, c);
        break;
      case 1:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1);
        break;
      case 2:
        if (!s.empty() && pos < s.size()) s[pos] = c;
        break;
      default:
        s += " " + kCorpus[rng() % kCorpus.size()].substr(0, rng() % 8);
        break;
    }
  }
  return s;
}

TEST(CronFuzz, MutatedExpressionsNeverCrashAndAcceptedOnesAgreeWithThemselves) {
  std::mt19937 rng(20250301);
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time from = absl::FromCivil(absl::CivilSecond(2025, 3, 9, 1, 59, 30), utc) + absl::Milliseconds(250);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string input = mutate(kCorpus[rng() % kCorpus.size()], rng);
    auto parsed = CronSchedule::parse(input);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty()) << input;
      continue;
    }
    ++accepted;
    auto next = parsed->next(from, utc);
    if (!next) continue;  // fires never within the search
    SCOPED_TRACE(input);
    EXPECT_GT(*next, from);
    EXPECT_EQ(absl::ToUnixNanos(*next) % 1000000000, 0);
    // Asked again from just before its own answer, a calendar expression
    // gives the same one (a fixed delay moves with its start).
    if (input.find("@every") != std::string::npos) continue;
    auto again = parsed->next(*next - absl::Seconds(1), utc);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *next);
  }
  EXPECT_GT(accepted, 100);  // the mutations keep many inputs valid
}

}  // namespace
}  // namespace tolvane
