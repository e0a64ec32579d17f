// The start-up check of the one-time sign-in code set-up.
#pragma once

#include "base/error.h"

namespace tolvane {

// Logs the one-time-code set-up and fails (with an explanation of what to
// set) when codes are required but cannot be delivered.
base::Result<> validateOTPConfiguration();

}  // namespace tolvane
