// Time zones: the IANA database (Debian's tzdata), the machine's own zone
// and UTC, with the two conversions the console's calendars need: an
// instant to the wall-clock time of a zone, and a wall-clock time of a zone
// back to an instant.
//
// Zone names come from settings and requests, so only names of the IANA
// form ("America/New_York", "UTC", "Etc/GMT+5") ever reach the file loader:
// anything else ("../../etc/passwd", "/tmp/x", "a\nb") is refused before a
// file is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::tz {

using TimePoint = std::chrono::system_clock::time_point;

// A wall-clock time without a zone, to the second.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const CivilTime&) const = default;
};

// The number of days of `month` (1..12) in `year` (Gregorian); 0 for a
// month outside 1..12.
int daysInMonth(int64_t year, int month);

// The same wall time `days` calendar days later (earlier when negative).
// Fields out of their ranges are normalised first (31 April is 1 May).
CivilTime addDays(const CivilTime& t, int64_t days);

// "2006-01-02".
std::string formatDate(const CivilTime& t);

// One zone; cheap to copy and safe to share between threads.
class Zone {
 public:
  // UTC.
  Zone();

  static Zone utc();
  // The machine's zone (TZ, else /etc/localtime), named "Local".
  static Zone local();

  // "UTC", "Local" or the IANA name it was loaded by.
  const std::string& name() const;

  // The wall-clock time of `t` in this zone (the fraction is dropped).
  CivilTime civil(TimePoint t) const;

  // The instant at which the clocks of this zone show `t`. Fields out of
  // their ranges are normalised. A wall time the zone skips (clocks moved
  // forward) is read with the offset before the change, so 02:30 on a
  // spring-forward night in New York is 03:30 daylight time; a wall time it
  // repeats (clocks moved back) is the earlier of its two instants.
  TimePoint at(const CivilTime& t) const;

 private:
  struct Impl;
  explicit Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Zone> load(std::string_view name);
  std::shared_ptr<const Impl> impl_;
};

// True for a name of the IANA form: 1 to 64 bytes of components separated
// by "/", each starting with an ASCII letter followed by letters, digits,
// "_", "-" and "+". Says nothing about whether such a zone exists.
bool isZoneName(std::string_view name);

// The zone `name` names: "UTC" is UTC, "Local" the machine's zone, and any
// other name of the IANA form is read from the time-zone database. Fails
// with "invalid time zone name \"...\"" (quoted) for names of another form,
// without touching a file, and with "unknown time zone <name>" for names
// the database does not hold. Reading a zone file
// costs a file read the first time; the library keeps loaded zones.
Result<Zone> load(std::string_view name);

}  // namespace tolvane::base::tz
