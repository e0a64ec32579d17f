/*
 * Checks a configured root directory and prepares it for use. The text is validated first, then
 * the directory is created if missing, and only then are links resolved, because resolving needs
 * an existing path. A target that differs from the configured path goes through the same
 * validation again, so a link cannot lead to a protected directory. Each failure returns at once
 * with a message naming the setting.
 */
#include "server/root_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane {
namespace {

using base::Error;
using base::text::quote;

// Gives nullopt when a component of the path is missing or unreadable. The errno is copied
// straight after the call, before other code can change it.
std::optional<std::string> resolveLinks(const std::string& p, int* err = nullptr) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  return base::path::clean(buf);
}

// The protected set widened by what each entry's links resolve to, so that a
// host where /bin points to /usr/bin protects both.
const std::set<std::string, std::less<>>& widenedProtectedSet() {
  // Computed on first use and kept for the life of the process, so links changed later are not
  // noticed. Entries missing on this host stay in the set under their own name.
  static const std::set<std::string, std::less<>> set = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& p : protectedRootPaths()) {
      s.insert(p);
      if (auto resolved = resolveLinks(p)) s.insert(*resolved);
    }
    return s;
  }();
  return set;
}

// "-rwxr-x---": the permission bits in the form `ls -l` prints.
std::string symbolicMode(mode_t mode) {
  std::string out = "-";
  const char* letters = "rwx";
  for (int shift = 6; shift >= 0; shift -= 3) {
    // Walks owner, group and others from the high bit down. For 0750 the digits 7, 5 and 0 give
    // "rwx", "r-x" and "---".
    for (int bit = 0; bit < 3; ++bit) out.push_back((mode >> (shift + 2 - bit)) & 1 ? letters[bit] : '-');
  }
  return out;
}

Error wrapf(std::string prefix, const Error& cause) { return Error::wrap(prefix + ": " + cause.message(), cause); }

}  // namespace

const std::vector<std::string>& protectedRootPaths() {
  static const std::vector<std::string> paths{"/",     "/bin",  "/boot", "/dev",  "/etc",  "/home",
                                              "/lib",  "/lib64", "/opt", "/proc", "/root", "/run",
                                              "/sbin", "/srv",  "/sys",  "/tmp",  "/usr",  "/var"};
  return paths;
}

bool isDangerousRootPath(std::string_view cleaned) {
  const auto& set = widenedProtectedSet();
  // Membership is exact, not by prefix: "/usr" is refused but "/usr/local" passes.
  if (set.contains(cleaned)) return true;
  // A path that does not exist yet cannot be resolved and is judged by its text alone;
  // `validateAndPrepareRootPath` repeats the check after creation if resolving changes the path.
  if (auto resolved = resolveLinks(std::string(cleaned))) return set.contains(*resolved);
  return false;
}

base::Result<std::string> validateRootPathCandidate(std::string_view value) {
  const std::string_view trimmed = base::text::trimSpace(value);
  if (trimmed.empty()) return base::fail("TOLVANE_ROOT_PATH is not configured");
  if (trimmed == ".") {
    return base::fail(fmt::format("TOLVANE_ROOT_PATH={} is relative; configure an absolute path", quote(trimmed)));
  }
  if (!base::path::isAbs(trimmed)) {
    return base::fail(fmt::format("TOLVANE_ROOT_PATH={} is not an absolute path", quote(trimmed)));
  }
  std::string cleaned = base::path::clean(trimmed);
  // Looks at whole elements, so a name such as "..b" is accepted. Cleaning has already folded
  // cases like "/srv/..", which becomes "/" and is refused below.
  for (std::string_view element : base::text::split(cleaned, "/")) {
    if (element == "..") {
      return base::fail(fmt::format("TOLVANE_ROOT_PATH={} contains unresolved traversal", quote(value)));
    }
  }
  if (isDangerousRootPath(cleaned)) {
    return base::fail(
        fmt::format("TOLVANE_ROOT_PATH={} is a protected system directory and cannot be managed", quote(cleaned)));
  }
  return cleaned;
}

base::Result<bool> ensureRootPathDirectory(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so even a dangling link passes here; it fails later, when
  // `validateAndPrepareRootPath` resolves it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
    return base::fail(fmt::format("TOLVANE_ROOT_PATH {} exists but is not a directory", quote(path)));
  }
  // Only a missing entry may be created. Any other error, such as ENOTDIR below a regular file, is
  // reported instead.
  if (errno != ENOENT) {
    return base::fail(wrapf(fmt::format("inspect TOLVANE_ROOT_PATH {}", quote(path)), Error::lastErrno("lstat", path)));
  }
  const std::string parent = base::path::dir(path);
  struct stat pst {};
  // stat follows links, so a parent that is a link to a directory is accepted.
  if (::stat(parent.c_str(), &pst) != 0) {
    return base::fail(wrapf(
        fmt::format("TOLVANE_ROOT_PATH {} does not exist and its parent {} is unusable", quote(path), quote(parent)),
        Error::lastErrno("stat", parent)));
  }
  if (!S_ISDIR(pst.st_mode)) {
    return base::fail(fmt::format("TOLVANE_ROOT_PATH {} does not exist and its parent {} is not a directory",
                                  quote(path), quote(parent)));
  }
  // The umask can remove bits from 0750, while the log line prints the requested mode. If another
  // process creates the entry first, mkdir fails and so does the preparation.
  if (::mkdir(path.c_str(), 0750) != 0) {
    return base::fail(wrapf(fmt::format("create TOLVANE_ROOT_PATH {}", quote(path)), Error::lastErrno("mkdir", path)));
  }
  base::log::printf("rootpath: created {} (mode {})", quote(path), symbolicMode(0750));
  return true;
}

base::Result<rootPathReport> validateAndPrepareRootPath(std::string_view value, const runtimeIdentity& identity) {
  auto cleaned = validateRootPathCandidate(value);
  if (!cleaned) return base::fail(cleaned.error());
  rootPathReport report;
  report.Path = *cleaned;
  report.Identity = identity;
  auto created = ensureRootPathDirectory(*cleaned);
  if (!created) return base::fail(created.error());
  report.Created = *created;
  int err = 0;
  auto resolved = resolveLinks(*cleaned, &err);
  if (!resolved) {
    return base::fail(wrapf(fmt::format("resolve TOLVANE_ROOT_PATH {}", quote(*cleaned)),
                            Error::fromErrno("lstat", *cleaned, err)));
  }
  // The difference may come from any component, not just the last one.
  if (*resolved != *cleaned) {
    auto again = validateRootPathCandidate(*resolved);
    if (!again) {
      return base::fail(wrapf(fmt::format("TOLVANE_ROOT_PATH {} resolves to {}", quote(*cleaned), quote(*resolved)),
                              again.error()));
    }
    base::log::printf("rootpath: {} resolves through a symlink to {}", quote(*cleaned), quote(*resolved));
  }
  // From here on the report and the messages use the resolved path.
  report.Path = *resolved;
  struct stat st {};
  if (::stat(report.Path.c_str(), &st) != 0) {
    return base::fail(wrapf(fmt::format("stat TOLVANE_ROOT_PATH {}", quote(report.Path)),
                            Error::lastErrno("stat", report.Path)));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("TOLVANE_ROOT_PATH {} is not a directory", quote(report.Path)));
  // One bit for others is enough: 0755 leaves 5 and sets the flag, 0750 leaves 0.
  report.WorldAccessible = (st.st_mode & 0007) != 0;
  return report;
}

}  // namespace tolvane
