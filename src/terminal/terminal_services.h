// What the terminal needs from the subsystems above it: the file manager's
// scoped paths, the git engine's sync guard, environment and streamed
// operations, the project terminal sandbox, and the Docker streams. Those
// layers build on this one, so they cannot be called directly; the entry
// point installs their functions here once at start-up (`setTerminalServices`).
//
// A missing function fails closed: no directory outside the user's projects,
// no sandbox, no git guard (so no pull or push), an empty environment, and
// "Not implemented" for the streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec/exec.h"
#include "base/json/json.h"
#include "server/ws_conn.h"
#include "terminal/active_processes.h"

namespace tolvane {

// A command ready to be streamed: killed as soon as `ctx` ends, its output
// streams waited for at most `pipeWait` after it ended.
struct StreamCommand {
  base::exec::Command command;
  base::Context ctx = base::Context::background();
  std::chrono::nanoseconds pipeWait = std::chrono::seconds(3);
  // The project terminal lease the command is bound to (opaque here; set by
  // the sandbox), or none.
  std::shared_ptr<void> lease;
  // The running-operations entry to tell the start to, if registered.
  ActiveProcessRef tracked;
  // When set, every line (and a start failure) passes through it before it
  // is sent: masks secrets a command may print.
  std::function<std::string(std::string_view)> redact;
};

// The program and arguments that run a validated line inside the project
// terminal sandbox.
struct SandboxInvocation {
  std::string program;
  std::vector<std::string> args;
};

// A sandboxed command and the action that releases its lease once it has
// ended (or was abandoned).
struct ProjectTerminalCommand {
  StreamCommand command;
  std::function<void()> release;
};

// Why a pull or push must wait: the guard's text and the work tree's change
// status (an encoded `GitChangeStatus`).
struct GitSyncBlock {
  std::string message;
  base::json::Raw status;
};

// The texts of a "git_operation" message.
struct GitOperationMessage {
  std::string url;
  std::string directory;
  std::string command;
  std::string operation;
};

// The texts and flags of a "compose_operation" message.
struct ComposeOperationMessage {
  std::string path;
  bool removeVolumes = false;
  bool rebuild = false;
  std::string operation;
};

// The texts of an "image_operation" message.
struct ImageOperationMessage {
  std::string operation;
  std::string name;
  std::string tag;
  std::string path;
};

struct TerminalServices {
  // ---- the file manager ----
  // The existing directory `requested` names inside the user's file-browser
  // scope, or none.
  std::function<std::optional<std::string>(std::string_view username, std::string_view requested)> scopedDirectory;
  // No error when `target`, links resolved, lies in `boundary` (links
  // resolved); else "access denied".
  std::function<base::Result<void>(std::string_view boundary, std::string_view target)> verifyResolvedPathWithinRoot;
  // Where the interactive shell of a file-manager folder starts: nullopt
  // when `requested` is outside the user's file-browser scope; "" when it is
  // inside but not an existing directory; else the absolute directory.
  std::function<std::optional<std::string>(std::string_view username, std::string_view requested)>
      scopedShellDirectory;
  // A file's content read through a handle confined to the user's file root,
  // at most `limit` bytes ("File exceeds the size limit" beyond).
  std::function<base::Result<std::string>(std::string_view username, std::string_view path, int64_t limit)>
      readScopedFile;

  // ---- the git engine ----
  // After refreshing from the remote: why a pull or push (`intent`) in `dir`
  // must wait, none when it may run, or the refresh's error.
  std::function<base::Result<std::optional<GitSyncBlock>>(const base::Context& ctx, std::string_view dir,
                                                          std::string_view intent)>
      gitSyncBlockStatus;
  // The environment of administrators' commands (`adminTerminalCommandEnv`).
  std::function<std::vector<std::string>()> adminCommandEnv;
  // The environment of an administrator's one-shot command: the console's
  // own without its settings and secrets, BUILDKIT_PROGRESS=plain and the
  // git credential configuration.
  std::function<std::vector<std::string>()> oneShotCommandEnv;
  // Runs one streamed git operation on the connection; returns when done.
  std::function<void(const std::shared_ptr<wsConn>& conn, const std::string& username, const GitOperationMessage&)>
      gitOperationStream;

  // ---- the project terminal sandbox ----
  std::function<base::Result<SandboxInvocation>(std::string_view root, std::string_view workDir,
                                                std::string_view line, bool write)>
      projectSandboxInvocation;
  std::function<base::Result<ProjectTerminalCommand>(const base::Context& ctx, std::string_view username,
                                                     std::string_view root, std::string_view workDir, bool write,
                                                     std::string_view line, uint64_t generation, bool pty)>
      projectTerminalCommand;
  // Starts a command on a pseudo-terminal. This build has none: the result
  // is always the error of the attempt.
  std::function<base::Error(const StreamCommand& command)> startProjectTerminalPTY;
  // The notice about git credentials the command's lease saw rejected, or "".
  std::function<std::string(const StreamCommand& command)> takeTerminalGitAuthFailure;

  // ---- Docker and Compose ----
  // Each runs one streamed operation on the connection; returns when done.
  std::function<void(const std::shared_ptr<wsConn>& conn, const std::string& username,
                     const ComposeOperationMessage&)>
      composeOperationStream;
  std::function<void(const std::shared_ptr<wsConn>& conn, const std::string& username, const ImageOperationMessage&)>
      imageOperationStream;
};

// Installs the functions (start-up; tests may replace them between tests).
void setTerminalServices(TerminalServices services);

// The installed functions; never null (an empty set before installation).
std::shared_ptr<const TerminalServices> terminalServices();

}  // namespace tolvane
