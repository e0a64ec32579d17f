/*
 * Receives a script or binary as a multipart form, stores it under a randomly prefixed name and
 * answers with the result of the readiness check. Two thin route handlers pass a scope name to one
 * shared handler, and the scope picks the directory, the audit labels and the success text. The
 * shared handler validates the form before it touches the disk, then creates the directory, writes
 * the file, provisions it and last records the audit event. Both disk steps run inside
 * repairingMutation, and their closures can be run again.
 */
#include "scheduler/executable_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/core.h>

#include "access/audit.h"
#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/http/multipart.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "scheduler/executable_target.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/file_ops_repair.h"
#include "server/runtime_identity.h"
#include "server/tune_config.h"

namespace tolvane {

namespace http = base::http;
namespace text = base::text;
using base::Error;
using base::Result;

namespace {

constexpr int64_t kFormSlack = 1 << 20;        // the body may exceed the file limit by this much
constexpr std::size_t kFormMemory = 1 << 20;   // the rest of the form is spooled to temporary files
constexpr std::size_t kCopyChunk = 64 << 10;

struct UploadScope {
  std::string_view directory;
  std::string_view auditAction;
  std::string_view auditResource;
  std::string_view success;
};

const UploadScope* uploadScope(std::string_view scope) {
  static constexpr UploadScope scheduler{"scheduler-uploads", "task.upload", "scheduler_upload",
                                         "Scheduler file uploaded and validated"};
  static constexpr UploadScope daemon{"daemon-uploads", "daemon.upload", "daemon_upload",
                                      "Daemon file uploaded and validated"};
  if (scope == "scheduler") return &scheduler;
  if (scope == "daemon") return &daemon;
  return nullptr;
}

// The last element of a client's file name, as a form reader that drops
// directory parts hands it over ("../x/run.sh" is "run.sh").
std::string lastElement(std::string_view name) {
  if (name.empty()) return {};
  return base::path::base(name);
}

bool validFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name == base::path::base(name) &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         // A NUL would end the name at the system call and store another file.
         name.find('\0') == std::string_view::npos;
}

// Stores the part exclusively at `target` with mode 0750 and returns the
// bytes stored; the file is removed on every failure.
Result<int64_t> storeUpload(http::FormFile& part, const std::string& target, int64_t limit) {
  // O_EXCL fails when the name already exists, even as a dangling link, so a later unlink removes
  // a file that this call created. The umask may still clear bits of 0750.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0750);
  if (fd < 0) return base::fail(Error::lastErrno("open", target));
  auto fail = [&](Error e) -> Result<int64_t> {
    ::unlink(target.c_str());
    return base::fail(std::move(e));
  };
  // Each attempt starts at the part's first byte, even when an earlier run of the closure around
  // this call has already read it.
  part.rewind();
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  int64_t copied = 0;
  std::optional<Error> copyErr;
  while (copied <= limit) {
    // Asks for at most one byte past the limit, enough to tell a full file from an oversized one.
    // With a limit of 100,000 the first read takes up to 65,536 bytes and the next up to 34,465; a
    // total of 100,001 is refused below, while exactly 100,000 leads to one more read that returns
    // 0.
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(kCopyChunk, limit + 1 - copied));
    auto n = part.read(buffer.get(), want);
    if (!n) {
      copyErr = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = base::fsx::writeAll(fd, std::string_view(buffer.get(), *n), target); !w) {
      copyErr = std::move(w.error());
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // Closed before any unlink and on success too, since a file system may report a late write error
  // here.
  const bool closed = ::close(fd) == 0;
  if (copyErr) return fail(std::move(*copyErr));
  // The errno is captured while the argument is built, before the unlink in `fail` can overwrite
  // it.
  if (!closed) return fail(Error::lastErrno("close", target));
  if (copied == 0) return fail(Error("uploaded file is empty"));
  if (copied > limit) return fail(Error(fmt::format("uploaded file exceeds the {}-byte limit", limit)));
  return copied;
}

}  // namespace

void uploadExecutableTargetHandler(std::string_view scopeName, http::ResponseWriter& w, http::Request& r) {
  const UploadScope* scope = uploadScope(scopeName);
  if (scope == nullptr) return writeAPIError(w, 500, "unknown upload scope");
  const int64_t limit = tuneConfig().maxUploadBytes;

  http::MultipartLimits limits;
  // The slack leaves room for boundaries, part headers and the kind field, so that a file of
  // exactly the limit can get through; storeUpload enforces the limit on the file itself.
  limits.maxBody = std::max<int64_t>(0, limit + kFormSlack);
  limits.maxMemory = kFormMemory;
  // The form's temporary files go with `form` on every way out.
  auto form = http::readMultipartForm(r, limits);
  if (!form) return writeAPIError(w, 400, "upload too large or malformed: " + form.error().message());

  const std::string kind = text::toLower(text::trimSpace(form->value("kind")));
  if (kind != "script" && kind != "binary") return writeAPIError(w, 400, "kind must be script or binary");
  http::FormFile* part = form->file("file");
  if (part == nullptr) return writeAPIError(w, 400, "file is required");
  // Directory parts go first and blanks second: "dir/ run.sh " becomes " run.sh " and then
  // "run.sh". Validation has to follow the trim, or " .. " would pass as a name.
  const std::string filename(text::trimSpace(lastElement(part->fileName())));
  if (!validFileName(filename)) return writeAPIError(w, 400, "invalid filename");

  auto root = executableManagedRoot();
  if (!root) return writeAPIError(w, 500, root.error().message());
  const std::string dir = base::path::join({*root, ".tolvane", scope->directory});
  const std::uint32_t dirMode = currentFilePolicy().DirMode & 07777;
  if (auto made = repairingMutation(dir, [&]() -> Result<> { return base::fsx::mkdirAll(dir, dirMode); }); !made) {
    return writeAPIError(w, 500, "unable to create executable upload directory");
  }
  // Eight bytes give 16 hex digits, so "run.sh" is stored under a 23-character name. Should two
  // uploads still draw the same name, O_EXCL turns the second into an error.
  auto random = base::crypto::randomBytes(8);
  if (!random) return writeAPIError(w, 500, "unable to allocate upload name");
  const std::string storedName = base::crypto::hexEncode(*random) + "-" + filename;
  const std::string target = base::path::join({dir, storedName});

  int64_t size = 0;
  if (auto stored = repairingMutation(target, [&]() -> Result<> {
        auto n = storeUpload(*part, target, limit);
        if (!n) return base::fail(std::move(n.error()));
        size = *n;
        return {};
      });
      !stored) {
    return writeAPIError(w, 400, "unable to store upload: " + stored.error().message());
  }

  // The write has succeeded by now, so storeUpload's own cleanup no longer applies and a refusal
  // has to unlink the file here.
  auto ready = provisionUploadedExecutable(target, kind);
  if (!ready) {
    ::unlink(target.c_str());
    return writeAPIError(w, 400, "uploaded file is not runnable: " + ready.error().message());
  }

  // Reached once the file is stored and provisioned, so refused uploads record nothing here.
  // ResourceID carries the prefixed name, Detail the kind and the client's name, as in "script:
  // run.sh".
  auditEvent e;
  e.Actor = std::string(r.headers().get("X-Username"));
  e.ActorRole = std::string(r.headers().get("X-Role"));
  e.Action = std::string(scope->auditAction);
  e.ResourceType = std::string(scope->auditResource);
  e.ResourceID = storedName;
  e.Detail = kind + ": " + filename;
  recordAuditEvent(r.context(), e);

  // Positional initialisation: the order must follow the struct's fields, and swapping two
  // neighbouring strings such as filename and kind would still compile.
  executableUploadResponse out{ready->Path, filename, kind, size, ready->Ready, ready->Message, ready->Mode,
                               ready->Repaired};
  writeAdminData(w, 201, std::string(scope->success), out);
}

void uploadSchedulerTargetHandler(http::ResponseWriter& w, http::Request& r) {
  uploadExecutableTargetHandler("scheduler", w, r);
}

void uploadDaemonTargetHandler(http::ResponseWriter& w, http::Request& r) {
  uploadExecutableTargetHandler("daemon", w, r);
}

}  // namespace tolvane
