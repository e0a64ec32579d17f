/*
 * Carries out file operations on behalf of a user, confined to a folder handle. Operations start,
 * directly or through another function here, at openUserFileRoot, which looks the user up, chooses
 * the base folder and returns an open handle with the path relative to it; the work then goes
 * through that handle. Creating and writing also apply the current file policy to new entries and
 * to the folders above them. Listings and trees carry a second, root-relative path that serves
 * only to label the results.
 */
#include "files/scoped_files.h"

#include <fcntl.h>

#include <memory>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/path/path.h"
#include "files/files_project_root.h"
#include "server/platform.h"
#include "server/runtime_identity.h"

namespace tolvane {

namespace {

namespace fsx = base::fsx;
namespace path = base::path;

constexpr std::size_t kCopyChunk = 64 * 1024;

// An empty folder or "." adds nothing, so an entry at the top is "a.txt" and not "./a.txt".
std::string joinRelative(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string out(folder);
  out.append("/").append(name);
  return out;
}

// ".tolvane-" and 32 lower-case hex digits of 16 random bytes.
base::Result<std::string> temporaryName() {
  // The hidden prefix keeps a half-written temporary out of readScopedFolderEntries, which skips
  // names that start with it.
  auto bytes = base::crypto::randomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(kHiddenEntryPrefix) + base::crypto::hexEncode(*bytes);
}

// A reader signals the end by returning 0, and may return fewer bytes than asked before that. With
// a full reader, 150,000 bytes arrive as 65,536, 65,536 and 18,928, then 0.
base::Result<void> copyInto(fsx::File& file, const ContentReader& content) {
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    auto n = content(buffer.get(), kCopyChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto written = file.write(std::string_view(buffer.get(), *n)); !written) return written;
  }
}

// Keeps only the rwx bits for creation. A DirMode of 02775 is passed as 0775; the remaining bits
// come later from applyScopedMetadata.
std::uint32_t permissionBits(mode_t mode) { return static_cast<std::uint32_t>(mode) & 0777; }

}  // namespace

// The base is the managed root for an administrator and the containing project's root for others.
// With base /srv/root/web, the path /srv/root/web/a.txt gives "a.txt", and the base itself gives
// ".", which callers that write or delete must refuse. The user is looked up on each call, so
// disabling an account takes effect at its next operation.
base::Result<ScopedHandle> openUserFileRoot(std::string_view username, std::string_view p) {
  auto user = getUser(username);
  if (!user || !user->Enabled) return base::fail("User access is unavailable");
  auto root = getFileBrowserRoot();
  if (!root) return std::unexpected(root.error());
  std::string base = std::move(*root);
  if (user->Role != "admin") {
    auto project = projectForContainedPath(username, p);
    if (!project) return base::fail("Path is outside an assigned project");
    base = std::move(project->root);
  }
  auto relative = path::rel(base, p);
  if (!relative || !pathWithinBase(base, p)) return base::fail("Path is outside the assigned directory");
  auto dir = fsx::Dir::open(base);
  if (!dir) return std::unexpected(dir.error());
  return ScopedHandle{std::move(*dir), std::move(*relative)};
}

base::Result<fsx::File> openScopedFile(std::string_view username, std::string_view p) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  return handle->dir.openFile(handle->relative, O_RDONLY);
}

base::Result<fsx::FileInfo> statScopedFile(std::string_view username, std::string_view p) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  return handle->dir.stat(handle->relative);
}

// Missing parents are created in both modes; `exclusive` concerns only the last folder, which must
// then be new. Policy failures on the parents are ignored, but one on the requested folder is
// returned.
base::Result<void> scopedMkdirAll(std::string_view username, std::string_view p, bool exclusive) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  const filePolicy policy = currentFilePolicy();
  const std::uint32_t dirPerm = permissionBits(policy.DirMode);
  const std::string parent = path::dir(handle->relative);
  if (parent != ".") {
    if (auto made = handle->dir.mkdirAll(parent, dirPerm); !made) return made;
  }
  ensureScopedDirectoryPolicy(handle->dir, parent, policy);
  auto made = exclusive ? handle->dir.mkdir(handle->relative, dirPerm) : handle->dir.mkdirAll(handle->relative, dirPerm);
  if (!made) return made;
  return applyScopedDirPolicy(handle->dir, handle->relative, policy);
}

// A normal write fills a temporary beside the target and renames it over, so readers see the old
// content or the new, never a part. An exclusive write creates the target under its own name and
// fails if that name is taken; its content is visible while it is being written.
base::Result<void> writeScopedFile(std::string_view username, std::string_view p, const ContentReader& content,
                                   bool exclusive) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  fsx::Dir& dir = handle->dir;
  const std::string& target = handle->relative;
  if (target == ".") return base::fail("A file path is required");

  const filePolicy policy = currentFilePolicy();
  const std::string parent = path::dir(target);
  if (parent != ".") {
    if (auto made = dir.mkdirAll(parent, permissionBits(policy.DirMode)); !made) return made;
  }
  ensureScopedDirectoryPolicy(dir, parent, policy);

  std::uint32_t mode = static_cast<std::uint32_t>(policy.FileMode);
  // A replaced script stays executable: 0750 & 0111 is 0110, not zero, so ExecMode is chosen.
  // lstat keeps a link from lending its target's bits, since the rename replaces the link itself.
  if (!exclusive) {
    auto existing = dir.lstat(target);
    if (existing && existing->isRegular() && (existing->mode & 0111) != 0) {
      mode = static_cast<std::uint32_t>(policy.ExecMode);
    }
  }

  std::string name = target;
  if (!exclusive) {
    auto tmp = temporaryName();
    if (!tmp) return std::unexpected(tmp.error());
    // The temporary shares the target's folder because a rename cannot cross file systems.
    name = joinRelative(parent, *tmp);
  }

  // Whatever happens below, no temporary is left behind, and an exclusive
  // write that failed takes back what it created.
  bool created = false;
  bool done = false;
  // Holds references, so it sees the flags as they stand on return. `file` is declared later and
  // is therefore destroyed before the removal runs.
  struct Cleanup {
    fsx::Dir& dir;
    const std::string& name;
    const bool& created;
    const bool& done;
    ~Cleanup() {
      if (created && !done) (void)dir.remove(name);
    }
  } cleanup{dir, name, created, done};

  auto file = dir.openFile(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return std::unexpected(file.error());
  // Set only after O_EXCL has succeeded; otherwise a refused exclusive write would delete the file
  // that was already there.
  created = true;
  if (auto copied = copyInto(*file, content); !copied) return copied;
  // Some file systems report a failed write only at close, so this result must be known before the
  // rename replaces good content.
  if (auto closed = file->close(); !closed) return closed;
  // Creation is subject to the umask: 0664 under 022 starts as 0644, and the exact mode restores
  // 0664. Doing this before the rename means the target never appears with the wrong bits.
  if (auto applied = applyScopedMetadata(dir, name, mode, true, policy); !applied) return applied;
  if (exclusive) {
    done = true;
    return {};
  }
  if (auto renamed = dir.rename(name, target); !renamed) return renamed;
  done = true;
  return {};
}

base::Result<void> writeScopedFile(std::string_view username, std::string_view p, std::string_view content,
                                   bool exclusive) {
  // The offset lives across calls of the reader; once it reaches the size, the reader returns 0.
  // Empty content does so at once and leaves an empty file.
  std::size_t offset = 0;
  return writeScopedFile(
      username, p,
      [&](char* buf, std::size_t n) -> base::Result<std::size_t> {
        const std::size_t k = std::min(n, content.size() - offset);
        std::copy_n(content.data() + offset, k, buf);
        offset += k;
        return k;
      },
      exclusive);
}

// Links and non-folders are left alone and count as success. Folder bits are only added, never
// taken away.
base::Result<void> applyScopedDirPolicy(fsx::Dir& dir, std::string_view relative, const filePolicy& policy) {
  auto info = dir.lstat(relative);
  if (!info) return std::unexpected(info.error());
  if (info->isSymlink() || !info->isDir()) return {};
  return applyScopedMetadata(dir, relative, static_cast<std::uint32_t>(policy.DirMode), false, policy);
}

// With `exact` the entry ends up with precisely `mode`; without it, missing bits are added. For
// mode 0755, a folder at 0700 becomes 0755 and one at 0777 stays so, while `exact` would bring
// 0777 down to 0755.
base::Result<void> applyScopedMetadata(fsx::Dir& dir, std::string_view relative, std::uint32_t mode, bool exact,
                                       const filePolicy& policy) {
  auto info = dir.lstat(relative);
  if (!info) return std::unexpected(info.error());
  if (info->isSymlink()) return {};
  // O_NOFOLLOW: an entry swapped for a link meanwhile is refused, never
  // followed to what it points at.
  auto file = dir.openFile(relative, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  // The bits are read and changed through the same open file, so both steps concern one entry even
  // if its name is reused.
  auto opened = file->stat();
  if (!opened) return std::unexpected(opened.error());
  const std::uint32_t current = opened->perm();
  const std::uint32_t wanted = exact ? (mode & 07777) : ((mode & 07777) | current);
  // Skipping a needless chmod matters for entries owned by someone else, where the call would fail
  // although the bits are already right.
  if (wanted != current) {
    if (auto changed = file->chmod(wanted); !changed) return changed;
  }
  // The group step of the shared policies: nothing to do in this build.
  (void)policy;
  return {};
}

// Applies the policy from the outermost folder inwards: "a/b/c" touches "a", "a/b" and "a/b/c".
// The base folder itself is never changed, and failures are dropped so that one folder does not
// stop the caller's operation.
void ensureScopedDirectoryPolicy(fsx::Dir& dir, std::string_view relativeDir, const filePolicy& policy) {
  const std::string cleaned = path::clean(relativeDir);
  if (cleaned == "." || cleaned.empty()) return;
  std::string sofar;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    std::string_view part = std::string_view(cleaned).substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!sofar.empty()) sofar.push_back('/');
      sofar.append(part);
      (void)applyScopedDirPolicy(dir, sofar, policy);
    }
    // After the last part `slash` equals the size, so this moves past the end and stops the loop.
    start = slash + 1;
  }
}

base::Result<void> renameScopedFile(std::string_view username, std::string_view from, std::string_view to) {
  auto source = openUserFileRoot(username, from);
  if (!source) return std::unexpected(source.error());
  auto target = openUserFileRoot(username, to);
  if (!target) return std::unexpected(target.error());
  // The rename below uses the source's handle for both names. With different bases, the target's
  // relative path would point into the wrong project.
  if (source->dir.path() != target->dir.path()) {
    return base::fail("Moves must stay inside the same assigned project");
  }
  // A rename would silently replace an existing file. lstat also counts a link whose target is
  // gone as taken.
  if (source->dir.lstat(target->relative)) return base::fail("A file or folder with that name already exists");
  return source->dir.rename(source->relative, target->relative);
}

base::Result<void> removeScopedFile(std::string_view username, std::string_view p) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  if (handle->relative == ".") return base::fail("The assigned project directory cannot be deleted");
  return handle->dir.removeAll(handle->relative);
}

// On failure `out` may hold the part read so far, so use it only after success. It is cleared
// first, which lets a caller reuse one string for many files.
base::Result<void> readScopedFileInto(std::string_view username, std::string_view p, std::int64_t limit,
                                      std::string& out) {
  out.clear();
  auto file = openScopedFile(username, p);
  if (!file) return std::unexpected(file.error());
  // One byte beyond the limit tells a full file from one too long: with limit 10, a file of 10
  // bytes passes, and a longer one stops at 11 and fails. A negative limit refuses even an empty
  // file.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
  // Read through a buffer of our own: growing `out` by a whole chunk before
  // each read would clear that chunk first, for every small file of a search.
  char buffer[16 * 1024];
  while (out.size() < cap) {
    auto n = file->read(buffer, std::min(sizeof buffer, cap - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  if (static_cast<std::int64_t>(out.size()) > limit) return base::fail("File exceeds the size limit");
  return {};
}

base::Result<std::string> readScopedFile(std::string_view username, std::string_view p, std::int64_t limit) {
  std::string out;
  if (auto read = readScopedFileInto(username, p, limit, out); !read) return std::unexpected(read.error());
  return out;
}

base::Result<std::vector<fsx::DirEntryInfo>> readScopedDirectory(std::string_view username, std::string_view p) {
  auto handle = openUserFileRoot(username, p);
  if (!handle) return std::unexpected(handle.error());
  return handle->dir.readDirInfo(handle->relative);
}

// Access and listing go by absoluteFolder, while relativeFolder only builds the entry paths, so
// both must name the same folder.
base::Result<std::vector<FileBrowserEntry>> readScopedFolderEntries(std::string_view username,
                                                                   std::string_view absoluteFolder,
                                                                   std::string_view relativeFolder) {
  auto listed = readScopedDirectory(username, absoluteFolder);
  if (!listed) return std::unexpected(listed.error());
  std::vector<FileBrowserEntry> entries;
  entries.reserve(listed->size());
  for (auto& item : *listed) {
    if (item.entry.name.starts_with(kHiddenEntryPrefix)) continue;
    FileBrowserEntry entry;
    entry.path = joinRelative(relativeFolder, item.entry.name);
    if (item.entry.isDir()) {
      entry.type = "directory";
    } else {
      entry.type = "file";
      // Without details from the listing the size keeps its default; the entry is still shown.
      if (item.info) entry.size = static_cast<std::int64_t>(item.info->size);
    }
    // Moved last because the path above is built from this name.
    entry.name = std::move(item.entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Adds to `node` the sub-folders among `entries`, the listing of `at` below
// `dir`. Each is walked through a handle of its own, opened from its parent
// without following a final link, so the user's handle is opened once for
// the whole tree and every folder is listed once.
void addSubfolders(const fsx::Dir& dir, std::string_view at, const std::vector<fsx::DirEntry>& entries,
                   FileTreeNode& node) {
  for (const fsx::DirEntry& entry : entries) {
    if (!entry.isDir()) continue;
    auto sub = dir.openDir(joinRelative(at, entry.name), /*followLinks=*/false);
    // A folder that cannot be opened or listed is left out with everything below it, and its
    // siblings are still walked.
    if (!sub) continue;
    auto listed = sub->readDir(".");
    if (!listed) continue;
    FileTreeNode child;
    child.name = entry.name;
    child.path = joinRelative(node.path, entry.name);
    // The child has its own handle, so its listing is at "."; the full path travels in child.path.
    // Each level keeps its handle during the recursion, so open handles grow with depth.
    addSubfolders(*sub, ".", *listed, child);
    node.children.push_back(std::move(child));
  }
}

}  // namespace

// Only a failure on the top folder is returned as an error; those further down just shorten the
// tree.
base::Result<FileTreeNode> scopedDirectoryTree(std::string_view username, std::string_view absoluteFolder,
                                               std::string_view relativeFolder) {
  auto handle = openUserFileRoot(username, absoluteFolder);
  if (!handle) return std::unexpected(handle.error());
  auto listed = handle->dir.readDir(handle->relative);
  if (!listed) return std::unexpected(listed.error());
  FileTreeNode node;
  node.name = path::base(absoluteFolder);
  node.path = std::string(relativeFolder);
  addSubfolders(handle->dir, handle->relative, *listed, node);
  return node;
}

base::Result<ComposeFileLocation> discoverScopedProjectComposeFile(std::string_view username,
                                                                   std::string_view folder) {
  // Both callbacks go through openUserFileRoot, so each path that discovery tries is checked
  // against the user's access anew.
  const std::string user(username);
  return discoverProjectComposeFileWithAccess(
      folder, [&](const std::string& p) { return statScopedFile(user, p); },
      [&](const std::string& p) -> base::Result<std::vector<fsx::DirEntry>> {
        // Discovery reads only names and types: no lstat per entry.
        auto handle = openUserFileRoot(user, p);
        if (!handle) return std::unexpected(handle.error());
        return handle->dir.readDir(handle->relative);
      });
}

}  // namespace tolvane
