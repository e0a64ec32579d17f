// The permission model, as pure functions of an account and the role table:
// the normalisers of a user's capability levels, the levels that actually
// apply to a stored account, its effective permission strings, domain access
// and per-project rights. It sits beside the records because the store
// normalises what it writes and shows the levels that apply; the checks of
// live sessions and requests are in access/request_auth.h.
//
// A permission is "area:level".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "store/user.h"

namespace tolvane {

// ---- normalisers of incoming capability values ------------------------------
// Each trims and lower-cases its input. `isAdmin` forces the administrator's
// value whatever was given.

// Scheduler, daemon, operations and reports access. Administrator: "write"
// when write is allowed, else "read". Blank is "none"; "none" and "read"
// pass, "write" only when allowed; otherwise "access must be none, read, or
// write" (write allowed) or "access must be none or read".
base::Result<std::string> normalizeCapabilityAccess(std::string_view value, bool allowWrite, bool isAdmin);
// Terminal access (full allowed) and files access. Administrator: "full"
// when full is allowed, else "write". Blank is "read"; "read" and "write"
// pass, "full" only when allowed; otherwise "access must be read or write"
// followed by ", or full" when full is allowed. There is no "none" here.
base::Result<std::string> normalizeOperationsAccess(std::string_view value, bool allowFull, bool isAdmin);
// "enabled" for administrators; blank and "none" give "none", "enabled"
// passes; otherwise "access must be none or enabled".
base::Result<std::string> normalizeAutopullAccess(std::string_view value, bool isAdmin);
// "remove" for administrators; blank and "none" give "none", "remove"
// passes; otherwise "access must be none or remove".
base::Result<std::string> normalizeVolumeAccess(std::string_view value, bool isAdmin);
// "write" for administrators; blank is "read"; "read" and "write" pass;
// otherwise "domain access level must be read or write".
base::Result<std::string> normalizeDomainAccessLevel(std::string_view value, bool isAdmin);

// A domain access mode with its names.
struct DomainAccess {
  std::string Mode;
  std::vector<std::string> Names;
};
// Administrator: "all" with no names. Otherwise the mode (blank is "none"):
// "none" and "all" drop the names; "assigned" normalises each name as an
// Nginx domain (failing with "assigned " and that error), drops repeats,
// sorts ascending, and fails with "assigned domain access requires at least
// one domain" when none is left. Any other mode fails with "domain access
// must be none, all, or assigned".
base::Result<DomainAccess> normalizeDomainAccess(std::string_view mode, const std::vector<std::string>& names,
                                                 bool isAdmin);

// Trims and lower-cases each access; blank global and file access mean
// "read", blank git and Docker access "none". Global access other than
// "read" or "write" fails with "global access must be read or write"; another
// access outside "none", "read", "write" fails with "%s access must be none,
// read, or write" ("files", "git" or "docker"). A global "write" raises the
// other three to "write". The project id passes unchanged.
base::Result<ProjectPermissions> normalizeProjectPermissions(const ProjectPermissions& permissions);

// ---- the levels that apply to a stored account --------------------------------

// True when the role is "admin" in any letter case.
bool isAdminUser(const User& user);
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

// ---- permission lists ------------------------------------------------------------

// The permissions the capability levels grant, in a fixed order: scheduler,
// daemon, operations, reports, domain level, terminal, files, auto-pull,
// volume.
std::vector<std::string> capabilityPermissions(const User& user);
// The permission strings of the user: the role's (for non-administrators
// without those beginning "shell:", "file:" or "domain:"), then those the
// capability levels grant; repeats dropped, first kept. Unknown roles
// contribute nothing.
std::vector<std::string> effectivePermissions(const User& user);

// True when the permission begins with "shell:", "file:" or "domain:": such
// permissions are checked against the live user record, and a role grants
// them to administrators only.
bool isOperationsPermission(std::string_view permission);

// ---- domains ------------------------------------------------------------------------

// Trimmed and lower-cased: equal, or `domain` ends with "." + `base`.
bool domainWithinBase(std::string_view domain, std::string_view base);
// Administrators and mode exactly "all" see every domain; mode exactly
// "assigned" sees the domains within one of the user's names.
bool userCanViewDomain(std::string_view domain, const User& user);
// userCanViewDomain, and an administrator or level exactly "write".
bool userCanWriteDomain(std::string_view domain, const User& user);

}  // namespace tolvane
