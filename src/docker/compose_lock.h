// What every Compose path of the console shares: the Compose lock that
// keeps two mutating runs on one project from overlapping (never waited
// for), the Docker authorisation of one user for one operation on one
// project, and the resolution of a Compose file a user names to a file
// inside one of that user's projects.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

// Takes `key` (a Compose file's absolute, cleaned path, or
// "terminal-build:" and a project root) when it is free: true when the
// caller now holds it, false at once when someone does. Holds the lock's
// mutex only to test and change the set.
bool tryAcquireComposeLock(const std::string& key);

// Frees `key`, whoever took it; a free key is left alone.
void releaseComposeLock(const std::string& key);

// Whether Compose lists no container of the project ("compose -f <file> ps
// -q" prints nothing), within 10 s of `ctx`, in the console's environment
// less its sensitive variables. A failed probe: "unable to verify whether
// the project is down: <output, else the error>".
base::Result<bool> composeProjectIsDown(const base::Context& ctx, std::string_view composeFile);

// No error when `username` may run `operation` on the project containing
// `projectPath`. Administrators may do everything; Docker write allows
// everything; Docker read allows "status" and "ps", and "up" only while the
// project of `composeFile` is down (probed); terminal access "read" allows
// nothing but "status", "logs" and "validate" before the read-only rules.
// Refusals: "user not found", "Docker access is not enabled for this
// project", "Terminal Read does not permit Docker changes", "Docker read
// access requires a Compose project before running up", the probe's error,
// "Docker read access can only run compose up while the project is down",
// "Docker read access only allows docker ps and compose up while the
// project is down".
base::Result<void> authorizeDockerProjectOperation(const base::Context& ctx, std::string_view username,
                                                   std::string_view projectPath, std::string_view operation,
                                                   std::string_view composeFile);

// The absolute, cleaned path of the Compose file `path` (relative paths
// against the console's directory) when it lies under one of the user's
// project roots and is a regular file itself. Refusals: "compose file path
// is required", "invalid compose file path", "unknown user", "compose file
// not found", "compose file must not be a symlink", "compose file must be
// a regular file", "compose file is outside your allowed project paths".
base::Result<std::string> resolveComposeFile(std::string_view username, std::string_view path);

}  // namespace tolvane
