// The in-memory snapshot of the enabled accounts.
#pragma once

#include "base/error.h"

namespace tolvane {

// Replaces the snapshot with the enabled accounts of the store; on failure
// the old snapshot stays. "user database is not initialized" before the
// store is open.
base::Result<void> reloadUsersFromStore();

}  // namespace tolvane
