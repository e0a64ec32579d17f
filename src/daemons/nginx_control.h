// The start-up line on the Nginx program.
#pragma once

namespace tolvane {

// Looks for nginx on the search path and logs whether it is installed and
// its version ("startup: NGINX available: ..."). Never fails.
void logNginxAvailability();

}  // namespace tolvane
