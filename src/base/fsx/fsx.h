// Files and directories: the plain helpers every subsystem uses (with the
// error texts operators know: "open /x/y: no such file or directory"), atomic
// replacement of files, lexical-order walks that never follow links, and
// `Dir`, a directory handle whose operations cannot leave its tree.
//
// Errors carry the errno (`isNotExist(err)` works) and read "op path: text"
// with the system's text in lower case.
//
// A path or name holding a NUL byte is refused by every operation with
// "op path: invalid argument" (EINVAL): the system would stop reading at the
// NUL and act on another name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base::fsx {

// A path given to a `Dir` tried to leave the directory: by "..", by an
// absolute path or through a symbolic link. Text: "op name: path escapes from parent".
extern const ErrorKind errEscapes;

// What stat and lstat report.
struct FileInfo {
  std::string name;        // the last element of the path asked about
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // st_mode: file type and permission bits
  std::chrono::system_clock::time_point modTime;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t nlink = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  bool isDir() const;
  bool isRegular() const;
  bool isSymlink() const;
  // Permission bits with set-id and sticky bits (mode & 07777).
  std::uint32_t perm() const { return mode & 07777; }
};

// One entry of a directory listing. The type is that of the entry itself:
// a symbolic link is reported as a link, never as its target.
struct DirEntry {
  std::string name;
  std::uint32_t type = 0;  // the S_IFMT bits of st_mode

  bool isDir() const;
  bool isRegular() const;
  bool isSymlink() const;
};

// A directory entry with what lstat reports of it; `info` is empty when the
// entry vanished or could not be described between the listing and the
// lstat.
struct DirEntryInfo {
  DirEntry entry;
  std::optional<FileInfo> info;
};

// An open file; owns its descriptor (opened close-on-exec).
class File {
 public:
  File() = default;
  // Takes ownership of `fd`; `name` appears in error texts.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Reads up to `size` bytes; 0 means end of file. Retries on EINTR.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Reads from the current offset to the end.
  Result<std::string> readAll();
  // Writes all of `data` (or fails).
  Result<void> write(std::string_view data);
  Result<FileInfo> stat() const;
  // fchmod(2): sets exactly `mode` (permission, set-id and sticky bits; no
  // umask). Not for descriptors opened with O_PATH.
  Result<void> chmod(std::uint32_t mode);
  // Flushes the file's data and metadata to the device.
  Result<void> sync();
  // Closes the descriptor and reports a failed close (a late write error).
  Result<void> close();

 private:
  int fd_ = -1;
  std::string name_;
};

// ---- plain descriptors and paths ----------------------------------------------

// Writes all of `data` to `fd`, retrying after interrupted and short writes;
// the first other failure is returned as "write <display>: <errno text>".
Result<void> writeAll(int fd, std::string_view data, std::string_view display = "");

// `path` made absolute against the working directory and cleaned (an
// absolute path is only cleaned); "getwd: ..." when the working directory
// cannot be read. Lexical: links are not resolved.
Result<std::string> absolute(std::string_view path);

// stat(2) following links; error "stat path: ...".
Result<FileInfo> stat(const std::string& path);
// lstat(2): a link is described, not followed; error "lstat path: ...".
Result<FileInfo> lstat(const std::string& path);
// The whole content of a file.
Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` and writes `data`; `perm` applies (less the
// umask) only when the file is created. Not atomic: see writeFileAtomic.
Result<void> writeFile(const std::string& path, std::string_view data, std::uint32_t perm = 0666);
// Replaces `path` as a whole: writes a temporary sibling named ".tolvane-"
// followed by random hex, flushes it to the device, sets exactly `perm` (no
// umask), then renames it into place. Readers see the old or the new content,
// never a mix; on failure the temporary is removed and `path` is unchanged.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, std::uint32_t perm);
// Creates `path` and any missing parents with `perm` (less the umask). An
// existing directory is success; an existing non-directory is
// "mkdir path: not a directory".
Result<void> mkdirAll(const std::string& path, std::uint32_t perm = 0777);
// Removes `path` and everything beneath it without following links. A
// missing path is success; a path ending in "." is refused.
Result<void> removeAll(const std::string& path);
// The path with every symbolic link resolved and the result cleaned
// lexically. A relative path stays relative unless a link is absolute. Fails
// when any element is missing ("lstat /a/b: no such file or directory").
Result<std::string> evalSymlinks(const std::string& path);
// The entries of a directory sorted by name ("." and ".." left out).
Result<std::vector<DirEntry>> readDir(const std::string& path);

// ---- walks --------------------------------------------------------------------

// What a walk callback asks for next.
enum class WalkAction {
  proceed,  // go on
  skipDir,  // on a directory: do not enter it; on a file: skip the rest of its directory
  skipAll,  // stop the walk; `walk` then succeeds
};

// Called for every entry. `entry` is null only when the root itself cannot
// be described (then `err` is set). For a directory whose listing fails the
// function is called a second time with `err` set. Returning an error stops
// the walk and `walk` returns it.
using WalkFunc = std::function<Result<WalkAction>(const std::string& path, const DirEntry* entry, const Error* err)>;

// Visits `root` and everything beneath it: a directory before its contents,
// entries of each directory in lexical order, links reported but never
// followed. Paths are `root` joined with the names and cleaned lexically.
Result<void> walk(const std::string& root, const WalkFunc& fn);

// ---- confined directory ----------------------------------------------------------

// A handle on a directory tree whose operations resolve every name beneath
// the directory: ".." past the top, an absolute name, and a symbolic link
// pointing outside (absolutely or relatively) fail with errEscapes, while
// links that stay inside work. Names are relative to the directory; "" and
// "." name the directory itself. Safe to use from several threads.
//
// Opens for reading and for metadata never wait: read-only opens carry
// O_NONBLOCK, so a named pipe under the tree reads as empty instead of
// holding the caller until a writer appears.
class Dir {
 public:
  // Opens the directory at `path` (the path itself may hold links: the tree
  // is trusted, what lies under it is not).
  static Result<Dir> open(const std::string& path);

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The path the handle was opened with (for a handle from openDir, the
  // parent's path joined with the name); two handles are on the same
  // directory for the file manager when these texts are equal.
  const std::string& path() const { return path_; }

  // A handle on the directory `name` beneath this one, confined to that
  // directory from then on. With `followLinks` false a final symbolic link is
  // refused (an error, never the link's target), so a walk that
  // only descends into what lstat called a directory never follows a link
  // swapped in meanwhile.
  Result<Dir> openDir(std::string_view name, bool followLinks = true) const;

  // open(2) beneath the directory with `flags` (O_RDONLY, O_WRONLY|O_CREAT,
  // ...; close-on-exec is added) and `perm` for a created file.
  Result<File> openFile(std::string_view name, int flags, std::uint32_t perm = 0);
  Result<FileInfo> stat(std::string_view name) const;
  Result<FileInfo> lstat(std::string_view name) const;
  Result<std::string> readFile(std::string_view name) const;
  // Creates or truncates; `perm` (less the umask) applies to a new file.
  Result<void> writeFile(std::string_view name, std::string_view data, std::uint32_t perm = 0666);
  // As the plain writeFileAtomic, with the temporary beside the target.
  Result<void> writeFileAtomic(std::string_view name, std::string_view data, std::uint32_t perm);
  Result<void> mkdir(std::string_view name, std::uint32_t perm = 0777);
  // Creates `name` and any missing parents beneath the directory with
  // `perm` (less the umask). An existing directory (or a link to one inside
  // the tree) is success; an existing non-directory fails with
  // "mkdir name: not a directory" (ENOTDIR) for the element concerned.
  Result<void> mkdirAll(std::string_view name, std::uint32_t perm = 0777);
  Result<void> rename(std::string_view from, std::string_view to);
  // Removes a file, a link or an empty directory.
  Result<void> remove(std::string_view name);
  // Removes a tree without following links; a missing name is success.
  Result<void> removeAll(std::string_view name);
  Result<std::vector<DirEntry>> readDir(std::string_view name) const;
  // As readDir, with each entry described by lstat relative to the open
  // directory (one fstatat per entry, no path walk).
  Result<std::vector<DirEntryInfo>> readDirInfo(std::string_view name) const;
  // The target of a symbolic link, as stored.
  Result<std::string> readlink(std::string_view name) const;

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tolvane::base::fsx
