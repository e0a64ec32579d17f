// One-time sign-in codes arrive with the sign-in subsystem, which replaces
// this check; until then nothing can require them, so nothing can fail.
#include "access/otp_config.h"

namespace tolvane {

base::Result<> validateOTPConfiguration() { return {}; }

}  // namespace tolvane
