#include "files/scoped_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "server/env.h"
#include "server/runtime_identity.h"

namespace tolvane {
namespace {

namespace fsx = base::fsx;
namespace path = base::path;

base::Result<std::string> absolutePath(std::string_view p) {
  if (path::isAbs(p)) return path::clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::fail(base::Error::lastErrno("getwd"));
  return path::join({buf, p});
}

// Creates every missing folder of `relativeDir` beneath the handle.
base::Result<void> mkdirAllBeneath(fsx::Dir& dir, std::string_view relativeDir, mode_t mode) {
  if (relativeDir.empty() || relativeDir == ".") return {};
  std::string built;
  for (std::string_view part : base::text::split(relativeDir, "/")) {
    if (part.empty() || part == ".") continue;
    built = built.empty() ? std::string(part) : built + "/" + std::string(part);
    auto made = dir.mkdir(built, mode);
    if (made) continue;
    if (!made.error().hasErrno(EEXIST)) return made;
    auto info = dir.stat(built);
    if (!info) return base::fail(std::move(info.error()));
    if (!info->isDir()) return base::fail(base::Error::fromErrno("mkdir", built, ENOTDIR));
  }
  return {};
}

}  // namespace

base::Result<ScopedHandle> openUserFileRoot(std::string_view username, std::string_view requested) {
  auto user = getUser(username);
  if (user == nullptr || !user->Enabled) return base::fail("User access is unavailable");
  auto target = absolutePath(base::text::trimSpace(requested));
  if (!target) return base::fail(std::move(target.error()));
  std::string root;
  if (user->Role == "admin") {
    const std::string configured = appEnv("TOLVANE_ROOT_PATH");
    if (configured.empty()) return base::fail("TOLVANE_ROOT_PATH is not configured");
    auto abs = absolutePath(configured);
    if (!abs) return base::fail(std::move(abs.error()));
    root = std::move(*abs);
  } else {
    auto project = projectForContainedPath(username, *target);
    if (!project) return base::fail("Path is outside an assigned project");
    root = project->root;
  }
  auto rel = path::rel(root, *target);
  if (!rel || *rel == ".." || rel->starts_with("../")) return base::fail("Path is outside the assigned directory");
  auto dir = fsx::Dir::open(root);
  if (!dir) return base::fail(std::move(dir.error()));
  return ScopedHandle{std::move(*dir), std::move(*rel)};
}

base::Result<void> writeScopedFile(std::string_view username, std::string_view target, std::string_view content,
                                   bool exclusive) {
  auto handle = openUserFileRoot(username, target);
  if (!handle) return base::fail(std::move(handle.error()));
  fsx::Dir& dir = handle->dir;
  const std::string& rel = handle->relative;
  if (rel == ".") return base::fail("A file path is required");
  const filePolicy policy = currentFilePolicy();
  const std::string parent = path::dir(rel);
  if (auto made = mkdirAllBeneath(dir, parent, policy.DirMode); !made) return made;

  mode_t mode = policy.FileMode;
  if (auto existing = dir.lstat(rel); existing && existing->isRegular() && (existing->perm() & 0111) != 0) {
    mode = policy.ExecMode;
  }
  std::string name = rel;
  if (!exclusive) {
    auto random = base::crypto::randomBytes(16);
    if (!random) return base::fail(std::move(random.error()));
    name = path::join({parent, std::string(kHiddenEntryPrefix) + base::crypto::hexEncode(*random)});
  }
  auto file = dir.openFile(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return base::fail(std::move(file.error()));
  auto written = [&]() -> base::Result<void> {
    if (auto w = file->write(content); !w) return w;
    // The umask narrowed the mode the file was created with.
    if (::fchmod(file->fd(), mode) != 0) return base::fail(base::Error::lastErrno("chmod", name));
    // A shared policy hands its files to the service group.
    if (policy.Sharing() && policy.GID >= 0 &&
        ::fchown(file->fd(), static_cast<uid_t>(-1), static_cast<gid_t>(policy.GID)) != 0) {
      return base::fail(base::Error::lastErrno("chown", name));
    }
    if (auto closed = file->close(); !closed) return closed;
    if (!exclusive) return dir.rename(name, rel);
    return {};
  }();
  if (!written) {
    (void)dir.remove(name);  // best effort: the temporary, or the half-written new file
    return written;
  }
  return {};
}

}  // namespace tolvane
