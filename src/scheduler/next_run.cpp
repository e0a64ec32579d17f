/*
 * Works out when a task is next due by decoding its JSON configuration and branching on the
 * schedule type, which is matched exactly. Cron is handed to CronSchedule, once yields one fixed
 * instant, and interval either adds a duration or searches wall-clock candidates. The searches
 * build civil fields, turn them into an instant with at() and read that instant back in the same
 * zone; a different reading means that a clock transition skipped the time. Failures travel up as
 * base::Result errors, and nothing is kept between calls.
 */
#include "scheduler/next_run.h"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "scheduler/cron.h"
#include "scheduler/schedule_clock.h"
#include "scheduler/task_configs.h"

namespace tolvane {

namespace text = base::text;
using base::Error;

namespace {

// In America/New_York 02:30 on 2025-03-09 is skipped and comes out as the instant that reads
// 03:30; 01:30 on 2025-11-02 occurs twice and the one at -0400 is taken.
absl::Time at(const absl::CivilSecond& c, const absl::TimeZone& zone) {
  // For a skipped time `pre` shows a later wall clock, which the callers'
  // same-wall-clock test catches; for a repeated one it is the first.
  return zone.At(c).pre;
}

int lastDayOfMonth(int64_t year, int month) {
  // Steps to the first of the next month and back one day: for February 2024 that is 1 March minus
  // a day, so 29.
  return (absl::CivilDay(absl::CivilMonth(year, month) + 1) - 1).day();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "2006-01-02T15:04" (the hour may have one digit) as civil fields; the
// reason when it is not.
std::string parseLocalRunAt(std::string_view s, absl::CivilSecond& out) {
  // Checks nothing itself: the same range must have passed digits() first, which also covers the
  // bounds.
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!isDigit(s[i])) return false;
    }
    return true;
  };
  const std::string layout = "2006-01-02T15:04";
  auto cannot = [&] { return fmt::format("parsing time {} as {}: cannot parse", text::quote(s), text::quote(layout)); };
  // Each size test stands before the index it guards, so a short text ends in the error instead of
  // being read past its end.
  if (!digits(0, 4) || s.size() < 5 || s[4] != '-' || !digits(5, 2) || s.size() < 8 || s[7] != '-' ||
      !digits(8, 2) || s.size() < 11 || s[10] != 'T') {
    return cannot();
  }
  size_t pos = 11;
  // Two digits are tried first, so an hour written as 123 is read as 12 and then fails for want of
  // a colon.
  size_t hourDigits = digits(pos, 2) ? 2 : digits(pos, 1) ? 1 : 0;
  if (hourDigits == 0) return cannot();
  const int hour = num(pos, hourDigits);
  pos += hourDigits;
  if (pos >= s.size() || s[pos] != ':' || !digits(pos + 1, 2)) return cannot();
  const int minute = num(pos + 1, 2);
  pos += 3;
  if (pos != s.size()) return fmt::format("parsing time {}: extra text {}", text::quote(s), text::quote(s.substr(pos)));
  const int year = num(0, 4);
  const int month = num(5, 2);
  const int day = num(8, 2);
  if (month < 1 || month > 12) return fmt::format("parsing time {}: month out of range", text::quote(s));
  if (hour > 23) return fmt::format("parsing time {}: hour out of range", text::quote(s));
  if (minute > 59) return fmt::format("parsing time {}: minute out of range", text::quote(s));
  // Must follow the month test, because lastDayOfMonth would normalise a month of 13 into the next
  // year. Without this check CivilSecond would turn 2025-02-30 into 2 March.
  if (day < 1 || day > lastDayOfMonth(year, month)) {
    return fmt::format("parsing time {}: day out of range", text::quote(s));
  }
  out = absl::CivilSecond(year, month, day, hour, minute, 0);
  return {};
}

std::string formatLocalRunAt(absl::Time t, const absl::TimeZone& zone) {
  const absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", c.year(), c.month(), c.day(), c.hour(), c.minute());
}

base::Result<absl::Time> nextCron(std::string_view config, const ZonedTime& from) {
  auto cfg = decodeTaskConfig<CronScheduleConfig>(config);
  if (!cfg) return base::fail(Error::wrapPrefix("invalid cron schedule config", cfg.error()));
  const std::string_view expression = text::trimSpace(cfg->Expression);
  std::string spec(expression);
  // The untrimmed text is tested, so a blank timezone also gets the CRON_TZ= prefix, with an empty
  // name, and the schedule then runs in UTC rather than in from.zone.
  if (!cfg->Timezone.empty()) {
    // The loaded zone is dropped. The call is made so that a bad name gives the plain timezone
    // error, without the cron prefix that the parser's errors get below.
    if (auto zone = scheduleLocation(cfg->Timezone, from.zone); !zone) return base::fail(zone.error());
    spec = fmt::format("CRON_TZ={} {}", text::trimSpace(cfg->Timezone), expression);
  }
  const std::string prefix = fmt::format("invalid cron expression {}", text::quote(cfg->Expression));
  auto schedule = CronSchedule::parse(spec);
  if (!schedule) return base::fail(Error::wrapPrefix(prefix, schedule.error()));
  auto next = schedule->next(from.instant, from.zone);
  // Stored as "never", such a task would be due at every tick.
  if (!next) return base::fail(prefix + ": it has no firing time within five years");
  return *next;
}

// `from` lends its zone at most; its instant is not looked at, so a run_at in the past is returned
// unchanged.
base::Result<absl::Time> nextOnce(std::string_view config, const ZonedTime& from) {
  auto cfg = decodeTaskConfig<OnceScheduleConfig>(config);
  if (!cfg) return base::fail(Error::wrapPrefix("invalid once schedule config", cfg.error()));
  const std::string_view runAt = text::trimSpace(cfg->RunAt);
  // The untrimmed text decides the format: a blank timezone still selects the local form, read in
  // from.zone, while an absent one demands RFC 3339 with its own offset.
  if (!cfg->Timezone.empty()) {
    auto zone = scheduleLocation(cfg->Timezone, from.zone);
    if (!zone) return base::fail(zone.error());
    absl::CivilSecond civil;
    if (std::string reason = parseLocalRunAt(runAt, civil); !reason.empty()) {
      return base::fail(fmt::format("invalid run_at {} (want YYYY-MM-DDTHH:MM in timezone {}): {}",
                                    text::quote(cfg->RunAt), text::quote(cfg->Timezone), reason));
    }
    const absl::Time t = at(civil, *zone);
    // Reading the instant back exposes a skipped time: 02:30 on 2025-03-09 in America/New_York
    // returns as 03:30. The comparison is textual, so a one-digit hour such as T9:05 comes back as
    // T09:05 and is refused with the same message.
    if (formatLocalRunAt(t, *zone) != runAt) {
      return base::fail(fmt::format("run_at {} does not exist in timezone {} because of a clock transition",
                                    text::quote(cfg->RunAt), text::quote(cfg->Timezone)));
    }
    return t;
  }
  auto parsed = text::parseRFC3339(runAt);
  if (!parsed) {
    return base::fail(fmt::format("invalid run_at {} (want RFC3339, or YYYY-MM-DDTHH:MM when timezone is set): {}",
                                  text::quote(cfg->RunAt), parsed.error().message()));
  }
  return absl::FromChrono(*parsed);
}

base::Result<absl::Time> nextInterval(std::string_view config, const ZonedTime& from) {
  auto cfg = decodeTaskConfig<IntervalScheduleConfig>(config);
  if (!cfg) return base::fail(Error::wrapPrefix("invalid interval schedule config", cfg.error()));
  // Resolved before the preset is looked at, so a bad zone is refused even for second and minute,
  // which do not use it.
  auto zone = scheduleLocation(cfg->Timezone, from.zone);
  if (!zone) return base::fail(zone.error());
  const ZonedTime local{from.instant, *zone};
  // A blank at_time counts as given (and then fails as a clock).
  const bool hasClock = !cfg->AtTime.empty();
  const bool hasDay = cfg->DayOfMonth != 0;
  const std::string& preset = cfg->Preset;
  if (preset == "second" || preset == "minute") {
    if (hasClock || hasDay) return base::fail(preset + " interval does not accept at_time or day_of_month");
    return from.instant + absl::Seconds(preset == "second" ? 1 : 60);
  }
  if (preset == "daily") {
    if (hasDay) return base::fail("daily interval does not accept day_of_month");
    if (hasClock) return nextDailyAt(local, cfg->AtTime);
    // Elapsed time, not the same clock time: from 12:00 on 2025-03-08 in America/New_York this
    // gives 13:00 the next day.
    return from.instant + absl::Hours(24);
  }
  if (preset == "monthly") {
    if (!hasClock && !hasDay) return addMonthClamped(local).instant;
    if (!hasClock || !hasDay) return base::fail("monthly interval requires both at_time and day_of_month");
    return nextMonthlyAt(local, cfg->DayOfMonth, cfg->AtTime);
  }
  return base::fail(
      fmt::format("unknown interval preset {} (want second, minute, daily, or monthly)", text::quote(preset)));
}

}  // namespace

base::Result<absl::TimeZone> scheduleLocation(std::string_view name, const absl::TimeZone& fallback) {
  const std::string_view trimmed = text::trimSpace(name);
  if (trimmed.empty()) return fallback;
  return loadScheduleZone(trimmed);
}

base::Result<absl::Time> computeNextRun(std::string_view scheduleType, std::string_view config,
                                        const ZonedTime& from) {
  if (scheduleType == "cron") return nextCron(config, from);
  if (scheduleType == "once") return nextOnce(config, from);
  if (scheduleType == "interval") return nextInterval(config, from);
  return base::fail(
      fmt::format("unknown schedule_type {} (want interval, cron, or once)", text::quote(scheduleType)));
}

bool sameWallClock(absl::Time t, const absl::TimeZone& zone, int64_t year, int month, int day, int hour, int minute) {
  const absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  return c.year() == year && c.month() == month && c.day() == day && c.hour() == hour && c.minute() == minute;
}

base::Result<absl::Time> nextDailyAt(const ZonedTime& from, std::string_view clockText) {
  auto clock = parseScheduleClock(clockText);
  if (!clock) return base::fail(clock.error());
  // The search starts on today's date as seen in from.zone, so a clock time still ahead today
  // wins.
  const absl::CivilDay first(absl::ToCivilDay(from.instant, from.zone));
  for (int i = 0; i < 370; ++i) {
    const absl::CivilDay day = first + i;
    const absl::Time candidate =
        at(absl::CivilSecond(day.year(), day.month(), day.day(), clock->hour, clock->minute, 0), from.zone);
    // From 03:00 on 2025-03-08 in America/New_York with clock 02:30, the 8th is already past, the
    // 9th reads back as 03:30 and the 10th is returned. On a day that repeats the time, only the
    // first occurrence is a candidate.
    if (sameWallClock(candidate, from.zone, day.year(), day.month(), day.day(), clock->hour, clock->minute) &&
        candidate > from.instant) {
      return candidate;
    }
  }
  return base::fail("unable to find the next valid daily wall-clock occurrence");
}

MonthlyCandidate monthlyCandidate(int64_t year, int month, int dayOfMonth, int hour, int minute,
                                  const absl::TimeZone& zone) {
  // The clamped day is returned with the instant because the caller's wall-clock test must compare
  // with it: day 31 in April is tested as 30.
  const int day = std::min(dayOfMonth, lastDayOfMonth(year, month));
  return {at(absl::CivilSecond(year, month, day, hour, minute, 0), zone), day};
}

base::Result<absl::Time> nextMonthlyAt(const ZonedTime& from, int dayOfMonth, std::string_view clockText) {
  // monthlyCandidate clamps only from above; a day of 0 would normalise to the last day of the
  // month before.
  if (dayOfMonth < 1 || dayOfMonth > 31) return base::fail("day_of_month must be between 1 and 31");
  auto clock = parseScheduleClock(clockText);
  if (!clock) return base::fail(clock.error());
  const absl::CivilMonth first(absl::ToCivilMonth(from.instant, from.zone));
  for (int i = 0; i < 1200; ++i) {
    const absl::CivilMonth month = first + i;
    // Each month is clamped afresh from the requested day, so 31 gives 28 February and then 31
    // March in 2025.
    const MonthlyCandidate c =
        monthlyCandidate(month.year(), month.month(), dayOfMonth, clock->hour, clock->minute, from.zone);
    if (sameWallClock(c.instant, from.zone, month.year(), month.month(), c.day, clock->hour, clock->minute) &&
        c.instant > from.instant) {
      return c.instant;
    }
  }
  return base::fail("unable to find the next valid monthly wall-clock occurrence");
}

ZonedTime addMonthClamped(const ZonedTime& t) {
  const absl::CivilSecond c = absl::ToCivilSecond(t.instant, t.zone);
  // CivilSecond holds whole seconds, so the fraction is set aside here and added back at the end;
  // 10:00:00.25 stays 10:00:00.25.
  const absl::Duration fraction = t.instant - absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant));
  const absl::CivilMonth next = absl::CivilMonth(c) + 1;
  // Clamped before the civil time is built, since 31 February 2025 would otherwise normalise to 3
  // March.
  const int day = std::min(c.day(), lastDayOfMonth(next.year(), next.month()));
  const absl::CivilSecond target(next.year(), next.month(), day, c.hour(), c.minute(), c.second());
  return {at(target, t.zone) + fraction, t.zone};
}

std::string formatTaskTime(absl::Time t) { return text::formatSQLTime(absl::ToChronoTime(t)); }

}  // namespace tolvane
