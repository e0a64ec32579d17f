// Durations in the console's text form: "1h30m", "1.5s", "250ms", "-5m",
// printed back as "1h30m0s", "1.5s", "250ms", "-5m0s". Settings, messages and
// log lines use this form everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::text {

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), after an optional sign: "300ms",
// "-1.5h", "2h45m". A bare "0" is zero; there is no unit for days. Fails
// with `time: invalid duration "x"`, `time: missing unit in duration "x"`
// or `time: unknown unit "d" in duration "x"`, and refuses values beyond
// the signed 64-bit nanosecond range.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Prints hours, minutes and seconds with the fraction trimmed ("72h3m0.5s",
// "10m0s", "0s"); below one second the largest fitting unit ("1.5ms",
// "250µs", "42ns").
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tolvane::base::text
