/*
 * Runs one terminal command and relays its life to a websocket client as JSON messages tied
 * together by a process id. executeCommandStream is the full path: it announces the start, refuses
 * a non-administrator request without a sandbox, builds or obtains the command, registers it for
 * cancelling and tracking, and runs it through pipes or a PTY. On the pipe path, stdout and stderr
 * are cut into lines separately and sent as "output" and "error" messages. What the run has
 * acquired is given back before the "complete" message goes out.
 */
#include "terminal/command_stream.h"

#include <fmt/core.h>

#include <optional>
#include <utility>

#include "access/user_snapshot.h"
#include "base/log.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "server/tune_config.h"
#include "server/operations_registry.h"
#include "server/ws_message.h"
#include "terminal/active_processes.h"
#include "terminal/exec_timeout.h"
#include "terminal/terminal_admission.h"
#include "terminal/terminal_command_input.h"
#include "terminal/terminal_sessions.h"

namespace tolvane {
namespace {

// Cuts a stream into lines: a line feed ends a line, a carriage return
// before it is dropped, and a last line without a line feed counts. A line
// that does not fit in kStreamLineBytes with its line feed stops the
// splitter for good; what follows is dropped.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    while (!stopped_ && !chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // The equal case counts the line feed: with a limit of 8, a line of 7 bytes passes and one
      // of 8 stops the splitter. The test comes before the append, so the buffer stays below the
      // limit even when no line feed ever arrives.
      if (partial_.size() + take >= kStreamLineBytes) {
        stop();
        return;
      }
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        return;
      }
      // A line that lies whole in the chunk is passed on without a copy. Otherwise the pieces are
      // joined first: "ab" and then "c\r\nd" emit "abc" and leave "d" waiting. The view given to
      // emit is good only during the call, as the buffer is cleared right after.
      if (partial_.empty()) {
        emit(dropCR(chunk.substr(0, nl)));
      } else {
        partial_.append(chunk.substr(0, nl));
        emit(dropCR(partial_));
        partial_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  template <class Emit>
  void finish(Emit&& emit) {
    // A stream that ended with a line feed has nothing left here, so no extra empty line is sent.
    if (!stopped_ && !partial_.empty()) emit(dropCR(partial_));
    partial_.clear();
  }

 private:
  static std::string_view dropCR(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
  }
  void stop() {
    stopped_ = true;
    // Swapping with a temporary gives the memory back, which clear() need not do.
    std::string().swap(partial_);
  }

  std::string partial_;
  bool stopped_ = false;
};

// For display only: the words are joined without quoting, so an argument "a b" can no longer be
// told from two arguments.
std::string joinCommandLine(const TerminalRequest& request) {
  std::string line = request.Command;
  for (const auto& a : request.Args) {
    line.push_back(' ');
    line += a;
  }
  return std::string(base::text::trimSpace(line));
}

}  // namespace

// Returns 0 for a clean end, the process's own code when it exited with another status, and 1 for
// other errors, a failed start included. It sends no "complete" message; that is left to the
// caller.
int runCommandStreaming(wsConn& conn, StreamCommand& command, std::string_view processID) {
  const std::string id(processID);
  LineSplitter out;
  LineSplitter err;
  // Redaction works on whole lines, after the splitter, so a text that arrives in two chunks is
  // still seen in one piece. The start failure message passes through it too.
  auto text = [&command](std::string_view line) {
    return command.redact ? command.redact(line) : std::string(line);
  };
  auto sendOutput = [&](std::string_view line) {
    (void)conn.WriteJSON(WSMessage{.Type = "output", .Message = text(line), .Time = wsTimeOfDay(), .ProcessID = id});
  };
  auto sendError = [&](std::string_view line) {
    (void)conn.WriteJSON(
        WSMessage{.Type = "error", .Message = text(line), .Time = wsTimeOfDay(), .ProcessID = id, .IsError = true});
  };

  base::exec::RunOptions options;
  options.outputLimit = 0;  // streamed, never kept
  options.pipeWait = command.pipeWait;
  if (command.tracked) {
    options.onStart = [tracked = command.tracked](const base::exec::ProcessRef& p) { tracked->started(p); };
  }
  options.onStdout = [&](std::string_view chunk) { out.feed(chunk, sendOutput); };
  options.onStderr = [&](std::string_view chunk) { err.feed(chunk, sendError); };

  auto ran = base::exec::run(command.ctx, command.command, options);
  if (!ran) {
    sendError(fmt::format("Failed to start command: {}", ran.error().message()));
    return 1;
  }
  // The unfinished last lines may be sent only now that the run is over; any earlier, the rest of
  // such a line could still arrive and would show up as a second one.
  out.finish(sendOutput);
  err.finish(sendError);
  if (!ran->error) return 0;
  if (ran->error->isOrWraps(base::exec::errExitStatus)) return ran->exitCode;
  return 1;
}

void executeWithPipes(wsConn& conn, StreamCommand& command, std::string_view processID) {
  const int exitCode = runCommandStreaming(conn, command, processID);
  (void)conn.WriteJSON(WSMessage{.Type = "complete",
                                 .Message = "Command completed",
                                 .Time = wsTimeOfDay(),
                                 .ProcessID = std::string(processID),
                                 .ExitCode = exitCode});
}

bool reportIfTimedOut(const base::Context& ctx, wsConn& conn, std::string_view processID, std::string_view label) {
  if (!ctx.done()) return false;
  // The loader keeps only a limit above zero, the one commandDeadline uses.
  const std::string limit = base::text::formatDuration(tuneConfig().commandTimeout);
  (void)conn.WriteJSON(WSMessage{
      .Type = "error",
      .Message = fmt::format(
          "{} timed out after {} and was terminated. If this is expected for your workload, raise "
          "TOLVANE_COMMAND_TIMEOUT.",
          label, limit),
      .Time = wsTimeOfDay(),
      .ProcessID = std::string(processID),
      .IsError = true});
  base::log::printf("exec: {} timed out after {} (process={})", label, limit, processID);
  return true;
}

void executeWithPTY(wsConn& conn, StreamCommand& command, std::string_view processID) {
  const auto services = terminalServices();
  const base::Error failure =
      services->startProjectTerminalPTY ? services->startProjectTerminalPTY(command) : base::Error("unsupported");
  (void)conn.WriteJSON(WSMessage{.Type = "error",
                                 .Message = fmt::format("Failed to start PTY: {}", failure.message()),
                                 .Time = wsTimeOfDay(),
                                 .ProcessID = std::string(processID),
                                 .IsError = true});
}

void executeCommandStream(const std::shared_ptr<wsConn>& conn, const std::string& username, TerminalRequest request,
                          const std::function<void()>& finished) {
  const std::string processID = operationID("proc_");

  // Moves the session to the project of the working directory. An unknown session or user just
  // skips this step, and the command still runs.
  if (!request.WorkDir.empty()) {
    const std::string sessionID = conn->sessionID();
    if (!sessionID.empty() && lookupTerminalSession(sessionID)) {
      if (auto user = getUser(username)) {
        updateTerminalSessionProject(sessionID, projectIDForWorkDir(request.WorkDir, *user));
      }
    }
  }

  (void)conn->WriteJSON(WSMessage{.Type = "start",
                                  .Command = !request.display.empty() ? request.display : joinCommandLine(request),
                                  .Time = wsTimeOfDay(),
                                  .ProcessID = processID,
                                  .UsesPty = request.UsesPty});

  // The way out, in this order on every path: the operations registration,
  // the lease, the context, the registry entry, then `finished`.
  std::function<void()> releaseOwnership;
  // These handles start empty and are filled as the run acquires things, so an early return gives
  // back only what was taken.
  std::function<void()> releaseLease;
  std::optional<base::CancelFunc> cancelRun;
  bool released = false;
  auto release = [&] {
    // release() is called by hand before the "complete" message and again by the deferred call;
    // the flag turns the second call into nothing.
    if (std::exchange(released, true)) return;
    if (releaseOwnership) releaseOwnership();
    if (releaseLease) releaseLease();
    if (cancelRun) (*cancelRun)();
    untrackActiveProcess(processID);
    if (finished) finished();
  };
  base::Defer releaseOnExit(release);

  // Either field being empty is enough to refuse. The check stands after the deferred release, so
  // "finished" is still called, and before a command is built.
  if (!request.admin && (request.sandboxRoot.empty() || request.sandboxLine.empty())) {
    base::log::printf("terminal: SECURITY refused unsandboxed command for {}: {}", username,
                      "the request carries no project sandbox");
    (void)conn->WriteJSON(WSMessage{
        .Type = "error",
        .Message =
            "internal error: a non-administrator command reached the runner without a project sandbox and was blocked",
        .ProcessID = processID,
        .IsError = true});
    return;
  }

  // This moves the arguments out of the request, so the "start" message, which may join them, has
  // to be built earlier.
  auto [args, sudoInput] = sudoPasswordStdin(request.Command, std::move(request.Args));
  auto [ctx, cancel] = commandDeadline();
  cancelRun = cancel;

  StreamCommand command;
  command.ctx = ctx;
  command.command.path = request.Command;
  command.command.args = std::move(args);

  const auto services = terminalServices();
  // The sandbox root decides, not the admin flag: an administrator's request that carries a root
  // is sandboxed as well. If the service is not set, the result is an error and the command does
  // not run bare.
  if (!request.sandboxRoot.empty()) {
    base::Result<ProjectTerminalCommand> prepared =
        services->projectTerminalCommand
            ? services->projectTerminalCommand(ctx, username, request.sandboxRoot, request.WorkDir,
                                               request.sandboxWrite, request.sandboxLine, request.generation,
                                               request.UsesPty)
            : base::fail("Project terminal sandbox is unavailable");
    if (!prepared) {
      (void)conn->WriteJSON(WSMessage{
          .Type = "error", .Message = prepared.error().message(), .ProcessID = processID, .IsError = true});
      return;
    }
    // This replaces the whole command, including the path and arguments set above. The directory,
    // input and environment are therefore filled in further down, or they would be lost here.
    command = std::move(prepared->command);
    releaseLease = std::move(prepared->release);
  }

  inputForTerminal(conn.get())->setCancel(cancel);
  releaseOwnership = ownOperationsCommand(username, processID, cancel, request.generation);

  if (!request.WorkDir.empty()) command.command.dir = request.WorkDir;
  if (sudoInput) command.command.stdinData = std::move(sudoInput);
  if (request.admin) command.command.env = adminTerminalCommandEnv();

  // The entry must exist before the run, because the start callback reports the process to it.
  command.tracked = trackActiveProcess(processID, command.command);
  std::optional<int> exitCode;
  // A command with prepared input goes through the pipes even when a PTY was asked for. On the PTY
  // path the exit code stays empty and no "complete" message is sent below.
  if (!request.UsesPty || command.command.stdinData) {
    exitCode = runCommandStreaming(*conn, command, processID);
  } else {
    executeWithPTY(*conn, command, processID);
  }
  const std::string notice =
      services->takeTerminalGitAuthFailure ? services->takeTerminalGitAuthFailure(command) : std::string();

  // Done before "complete" is sent, so a client that answers that message with its next command
  // finds the lease and the registrations of this one already given back.
  release();
  if (exitCode) {
    (void)conn->WriteJSON(WSMessage{.Type = "complete",
                                    .Message = "Command completed",
                                    .Time = wsTimeOfDay(),
                                    .ProcessID = processID,
                                    .ExitCode = *exitCode});
  }
  if (!notice.empty()) {
    (void)conn->WriteJSON(WSMessage{
        .Type = "output", .Message = "\r\n" + notice + "\r\n", .Time = wsTimeOfDay(), .ProcessID = processID});
  }
}

}  // namespace tolvane
