// When a task runs next: the schedule types "cron", "once" and "interval"
// and their JSON configurations, evaluated from a reference instant that
// carries its zone (the server's local zone in production, any zone in
// tests). Pure computation: no state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "base/error.h"

namespace tolvane {

// An instant and the zone it is read in.
struct ZonedTime {
  absl::Time instant;
  absl::TimeZone zone;
};

// The next instant a task with this schedule is due after `from`. Errors
// are the texts the API shows (HTTP 400) and the engine logs: "invalid cron
// schedule config: ...", "invalid cron expression \"...\": ...", the
// invalid-timezone text, "invalid run_at ...", "run_at ... does not exist
// in timezone ... because of a clock transition", the interval texts and
// "unknown schedule_type \"...\" (want interval, cron, or once)". A cron
// expression that never fires within five years is refused with "invalid
// cron expression \"...\": it has no firing time within five years".
base::Result<absl::Time> computeNextRun(std::string_view scheduleType, std::string_view config,
                                        const ZonedTime& from);

// Resolves a configured zone: trimmed; empty gives `fallback`; otherwise the
// guarded loader's zone or its invalid-timezone error.
base::Result<absl::TimeZone> scheduleLocation(std::string_view name, const absl::TimeZone& fallback);

// The first instant strictly after `from` at which the wall clock of
// `from`'s zone shows `clock` (a skipped time of day skips that day).
// Errors: `parseScheduleClock`'s, or "unable to find the next valid daily
// wall-clock occurrence" after 370 days.
base::Result<absl::Time> nextDailyAt(const ZonedTime& from, std::string_view clock);

// As `nextDailyAt` on `dayOfMonth` (1-31, clamped to the month's last day)
// of some month. Errors: "day_of_month must be between 1 and 31" (before
// the clock is read), the clock's, or "unable to find the next valid
// monthly wall-clock occurrence" after 1,200 months.
base::Result<absl::Time> nextMonthlyAt(const ZonedTime& from, int dayOfMonth, std::string_view clock);

// One month's candidate: the instant of (year, month, min(day, last day),
// hour, minute) in `zone`, and the day used.
struct MonthlyCandidate {
  absl::Time instant;
  int day = 0;
};
MonthlyCandidate monthlyCandidate(int64_t year, int month, int dayOfMonth, int hour, int minute,
                                  const absl::TimeZone& zone);

// True when `t`, read in `zone`, shows exactly that date, hour and minute.
bool sameWallClock(absl::Time t, const absl::TimeZone& zone, int64_t year, int month, int day, int hour, int minute);

// The same wall-clock time one calendar month later, the day clamped to
// that month's last day. A time that the later month's zone skips comes
// out moved.
ZonedTime addMonthClamped(const ZonedTime& t);

// The stored form of an instant: UTC "2006-01-02 15:04:05".
std::string formatTaskTime(absl::Time t);

}  // namespace tolvane
