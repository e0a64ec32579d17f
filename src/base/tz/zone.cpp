/*
 * A Zone is a shared pointer to an immutable Impl, so copies share one loaded zone and its name.
 * Both conversions and the date arithmetic go through Abseil's civil types, which bring
 * out-of-range fields into range on construction. load settles the two special names first, then
 * checks the form of the name, and only then asks the zone database.
 */
#include "base/tz/zone.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "base/text/quote.h"

namespace tolvane::base::tz {

struct Zone::Impl {
  absl::TimeZone zone;
  std::string name;
};

namespace {

constexpr size_t kMaxZoneNameBytes = 64;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

absl::CivilSecond toAbsl(const CivilTime& t) {
  return absl::CivilSecond(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

CivilTime fromAbsl(const absl::CivilSecond& c) {
  return CivilTime{c.year(), c.month(), c.day(), c.hour(), c.minute(), c.second()};
}

}  // namespace

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month != 2) return kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

CivilTime addDays(const CivilTime& t, int64_t days) {
  const absl::CivilSecond normalised = toAbsl(t);
  // Only the calendar day moves; the time of day comes from the normalised value, because an hour
  // of 24 has already been carried into the day. No zone is involved, so a daylight-saving change
  // does not shift the hour.
  const absl::CivilDay day = absl::CivilDay(normalised) + days;
  return CivilTime{day.year(), day.month(), day.day(), normalised.hour(), normalised.minute(), normalised.second()};
}

std::string formatDate(const CivilTime& t) {
  const absl::CivilDay day(toAbsl(t));
  return fmt::format("{:04d}-{:02d}-{:02d}", day.year(), day.month(), day.day());
}

Zone::Zone() {
  // Allocated once and deliberately never freed, so default-constructed zones share one Impl that
  // stays valid even while other static objects are being destroyed.
  static const auto* impl =
      new std::shared_ptr<const Impl>(std::make_shared<const Impl>(Impl{absl::UTCTimeZone(), "UTC"}));
  impl_ = *impl;
}

Zone Zone::utc() { return Zone(); }

Zone Zone::local() {
  // The machine's zone is read once; a changed /etc/localtime is seen after
  // a restart, as for every other setting.
  static const auto* impl = new std::shared_ptr<const Impl>(
      std::make_shared<const Impl>(Impl{absl::LocalTimeZone(), "Local"}));
  return Zone(*impl);
}

const std::string& Zone::name() const { return impl_->name; }

CivilTime Zone::civil(TimePoint t) const {
  return fromAbsl(absl::ToCivilSecond(absl::FromChrono(t), impl_->zone));
}

TimePoint Zone::at(const CivilTime& t) const {
  // For a skipped wall time `pre` is the instant the old offset gives; for
  // a repeated one it is the earlier instant.
  const absl::TimeZone::TimeInfo info = impl_->zone.At(toAbsl(t));
  return absl::ToChronoTime(info.pre);
}

bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameBytes) return false;
  // True while the next byte must begin a component. It starts true and is set again by each "/",
  // so an empty component shows up as a "/" or the end of the name arriving while it is still
  // true.
  bool componentStart = true;
  for (char c : name) {
    if (c == '/') {
      if (componentStart) return false;  // leading "/" or "//"
      componentStart = true;
      continue;
    }
    if (componentStart) {
      if (!isLetter(c)) return false;
      componentStart = false;
      continue;
    }
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-' && c != '+') return false;
  }
  return !componentStart;  // no trailing "/"
}

Result<Zone> load(std::string_view name) {
  // "Local" also has the form of a zone name, so it must be caught before the database lookup.
  if (name == "UTC") return Zone::utc();
  if (name == "Local") return Zone::local();
  // Quoted because a refused name may hold control characters; one that passes the check holds
  // only letters, digits, "/", "_", "-" and "+".
  if (!isZoneName(name)) return fail(fmt::format("invalid time zone name {}", text::quote(name)));
  absl::TimeZone zone;
  // Debian's Abseil takes only std::string here.
  if (!absl::LoadTimeZone(std::string(name), &zone)) return fail(fmt::format("unknown time zone {}", name));
  return Zone(std::make_shared<const Zone::Impl>(Zone::Impl{zone, std::string(name)}));
}

}  // namespace tolvane::base::tz
