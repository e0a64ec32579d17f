// The file manager's reads and writes, each through a confined directory
// handle opened for that one operation: at the managed root for an
// administrator, at the assigned project that holds the path for anyone
// else. The paths given have already passed resolveScopedPath; the handle
// confines them again, so a link swapped in after that check still cannot
// lead out (the handle answers "... path escapes from parent").
//
// `path` is always absolute and `username` the signed-in user. Errors other
// than the fixed texts below are the platform's, unchanged ("open x: no such
// file or directory", "... file exists").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "docker/compose_discovery.h"
#include "server/file_policy.h"

namespace tolvane {

// Names of the console's own temporary and check files; folder listings
// leave them out.
inline constexpr std::string_view kHiddenEntryPrefix = ".tolvane-";

// One entry of a folder listing.
struct FileBrowserEntry {
  std::string name;
  std::string path;  // relative to the managed root, "/"-separated
  std::string type;  // "directory" or "file" (a link to a folder is a file)
  std::int64_t size = 0;
};

// One folder of a tree; trees hold folders only.
struct FileTreeNode {
  std::string name;
  std::string path;  // relative to the managed root; "." for the root
  std::string type = "directory";
  std::vector<FileTreeNode> children;
};

struct ScopedHandle {
  base::fsx::Dir dir;
  std::string relative;  // of the path asked for, "." for the handle's directory
};

// The handle for `path`. Refusals: "User access is unavailable" (not in the
// snapshot, or disabled), "Path is outside an assigned project" (no
// assignment holds the path), "Path is outside the assigned directory".
// The level of file access is the caller's to check.
base::Result<ScopedHandle> openUserFileRoot(std::string_view username, std::string_view path);

// The file, opened for reading (never waiting on a pipe); the caller owns it.
base::Result<base::fsx::File> openScopedFile(std::string_view username, std::string_view path);

// stat of `path`, links followed inside the handle.
base::Result<base::fsx::FileInfo> statScopedFile(std::string_view username, std::string_view path);

// Creates the folder `path` with the policy's directory mode, its missing
// parents too. With `exclusive` an existing entry of that name fails with
// the platform's already-exists error; without, an existing folder is fine.
base::Result<void> scopedMkdirAll(std::string_view username, std::string_view path, bool exclusive);

// Where written content comes from: fills `buf` with up to `n` bytes, 0 at
// the end.
using ContentReader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

// Writes a whole file, creating missing parent folders with the policy's
// directory mode. With `exclusive` the target itself is created (an existing
// name fails with the already-exists error, and a failed write removes what
// was created); without, the content goes to ".tolvane-" + 32 hex digits
// beside the target, which is renamed over it, so readers see the old or the
// new file and a failure leaves the target as it was. The file gets the
// policy's file mode, or its executable mode when a regular file with an
// execute bit is replaced. Refusal: "A file path is required" for the
// handle's own folder. No temporary survives any way out.
base::Result<void> writeScopedFile(std::string_view username, std::string_view path, const ContentReader& content,
                                   bool exclusive);
base::Result<void> writeScopedFile(std::string_view username, std::string_view path, std::string_view content,
                                   bool exclusive);

// A folder (not a link, not a file) gets the policy's full directory mode
// added to its bits; anything else is left alone.
base::Result<void> applyScopedDirPolicy(base::fsx::Dir& dir, std::string_view relative, const filePolicy& policy);

// Sets the mode bits of the entry (not of a link, which is left alone):
// exactly `mode` with `exact`, else `mode` added to the current bits. The
// group step of the shared policies does nothing in this build.
base::Result<void> applyScopedMetadata(base::fsx::Dir& dir, std::string_view relative, std::uint32_t mode,
                                       bool exact, const filePolicy& policy);

// applyScopedDirPolicy on every folder from the top of `relativeDir` down to
// it; the handle's own folder is never touched, errors are ignored.
void ensureScopedDirectoryPolicy(base::fsx::Dir& dir, std::string_view relativeDir, const filePolicy& policy);

// Renames inside one handle. Refusals: "Moves must stay inside the same
// assigned project" (the two paths belong to different handles), "A file or
// folder with that name already exists".
base::Result<void> renameScopedFile(std::string_view username, std::string_view from, std::string_view to);

// Removes the entry and everything below it (a link is removed, never
// followed). Refusal: "The assigned project directory cannot be deleted" for
// the handle's own folder (an administrator's: the managed root).
base::Result<void> removeScopedFile(std::string_view username, std::string_view path);

// The whole file when it holds at most `limit` bytes, else "File exceeds
// the size limit".
base::Result<std::string> readScopedFile(std::string_view username, std::string_view path, std::int64_t limit);
// The same into `out` (its capacity is reused: a caller reading many files
// allocates once).
base::Result<void> readScopedFileInto(std::string_view username, std::string_view path, std::int64_t limit,
                                      std::string& out);

// The folder's entries, each with its lstat, in name order.
base::Result<std::vector<base::fsx::DirEntryInfo>> readScopedDirectory(std::string_view username,
                                                                      std::string_view path);

// The folder's entries for the browser, names beginning ".tolvane-" left
// out; `relativeFolder` prefixes each entry's path ("." gives bare names).
base::Result<std::vector<FileBrowserEntry>> readScopedFolderEntries(std::string_view username,
                                                                   std::string_view absoluteFolder,
                                                                   std::string_view relativeFolder);

// The folder tree below a folder: every sub-folder (not a link), with no
// depth limit and nothing skipped; a sub-folder that cannot be read is left
// out, its siblings kept.
base::Result<FileTreeNode> scopedDirectoryTree(std::string_view username, std::string_view absoluteFolder,
                                               std::string_view relativeFolder);

// Compose file discovery from `folder`, every stat and listing through the
// user's handles.
base::Result<ComposeFileLocation> discoverScopedProjectComposeFile(std::string_view username,
                                                                   std::string_view folder);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::FileBrowserEntry> {
  using T = tolvane::FileBrowserEntry;
  static constexpr auto list = std::make_tuple(field("name", &T::name), field("path", &T::path),
                                               field("type", &T::type), field("size", &T::size, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::FileTreeNode> {
  using T = tolvane::FileTreeNode;
  static constexpr auto list = std::make_tuple(field("name", &T::name), field("path", &T::path),
                                               field("type", &T::type), field("children", &T::children, omitEmpty));
};
