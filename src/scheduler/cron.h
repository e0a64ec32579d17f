// Cron expressions: the five-field form (minute, hour, day of month, month,
// day of week) with month and weekday names, "*", "?", lists, ranges and
// steps, the descriptors "@yearly", "@annually", "@monthly", "@weekly",
// "@daily", "@midnight", "@hourly" and "@every <duration>", and an optional
// leading "CRON_TZ=<zone> " or "TZ=<zone> " that sets the zone the fields
// are read in.
//
// Day of month and day of week combine the usual way: when either field is
// "*" or "?", both must match; when both are restricted, either may.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include <absl/time/time.h>

#include "base/error.h"

namespace tolvane {

class CronSchedule {
 public:
  // Parses `spec`. Errors are the parser's own short texts ("expected
  // exactly 5 fields, found 6", "unknown weekday name \"fri-\"", ...); the
  // zone of a prefix goes through `loadScheduleZone` and is refused with
  // its text. Costs a few microseconds; the result is immutable.
  static base::Result<CronSchedule> parse(std::string_view spec);

  // The first whole-second instant strictly after `from` that the schedule
  // matches, read in the prefix's zone or else in `zone`. A wall-clock time
  // that a daylight-saving change skips never matches; one that occurs twice
  // matches at both instants. Empty when nothing matches within five years
  // (an expression such as "0 0 30 2 *"). Costs a walk over the days up to
  // the answer and a zone lookup per candidate minute.
  std::optional<absl::Time> next(absl::Time from, const absl::TimeZone& zone) const;

 private:
  CronSchedule() = default;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1-31
  std::bitset<13> months_;    // 1-12
  std::bitset<7> weekdays_;   // 0 (Sunday) - 6
  bool dayStar_ = false;      // day of month written "*" or "?"
  bool weekdayStar_ = false;  // day of week written "*" or "?"
  std::optional<absl::TimeZone> zone_;
  // Set for "@every": a fixed delay in whole seconds.
  std::optional<std::chrono::seconds> every_;
};

}  // namespace tolvane
