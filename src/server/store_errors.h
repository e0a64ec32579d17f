// The store's failure values. They live in the shared vocabulary, below the
// store, because every handler answers them the same way (404, 409, 409:
// see writeAdminStoreError) without having to reach into the store.
#pragma once

#include "base/error.h"

namespace tolvane {

// "record not found": a read or write of a row that does not exist.
extern const base::ErrorKind errStoreNotFound;
// "record already exists": a uniqueness violation (see normalizeStoreError).
extern const base::ErrorKind errStoreDuplicate;
// "at least one enabled administrator is required": a user change that would
// leave the store without an enabled administrator.
extern const base::ErrorKind errStoreNeedsEnabledAdmin;

// Fresh errors of the three kinds, with their texts.
base::Error storeNotFoundError();
base::Error storeDuplicateError();
base::Error storeNeedsEnabledAdminError();

}  // namespace tolvane
