// Zones: which names reach the zone files, and the two conversions around
// the daylight-saving changes of a real zone.
#include "base/tz/zone.h"

#include <gtest/gtest.h>

#include "base/text/time.h"

namespace tolvane::base::tz {
namespace {

// Prints an instant in UTC, so that expectations can be written as plain text independent of the
// machine's zone.
std::string utcText(TimePoint t) { return text::formatSQLTime(t); }

TEST(Zone, LoadsOnlyNamesOfTheZoneForm) {
  struct Case {
    std::string name;
    std::string wantName;   // empty: refused
    std::string wantError;
  };
  // The refused rows each break one rule of the form, except Mars/Base, which is well formed and
  // fails only at the lookup. The row of 65 letters is one byte over the limit.
  const Case cases[] = {
      {"America/New_York", "America/New_York", ""},
      {"UTC", "UTC", ""},
      {"Local", "Local", ""},
      {"Etc/GMT+5", "Etc/GMT+5", ""},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires", ""},
      {"Mars/Base", "", "unknown time zone Mars/Base"},
      {"../../etc/passwd", "", "invalid time zone name \"../../etc/passwd\""},
      {"/usr/share/zoneinfo/UTC", "", "invalid time zone name \"/usr/share/zoneinfo/UTC\""},
      {"America//New_York", "", "invalid time zone name \"America//New_York\""},
      {"America/", "", "invalid time zone name \"America/\""},
      {"Europe/Paris\n", "", "invalid time zone name \"Europe/Paris\\n\""},
      {"", "", "invalid time zone name \"\""},
      {std::string(65, 'A'), "", "invalid time zone name \"" + std::string(65, 'A') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = load(c.name);
    if (c.wantName.empty()) {
      // ASSERT rather than EXPECT, because error() may only be read when there is no value.
      ASSERT_FALSE(zone.has_value());
      EXPECT_EQ(zone.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(zone.has_value()) << zone.error().message();
    EXPECT_EQ(zone->name(), c.wantName);
  }
}

TEST(Zone, ConvertsAcrossDaylightSavingChanges) {
  auto ny = load("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().message();
  struct Case {
    CivilTime wall;
    std::string wantUTC;
  };
  // New York is at -05:00 in winter and -04:00 in summer. Midnight on 9 March comes before that
  // night's change and maps to 05:00 UTC; a day later it maps to 04:00.
  const Case cases[] = {
      {{2025, 3, 9, 0, 0, 0}, "2025-03-09 05:00:00"},
      {{2025, 3, 10, 0, 0, 0}, "2025-03-10 04:00:00"},
      // Skipped by the spring change: read with the winter offset.
      {{2025, 3, 9, 2, 30, 0}, "2025-03-09 07:30:00"},
      // Repeated by the autumn change: the earlier instant.
      {{2025, 11, 2, 1, 30, 0}, "2025-11-02 05:30:00"},
      // Fields out of range roll over.
      {{2025, 4, 31, 0, 0, 0}, "2025-05-01 04:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantUTC);
    const TimePoint t = ny->at(c.wall);
    EXPECT_EQ(utcText(t), c.wantUTC);
  }
  // The clocks go back at 06:00 UTC, so 06:30 UTC is already at -05:00 and reads 01:30. Since at()
  // maps 01:30 to 05:30 UTC, the two conversions are not inverses within the repeated hour.
  const auto t = text::parseSQLTime("2025-11-02 06:30:00").value();
  EXPECT_EQ(ny->civil(t), (CivilTime{2025, 11, 2, 1, 30, 0}));  // the second 01:30
  EXPECT_EQ(Zone::utc().civil(t), (CivilTime{2025, 11, 2, 6, 30, 0}));
}

TEST(Zone, CalendarArithmetic) {
  EXPECT_EQ(daysInMonth(2024, 2), 29);
  EXPECT_EQ(daysInMonth(2025, 2), 28);
  // 1900 is divisible by 100 but not by 400, so it is a common year; 2000 is divisible by both and
  // is a leap year.
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2000, 2), 29);
  EXPECT_EQ(daysInMonth(2025, 13), 0);
  EXPECT_EQ(formatDate(addDays({2024, 12, 31, 23, 59, 0}, 1)), "2025-01-01");
  EXPECT_EQ(addDays({2025, 3, 1, 0, 5, 0}, -1), (CivilTime{2025, 2, 28, 0, 5, 0}));
}

}  // namespace
}  // namespace tolvane::base::tz
