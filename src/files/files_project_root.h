// What part of the managed root a user may see in the file manager, and how
// a path sent by the browser becomes a path inside that part. Lexical checks
// and link resolution only: the reads and writes themselves go through the
// confined handles of scoped_files.h, which confine a second time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane {

// The managed root that start-up prepared (TOLVANE_ROOT_PATH), trimmed and
// absolute. The one definition: every reader of the managed root asks here.
// Fails with "TOLVANE_ROOT_PATH is not configured" when blank; a failure to
// make it absolute comes back unchanged.
base::Result<std::string> getFileBrowserRoot();

struct FileBrowserAccess {
  std::string root;
  // Paths of the readable projects relative to the root, "/"-separated,
  // without duplicates, ascending in byte order. Empty for an administrator.
  std::vector<std::string> prefixes;
  bool isAdmin = false;
};

// The whole root for a user whose role is exactly "admin" (byte for byte:
// "Admin" is not an administrator here); for anyone else the folders of the
// projects whose effective file access is at least "read" and whose folder
// exists strictly inside the root. Fails with "user not found" for a user
// who is not in the snapshot, and with getFileBrowserRoot's errors. Costs a
// stat per assignment.
base::Result<FileBrowserAccess> getFileBrowserAccess(std::string_view username);

struct ScopedPath {
  std::string absolute;  // in the platform's form
  std::string relative;  // to the root, "/"-separated; "." for the root
};

// Resolves a path the browser sent: "", "." and "/" (after trimming) are the
// root itself; anything else is cleaned as if rooted (so ".." never climbs
// above the top) and joined below the root. A non-administrator's path must
// be one of the prefixes or lie below one ("app" admits "app/x", not
// "application"). The nearest existing ancestor, links resolved, must stay
// inside the root (administrators) or inside the first prefix that contains
// the path. Every refusal is "access denied".
base::Result<ScopedPath> resolveScopedPath(std::string_view requested, const FileBrowserAccess& access);

// No error when `target`, with its links resolved, is `boundary` (links
// resolved) or lies inside it; a target that does not exist yet is judged by
// its nearest existing ancestor. Otherwise "access denied".
base::Result<void> verifyResolvedPathWithinRoot(std::string_view boundary, std::string_view target);

}  // namespace tolvane
