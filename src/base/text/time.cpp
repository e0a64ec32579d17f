/*
 * Formatting splits an instant into floored seconds and nanoseconds, shifts the seconds by the
 * zone's offset and prints the calendar fields as if they were UTC. Parsing runs the other way:
 * parseWall reads the wall time as UTC seconds and reports where it stopped, and each caller then
 * decides what may follow.
 */
#include "base/text/time.h"

#include <ctime>

#include "base/text/quote.h"

namespace tolvane::base::text {
namespace {

using namespace std::chrono;

struct Civil {
  int64_t seconds;  // since the epoch, floor
  int64_t nanos;    // 0..999999999
};

Civil split(TimePoint t) {
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so an instant before 1970 leaves a negative remainder; borrowing
  // a second turns that into a floor. For -1 ns, 0 and -1 become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  return {s, frac};
}

// Looked up for this very instant, since a zone with daylight saving has more than one offset. The
// result is seconds east of UTC, negative to the west.
long localOffset(int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

void appendDateTime(std::string& out, int64_t seconds, char sep) {
  // Negative seconds need a floored day, or secOfDay would go negative. For -1 the day is -86400 /
  // 86400 = -1 (1969-12-31) and secOfDay is 86399, printed as 23:59:59.
  const sys_days day{days{seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400}};
  const int64_t secOfDay = seconds - int64_t{day.time_since_epoch().count()} * 86400;
  const year_month_day ymd{day};
  out += fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
}

void appendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off so that hours and minutes both print positive: -12600 gives "-03:30".
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
}

std::string format(TimePoint t, Zone zone, bool nano) {
  const Civil c = split(t);
  const long offset = zone == Zone::local ? localOffset(c.seconds) : 0;
  std::string out;
  out.reserve(36);
  appendDateTime(out, c.seconds + offset, 'T');
  // The zero test also protects the loop, which would otherwise strip all nine digits and call
  // back() on an empty string. 50000000 is padded to "050000000" and ends as "05".
  if (nano && c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  appendZone(out, offset);
  return out;
}

Error parseError(std::string_view s, std::string_view layout) {
  return Error(fmt::format("parsing time {} as {}: cannot parse", quote(s), quote(layout)));
}

bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Parses "YYYY-MM-DD?HH:MM:SS[.fraction]" at the start of s with the given
// separator; returns the seconds since the epoch for that wall time as if it
// were UTC, the nanoseconds, and where parsing stopped.
bool parseWall(std::string_view s, char sep, int64_t& seconds, int64_t& nanos, size_t& end) {
  int y, mo, d, h, mi, se;
  // The length test precedes every direct index, so s[4] to s[16] exist when they are read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != sep || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return false;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 29 February 2025 is refused. So is second 60,
  // which means a leap second does not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  size_t i = 19;
  nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 1000000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".05" adds 0 * 100000000, then 5 * 10000000. Digits past the ninth are consumed without
      // effect, which truncates finer fractions.
      if (i - start < 9) {
        scale /= 10;
        nanos += (s[i] - '0') * scale;
      }
      ++i;
    }
    if (i == start) return false;
  }
  seconds = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + se;
  end = i;
  return true;
}

TimePoint makeTime(int64_t seconds, int64_t nanos) {
  return TimePoint{duration_cast<system_clock::duration>(std::chrono::seconds{seconds} + nanoseconds{nanos})};
}

}  // namespace

std::string formatRFC3339(TimePoint t, Zone zone) { return format(t, zone, false); }
std::string formatRFC3339Nano(TimePoint t, Zone zone) { return format(t, zone, true); }

std::string formatSQLTime(TimePoint t) {
  std::string out;
  out.reserve(19);
  appendDateTime(out, split(t).seconds, ' ');
  return out;
}

Result<TimePoint> parseRFC3339(std::string_view s) {
  constexpr std::string_view layout = "2006-01-02T15:04:05Z07:00";
  int64_t seconds = 0, nanos = 0;
  size_t i = 0;
  if (!parseWall(s, 'T', seconds, nanos, i)) return fail(parseError(s, layout));
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) return makeTime(seconds, nanos);
  int oh, om;
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
    return fail(parseError(s, layout));
  }
  const int64_t offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  // A positive offset is ahead of UTC, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  return makeTime(seconds - offset, nanos);
}

Result<TimePoint> parseSQLTime(std::string_view s) {
  int64_t seconds = 0, nanos = 0;
  size_t i = 0;
  if (!parseWall(s, ' ', seconds, nanos, i) || i != s.size()) {
    return fail(parseError(s, "2006-01-02 15:04:05"));
  }
  return makeTime(seconds, nanos);
}

}  // namespace tolvane::base::text
