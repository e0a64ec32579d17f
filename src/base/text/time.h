// Time stamps in the two text forms the console writes: RFC 3339
// ("2006-01-02T15:04:05Z07:00", with or without a trimmed fraction) for
// replies and logs, and "2006-01-02 15:04:05" (always UTC, fixed width, so
// that text order is time order) for database text columns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::text {

using TimePoint = std::chrono::system_clock::time_point;

// Which offset a formatter prints: UTC ("Z") or the process's local zone
// ("+02:00", or "Z" when the local offset is zero).
enum class Zone { utc, local };

// RFC 3339 to the second; the fraction is truncated, not rounded (also
// before 1970).
std::string formatRFC3339(TimePoint t, Zone zone = Zone::utc);
// RFC 3339 with the nanosecond fraction, trailing zeros removed and no point
// when the fraction is zero ("2006-01-02T15:04:05.5Z").
std::string formatRFC3339Nano(TimePoint t, Zone zone = Zone::utc);
// "2006-01-02 15:04:05" in UTC, fraction truncated.
std::string formatSQLTime(TimePoint t);

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
// digits, then "Z" or "±HH:MM". Refuses out-of-range fields (month 13,
// 31 April, hour 24, ...), other separators and trailing text.
Result<TimePoint> parseRFC3339(std::string_view s);
// Parses "YYYY-MM-DD HH:MM:SS" (optionally with a fraction) as UTC.
Result<TimePoint> parseSQLTime(std::string_view s);

}  // namespace tolvane::base::text
