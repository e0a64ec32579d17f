/*
 * Turns a cron expression into one bitset per field and searches the civil calendar for the next
 * instant that matches. Parsing splits the text into fields, and parseField expands lists, ranges
 * and steps against a FieldSpec, so the search has just bits to test. A descriptor such as
 * "@daily" is rewritten to five fields and takes the same path, while "@every" stores a delay and
 * bypasses the calendar. The search walks days, hours and minutes in civil time, converts
 * candidates through the zone and keeps the earliest instant after the start.
 */
#include "scheduler/cron.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "scheduler/schedule_clock.h"

namespace tolvane {

namespace text = base::text;

namespace {

// Both bounds are inclusive. They are enforced in parseField; fieldValue may return a number
// outside them.
struct FieldSpec {
  std::string_view what;  // "minute", "hour", ...
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // index 0 is the value `min`
  // The weekday table fills 7 of its 12 slots. Stopping at this count keeps an empty token from
  // matching an empty slot.
  int nameCount;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kMinute{"minute", 0, 59, nullptr, 0};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr, 0};
constexpr FieldSpec kDay{"day of month", 1, 31, nullptr, 0};
constexpr FieldSpec kMonth{"month", 1, 12, &kMonthNames, 12};
constexpr FieldSpec kWeekday{"day of week", 0, 6, &kWeekdayNames, 7};

// A value of a field: a number, or a name where the field has names.
base::Result<int> fieldValue(std::string_view token, const FieldSpec& spec) {
  // A name must match as a whole, in either case: "MAR" has index 2 in a field starting at 1, so
  // it gives 3. Other tokens fall through to the digit check.
  if (spec.names != nullptr) {
    const std::string lower = text::toLower(token);
    for (int i = 0; i < spec.nameCount; ++i) {
      if (lower == (*spec.names)[static_cast<size_t>(i)]) return spec.min + i;
    }
  }
  // Four digits cap the value at 9999, so the sum below cannot overflow.
  bool digits = !token.empty() && token.size() <= 4;
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::fail(fmt::format("invalid {} value {}", spec.what, text::quote(token)));
  int v = 0;
  for (char c : token) v = v * 10 + (c - '0');
  return v;
}

// Sets the bits one field selects; `star` reports a "*" or "?" without a
// step above one.
template <size_t N>
base::Result<void> parseField(std::string_view field, const FieldSpec& spec, std::bitset<N>& bits, bool& star) {
  for (std::string_view part : text::split(field, ",")) {
    std::string_view range = part;
    std::string_view stepText;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      stepText = part.substr(slash + 1);
      if (stepText.find('/') != std::string_view::npos) {
        return base::fail(fmt::format("too many slashes in {}", text::quote(part)));
      }
    }
    int start = 0;
    int end = 0;
    bool all = false;
    if (range == "*" || range == "?") {
      start = spec.min;
      end = spec.max;
      all = true;
    } else {
      const size_t dash = range.find('-');
      // Without a dash the length is npos and the whole range is taken. With "1-2-3" the second
      // half is "2-3", which fieldValue refuses.
      auto first = fieldValue(range.substr(0, dash), spec);
      if (!first) return base::fail(first.error());
      start = end = *first;
      if (dash != std::string_view::npos) {
        auto last = fieldValue(range.substr(dash + 1), spec);
        if (!last) return base::fail(last.error());
        end = *last;
      } else if (!stepText.empty()) {
        end = spec.max;  // "5/15" runs from 5 to the end of the field
      }
    }
    int step = 1;
    // Looks for the slash rather than at stepText, so "5/" with nothing after it is refused
    // instead of being read as step 1.
    if (part.find('/') != std::string_view::npos) {
      // The zero bounds have no effect, because fieldValue does not check ranges.
      auto s = fieldValue(stepText, FieldSpec{"step", 0, 0, nullptr, 0});
      if (!s) return base::fail(fmt::format("invalid step in {}", text::quote(part)));
      if (*s < 1) return base::fail(fmt::format("step of {} must be at least 1", text::quote(part)));
      step = *s;
    }
    // These three checks must precede the loop below: bitset::set throws for a position past its
    // size, and the bitsets end at the field's maximum.
    if (start < spec.min) {
      return base::fail(fmt::format("{} {} is below the minimum {}", spec.what, start, spec.min));
    }
    if (end > spec.max) {
      return base::fail(fmt::format("{} {} is above the maximum {}", spec.what, end, spec.max));
    }
    if (start > end) {
      return base::fail(fmt::format("{} range {} starts after it ends", spec.what, text::quote(range)));
    }
    if (all && step == 1) star = true;
    // "10-20/4" sets 10, 14 and 18; the end is included only when a step lands on it. Bits from
    // earlier list parts stay set.
    for (int v = start; v <= end; v += step) bits.set(static_cast<size_t>(v));
  }
  return {};
}

// Matching is exact and case-sensitive; an empty result means the descriptor is unknown.
std::string_view descriptorFields(std::string_view descriptor) {
  if (descriptor == "@yearly" || descriptor == "@annually") return "0 0 1 1 *";
  if (descriptor == "@monthly") return "0 0 1 * *";
  if (descriptor == "@weekly") return "0 0 * * 0";
  if (descriptor == "@daily" || descriptor == "@midnight") return "0 0 * * *";
  if (descriptor == "@hourly") return "0 * * * *";
  return {};
}

}  // namespace

base::Result<CronSchedule> CronSchedule::parse(std::string_view spec) {
  CronSchedule s;
  spec = text::trimSpace(spec);
  if (spec.starts_with("CRON_TZ=") || spec.starts_with("TZ=")) {
    const size_t eq = spec.find('=');
    const size_t blank = spec.find(' ');
    if (blank == std::string_view::npos) return base::fail("missing the expression after the time zone");
    // For "TZ=UTC 0 9 * * *" eq is 2 and blank is 6, so three characters from position 3 name the
    // zone.
    auto zone = loadScheduleZone(spec.substr(eq + 1, blank - eq - 1));
    if (!zone) return base::fail(zone.error());
    s.zone_ = *zone;
    spec = text::trimSpace(spec.substr(blank));
  }
  if (spec.empty()) return base::fail("empty spec string");

  if (spec.starts_with("@every ")) {
    auto d = text::parseDuration(text::trimSpace(spec.substr(7)));
    if (!d) return base::fail(fmt::format("invalid duration in {}: {}", text::quote(spec), d.error().message()));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*d);
    // The cast drops fractions, so 1.5 seconds becomes 1. Raising shorter delays to one second
    // guarantees that next() moves past its start.
    s.every_ = seconds < std::chrono::seconds(1) ? std::chrono::seconds(1) : seconds;
    return s;
  }
  std::string_view body = spec;
  if (spec.starts_with('@')) {
    // A bare "@every" has lost its trailing space to the trim, so it arrives here and is refused
    // as unrecognized.
    body = descriptorFields(spec);
    if (body.empty()) return base::fail(fmt::format("unrecognized descriptor {}", text::quote(spec)));
  }

  const auto fields = text::fields(body);
  if (fields.size() != 5) {
    return base::fail(fmt::format("expected exactly 5 fields (minute hour day-of-month month day-of-week), found {}",
                                  fields.size()));
  }
  // Only the two day fields need their star flag later; the other three share this throwaway.
  bool ignored = false;
  if (auto r = parseField(fields[0], kMinute, s.minutes_, ignored); !r) return base::fail(r.error());
  if (auto r = parseField(fields[1], kHour, s.hours_, ignored); !r) return base::fail(r.error());
  if (auto r = parseField(fields[2], kDay, s.days_, s.dayStar_); !r) return base::fail(r.error());
  if (auto r = parseField(fields[3], kMonth, s.months_, ignored); !r) return base::fail(r.error());
  if (auto r = parseField(fields[4], kWeekday, s.weekdays_, s.weekdayStar_); !r) return base::fail(r.error());
  return s;
}

std::optional<absl::Time> CronSchedule::next(absl::Time from, const absl::TimeZone& fallback) const {
  if (every_) {
    // Whole seconds: the delay counts from the second `from` falls in.
    const int64_t second = absl::ToUnixSeconds(from);
    return absl::FromUnixSeconds(second + every_->count());
  }
  const absl::TimeZone zone = zone_ ? *zone_ : fallback;

  // Civil order and instant order differ only around a change of offset,
  // never by more than a few hours: look that far behind `from`, and that
  // far past the first answer, for an earlier instant.
  constexpr int64_t kSlack = 3 * 3600;
  const absl::CivilSecond fromCivil = absl::ToCivilSecond(from, zone);
  const absl::CivilSecond lowest = fromCivil - kSlack;
  const int64_t lastYear = fromCivil.year() + 5;

  std::optional<absl::Time> best;
  absl::CivilSecond bestCivil;
  // The walk starts at the beginning of the day holding `lowest`; earlier minutes of that day are
  // filtered out below.
  for (absl::CivilDay day(lowest); day.year() <= lastYear; ++day) {
    if (best && absl::CivilSecond(day) > bestCivil + kSlack) break;
    if (!months_[static_cast<size_t>(day.month())]) continue;
    const bool dayOK = days_[static_cast<size_t>(day.day())];
    // Sunday is 6 in Abseil, and (6 + 1) % 7 gives the 0 used by the bitset.
    const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;  // Monday is 0 in Abseil
    const bool weekdayOK = weekdays_[static_cast<size_t>(weekday)];
    // "0 0 13 * 5" matches the 13th and also Fridays. In "0 0 13 * *" all weekday bits are set, so
    // requiring both leaves just the 13th.
    if (dayStar_ || weekdayStar_ ? !(dayOK && weekdayOK) : !(dayOK || weekdayOK)) continue;

    for (int h = 0; h < 24; ++h) {
      if (!hours_[static_cast<size_t>(h)]) continue;
      if (absl::CivilSecond(day.year(), day.month(), day.day(), h, 59, 59) < lowest) continue;
      for (int m = 0; m < 60; ++m) {
        if (!minutes_[static_cast<size_t>(m)]) continue;
        const absl::CivilSecond c(day.year(), day.month(), day.day(), h, m, 0);
        if (c < lowest) continue;
        // Later candidates have still later civil times, so none can be an earlier instant once
        // the slack is used up.
        if (best && c > bestCivil + kSlack) return best;
        const absl::TimeZone::TimeInfo info = zone.At(c);
        if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) continue;
        // For a repeated civil time these are its two instants, so a start between them still
        // finds the second. For a unique time they are equal and the second pass changes nothing.
        for (absl::Time t : {info.pre, info.post}) {
          if (t > from && (!best || t < *best)) {
            best = t;
            bestCivil = c;
          }
        }
      }
    }
  }
  return best;
}

}  // namespace tolvane
