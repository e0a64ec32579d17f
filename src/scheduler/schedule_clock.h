// Time zones of schedules, and the "HH:MM" clock of daily and monthly
// schedules (`parseScheduleClock`, shared with the daily report's send time).
//
// Zones come from the IANA database that the tzdata package installs, read
// through Abseil. The loader there opens any name it is given as a file
// below its zone directory, and an absolute or "../" name as a file
// anywhere: so only names shaped like IANA names ever reach it.
#pragma once

#include <string_view>

#include <absl/time/time.h>

#include "base/error.h"
#include "server/schedule_clock.h"

namespace tolvane {

// True when `name` may be looked up as a zone (`base::tz::isZoneName`:
// "/"-separated elements that each begin with a letter, then letters,
// digits, "_", "+" and "-"). Costs one pass over the name.
bool isIANAZoneName(std::string_view name);

// Loads a zone by name. The name is used as given (callers trim): "" and
// "UTC" are UTC; anything else must pass `isIANAZoneName` and exist in the
// zone database. Fails with "invalid timezone \"<name>\": use an IANA
// timezone such as Asia/Manila or UTC". The database caches loaded zones,
// so a repeated name costs a map lookup.
base::Result<absl::TimeZone> loadScheduleZone(std::string_view name);

// The error `loadScheduleZone` returns for `name`.
base::Error invalidTimezoneError(std::string_view name);

}  // namespace tolvane
