#include "access/user_snapshot.h"

namespace tolvane {

// STUB (access control): the snapshot arrives with the sign-in work; until
// then nothing is loaded.
base::Result<void> reloadUsersFromStore() { return {}; }

}  // namespace tolvane
