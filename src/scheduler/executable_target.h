// Files that tasks and daemons run: the checks that a named or uploaded
// file is fit to run (an absolute path to a non-empty regular file, not a
// link itself, whose first bytes match its kind, with an execute bit, and
// readable), the owner-execute repair of files inside the managed root, and
// the argument, working-directory and permission-denied rules that go with
// running them. Stateless; safe from any thread. Nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "server/runtime_identity.h"

namespace tolvane {

// The result of a successful check.
struct executableReadiness {
  std::string Path;     // cleaned, with the links of its parent directories resolved
  std::string Kind;     // "script" or "binary", as the caller passed it
  bool Ready = false;   // always true in a returned record
  std::string Message;  // one of the two ready texts below (uploads may replace it)
  std::string Mode;     // the final permission bits, four octal digits ("0750")
  bool Repaired = false;
};

inline constexpr std::string_view kExecutableReadyMessage =
    "File exists, is regular, and is ready for the runtime user.";
inline constexpr std::string_view kExecutableRepairedMessage =
    "File ownership or executable permissions were repaired for the runtime user.";
inline constexpr std::string_view kExecutableProvisionedMessage = "Executable permissions were provisioned on upload.";

// Where the managed root is read from: the file manager's root reader,
// which start-up may install (that layer sits beside this one). Without it
// the root start-up prepared is used; when the reader fails, or no root is
// set, no managed root is known: nothing is repaired and no upload path is
// accepted. Install once, before other threads read it.
void setExecutableRootSource(std::function<base::Result<std::string>()> source);

// The managed root as the installed reader gives it (else the configured
// root path, absolute), links not resolved: where uploads are stored. Fails
// with "TOLVANE_ROOT_PATH is not configured" or the reader's error.
base::Result<std::string> executableManagedRoot();

// What `inspectExecutableTarget` found.
struct InspectedExecutable {
  std::string path;  // resolved
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};

// The static checks: kind "script" or "binary" (trimmed, any case), a
// trimmed absolute path without NUL, CR or LF, not itself a link, resolving
// to a non-empty regular file whose content matches the kind.
base::Result<InspectedExecutable> inspectExecutableTarget(std::string_view path, std::string_view kind);

// Reads at most the first 8 KiB of the file: a "binary" must start with an
// executable magic number, a "script" must not and must hold no NUL byte.
base::Result<void> validateExecutableKind(const std::string& path, std::string_view kind);

// True for at least 4 bytes starting with ELF, "MZ", a Mach-O or a universal
// binary signature.
bool hasExecutableBinaryMagic(std::string_view bytes);

// True when any of the execute bits 0111 is set; the identity is not
// consulted in this build.
bool runtimeCanExecute(std::uint32_t mode, const runtimeIdentity& identity);

// True when the cleaned `path` lies strictly inside `root`/.tolvane/
// scheduler-uploads or `root`/.tolvane/daemon-uploads.
bool isExecutableUploadPath(std::string_view root, std::string_view path);

// The full check: `inspectExecutableTarget`, the upload-directory rule for
// source type "upload", and the owner-execute repair of a file without an
// execute bit that lies inside the managed root (refused outside it, or
// without a runtime identity). Errors are the user-facing texts.
base::Result<executableReadiness> prepareExecutableTarget(std::string_view path, std::string_view kind,
                                                          std::string_view sourceType);

// `prepareExecutableTarget` with an empty source type read as "existing":
// the repair before a run is retried after a permission-denied start.
base::Result<executableReadiness> ensureExecutableBeforeRun(std::string_view path, std::string_view kind,
                                                            std::string_view sourceType);

// A freshly stored upload: a regular file (not a link), given the file-mode
// policy's executable bits on top of its own, then checked as an "upload".
base::Result<executableReadiness> provisionUploadedExecutable(const std::string& path, std::string_view kind);

// True for EPERM and EACCES anywhere in the chain, or a text holding
// "permission denied" or "eacces" (any case).
bool isPermissionDeniedError(const base::Error& err);

// The exit code of a finished child, -1 when it never ran; and the name of
// a terminating signal, which this build never reports (so the messages
// that name one never appear).
struct ProcessExitStatus {
  int code = -1;
  std::string signal;
};
ProcessExitStatus processExitStatus(const std::optional<base::exec::RunResult>& result);

// At most 128 arguments, each at most 4096 bytes and free of NUL, CR and LF.
base::Result<void> validateDaemonArguments(const std::vector<std::string>& args);

// A trimmed working directory: empty stays empty; otherwise absolute, free
// of control characters, and resolving (links followed) to a directory,
// which is returned.
base::Result<std::string> prepareWorkingDirectory(std::string_view dir);

}  // namespace tolvane
