// Clock times and time zones of schedules: the "HH:MM" of a daily or monthly
// schedule (and of the daily report's send time), and the zone names that
// schedules and reports are evaluated in.
//
// Zones come from the IANA database that the tzdata package installs, read
// through Abseil. The loader there opens any name it is given as a file
// below its zone directory, and an absolute or "../" name as a file
// anywhere: so only names shaped like IANA names ever reach it.
#pragma once

#include <string_view>

#include <absl/time/time.h>

#include "base/error.h"

namespace tolvane {

// A wall-clock time of day, 24-hour.
struct ScheduleClock {
  int hour = 0;
  int minute = 0;
};

// Parses a clock time: after trimming blanks, exactly an hour of one or two
// digits (0-23), ":", and a minute of two digits (00-59). "7:05" and "07:05"
// pass; "24:00", "7:5" and "07:05:00" do not. Fails with "invalid at_time
// \"<text>\" (want HH:MM in 24-hour time): <reason>", quoting the text as
// given (untrimmed).
base::Result<ScheduleClock> parseScheduleClock(std::string_view text);

// True when `name` may be looked up as a zone: letters, digits, "_", "+",
// "-" and "/" only, not beginning with "/", and no empty, "." or ".."
// element. Costs one pass over the name.
bool isIANAZoneName(std::string_view name);

// Loads a zone by name. The name is used as given (callers trim): "" and
// "UTC" are UTC; anything else must pass `isIANAZoneName` and exist in the
// zone database. Fails with "invalid timezone \"<name>\": use an IANA
// timezone such as Asia/Manila or UTC". The database caches loaded zones,
// so a repeated name costs a map lookup.
base::Result<absl::TimeZone> loadScheduleZone(std::string_view name);

// The error `loadScheduleZone` returns for `name`.
base::Error invalidTimezoneError(std::string_view name);

}  // namespace tolvane
