// The time of day of daily schedules ("HH:MM", 24-hour): the daily report's
// TOLVANE_DAILY_REPORT_TIME and the `at_time` of scheduled tasks read it
// through this one parser.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolvane {

// A wall-clock time of day.
struct ScheduleClock {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59

  bool operator==(const ScheduleClock&) const = default;
};

// Parses `text`, trimmed, as an hour of one or two digits, ":" and a minute
// of exactly two digits ("7:05", "07:05", "23:59"). Fails with "invalid
// at_time \"...\" (want HH:MM in 24-hour time): " (quoting `text` as given,
// untrimmed) and the reason, in the
// words the console's time parser has always used: `parsing time "7:5" as
// "15:04": cannot parse "5" as "04"`, `parsing time "24:00": hour out of
// range`, `parsing time "07:05:00": extra text: ":00"`.
base::Result<ScheduleClock> parseScheduleClock(std::string_view text);

}  // namespace tolvane
