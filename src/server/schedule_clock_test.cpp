// The daily schedules' time of day: what it accepts and why it refuses.
#include "server/schedule_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane {
namespace {

// Runs a table of inputs through parseScheduleClock: a case with `want` must parse to that time,
// and one without must fail with exactly `wantReason` after the fixed prefix.
TEST(ScheduleClock, ParsesHoursAndMinutes) {
  struct Case {
    std::string text;
    std::optional<ScheduleClock> want;
    std::string wantReason;  // after "invalid at_time \"...\" (want HH:MM in 24-hour time): "
  };
  const Case cases[] = {
      {"00:05", ScheduleClock{0, 5}, ""},
      {" 7:05 ", ScheduleClock{7, 5}, ""},
      {"23:59", ScheduleClock{23, 59}, ""},
      {"24:00", std::nullopt, "parsing time \"24:00\": hour out of range"},
      {"12:60", std::nullopt, "parsing time \"12:60\": minute out of range"},
      {"7:5", std::nullopt, "parsing time \"7:5\" as \"15:04\": cannot parse \"5\" as \"04\""},
      {"07:05:00", std::nullopt, "parsing time \"07:05:00\": extra text: \":00\""},
      {"0705", std::nullopt, "parsing time \"0705\" as \"15:04\": cannot parse \"05\" as \":\""},
      {"", std::nullopt, "parsing time \"\" as \"15:04\": cannot parse \"\" as \"15\""},
      {"noon", std::nullopt, "parsing time \"noon\" as \"15:04\": cannot parse \"noon\" as \"15\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto got = parseScheduleClock(c.text);
    if (c.want) {
      // ASSERT stops the test here, so `*got` below is not read from a failed result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The whole message is compared. The refused inputs have no outer spaces, so the text quoted
    // as given equals the trimmed one.
    EXPECT_EQ(got.error().message(),
              "invalid at_time \"" + c.text + "\" (want HH:MM in 24-hour time): " + c.wantReason);
  }
}

}  // namespace
}  // namespace tolvane
