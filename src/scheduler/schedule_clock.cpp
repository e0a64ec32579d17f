/*
 * Turns a schedule's zone name into an Abseil time zone, checking its shape before the lookup and
 * giving both kinds of refusal the same error.
 */
#include "scheduler/schedule_clock.h"

#include <string>

#include <fmt/core.h>

#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/tz/zone.h"

namespace tolvane {

namespace text = base::text;

bool isIANAZoneName(std::string_view name) { return base::tz::isZoneName(name); }

base::Error invalidTimezoneError(std::string_view name) {
  return base::Error(
      fmt::format("invalid timezone {}: use an IANA timezone such as Asia/Manila or UTC", text::quote(name)));
}

base::Result<absl::TimeZone> loadScheduleZone(std::string_view name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (!isIANAZoneName(name)) return base::fail(invalidTimezoneError(name));
  absl::TimeZone zone;
  // A well-shaped name may still be absent from the database, so the load result decides too.
  if (!absl::LoadTimeZone(std::string(name), &zone)) return base::fail(invalidTimezoneError(name));
  return zone;
}

}  // namespace tolvane
