// The parts of the permission model that the store relies on: normalising a
// user's rights in one project, the access levels that actually apply to an
// account, and its effective permission strings.
#pragma once

#include <string>
#include <vector>

#include "access/user.h"
#include "base/error.h"
#include "store/records.h"

namespace tolvane {

// Trims and lower-cases each access; blank global and file access mean
// "read", blank git and Docker access "none". Global access other than
// "read" or "write" fails with "global access must be read or write"; another
// access outside "none", "read", "write" fails with "%s access must be none,
// read, or write" ("files", "git" or "docker"). A global "write" raises the
// other three to "write". The project id passes unchanged.
base::Result<ProjectPermissions> normalizeProjectPermissions(const ProjectPermissions& permissions);

// The terminal access that applies: "full" for administrators, "read" when
// none is stored, the stored "read", "write" or "full", else "none".
std::string userTerminalAccess(const User& user);
// The file access that applies: "write" for administrators, "read" when none
// is stored, the stored "read" or "write", else "none".
std::string userFilesAccess(const User& user);
// "enabled" for administrators or a stored "enabled" (trimmed, any case),
// else "none".
std::string userAutopullAccess(const User& user);
// "remove" for administrators or a stored "remove" (trimmed, any case), else
// "none".
std::string userVolumeAccess(const User& user);

// The permission strings of the user: the role's (for non-administrators
// without those beginning "shell:", "file:" or "domain:"), then those the
// capability levels grant; repeats dropped, first kept. Unknown roles
// contribute nothing.
std::vector<std::string> effectivePermissions(const User& user);

}  // namespace tolvane
