/*
 * Pins the instants and error texts of schedule computation, along with the clock parser, the zone
 * loader and the cron parser beneath it. Small helpers turn wall-clock text into instants and
 * back, so a case reads as local times. A table drives computeNextRun through every schedule type,
 * and the later tests take one rule each. The machine needs a zone database, and one test copies a
 * file straight out of /usr/share/zoneinfo.
 */
#include "scheduler/next_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "scheduler/cron.h"
#include "scheduler/schedule_clock.h"
#include "support/executable.h"

namespace tolvane {
namespace {

// Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed load the
// zone is UTC, so the test goes on with the failure already recorded.
absl::TimeZone zone(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// An instant given as wall-clock text in `z` ("2025-03-08 10:00:00").
ZonedTime wall(const std::string& text, const absl::TimeZone& z) {
  absl::Time t;
  std::string err;
  // The format has no offset, so the text is read in `z`. A wall clock that occurs twice gives its
  // first instant, which the cron case starting at 01:40 on 2025-11-02 depends on.
  EXPECT_TRUE(absl::ParseTime("%Y-%m-%d %H:%M:%S", text, z, &t, &err)) << text << ": " << err;
  return {t, z};
}

// An instant's wall clock in `z`, with its offset ("2025-03-09 03:30:00 -0400").
std::string show(absl::Time t, const absl::TimeZone& z) { return absl::FormatTime("%Y-%m-%d %H:%M:%S %z", t, z); }

// The table fills these fields by position, so a new field belongs at the end or every row shifts.
// An empty `want` turns a row into an error case, and `showZone` is then unused.
struct NextRunCase {
  std::string name;
  std::string type;
  std::string config;
  std::string from;      // wall clock in `fromZone`
  std::string fromZone;  // the zone the reference instant carries
  std::string want;      // wall clock and offset in `showZone`, or empty for an error
  std::string showZone;
  std::string error;  // the whole error text, when `want` is empty
};

// Covers the choices that are easy to break: whose zone applies, what a blank value means compared
// with an absent one, and what happens at the New York transitions of 2025-03-09 and 2025-11-02.
// Cron and the interval search both pass over a skipped 02:30, whereas a once schedule at such a
// time is an error.
TEST(ComputeNextRun, SchedulesAcrossZonesAndTransitions) {
  // Some rows traced: 10:00 UTC on Friday 2025-03-07 is 19:00 in Tokyo, past that day's 09:00, so
  // the weekday schedule moves to Monday the 10th. With "0 0 13 * 5" either day field is enough,
  // so Friday 6 June comes before the 13th. The repeated 01:30 follows the first 01:40 by 50
  // minutes, at offset -0500.
  const NextRunCase cases[] = {
      // Cron: the zone of the configuration wins; without one, the zone the
      // reference instant carries (the server's local zone in production).
      {"cron weekdays in Tokyo", "cron", R"({"expression":"0 9 * * 1-5","timezone":"Asia/Tokyo"})",
       "2025-03-07 10:00:00", "UTC", "2025-03-10 09:00:00 +0900", "Asia/Tokyo"},
      {"cron weekdays in the server's zone", "cron", R"({"expression":"0 9 * * 1-5"})", "2025-03-07 10:00:00",
       "America/New_York", "2025-03-10 09:00:00 -0400", "America/New_York"},
      {"cron names and steps", "cron", R"({"expression":"*/20 9-10 * jan,MAR mon-fri"})", "2025-03-07 10:50:00",
       "UTC", "2025-03-10 09:00:00 +0000", "UTC"},
      {"cron strictly after an exact match", "cron", R"({"expression":"0 9 * * *"})", "2025-03-07 09:00:00", "UTC",
       "2025-03-08 09:00:00 +0000", "UTC"},
      {"cron day of month or day of week", "cron", R"({"expression":"0 0 13 * 5"})", "2025-06-01 00:00:00", "UTC",
       "2025-06-06 00:00:00 +0000", "UTC"},
      {"cron skipped wall clock never fires that day", "cron", R"({"expression":"30 2 * * *"})",
       "2025-03-09 00:00:00", "America/New_York", "2025-03-10 02:30:00 -0400", "America/New_York"},
      {"cron repeated wall clock fires at the second instant too", "cron", R"({"expression":"30 1 * * *"})",
       "2025-11-02 01:40:00", "America/New_York", "2025-11-02 01:30:00 -0500", "America/New_York"},
      {"cron blank zone is UTC", "cron", R"({"expression":"0 9 * * *","timezone":"  "})", "2025-03-07 10:00:00",
       "America/New_York", "2025-03-08 09:00:00 +0000", "UTC"},
      {"cron descriptor", "cron", R"({"expression":"@daily"})", "2025-03-07 10:00:00", "UTC",
       "2025-03-08 00:00:00 +0000", "UTC"},
      {"cron every 90s counts whole seconds", "cron", R"({"expression":"@every 90s"})", "2025-03-07 10:00:00", "UTC",
       "2025-03-07 10:01:30 +0000", "UTC"},
      {"cron leap day", "cron", R"({"expression":"0 0 29 2 *"})", "2025-03-01 00:00:00", "UTC",
       "2028-02-29 00:00:00 +0000", "UTC"},
      {"cron six fields", "cron", R"({"expression":"0 0 9 * * 1"})", "2025-03-07 10:00:00", "UTC", "", "",
       "invalid cron expression \"0 0 9 * * 1\": expected exactly 5 fields (minute hour day-of-month month "
       "day-of-week), found 6"},
      {"cron that never fires", "cron", R"({"expression":"0 0 30 2 *"})", "2025-03-07 10:00:00", "UTC", "", "",
       "invalid cron expression \"0 0 30 2 *\": it has no firing time within five years"},
      {"cron unknown zone", "cron", R"({"expression":"0 9 * * *","timezone":"Mars/Olympus"})",
       "2025-03-07 10:00:00", "UTC", "", "",
       "invalid timezone \"Mars/Olympus\": use an IANA timezone such as Asia/Manila or UTC"},
      {"cron config not an object", "cron", R"("0 9 * * *")", "2025-03-07 10:00:00", "UTC", "", "",
       "invalid cron schedule config: json: cannot unmarshal string into value of type CronScheduleConfig"},
      {"capitalised type is unknown", "Cron", R"({"expression":"0 9 * * *"})", "2025-03-07 10:00:00", "UTC", "",
       "", "unknown schedule_type \"Cron\" (want interval, cron, or once)"},

      // Once.
      {"once in the past is kept", "once", R"({"run_at":"2020-01-01T00:00:00Z"})", "2025-03-07 10:00:00", "UTC",
       "2020-01-01 00:00:00 +0000", "UTC"},
      {"once with an offset", "once", R"({"run_at":"2025-06-01T09:05:00+02:00"})", "2025-03-07 10:00:00", "UTC",
       "2025-06-01 07:05:00 +0000", "UTC"},
      {"once in a skipped hour", "once", R"({"run_at":"2025-03-09T02:30","timezone":"America/New_York"})",
       "2025-03-01 10:00:00", "UTC", "", "",
       "run_at \"2025-03-09T02:30\" does not exist in timezone \"America/New_York\" because of a clock transition"},
      {"once in a repeated hour", "once", R"({"run_at":"2025-11-02T01:30","timezone":"America/New_York"})",
       "2025-03-01 10:00:00", "UTC", "2025-11-02 01:30:00 -0400", "America/New_York"},
      {"once with a one-digit hour", "once", R"({"run_at":"2025-06-01T9:05","timezone":"Asia/Tokyo"})",
       "2025-03-01 10:00:00", "UTC", "", "",
       "run_at \"2025-06-01T9:05\" does not exist in timezone \"Asia/Tokyo\" because of a clock transition"},
      {"once without seconds and without a zone", "once", R"({"run_at":"2025-06-01T09:05Z"})",
       "2025-03-01 10:00:00", "UTC", "", "", ""},
      {"once with a blank zone reads the server's zone", "once", R"({"run_at":"2025-06-01T09:05","timezone":" "})",
       "2025-03-01 10:00:00", "Asia/Tokyo", "2025-06-01 09:05:00 +0900", "Asia/Tokyo"},

      // Interval.
      {"second", "interval", R"({"preset":"second"})", "2025-03-07 10:00:00", "UTC", "2025-03-07 10:00:01 +0000",
       "UTC"},
      {"minute refuses a day", "interval", R"({"preset":"minute","day_of_month":3})", "2025-03-07 10:00:00", "UTC",
       "", "", "minute interval does not accept at_time or day_of_month"},
      {"second refuses a clock", "interval", R"({"preset":"second","at_time":"09:00"})", "2025-03-07 10:00:00",
       "UTC", "", "", "second interval does not accept at_time or day_of_month"},
      {"daily refuses a day", "interval", R"({"preset":"daily","day_of_month":1})", "2025-03-07 10:00:00", "UTC", "",
       "", "daily interval does not accept day_of_month"},
      {"zone checked for every preset", "interval", R"({"preset":"minute","timezone":"Mars/Olympus"})",
       "2025-03-07 10:00:00", "UTC", "", "",
       "invalid timezone \"Mars/Olympus\": use an IANA timezone such as Asia/Manila or UTC"},
      {"daily 02:30 over spring-forward skips that day", "interval",
       R"({"preset":"daily","at_time":"02:30","timezone":"America/New_York"})", "2025-03-08 03:00:00",
       "America/New_York", "2025-03-10 02:30:00 -0400", "America/New_York"},
      {"daily at the current minute is tomorrow", "interval", R"({"preset":"daily","at_time":"10:00"})",
       "2025-03-07 10:00:00", "UTC", "2025-03-08 10:00:00 +0000", "UTC"},
      {"daily a minute ahead is today", "interval", R"({"preset":"daily","at_time":"10:01"})", "2025-03-07 10:00:00",
       "UTC", "2025-03-07 10:01:00 +0000", "UTC"},
      {"daily without a clock is 24 hours", "interval", R"({"preset":"daily"})", "2025-03-08 12:00:00",
       "America/New_York", "2025-03-09 13:00:00 -0400", "America/New_York"},
      {"daily with a blank clock", "interval", R"({"preset":"daily","at_time":" "})", "2025-03-08 12:00:00", "UTC",
       "", "", "invalid at_time \" \" (want HH:MM in 24-hour time): parsing time \"\" as \"15:04\": cannot parse \"\" as \"15\""},
      {"monthly day 31 in February", "interval",
       R"({"preset":"monthly","at_time":"08:00","day_of_month":31})", "2025-01-31 09:00:00", "UTC",
       "2025-02-28 08:00:00 +0000", "UTC"},
      {"monthly day 31 in April", "interval", R"({"preset":"monthly","at_time":"08:00","day_of_month":31})",
       "2025-03-31 09:00:00", "UTC", "2025-04-30 08:00:00 +0000", "UTC"},
      {"monthly day 31 in a leap February", "interval",
       R"({"preset":"monthly","at_time":"08:00","day_of_month":31})", "2024-02-01 00:00:00", "UTC",
       "2024-02-29 08:00:00 +0000", "UTC"},
      {"monthly without fields clamps", "interval", R"({"preset":"monthly"})", "2025-01-31 10:00:00", "UTC",
       "2025-02-28 10:00:00 +0000", "UTC"},
      {"monthly with only a clock", "interval", R"({"preset":"monthly","at_time":"08:00"})", "2025-01-31 10:00:00",
       "UTC", "", "", "monthly interval requires both at_time and day_of_month"},
      {"monthly day 32", "interval", R"({"preset":"monthly","at_time":"08:00","day_of_month":32})",
       "2025-01-31 10:00:00", "UTC", "", "", "day_of_month must be between 1 and 31"},
      {"unknown preset", "interval", R"({"preset":"hourly"})", "2025-01-31 10:00:00", "UTC", "", "",
       "unknown interval preset \"hourly\" (want second, minute, daily, or monthly)"},
  };
  // A failed ASSERT leaves the whole test, so the remaining rows do not run; a failed EXPECT lets
  // the loop go on. The trace puts the row's name into either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = computeNextRun(c.type, c.config, wall(c.from, zone(c.fromZone)));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << show(*got, absl::UTCTimeZone());
      // One row, the run_at without seconds and without a timezone, leaves both texts empty. Its
      // message ends with the RFC 3339 parser's own words, so just the part written by nextOnce is
      // compared.
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        EXPECT_TRUE(got.error().message().starts_with("invalid run_at \"2025-06-01T09:05Z\" (want RFC3339, or "
                                                      "YYYY-MM-DDTHH:MM when timezone is set): "))
            << got.error().message();
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The offset is part of the compared text; without it the two 01:30 instants of 2025-11-02
    // would look the same.
    EXPECT_EQ(show(*got, zone(c.showZone)), c.want);
  }
}

// With neither clock nor day configured, each step starts from the previous result, so 31 January
// becomes 28 February and then stays on the 28th. A configured day_of_month of 31 would return to
// 31 March instead.
TEST(ComputeNextRun, MonthlyWithoutFieldsKeepsTheClampedDay) {
  ZonedTime t = wall("2025-01-31 10:00:00", absl::UTCTimeZone());
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto next = computeNextRun("interval", R"({"preset":"monthly"})", t);
    ASSERT_TRUE(next.has_value());
    // Feeds the result back as the next reference and leaves the zone alone, the way a chain of
    // runs would move forward.
    t.instant = *next;
    seen.push_back(formatTaskTime(*next));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2025-02-28 10:00:00", "2025-03-28 10:00:00", "2025-04-28 10:00:00"}));
}

// Surrounding blanks are dropped and the hour may have one digit, but the minute needs two: "7:05"
// passes and "7:5" does not. "24:00" is refused rather than read as midnight of the next day.
TEST(ParseScheduleClock, AcceptsOnlyHourColonMinute) {
  struct Case {
    std::string in;
    int hour;  // -1: refused
    int minute;
  };
  const Case cases[] = {{"7:05", 7, 5}, {"07:05", 7, 5}, {" 23:59 ", 23, 59}, {"0:00", 0, 0},  {"24:00", -1, 0},
                        {"7:5", -1, 0}, {"07:05:00", -1, 0}, {"", -1, 0},      {"ab:cd", -1, 0}, {"123:00", -1, 0},
                        {"12:60", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseScheduleClock(c.in);
    if (c.hour < 0) {
      ASSERT_FALSE(got.has_value());
      // The message quotes the input, and plain concatenation matches it because none of the
      // refused texts holds a character that quoting would escape. The reason after the colon is
      // left open.
      EXPECT_TRUE(got.error().message().starts_with("invalid at_time \"" + c.in + "\" (want HH:MM in 24-hour time): "))
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->hour, c.hour);
    EXPECT_EQ(got->minute, c.minute);
  }
}

// The zone loader reads any file the name leads to; only IANA-shaped names
// may reach it. A real zone file outside the database proves that the
// refusal comes from the name, not from a missing file.
TEST(ScheduleZones, NamesThatLeadOutsideTheDatabaseAreRefused) {
  testing::TempDir dir;
  const std::string copy = dir.path() + "/Tokyo";
  // Throws when the system has no such file, which fails the test instead of letting the refusals
  // below pass untested.
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", copy);
  const std::filesystem::path relative =
      std::filesystem::relative(copy, "/usr/share/zoneinfo");  // "../../../tmp/..../Tokyo"
  // Makes sure that the relative name really climbs out of the database directory; otherwise that
  // entry would not test an escape.
  ASSERT_TRUE(relative.string().starts_with("../"));
  absl::TimeZone probe;
  ASSERT_TRUE(absl::LoadTimeZone(copy, &probe)) << "the loader itself would read the copy";

  // The names cover an absolute path, a climb, a doubled slash, a leading dot, a trailing blank
  // and a "file:" prefix. "Asia/../Asia/Tokyo" would resolve to a real zone, so its refusal shows
  // that the shape of the name decides and not the place it leads to.
  const std::string names[] = {copy, relative.string(), "Asia/../Asia/Tokyo", "Asia//Tokyo", "./UTC", "Asia/Tokyo ",
                               "file:" + copy};
  const ZonedTime from = wall("2025-03-07 10:00:00", absl::UTCTimeZone());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Every name is tried at the shape check and at the loader, then through a configured timezone
    // and a prefix inside the cron expression, because each is a separate way to the zone files.
    EXPECT_FALSE(isIANAZoneName(name));
    auto loaded = loadScheduleZone(name);
    ASSERT_FALSE(loaded.has_value());
    const std::string want = invalidTimezoneError(name).message();
    EXPECT_EQ(loaded.error().message(), want);
    if (name.back() == ' ') continue;  // trimmed by the configuration readers
    // Encoding supplies the quotes and any escapes, so the name reaches the configuration
    // unchanged.
    std::string cron = R"({"expression":"0 9 * * *","timezone":)" + base::json::encode(name) + "}";
    auto viaConfig = computeNextRun("cron", cron, from);
    ASSERT_FALSE(viaConfig.has_value());
    // Equality holds because nextCron resolves the configured zone first and passes its error on
    // without a cron prefix.
    EXPECT_EQ(viaConfig.error().message(), want);
    // With no timezone in the configuration, nextCron does not resolve a zone itself, so the
    // refusal has to come from the cron parser. Its error is wrapped as an invalid cron
    // expression, hence the comparison of the ending. The name goes into the JSON unescaped and
    // must not hold a quote or a backslash.
    for (const char* prefix : {"CRON_TZ=", "TZ="}) {
      auto viaPrefix = computeNextRun("cron", R"({"expression":")" + std::string(prefix) + name + R"( 0 9 * * *"})",
                                      from);
      ASSERT_FALSE(viaPrefix.has_value());
      EXPECT_TRUE(viaPrefix.error().message().ends_with(": " + want)) << viaPrefix.error().message();
    }
  }
  // Shows that the shape check is not too strict: names with two slashes, an underscore, a plus
  // sign, digits or no slash at all still load.
  for (const char* good : {"Asia/Tokyo", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC", "EST5EDT"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(loadScheduleZone(good).has_value());
  }
}

// Each entry breaks one rule: a value out of range (minutes end at 59, days and months start at 1,
// weekdays stop at 6, so Sunday cannot be written as 7), a step of zero, a reversed range, an
// empty list item, an unknown name or descriptor, a bad duration, or the wrong number of fields.
TEST(CronSchedule, RefusesMalformedFields) {
  const char* bad[] = {"60 * * * *",  "* 24 * * *", "* * 0 * *",    "* * * 13 *",  "* * * * 7",   "*/0 * * * *",
                       "5-1 * * * *", "a * * * *",  "* * * foo *",  "1/2/3 * * * *", "@sometimes", "@every",
                       "@every 5x",   "",           "CRON_TZ=UTC",  "* * * * * *", "1,,2 * * * *"};
  for (const char* spec : bad) {
    SCOPED_TRACE(spec);
    // Checks just that parsing fails. The wording for six fields is pinned in the table of
    // computeNextRun.
    EXPECT_FALSE(CronSchedule::parse(spec).has_value());
  }
}

}  // namespace
}  // namespace tolvane
