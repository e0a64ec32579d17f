/*
 * Wraps the system's file calls so that failures come back as errors naming the operation and the
 * path, with partial writes and interrupted reads handled inside. Free functions take ordinary
 * paths; Dir holds a directory descriptor and resolves names through openBeneath, where the kernel
 * keeps the lookup under that directory. Dir operations that rename, remove or atomically replace
 * an entry first open its parent, then act on a single element relative to it. Both families share
 * the helpers for listing, recursive removal and atomic writing, and names holding a NUL byte are
 * turned away before a system call sees them.
 */
#include "base/fsx/fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/path/path.h"

namespace tolvane::base::fsx {

const ErrorKind errEscapes{"path escapes from parent"};

// Empty data succeeds without a write call. On failure an unknown part of the data may already
// have been written, because the loop does not undo earlier rounds.
Result<void> writeAll(int fd, std::string_view data, std::string_view display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::lastErrno("write", display));
    }
    // write may accept fewer bytes than offered. If 10 bytes are given and 4 are taken, the next
    // round offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// ---- small utilities ------------------------------------------------------------

// Closes a descriptor at scope end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Empties the source, so that just one of the two destructors closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands ownership to the caller. Code that must see the result of close uses this, since the
  // destructor drops it.
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string join(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return path::clean(joined);
}

// Splits a path into the directory that holds its last element and that
// element, trailing slashes ignored ("a/b/" -> "a", "b"; "b" -> ".", "b").
std::pair<std::string, std::string> splitParent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/" comes out as {"/", ""} and an empty path as {".", ""}. That empty element is what
  // isSpecialName later rejects.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// A string_view may carry a NUL in the middle, while the system calls stop at it: "a\0b" would act
// on "a".
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The refusal of a name that the system would cut short at a NUL byte.
std::unexpected<Error> nulRefused(std::string_view op, std::string_view name) {
  return std::unexpected(Error::fromErrno(op, name, EINVAL));
}

// Names that do not denote an entry inside a parent directory, and so cannot be the target of a
// create, rename or unlink there.
bool isSpecialName(std::string_view base) { return base.empty() || base == "." || base == ".." || base == "/"; }

FileInfo toFileInfo(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the whole mode, file type and permission bits together; the isDir, isRegular and
  // isSymlink tests need the type bits.
  info.mode = st.st_mode;
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.nlink = st.st_nlink;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

Result<std::string> readAllFd(int fd, std::string_view display) {
  std::string out;
  struct stat st;
  // The size is just a hint to save reallocations. The loop below reads until the end, so a file
  // that grows, or one that reports size 0 yet has content, is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking open of a pipe with a writer but nothing written.
      if (errno == EAGAIN) return out;
      return std::unexpected(Error::lastErrno("read", display));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Lists an open directory (consumes `fd`), sorted by name. With `describe`
// each entry also gets its lstat, taken relative to the open directory.
Result<std::vector<DirEntryInfo>> listDirInfo(int fd, std::string_view display, bool describe) {
  // On success the stream owns the descriptor and closedir closes it. On failure ownership stays
  // here, hence the explicit close in the branch below.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error::fromErrno("readdirent", display, err));
  }
  std::vector<DirEntryInfo> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(Error::fromErrno("readdirent", display, err));
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntryInfo item;
    item.entry.name = std::string(name);
    // Some file systems report no type here. The entry then keeps type 0, which makes the block
    // below ask fstatat for it.
    switch (d->d_type) {
      case DT_DIR: item.entry.type = S_IFDIR; break;
      case DT_REG: item.entry.type = S_IFREG; break;
      case DT_LNK: item.entry.type = S_IFLNK; break;
      case DT_FIFO: item.entry.type = S_IFIFO; break;
      case DT_SOCK: item.entry.type = S_IFSOCK; break;
      case DT_CHR: item.entry.type = S_IFCHR; break;
      case DT_BLK: item.entry.type = S_IFBLK; break;
      default: break;
    }
    if (describe || item.entry.type == 0) {
      struct stat st;
      // When this fails for an entry whose type is already known, the entry is still listed, with
      // its info left as it was constructed.
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.entry.type = st.st_mode & S_IFMT;
        if (describe) item.info = toFileInfo(st, item.entry.name);
      } else if (errno == ENOENT && item.entry.type == 0) {
        continue;  // removed while we listed
      }
    }
    entries.push_back(std::move(item));
  }
  ::closedir(dir);
  // readdir gives no useful order; sorting makes listings repeatable and gives walk its visiting
  // order.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.entry.name < b.entry.name; });
  return entries;
}

Result<std::vector<DirEntry>> listDir(int fd, std::string_view display) {
  auto listed = listDirInfo(fd, display, false);
  if (!listed) return std::unexpected(listed.error());
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (auto& item : *listed) entries.push_back(std::move(item.entry));
  return entries;
}

// Removes `name` inside `parent` and, for a directory, everything beneath
// it. Every step works on a descriptor and a single name, so a link swapped
// in during the removal is unlinked, never followed.
Result<void> removeAllAt(int parent, const std::string& name, const std::string& display) {
  // Each pass looks at the name afresh, because another process may change it between the calls.
  // Up to three passes may be repeated after such a change; the fourth reports its error.
  for (int attempt = 0;; ++attempt) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(Error::lastErrno("lstat", display));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      if (errno == EISDIR && attempt < 3) continue;  // replaced by a directory meanwhile
      return std::unexpected(Error::lastErrno("unlinkat", display));
    }
    // O_NOFOLLOW matters although fstatat just saw a directory: the name could have become a link
    // since then, and the open then fails instead of entering the link's target.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      if ((errno == ENOTDIR || errno == ELOOP) && attempt < 3) continue;  // no longer a directory
      return std::unexpected(Error::lastErrno("openfdat", display));
    }
    Fd dirFd(fd);
    // listDir closes the descriptor it is given, while dirFd must stay open as the base for the
    // children. The copy shares its read position, which does no harm because every pass opens the
    // directory anew.
    int listFd = ::dup(fd);
    if (listFd < 0) return std::unexpected(Error::lastErrno("openfdat", display));
    auto entries = listDir(listFd, display);
    if (!entries) return std::unexpected(entries.error());
    // The listing is complete before the first removal, so deleting entries cannot disturb the
    // reading of the directory. The first child that fails ends the removal, with earlier siblings
    // already gone.
    for (const auto& entry : *entries) {
      auto removed = removeAllAt(dirFd.get(), entry.name, display + "/" + entry.name);
      if (!removed) return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    // Something was created inside while we emptied it: go again, a few times.
    if ((errno == ENOTEMPTY || errno == EEXIST) && attempt < 3) continue;
    return std::unexpected(Error::lastErrno("unlinkat", display));
  }
}

std::string randomSuffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the buffer is filled in
  // steps.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: fall back to something unique enough for
      // a name that is opened with O_EXCL anyway.
      auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      // Fills the buffer from the lowest byte of the clock value upwards, overwriting random bytes
      // already received.
      for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(t);
        t >>= 8;
      }
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high half first: 0xA7 becomes kHex[10] and kHex[7], "a7". Eight
    // bytes make 16 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes `data` to a temporary beside `name` inside `dirFd` and renames it
// over `name`. `dirDisplay` and `display` are the directory and target as
// the caller named them, for error texts.
Result<void> atomicWriteAt(int dirFd, const std::string& name, std::string_view dirDisplay, std::string_view display,
                           std::string_view data, std::uint32_t perm) {
  std::string tmpName;
  int fd = -1;
  // A taken name is worth another random try; a different error would come back for the next name
  // as well, so it ends the loop.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmpName = ".tolvane-" + randomSuffix();
    // O_EXCL guarantees a new file, so an existing one is never written into. Mode 0600 keeps the
    // content from other users until the wanted permissions are set.
    fd = ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  std::string tmpDisplay = join(dirDisplay, tmpName);
  if (fd < 0) return std::unexpected(Error::lastErrno("open", tmpDisplay));

  // Callers build the error before this runs, so the close and unlink in here cannot change the
  // errno it was made from.
  auto failed = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // The order counts: content and permissions are in place before the rename, so someone opening
  // the target name finds the old file or the finished new one, not a half-written one.
  if (auto written = writeAll(fd, data, tmpDisplay); !written) return failed(written.error());
  if (::fsync(fd) != 0) return failed(Error::lastErrno("sync", tmpDisplay));
  // fchmod is not subject to the umask: the file gets exactly `perm`.
  if (::fchmod(fd, perm) != 0) return failed(Error::lastErrno("chmod", tmpDisplay));
  int closed = ::close(fd);
  // Cleared before the result is checked, so that failed does not close the same number a second
  // time.
  fd = -1;
  if (closed != 0) return failed(Error::lastErrno("close", tmpDisplay));
  // The rename stays within one directory, and therefore one file system. It replaces the name
  // itself: if the target is a symbolic link, the link goes and the file it pointed to is
  // unchanged.
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
    // Saved first because formatting the two names may allocate and change errno.
    int err = errno;
    return failed(Error::fromErrno("rename", fmt::format("{} {}", tmpDisplay, display), err));
  }
  return {};
}

// ---- confined resolution ------------------------------------------------------------

int openBeneath(int dirFd, const char* name, int flags, std::uint32_t perm) {
  // Reads and metadata never wait for a pipe's writer (see Dir).
  if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0) flags |= O_NONBLOCK;
  // O_RDONLY is zero, so flags with O_PATH alone also look like a read in the test above. They are
  // excluded there because openat2 rejects O_PATH combined with O_NONBLOCK.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a non-zero mode when the flags create nothing, unlike open, which ignores it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? perm : 0;
  // The kernel checks every step of the lookup, links included: leaving the tree through "..", an
  // absolute path or a link target fails with EXDEV. Magic links, such as those under /proc, are
  // refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirFd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename raced the ".." checks; the kernel asks us
    // to retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 32)) continue;
    return -1;
  }
}

// EXDEV from a confined lookup means an attempt to leave the root, so it gets its own kind. The
// errno is kept alongside, which lets rename rebuild the same error with both names in it.
Error confinedError(std::string_view op, std::string_view name, int err) {
  if (err == EXDEV) {
    return Error(errEscapes, fmt::format("{} {}: path escapes from parent", op, name)).withErrno(EXDEV);
  }
  return Error::fromErrno(op, name, err);
}

std::string relName(std::string_view name) { return name.empty() ? std::string(".") : std::string(name); }

// The directory holding the last element of `name`, opened beneath the
// root, and that element (never "", "." or ".."). The element itself is
// then used only with *at() calls that do not follow it.
Result<std::pair<Fd, std::string>> openParent(int root, std::string_view op, std::string_view name) {
  auto [parent, base] = splitParent(name);
  // Tested before the special names so that "/" is reported as an escape, not as an invalid
  // argument.
  if (!name.empty() && name.front() == '/') {
    return std::unexpected(confinedError(op, name, EXDEV));
  }
  // An element such as ".." would lead out of the parent just opened, so the later single-name
  // calls could not rely on it.
  if (isSpecialName(base)) return std::unexpected(Error::fromErrno(op, name, EINVAL));
  // An O_PATH descriptor is enough as a base for the *at() calls and needs no read permission on
  // the directory.
  int fd = openBeneath(root, parent.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(confinedError(op, name, errno));
  return std::pair<Fd, std::string>(Fd(fd), std::move(base));
}

}  // namespace

// ---- FileInfo / DirEntry ----------------------------------------------------------

bool FileInfo::isDir() const { return S_ISDIR(mode); }
bool FileInfo::isRegular() const { return S_ISREG(mode); }
bool FileInfo::isSymlink() const { return S_ISLNK(mode); }
// DirEntry::type holds the type bits alone, so a plain comparison works; FileInfo::mode also
// carries permissions and needs the S_IS macros.
bool DirEntry::isDir() const { return type == S_IFDIR; }
bool DirEntry::isRegular() const { return type == S_IFREG; }
bool DirEntry::isSymlink() const { return type == S_IFLNK; }

// ---- File ---------------------------------------------------------------------------

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads once and may return less than `size`. Zero means the end, an empty non-blocking pipe or a
// `size` of 0.
Result<std::size_t> File::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A non-blocking pipe with nothing written reads as its end.
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return std::unexpected(Error::lastErrno("read", name_));
  }
}

// Starts at the current offset, so what earlier read calls took is not returned again.
Result<std::string> File::readAll() { return readAllFd(fd_, name_); }

Result<void> File::write(std::string_view data) { return writeAll(fd_, data, name_); }

Result<FileInfo> File::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error::lastErrno("stat", name_));
  return toFileInfo(st, path::base(name_));
}

Result<void> File::chmod(std::uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(Error::lastErrno("chmod", name_));
  return {};
}

Result<void> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(Error::lastErrno("sync", name_));
  return {};
}

Result<void> File::close() {
  if (fd_ < 0) return std::unexpected(Error(fmt::format("close {}: file already closed", name_)));
  // The member is cleared before the result is known, so a failed close is not repeated by the
  // destructor, and a second call gets the "already closed" error.
  int rc = ::close(std::exchange(fd_, -1));
  // Linux has released the descriptor even when close is interrupted; trying again could hit a
  // number reused by another thread.
  if (rc != 0 && errno != EINTR) return std::unexpected(Error::lastErrno("close", name_));
  return {};
}

// ---- plain paths --------------------------------------------------------------------

Result<std::string> absolute(std::string_view p) {
  // Works on the text alone: links are not resolved and the path need not exist.
  if (path::isAbs(p)) return path::clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(Error::lastErrno("getwd"));
  return path::join({std::string_view(buf), p});
}

Result<FileInfo> stat(const std::string& path) {
  if (hasNul(path)) return nulRefused("stat", path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::lastErrno("stat", path));
  return toFileInfo(st, path::base(path));
}

Result<FileInfo> lstat(const std::string& path) {
  if (hasNul(path)) return nulRefused("lstat", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::lastErrno("lstat", path));
  return toFileInfo(st, path::base(path));
}

Result<std::string> readFile(const std::string& path) {
  if (hasNul(path)) return nulRefused("open", path);
  // Opened without O_NONBLOCK, so a named pipe waits here for a writer, unlike Dir::readFile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(Error::lastErrno("open", path));
  return readAllFd(fd.get(), path);
}

// Writes in place: the old content is gone once the open succeeds, and a failure later leaves a
// partial file. `perm` applies when the file is created, reduced by the umask; an existing file
// keeps its mode.
Result<void> writeFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  if (hasNul(path)) return nulRefused("open", path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!fd.ok()) return std::unexpected(Error::lastErrno("open", path));
  if (auto written = writeAll(fd.get(), data, path); !written) return written;
  // Closed by hand because some file systems report a failed write only here. release keeps the
  // destructor from closing again.
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(Error::lastErrno("close", path));
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, std::uint32_t perm) {
  if (hasNul(path)) return nulRefused("open", path);
  auto [dir, base] = splitParent(path);
  if (isSpecialName(base)) return std::unexpected(Error::fromErrno("open", path, EISDIR));
  // Opened once and used for both the temporary and the rename, so the two stay in the same
  // directory even if the path to it changes meanwhile.
  Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) return std::unexpected(Error::lastErrno("open", dir));
  return atomicWriteAt(dirFd.get(), base, dir, path, data, perm);
}

Result<void> mkdirAll(const std::string& path, std::uint32_t perm) {
  if (hasNul(path)) return nulRefused("mkdir", path);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  // Make the parent first.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // i ends the last element without its slashes and j begins it. For "a/b/" i is 3 and j is 2, so
  // the parent is "a"; for "/a" j is 1 and there is no parent to make.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    auto parent = mkdirAll(path.substr(0, j - 1), perm);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Kept because the lstat below overwrites errno, and the mkdir failure is the one to report.
    int err = errno;
    // "a/." and the like: fine when the directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::fromErrno("mkdir", path, err));
  }
  return {};
}

Result<void> removeAll(const std::string& path) {
  if (path.empty()) return {};
  if (hasNul(path)) return nulRefused("RemoveAll", path);
  std::string_view trimmed = path;
  // Refuses "." and ".." in these spellings; the isSpecialName test below catches others such as
  // "a/./", and the root "/".
  if (trimmed == "." || trimmed.ends_with("/.") || trimmed == "..") {
    return std::unexpected(Error::fromErrno("RemoveAll", path, EINVAL));
  }
  auto [dir, base] = splitParent(path);
  if (isSpecialName(base)) return std::unexpected(Error::fromErrno("RemoveAll", path, EINVAL));
  Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) {
    // Without the containing directory there is nothing to remove, which counts as success.
    if (errno == ENOENT) return {};
    return std::unexpected(Error::lastErrno("open", dir));
  }
  return removeAllAt(dirFd.get(), base, path);
}

// Walks `path` element by element while `dest` collects the resolved part. A link is replaced by
// its text in front of the unread rest, and the walk goes on over the new `path`. volLen is 1 when
// an absolute prefix must be kept and 0 otherwise. Every element added to dest must exist, since
// each one is examined with lstat.
Result<std::string> evalSymlinks(const std::string& input) {
  if (hasNul(input)) return nulRefused("lstat", input);
  std::string path = input;
  std::size_t volLen = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  for (std::size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part.empty()) break;
    if (part == ".") continue;
    if (part == "..") {
      // Back up over the last element of dest unless there is none, or it
      // is itself a ".." that had to be kept.
      std::ptrdiff_t r = static_cast<std::ptrdiff_t>(dest.size()) - 1;
      // From "/a/b" the scan stops at index 2 and ".." leaves "/a". From "/a" it finds no slash at
      // or after volLen, so dest becomes "/a/.." and the final clean settles it.
      for (; r >= static_cast<std::ptrdiff_t>(volLen); --r) {
        if (dest[static_cast<std::size_t>(r)] == '/') break;
      }
      if (r < static_cast<std::ptrdiff_t>(volLen) || std::string_view(dest).substr(static_cast<std::size_t>(r) + 1) == "..") {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<std::size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += part;

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return std::unexpected(Error::lastErrno("lstat", dest));
    if (!S_ISLNK(st.st_mode)) {
      // Something still follows a non-directory. A trailing slash is enough, so "file/" fails too.
      if (!S_ISDIR(st.st_mode) && end < path.size()) return std::unexpected(Error::fromErrno("", "", ENOTDIR));
      continue;
    }
    // Ends loops of links that point at each other: 255 links are followed, the next one fails.
    if (++linksWalked > 255) return fail("EvalSymlinks: too many links");
    std::string link;
    link.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256);
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) return std::unexpected(Error::lastErrno("readlink", dest));
      // One spare byte shows that the text fitted. A result that fills the buffer may have been
      // cut, so the size doubles and the link is read again.
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    // With "/a/l/c" and l pointing to "b", the rest is "/c", so path becomes "b/c", dest shrinks
    // from "/a/l" to "/a" and the walk restarts at index 0.
    path = link + path.substr(end);
    // An absolute target discards what was resolved so far. The walk restarts at index 1, past the
    // leading slash already in dest.
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      volLen = 1;
    } else {
      // Replace the link's element in dest with the link's text.
      std::ptrdiff_t r = static_cast<std::ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<std::ptrdiff_t>(volLen); --r) {
        if (dest[static_cast<std::size_t>(r)] == '/') break;
      }
      if (r < static_cast<std::ptrdiff_t>(volLen)) {
        dest = vol;
      } else {
        dest.resize(static_cast<std::size_t>(r));
      }
      end = 0;
    }
  }
  return path::clean(dest);
}

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  if (hasNul(path)) return nulRefused("open", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::lastErrno("open", path));
  // listDir takes over the descriptor and closes it on success and on failure.
  return listDir(fd, path);
}

// ---- walk -----------------------------------------------------------------------------

namespace {

// The outcome passed up the recursion: go on, leave the containing directory, or end the whole
// walk. Errors travel beside it in the Result.
enum class Step { next, skipDir, skipAll };

Result<Step> toStep(Result<WalkAction> action) {
  if (!action) return std::unexpected(action.error());
  switch (*action) {
    case WalkAction::proceed: return Step::next;
    case WalkAction::skipDir: return Step::skipDir;
    case WalkAction::skipAll: return Step::skipAll;
  }
  // Reached just for a value outside the enumeration, which then counts as proceed.
  return Step::next;
}

Result<Step> walkDir(const std::string& path, const DirEntry& entry, const WalkFunc& fn) {
  // The callback sees a directory before its content is read, so skipDir here avoids opening it at
  // all.
  auto step = toStep(fn(path, &entry, nullptr));
  if (!step || *step != Step::next || !entry.isDir()) {
    // A skipped directory is done; skipDir on a file tells the caller to
    // leave the rest of the containing directory.
    if (step && *step == Step::skipDir && entry.isDir()) return Step::next;
    return step;
  }
  auto entries = readDir(path);
  if (!entries) {
    Error err = entries.error();
    // A directory that cannot be read is reported in a second call with the error set. Proceed and
    // skipDir then come to the same thing, as there are no children to visit.
    auto again = toStep(fn(path, &entry, &err));
    if (!again) return again;
    if (*again == Step::skipDir) return Step::next;
    if (*again == Step::skipAll) return again;
    return Step::next;
  }
  for (const auto& child : *entries) {
    auto r = walkDir(join(path, child.name), child, fn);
    if (!r) return r;
    // With files a, b and c in a directory, skipDir on b leaves c unvisited. The directory itself
    // still returns next, so its own siblings are visited.
    if (*r == Step::skipDir) break;
    if (*r == Step::skipAll) return r;
  }
  return Step::next;
}

}  // namespace

Result<void> walk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  Result<Step> r;
  // lstat keeps a root that is a link from being treated as a directory. On failure the callback
  // gets a null entry with the error, and its answer decides whether the walk fails.
  if (hasNul(root) || ::lstat(root.c_str(), &st) != 0) {
    Error err = hasNul(root) ? Error::fromErrno("lstat", root, EINVAL) : Error::lastErrno("lstat", root);
    r = toStep(fn(root, nullptr, &err));
  } else {
    DirEntry entry{path::base(root), st.st_mode & S_IFMT};
    r = walkDir(root, entry, fn);
  }
  // A skipDir or skipAll that reaches this point is a normal end, not a failure.
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- Dir ---------------------------------------------------------------------------------

Result<Dir> Dir::open(const std::string& path) {
  if (hasNul(path)) return nulRefused("open", path);
  // The root path is resolved in the ordinary way, links included; confinement begins with the
  // names later looked up from this descriptor.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::lastErrno("open", path));
  return Dir(fd, path);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  // Guards against closing the descriptor that a self-assignment is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> Dir::openFile(std::string_view name, int flags, std::uint32_t perm) {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  int fd = openBeneath(fd_, rel.c_str(), flags, perm);
  if (fd < 0) return std::unexpected(confinedError("open", rel, errno));
  // The File takes over the descriptor and carries the relative name, which its later errors show.
  return File(fd, rel);
}

Result<FileInfo> Dir::stat(std::string_view name) const {
  if (hasNul(name)) return nulRefused("stat", name);
  std::string rel = relName(name);
  // Follows a final link as long as the target lies beneath the root. O_PATH avoids really opening
  // the object, so a pipe or device is not touched and no read permission is needed.
  Fd fd(openBeneath(fd_, rel.c_str(), O_PATH, 0));
  if (!fd.ok()) return std::unexpected(confinedError("stat", rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::lastErrno("stat", rel));
  return toFileInfo(st, path::base(rel));
}

Result<FileInfo> Dir::lstat(std::string_view name) const {
  if (hasNul(name)) return nulRefused("lstat", name);
  std::string rel = relName(name);
  // O_PATH|O_NOFOLLOW on a final link yields the link itself.
  Fd fd(openBeneath(fd_, rel.c_str(), O_PATH | O_NOFOLLOW, 0));
  if (!fd.ok()) return std::unexpected(confinedError("lstat", rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::lastErrno("lstat", rel));
  return toFileInfo(st, path::base(rel));
}

Result<std::string> Dir::readFile(std::string_view name) const {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  Fd fd(openBeneath(fd_, rel.c_str(), O_RDONLY, 0));
  if (!fd.ok()) return std::unexpected(confinedError("open", rel, errno));
  return readAllFd(fd.get(), rel);
}

Result<void> Dir::writeFile(std::string_view name, std::string_view data, std::uint32_t perm) {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  // A final link is followed within the root and its target truncated, whereas writeFileAtomic
  // replaces the link itself.
  Fd fd(openBeneath(fd_, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, perm));
  if (!fd.ok()) return std::unexpected(confinedError("open", rel, errno));
  if (auto written = writeAll(fd.get(), data, rel); !written) return written;
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(Error::lastErrno("close", rel));
  return {};
}

Result<void> Dir::writeFileAtomic(std::string_view name, std::string_view data, std::uint32_t perm) {
  if (hasNul(name)) return nulRefused("open", name);
  // Temporary and target are handled inside this already opened parent, so the path is not looked
  // up again between the write and the rename.
  auto parent = openParent(fd_, "open", name);
  if (!parent) return std::unexpected(parent.error());
  auto [dirDisplay, base] = splitParent(name);
  return atomicWriteAt(parent->first.get(), parent->second, dirDisplay, name, data, perm);
}

Result<void> Dir::mkdir(std::string_view name, std::uint32_t perm) {
  if (hasNul(name)) return nulRefused("mkdir", name);
  auto parent = openParent(fd_, "mkdir", name);
  if (!parent) return std::unexpected(parent.error());
  // mkdirat does not follow a link at the final name; an existing link gives EEXIST, even a
  // dangling one.
  if (::mkdirat(parent->first.get(), parent->second.c_str(), perm) != 0) {
    return std::unexpected(Error::lastErrno("mkdir", name));
  }
  return {};
}

Result<void> Dir::rename(std::string_view from, std::string_view to) {
  std::string display = fmt::format("{} {}", from, to);
  if (hasNul(from) || hasNul(to)) return nulRefused("rename", display);
  auto src = openParent(fd_, "rename", from);
  // openParent knows one name only, so its errno is wrapped again with both. An EXDEV keeps its
  // meaning as an escape on the way.
  if (!src) return std::unexpected(confinedError("rename", display, src.error().sysErrno()));
  auto dst = openParent(fd_, "rename", to);
  if (!dst) return std::unexpected(confinedError("rename", display, dst.error().sysErrno()));
  if (::renameat(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str()) != 0) {
    // Here EXDEV means that the two parents lie on different file systems, so it is not turned
    // into an escape error.
    return std::unexpected(Error::lastErrno("rename", display));
  }
  return {};
}

Result<void> Dir::remove(std::string_view name) {
  if (hasNul(name)) return nulRefused("remove", name);
  auto parent = openParent(fd_, "remove", name);
  if (!parent) return std::unexpected(parent.error());
  int dirFd = parent->first.get();
  const char* base = parent->second.c_str();
  // Tries both calls instead of asking for the type first, which could be out of date by the time
  // of the removal. For a directory that is not empty, the rmdir error ENOTEMPTY tells more than
  // the unlink error.
  if (::unlinkat(dirFd, base, 0) == 0) return {};
  int unlinkErr = errno;
  if (::unlinkat(dirFd, base, AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  // rmdir of a file says ENOTDIR, so the unlink error is the real one then.
  return std::unexpected(Error::fromErrno("remove", name, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Result<void> Dir::removeAll(std::string_view name) {
  if (hasNul(name)) return nulRefused("RemoveAll", name);
  auto parent = openParent(fd_, "RemoveAll", name);
  if (!parent) {
    // A missing parent means the entry is gone already. Other failures, an escape among them, are
    // returned.
    if (isNotExist(parent.error())) return {};
    return std::unexpected(parent.error());
  }
  return removeAllAt(parent->first.get(), parent->second, std::string(name));
}

Result<std::vector<DirEntry>> Dir::readDir(std::string_view name) const {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  // Listing needs a descriptor opened for reading, so O_PATH would not do here. listDir then owns
  // and closes it.
  int fd = openBeneath(fd_, rel.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(confinedError("open", rel, errno));
  return listDir(fd, rel);
}

Result<std::vector<DirEntryInfo>> Dir::readDirInfo(std::string_view name) const {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  int fd = openBeneath(fd_, rel.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(confinedError("open", rel, errno));
  return listDirInfo(fd, rel, true);
}

Result<Dir> Dir::openDir(std::string_view name, bool followLinks) const {
  if (hasNul(name)) return nulRefused("open", name);
  std::string rel = relName(name);
  // O_NOFOLLOW concerns the last element; links earlier in the name are still followed beneath
  // this root. The new Dir becomes a root of its own, so names used through it cannot climb back
  // up to this one.
  int fd = openBeneath(fd_, rel.c_str(), O_PATH | O_DIRECTORY | (followLinks ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return std::unexpected(confinedError("open", rel, errno));
  return Dir(fd, join(path_, rel));
}

Result<void> Dir::mkdirAll(std::string_view name, std::uint32_t perm) {
  if (hasNul(name)) return nulRefused("mkdir", name);
  const std::string cleaned = path::clean(name);
  // The root itself is already open, so there is nothing to make.
  if (cleaned == ".") return {};
  auto existing = stat(cleaned);
  if (existing) {
    if (existing->isDir()) return {};
    return std::unexpected(Error::fromErrno("mkdir", cleaned, ENOTDIR));
  }
  // Missing, or under a file: the parent decides (and names the file).
  if (!isNotExist(existing.error()) && !existing.error().hasErrno(ENOTDIR)) return std::unexpected(existing.error());
  // For "a/b/c" with just "a" present, the calls go down to "a", which exists and ends the
  // recursion; "a/b" and then "a/b/c" are made on the way back.
  auto [parent, base] = splitParent(cleaned);
  if (parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, perm); !made) return made;
  }
  auto made = mkdir(cleaned, perm);
  // The stat above found nothing, so EEXIST means the name appeared since then or is a link whose
  // target is missing. The second stat tells a usable directory from the rest.
  if (!made && made.error().hasErrno(EEXIST)) {
    // Made by someone else meanwhile: fine when it is a directory.
    auto now = stat(cleaned);
    if (now && now->isDir()) return {};
    return std::unexpected(Error::fromErrno("mkdir", cleaned, ENOTDIR));
  }
  return made;
}

Result<std::string> Dir::readlink(std::string_view name) const {
  if (hasNul(name)) return nulRefused("readlink", name);
  std::string rel = relName(name);
  Fd fd(openBeneath(fd_, rel.c_str(), O_PATH | O_NOFOLLOW, 0));
  if (!fd.ok()) return std::unexpected(confinedError("readlink", rel, errno));
  std::string target(256, '\0');
  for (;;) {
    // The empty path makes readlinkat read the link that the descriptor itself refers to, so the
    // name is not resolved a second time.
    ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
    if (n < 0) {
      // Not a link: readlinkat on an empty path says ENOENT; report EINVAL
      // as readlink(2) does for a non-link.
      int err = errno == ENOENT ? EINVAL : errno;
      return std::unexpected(Error::fromErrno("readlink", rel, err));
    }
    // readlinkat adds no terminator and cuts silently. A result of 256 in a 256-byte buffer may be
    // incomplete, so the next try uses 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace tolvane::base::fsx
