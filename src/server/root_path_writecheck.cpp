/*
 * Proves that the managed root can be used by running real file operations in it rather than by
 * reading permission bits. verifyRootPathWritable draws a random name, takes a file and then a
 * directory through their whole life, and wraps the first failing step's error in text that names
 * the step. A guard object removes leftovers on the way out. cleanStaleWriteChecks finds entries
 * by the same prefix, so it can also clear those of a run that was killed before its guard ran.
 */
#include "server/root_path_writecheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fsx/fsx.h"
#include "base/text/quote.h"
#include "server/env.h"
#include "server/platform.h"

namespace tolvane {
namespace {

using base::Error;
using base::text::quote;

constexpr std::string_view kContent = "tolvane write verification\n";

base::Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(Error::lastErrno("open", path));
  // The error is already held in `written` before close runs, so close cannot overwrite the errno
  // it came from.
  if (auto written = base::fsx::writeAll(fd, data, path); !written) {
    ::close(fd);
    return written;
  }
  // Some filesystems report a delayed write error only at close, so a failing close counts as a
  // failed write.
  if (::close(fd) != 0) return base::fail(Error::lastErrno("close", path));
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::lastErrno("open", path));
  std::string out;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before close, which may change errno.
      Error e = Error::lastErrno("read", path);
      ::close(fd);
      return base::fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ::remove unlinks a file or removes an empty directory, so this serves both; a directory that
// still has entries makes it fail.
base::Result<> removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) return base::fail(Error::lastErrno("remove", path));
  return {};
}

// The error_code overload keeps filesystem errors from being thrown, which matters because the
// Cleanup destructor calls this.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Error wrapf(std::string prefix, const Error& cause) { return Error::wrap(prefix + ": " + cause.message(), cause); }

}  // namespace

base::Result<std::string> writeCheckSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may return fewer bytes than asked: after 5 of 8, the next call asks for 3 at offset
  // 5. EINTR only repeats the call.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(Error::lastErrno("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // The two-digit padding keeps the length at 16: byte 0x0a gives "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void cleanStaleWriteChecks(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  // Names are copied first and deleted after closedir, because readdir may reuse its entry and
  // removing entries during the scan could disturb it.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() > kWriteCheckPrefix.size() && name.starts_with(kWriteCheckPrefix)) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) removeAll(root + "/" + name);
}

base::Result<> verifyRootPathWritable(const std::string& root) {
  auto suffix = writeCheckSuffix();
  if (!suffix) return base::fail(wrapf("generate write-check name", suffix.error()));
  const std::string base = root + "/" + std::string(kWriteCheckPrefix) + *suffix;
  const std::string testFile = base;
  const std::string renamed = base + ".renamed";
  const std::string testDir = base + ".dir";
  const std::string nested = testDir + "/nested";
  // Declared after the paths it refers to, so it is destroyed before them. It runs on every return
  // below; after a full pass the paths are already gone and its failing removals are ignored.
  struct Cleanup {
    const std::string& nested;
    const std::string& testDir;
    const std::string& renamed;
    const std::string& testFile;
    ~Cleanup() {
      ::remove(nested.c_str());
      removeAll(testDir);
      ::remove(renamed.c_str());
      ::remove(testFile.c_str());
    }
  } cleanup{nested, testDir, renamed, testFile};

  if (auto r = writeFile(testFile, kContent, 0640); !r) {
    return base::fail(wrapf(fmt::format("create test file {}", quote(testFile)), r.error()));
  }
  if (::rename(testFile.c_str(), renamed.c_str()) != 0) {
    // Saved at once, since the formatting below may change errno.
    const int err = errno;
    Error e = Error::fromErrno(fmt::format("rename {}", testFile), renamed, err);
    return base::fail(wrapf(fmt::format("rename test file {} to {}", quote(testFile), quote(renamed)), e));
  }
  auto back = readFile(renamed);
  if (!back) return base::fail(wrapf(fmt::format("read back test file {}", quote(renamed)), back.error()));
  if (*back != kContent) {
    return base::fail(fmt::format("test file {} read back {} bytes, expected {}", quote(renamed), back->size(),
                                  kContent.size()));
  }
  if (auto r = removePath(renamed); !r) {
    return base::fail(wrapf(fmt::format("delete test file {}", quote(renamed)), r.error()));
  }
  if (::mkdir(testDir.c_str(), 0750) != 0) {
    return base::fail(
        wrapf(fmt::format("create test directory {}", quote(testDir)), Error::lastErrno("mkdir", testDir)));
  }
  if (auto r = writeFile(nested, kContent, 0640); !r) {
    return base::fail(wrapf(fmt::format("create file inside test directory {}", quote(testDir)), r.error()));
  }
  if (auto r = removePath(nested); !r) {
    return base::fail(wrapf(fmt::format("delete file inside test directory {}", quote(testDir)), r.error()));
  }
  if (auto r = removePath(testDir); !r) {
    return base::fail(wrapf(fmt::format("delete test directory {}", quote(testDir)), r.error()));
  }
  return {};
}

std::string writeFailureHint(std::string_view root, const runtimeIdentity& identity) {
  return fmt::format(
      "The runtime user {} could not complete a create/rename/read/delete cycle in this directory.\n"
      "Common causes:\n"
      "  - ownership or permissions: sudo {} -repair-permissions\n"
      "  - the filesystem is mounted read-only, or is full\n"
      "  - SELinux or AppArmor is denying access (check: sudo ausearch -m avc -ts recent)\n"
      "  - a systemd sandbox is blocking it: confirm ReadWritePaths={} in {}",
      identity.String(), executableInvocation(), root, systemdUnitPath());
}

}  // namespace tolvane
