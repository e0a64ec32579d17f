// The managed root: the one directory holding every managed project, and
// the checks start-up runs on it: validated, created when missing (one
// level), links resolved. The start-up sequence itself, which also proves it
// writable and logs the host tools, is prepareRootPathForStartup
// (app/root_path_startup.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/runtime_identity.h"

namespace tolvane {

struct rootPathReport {
  std::string Path;                        // cleaned, links resolved
  bool Created = false;                    // the preparation made the directory
  std::vector<std::string> Repairs;        // ownership/mode repairs: none in this build
  runtimeIdentity Identity;
  bool WorldAccessible = false;            // any of the mode bits 0007
  std::optional<base::Error> RepairRefused;  // never set in this build
};

// The 18 system directories the root may never be.
const std::vector<std::string>& protectedRootPaths();

// Trims and cleans a configured root. Refuses an empty value, ".", a
// relative path, unresolved ".." and protected system directories.
base::Result<std::string> validateRootPathCandidate(std::string_view value);

// True when the cleaned path, or what its links resolve to, is a protected
// directory or the resolved target of one.
bool isDangerousRootPath(std::string_view cleaned);

// Makes sure the directory exists: an existing directory or link passes;
// a missing one is created (mode 0750, only this one level) and logged.
// Returns whether it was created.
base::Result<bool> ensureRootPathDirectory(const std::string& path);

// Validates, ensures, resolves links (validating the target again) and
// inspects the root for `identity`.
base::Result<rootPathReport> validateAndPrepareRootPath(std::string_view value, const runtimeIdentity& identity);

}  // namespace tolvane
