#include "scheduler/schedule_clock.h"

#include <string>

#include <fmt/core.h>

#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {

namespace text = base::text;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Why `t` (already trimmed) is not a clock time, or empty when it is one.
std::string clockProblem(std::string_view t, ScheduleClock& out) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return "missing \":\" between hour and minute";
  const std::string_view hour = t.substr(0, colon);
  const std::string_view minute = t.substr(colon + 1);
  if (hour.empty() || hour.size() > 2 || !isDigit(hour.front()) || !isDigit(hour.back())) {
    return fmt::format("hour {} must be one or two digits", text::quote(hour));
  }
  if (minute.size() != 2 || !isDigit(minute[0]) || !isDigit(minute[1])) {
    return fmt::format("minute {} must be two digits", text::quote(minute));
  }
  const int h = hour.size() == 1 ? hour[0] - '0' : (hour[0] - '0') * 10 + (hour[1] - '0');
  const int m = (minute[0] - '0') * 10 + (minute[1] - '0');
  if (h > 23) return "hour out of range";
  if (m > 59) return "minute out of range";
  out = {h, m};
  return {};
}

}  // namespace

base::Result<ScheduleClock> parseScheduleClock(std::string_view value) {
  ScheduleClock clock;
  std::string problem = clockProblem(text::trimSpace(value), clock);
  if (problem.empty()) return clock;
  return base::fail(fmt::format("invalid at_time {} (want HH:MM in 24-hour time): {}", text::quote(value), problem));
}

bool isIANAZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t elementStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view element = name.substr(elementStart, i - elementStart);
      if (element.empty() || element == "." || element == "..") return false;
      elementStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '+' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

base::Error invalidTimezoneError(std::string_view name) {
  return base::Error(
      fmt::format("invalid timezone {}: use an IANA timezone such as Asia/Manila or UTC", text::quote(name)));
}

base::Result<absl::TimeZone> loadScheduleZone(std::string_view name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (!isIANAZoneName(name)) return base::fail(invalidTimezoneError(name));
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) return base::fail(invalidTimezoneError(name));
  return zone;
}

}  // namespace tolvane
