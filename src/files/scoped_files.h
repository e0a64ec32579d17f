// The file manager's writes under a user's file root, through a confined
// directory handle opened for that one operation: at the managed root for
// an administrator, at the assigned project that holds the path for anyone
// else. The handle confines the path again after every lexical check, so a
// link swapped in later still cannot lead out ("... path escapes from
// parent").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsx/fsx.h"

namespace tolvane {

// Names of the console's own temporary and check files.
inline constexpr std::string_view kHiddenEntryPrefix = ".tolvane-";

struct ScopedHandle {
  base::fsx::Dir dir;
  std::string relative;  // of the path asked for, "." for the handle's directory
};

// The handle for the absolute `path`: the managed root (TOLVANE_ROOT_PATH)
// for a user whose role is exactly "admin", else the first assigned project
// whose root holds the path. Refusals: "User access is unavailable" (not in
// the snapshot, or disabled), "Path is outside an assigned project",
// "Path is outside the assigned directory". The level of file access is the
// caller's to check.
base::Result<ScopedHandle> openUserFileRoot(std::string_view username, std::string_view path);

// Writes a whole file, creating missing parent folders with the policy's
// directory mode. With `exclusive` the target itself is created (an existing
// name fails with the already-exists error, and a failed write removes what
// was created); without, the content goes to ".tolvane-" + 32 hex digits
// beside the target, which is renamed over it, so readers see the old or the
// new file and a failure leaves the target as it was. The file gets the
// policy's file mode, or its executable mode when a regular file with an
// execute bit is replaced, and a sharing policy's group. Refusal: "A file
// path is required" for the handle's own folder. No temporary survives any
// way out.
base::Result<void> writeScopedFile(std::string_view username, std::string_view path, std::string_view content,
                                   bool exclusive);

}  // namespace tolvane
