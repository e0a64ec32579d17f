/*
 * Checks that a file can be run as a script or binary, and adds the owner's execute bit to a file
 * inside the managed root that has no execute bit. inspectExecutableTarget settles path, file type
 * and content; prepareExecutableTarget builds on it with the upload rule, the chmod and a trial
 * open. ensureExecutableBeforeRun and provisionUploadedExecutable both lead into that check, the
 * latter widening the mode first. The root source, installed once and read through rootSource,
 * bounds where repairs and uploads are accepted. Separate helpers validate daemon arguments and
 * working directories and interpret failed starts.
 */
#include "scheduler/executable_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/config_env.h"
#include "server/platform.h"

namespace tolvane {

namespace fsx = base::fsx;
namespace path = base::path;
namespace text = base::text;
using base::Error;
using base::Result;

namespace {

constexpr std::size_t kContentProbeBytes = 8192;
// The error text in validateDaemonArguments spells out 128, so the two must change together.
constexpr std::size_t kMaxArguments = 128;
constexpr std::size_t kMaxArgumentBytes = 4096;

// The function-local static is built on first use, so it does not depend on initialization order
// between source files. It stays empty until a source is installed, and callers test for that.
std::function<Result<std::string>()>& rootSource() {
  static std::function<Result<std::string>()> source;
  return source;
}

// The explicit length of 3 matters: built from the literal alone, the view would end at the
// leading NUL and find nothing. Tabs and other control bytes are accepted.
bool hasControl(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

std::string q(std::string_view s) { return text::quote(s); }

// Drops the file type and the setuid, setgid and sticky bits, so 0100755 reads "0755".
std::string modeText(std::uint32_t mode) { return fmt::format("{:04o}", mode & 0777); }

// The managed root with its links resolved, when one is known: the
// installed reader's, else the one start-up prepared.
std::optional<std::string> managedRoot() {
  const auto& source = rootSource();
  Result<std::string> root = source ? source() : Result<std::string>(appConfig().RootPath);
  if (!root || root->empty()) return std::nullopt;
  // The root is compared with target paths whose links are already resolved, so a root reached
  // through a link must be resolved too, or its own files would seem to lie outside. If resolving
  // fails, the path as given is used.
  auto resolved = fsx::evalSymlinks(*root);
  return path::clean(resolved ? *resolved : *root);
}

// Opens for reading, following the platform's rules for the text of errors.
Result<int> openForReading(const std::string& p) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread in the
  // meantime.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::lastErrno("open", p));
  return fd;
}

}  // namespace

void setExecutableRootSource(std::function<Result<std::string>()> source) { rootSource() = std::move(source); }

Result<std::string> executableManagedRoot() {
  // The source's answer is passed on unchanged, errors included; trimming and making absolute
  // apply to the configured path alone.
  if (const auto& source = rootSource(); source) return source();
  const std::string_view root = text::trimSpace(appConfig().RootPath);
  if (root.empty()) return base::fail("TOLVANE_ROOT_PATH is not configured");
  return fsx::absolute(root);
}

bool hasExecutableBinaryMagic(std::string_view b) {
  if (b.size() < 4) return false;
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  // The literal is split after \x7f because the E would otherwise be read as another hex digit.
  // The Mach-O and universal signatures are listed in both byte orders.
  return starts("\x7f" "ELF") || starts("MZ") || starts("\xfe\xed\xfa\xce") || starts("\xce\xfa\xed\xfe") ||
         starts("\xfe\xed\xfa\xcf") || starts("\xcf\xfa\xed\xfe") || starts("\xca\xfe\xba\xbe") ||
         starts("\xbe\xba\xfe\xca");
}

Result<void> validateExecutableKind(const std::string& p, std::string_view kind) {
  auto fd = openForReading(p);
  if (!fd) return base::fail(Error::wrapPrefix("read executable path " + q(p), fd.error()));
  std::string head(kContentProbeBytes, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends.
  while (got < head.size()) {
    const ssize_t n = ::read(*fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captures errno before close, which may overwrite it.
      Error e = Error::lastErrno("read", p);
      ::close(*fd);
      return base::fail(Error::wrapPrefix("inspect executable contents " + q(p), e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(*fd);
  // Cuts off the unread tail of the buffer, whose zero bytes would otherwise make a short script
  // look binary.
  head.resize(got);
  const bool magic = hasExecutableBinaryMagic(head);
  // The kind is compared exactly and an unknown one passes both tests, so callers normalize it
  // first, as inspectExecutableTarget does.
  if (kind == "binary" && !magic) {
    return base::fail(fmt::format("{} does not look like an ELF, Mach-O, or PE executable binary", q(p)));
  }
  if (kind == "script" && (magic || head.find('\0') != std::string::npos)) {
    return base::fail(fmt::format("{} does not look like a text script", q(p)));
  }
  return {};
}

// The text checks come first, so a malformed kind or path is refused without touching the disk.
// The checks on the file then run on the resolved path, which is also the one returned.
Result<InspectedExecutable> inspectExecutableTarget(std::string_view rawPath, std::string_view rawKind) {
  const std::string kind = text::toLower(text::trimSpace(rawKind));
  if (kind != "script" && kind != "binary") return base::fail("target kind must be script or binary");
  const std::string_view trimmed = text::trimSpace(rawPath);
  if (trimmed.empty()) return base::fail("executable path is required");
  if (hasControl(trimmed)) return base::fail("executable path contains an invalid control character");
  if (!path::isAbs(trimmed)) return base::fail("executable path must be absolute");
  const std::string cleaned = path::clean(trimmed);

  // lstat does not follow a final link, which is what lets the next check see it. Links among the
  // parent directories are accepted and resolved afterwards.
  auto link = fsx::lstat(cleaned);
  if (!link) {
    if (base::isNotExist(link.error())) return base::fail(fmt::format("executable path {} does not exist", q(cleaned)));
    return base::fail(Error::wrapPrefix("inspect executable path " + q(cleaned), link.error()));
  }
  if (link->isSymlink()) return base::fail(fmt::format("executable path {} must not be a symbolic link", q(cleaned)));

  auto resolved = fsx::evalSymlinks(cleaned);
  if (!resolved) {
    // The file can disappear between the two calls, so absence gets the same message here as
    // above.
    if (base::isNotExist(resolved.error())) {
      return base::fail(fmt::format("executable path {} does not exist", q(cleaned)));
    }
    return base::fail(Error::wrapPrefix("resolve executable path " + q(cleaned), resolved.error()));
  }
  const std::string target = path::clean(*resolved);
  auto info = fsx::lstat(target);
  if (!info) return base::fail(Error::wrapPrefix("inspect executable path " + q(target), info.error()));
  if (!info->isRegular()) return base::fail(fmt::format("executable path {} is not a regular file", q(target)));
  if (info->size == 0) return base::fail(fmt::format("executable path {} is empty", q(target)));
  if (auto r = validateExecutableKind(target, kind); !r) return base::fail(r.error());
  return InspectedExecutable{target, info->mode, info->size};
}

bool runtimeCanExecute(std::uint32_t mode, const runtimeIdentity&) { return (mode & 0111) != 0; }

bool isExecutableUploadPath(std::string_view root, std::string_view p) {
  const std::string cleaned = path::clean(p);
  for (const char* dir : {"scheduler-uploads", "daemon-uploads"}) {
    const std::string base = path::join({root, ".tolvane", dir});
    if (cleaned != base && pathWithinBase(base, cleaned)) return true;
  }
  return false;
}

Result<executableReadiness> prepareExecutableTarget(std::string_view rawPath, std::string_view kind,
                                                    std::string_view sourceType) {
  auto inspected = inspectExecutableTarget(rawPath, kind);
  if (!inspected) return base::fail(inspected.error());
  const std::string& p = inspected->path;
  // Kept as the baseline for deciding at the end whether the mode changed.
  const std::uint32_t initialMode = inspected->mode & 0777;

  const std::optional<std::string> root = managedRoot();
  const bool insideRoot = root && pathWithinBase(*root, p);
  // The root is dereferenced only when insideRoot holds, which implies that a root is known. With
  // no root, an upload is refused.
  if (sourceType == "upload" && !(insideRoot && isExecutableUploadPath(*root, p))) {
    return base::fail("uploaded executable path is outside the Manager upload directory");
  }

  const auto [identity, known] = currentRuntimeIdentity();
  auto info = fsx::stat(p);
  if (!info) return base::fail(Error::wrapPrefix("inspect executable path " + q(p) + " after permission repair", info.error()));
  std::uint32_t finalMode = info->mode & 0777;
  // An execute bit for owner, group or others is enough here, so a file with mode 0601 is not
  // repaired.
  const bool executable = known ? runtimeCanExecute(info->mode, identity) : (info->mode & 0111) != 0;
  if (!executable) {
    if (!known) return base::fail(fmt::format("{} is not executable and the runtime identity is unavailable", q(p)));
    if (!insideRoot) {
      return base::fail(fmt::format(
          "{} is not executable; Tolvane will not chmod a file outside its managed root unless it is owned by {}", q(p),
          identity.Username));
    }
    // The 07777 mask carries the setuid, setgid and sticky bits over, and only the owner's execute
    // bit is added: 0640 becomes 0740.
    if (::chmod(p.c_str(), (info->mode & 07777) | S_IXUSR) != 0) {
      return base::fail(Error::wrapPrefix("make " + q(p) + " executable", Error::lastErrno("chmod", p)));
    }
    // Reads the mode back, so that the result reports what the file system holds rather than what
    // was requested.
    auto after = fsx::stat(p);
    if (!after) return base::fail(Error::wrapPrefix("inspect executable path " + q(p) + " after chmod", after.error()));
    finalMode = after->mode & 0777;
    if (!runtimeCanExecute(after->mode, identity)) {
      return base::fail(fmt::format("{} is not executable by the runtime user {}", q(p), identity.Username));
    }
  }
  // An execute bit does not imply read access, so the file is opened once as a trial and closed
  // again.
  auto fd = openForReading(p);
  if (!fd) return base::fail(Error::wrapPrefix(q(p) + " is not readable by the Manager runtime", fd.error()));
  ::close(*fd);

  executableReadiness r;
  r.Path = p;
  r.Kind = std::string(kind);
  r.Ready = true;
  r.Mode = modeText(finalMode);
  // A file inspected at 0640 and now at 0740 counts as repaired; one that was already executable
  // and kept its mode does not.
  r.Repaired = finalMode != initialMode;
  r.Message = std::string(r.Repaired ? kExecutableRepairedMessage : kExecutableReadyMessage);
  return r;
}

Result<executableReadiness> ensureExecutableBeforeRun(std::string_view p, std::string_view kind,
                                                      std::string_view sourceType) {
  // Source types other than "upload" skip the upload-directory rule, so an empty one is checked
  // like an existing file.
  return prepareExecutableTarget(p, kind, sourceType.empty() ? "existing" : sourceType);
}

Result<executableReadiness> provisionUploadedExecutable(const std::string& p, std::string_view kind) {
  auto info = fsx::lstat(p);
  if (!info) return base::fail(Error::wrapPrefix("inspect uploaded executable " + q(p), info.error()));
  // chmod follows links, so a link has to be refused before the mode is changed below.
  if (!info->isRegular()) return base::fail(fmt::format("uploaded executable {} is not a regular file", q(p)));
  const std::uint32_t before = info->mode & 07777;
  // The policy can add bits but not remove them: with an ExecMode of 0750, a file at 0640 becomes
  // 0750. When nothing is added, chmod is skipped.
  const std::uint32_t wanted = before | currentFilePolicy().ExecMode;
  if (wanted != before && ::chmod(p.c_str(), wanted) != 0) {
    return base::fail(Error::wrapPrefix("set executable permissions on " + q(p), Error::lastErrno("chmod", p)));
  }
  auto ready = prepareExecutableTarget(p, kind, "upload");
  if (!ready) return ready;
  // The chmod above ran before the inspection, so prepareExecutableTarget saw no change of its
  // own; the change is recorded here. If it did make a repair, its message stays.
  if (!ready->Repaired && wanted != before) {
    ready->Repaired = true;
    ready->Message = std::string(kExecutableProvisionedMessage);
  }
  return ready;
}

bool isPermissionDeniedError(const Error& err) {
  if (err.hasErrno(EPERM) || err.hasErrno(EACCES)) return true;
  // Falls back to the text for errors that carry no errno, such as a message relayed from
  // elsewhere.
  const std::string lower = text::toLower(err.message());
  return lower.find("permission denied") != std::string::npos || lower.find("eacces") != std::string::npos;
}

ProcessExitStatus processExitStatus(const std::optional<base::exec::RunResult>& result) {
  // Without a result the default code of -1 stands, which marks a child that never ran.
  if (!result) return {};
  return {result->exitCode, {}};
}

Result<void> validateDaemonArguments(const std::vector<std::string>& args) {
  if (args.size() > kMaxArguments) return base::fail("daemon accepts at most 128 arguments");
  for (const std::string& a : args) {
    // An argument of exactly 4096 bytes passes and one of 4097 is refused; empty arguments are
    // allowed.
    if (a.size() > kMaxArgumentBytes || hasControl(a)) {
      return base::fail("daemon argument is too long or contains a control character");
    }
  }
  return {};
}

Result<std::string> prepareWorkingDirectory(std::string_view raw) {
  const std::string_view dir = text::trimSpace(raw);
  // An empty string is a success here, meaning that no directory was given.
  if (dir.empty()) return std::string();
  if (hasControl(dir) || !path::isAbs(dir)) {
    return base::fail("working directory must be an absolute path without control characters");
  }
  const std::string cleaned = path::clean(dir);
  // Unlike an executable path, the directory may itself be a link; the caller gets the place it
  // leads to.
  auto resolved = fsx::evalSymlinks(cleaned);
  if (!resolved) return base::fail(Error::wrapPrefix("resolve working directory " + q(cleaned), resolved.error()));
  const std::string target = path::clean(*resolved);
  auto info = fsx::lstat(target);
  if (!info) return base::fail(Error::wrapPrefix("inspect working directory " + q(target), info.error()));
  if (info->isSymlink() || !info->isDir()) {
    return base::fail(fmt::format("working directory {} is not a directory", q(target)));
  }
  return target;
}

}  // namespace tolvane
