// The check of one repository assignment, shared by the administrators'
// project API and the legacy users import.
#pragma once

#include "base/error.h"
#include "store/records.h"

namespace tolvane {

// Trims the URL, default branch, root path and name; refuses an empty URL
// ("repository URL is required"), then an empty name ("project name is
// required"). The result carries empty permissions; branch and root path are
// not checked here.
base::Result<RepositoryConfig> validateRepositoryConfig(const RepositoryConfig& config);

}  // namespace tolvane
