/*
 * Defines three error kinds and a function that builds a fresh error of each; an error's text
 * repeats its kind's text word for word, so change both together.
 */
#include "server/store_errors.h"


namespace tolvane {

using base::Error;

const base::ErrorKind errStoreNotFound{"record not found"};
const base::ErrorKind errStoreDuplicate{"record already exists"};
const base::ErrorKind errStoreNeedsEnabledAdmin{"at least one enabled administrator is required"};

Error storeNotFoundError() { return Error(errStoreNotFound, "record not found"); }
Error storeDuplicateError() { return Error(errStoreDuplicate, "record already exists"); }
Error storeNeedsEnabledAdminError() {
  return Error(errStoreNeedsEnabledAdmin, "at least one enabled administrator is required");
}

}  // namespace tolvane
