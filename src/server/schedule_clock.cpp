/*
 * Turns "HH:MM" text into an hour and a minute by consuming it from the left. clockReason returns
 * the first thing wrong as text, or empty text for success, and parseScheduleClock wraps that text
 * in the full error. `out` is filled only once nothing is left over.
 */
#include "server/schedule_clock.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {
namespace {

using base::text::quote;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Why `value` is not an "HH:MM" time, as the layout "15:04" explains it;
// empty when it is one (then `out` holds it).
std::string clockReason(std::string_view value, ScheduleClock& out) {
  auto cannotParse = [&](std::string_view rest, std::string_view element) {
    return fmt::format("parsing time {} as \"15:04\": cannot parse {} as {}", quote(value), quote(rest),
                       quote(element));
  };
  auto outOfRange = [&](std::string_view what) { return fmt::format("parsing time {}: {} out of range", quote(value), what); };

  // The hour: one or two digits.
  std::string_view rest = value;
  size_t n = 0;
  while (n < 2 && n < rest.size() && isDigit(rest[n])) ++n;
  if (n == 0) return cannotParse(rest, "15");
  // One digit stands alone ("7" gives 7); two combine, so "23" gives 2 * 10 + 3.
  const int hour = n == 1 ? rest[0] - '0' : (rest[0] - '0') * 10 + (rest[1] - '0');
  // Checked before the colon, so "24" alone is out of range rather than missing ":".
  if (hour > 23) return outOfRange("hour");
  rest.remove_prefix(n);

  // "0705" stops here: the hour takes "07" and "05" does not start with a colon.
  if (rest.empty() || rest[0] != ':') return cannotParse(rest, ":");
  rest.remove_prefix(1);

  // The minute: exactly two digits.
  if (rest.size() < 2 || !isDigit(rest[0]) || !isDigit(rest[1])) return cannotParse(rest, "04");
  const int minute = (rest[0] - '0') * 10 + (rest[1] - '0');
  if (minute > 59) return outOfRange("minute");
  rest.remove_prefix(2);

  if (!rest.empty()) return fmt::format("parsing time {}: extra text: {}", quote(value), quote(rest));
  out = ScheduleClock{hour, minute};
  return {};
}

}  // namespace

base::Result<ScheduleClock> parseScheduleClock(std::string_view text) {
  const std::string_view value = base::text::trimSpace(text);
  ScheduleClock clock;
  if (std::string reason = clockReason(value, clock); !reason.empty()) {
    return base::fail(fmt::format("invalid at_time {} (want HH:MM in 24-hour time): {}", quote(text), reason));
  }
  return clock;
}

}  // namespace tolvane
