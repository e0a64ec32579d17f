// Child processes: every external program the console starts goes through
// here.
//
// A child is started with posix_spawn from an argument vector (never through
// a shell: run "bash -c" yourself when running a shell command is the
// point), in a process group of its own so that the whole group can be
// signalled, with default signal dispositions (the console ignores SIGPIPE;
// its children must not), an empty signal mask, and no descriptor beyond
// standard input, output and error. The console reaps every child it starts
// itself; nothing here installs a SIGCHLD handler.
//
// `run` is the everyday form: start, feed standard input, capture bounded
// output, end with the context, reap. `Process` is the handle for long-lived
// children whose streams the caller drives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::exec {

// `exec: "name": executable file not found in $PATH`.
extern const ErrorKind errNotFound;
// `exec: "name": cannot run executable found relative to current directory`:
// a relative $PATH element (or an empty one, meaning ".") matched.
extern const ErrorKind errDot;
// The child exited with a non-zero status or was ended by a signal; the
// text is "exit status 3", "signal: killed", "signal: terminated", ... and
// `findDetail<ExitStatusDetail>()` gives the status.
extern const ErrorKind errExitStatus;
// The child succeeded, but its output pipes stayed open (held by a process
// it left behind) past the wait and were closed: output may be missing.
// Text "exec: WaitDelay expired before I/O complete".
extern const ErrorKind errWaitDelay;
// Signalling a child that has already been reaped: "os: process already finished".
extern const ErrorKind errProcessDone;

// How a child ended.
struct ExitStatus {
  int code = -1;  // exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool coreDumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
};

// Carried by errExitStatus errors.
struct ExitStatusDetail : ErrorDetail {
  explicit ExitStatusDetail(ExitStatus s) : status(s) {}
  ExitStatus status;
};

// What to run.
struct Command {
  // The program: a name without "/" is looked up in the console's $PATH
  // (see lookPath); a name with "/" is used as it stands (relative to `dir`
  // when set). It is also the child's argv[0].
  std::string path;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // The child's environment as "KEY=value" entries: unset means the
  // console's own; an empty list means an empty environment. When a key
  // repeats, the last entry wins (in the place of that last entry).
  std::optional<std::vector<std::string>> env;
  // Working directory; empty means the console's.
  std::string dir;
  // Standard input for `run`: these bytes, then end of file. Unset means
  // /dev/null. (`Process::start` ignores it; see StartOptions::stdinPipe.)
  std::optional<std::string> stdinData;
};

// Finds an executable the way a shell would, in the console's $PATH; a name
// with "/" is only checked. Errors: errNotFound, errDot, or
// `exec: "./x": stat ./x: no such file or directory` and the like.
Result<std::string> lookPath(const std::string& name);

// ---- Process --------------------------------------------------------------------

namespace internal {
struct ProcessState;
}
struct RunOptions;
struct RunResult;

// Where a started child's output stream goes.
enum class Sink {
  discard,  // /dev/null
  pipe,     // a pipe the caller reads
  stdoutPipe,  // (standard error only) the same pipe as standard output
};

struct StartOptions {
  bool stdinPipe = false;  // a pipe the caller writes; otherwise /dev/null
  Sink stdoutSink = Sink::pipe;
  Sink stderrSink = Sink::pipe;
};

// A copyable, thread-safe reference to a started child, for registries and
// kill buttons: it stays valid after the child is gone, and signalling then
// fails with errProcessDone instead of reaching a reused process id.
class ProcessRef {
 public:
  ProcessRef() = default;
  // The child's process id (also its process group id); -1 for an empty ref.
  int pid() const;
  // Signals the child's whole process group.
  Result<void> signalGroup(int signal) const;
  // Signals the child alone.
  Result<void> signal(int signal) const;
  // SIGKILL to the whole group.
  Result<void> kill() const;

 private:
  friend class Process;
  explicit ProcessRef(std::shared_ptr<internal::ProcessState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ProcessState> state_;
};

// A running child and the console's ends of its pipes. Destroying a Process
// that has not been waited for kills its group and reaps it.
class Process {
 public:
  // Starts `cmd` (cmd.stdinData is not used). Errors: lookPath's, "chdir
  // dir: ..." for a bad working directory, "fork/exec path: ..." when the
  // program cannot be run, "exec: environment variable contains NUL".
  static Result<Process> start(const Command& cmd, const StartOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const;
  // Same as pid(): the child leads its own group.
  int pgid() const { return pid(); }
  ProcessRef ref() const { return ProcessRef(state_); }

  // The console's pipe ends (-1 when not piped or already closed). They are
  // blocking and close-on-exec; callers may poll them.
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }

  // Writes all of `data` to standard input (EPIPE when the child closed it).
  Result<void> writeStdin(std::string_view data);
  void closeStdin();
  // Reads what is available (blocking until something is); 0 is end of file.
  Result<std::size_t> readStdout(char* buffer, std::size_t size);
  Result<std::size_t> readStderr(char* buffer, std::size_t size);
  void closeStdout();
  void closeStderr();

  Result<void> signalGroup(int signal) const { return ref().signalGroup(signal); }
  Result<void> kill() const { return ref().kill(); }

  // Blocks until the child exits, then reaps it. Later calls return the
  // same status. After it, signalling does nothing (errProcessDone).
  Result<ExitStatus> wait();
  // As wait(), but gives up when `ctx` ends first and returns the context's
  // error; the child is left running.
  Result<ExitStatus> wait(const Context& ctx);

 private:
  friend Result<RunResult> run(const Context& ctx, const Command& cmd, const RunOptions& options);
  Process() = default;
  void closeAll();

  std::shared_ptr<internal::ProcessState> state_;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// ---- run ----------------------------------------------------------------------------

inline constexpr std::size_t kNoOutputLimit = std::numeric_limits<std::size_t>::max();

struct RunOptions {
  // One stream for standard output and error, in the order written (as a
  // terminal would show them); it lands in RunResult::output.
  bool combinedOutput = false;
  // Bytes kept per stream; later output is read and dropped (the child never
  // blocks on a full pipe) and the truncated flag is set. 0 keeps nothing,
  // for callers that only stream.
  std::size_t outputLimit = kNoOutputLimit;
  // Called with each chunk as it arrives, on the thread running `run`,
  // whatever the limit. In combined mode everything goes to onStdout.
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;
  // Called once the child has started, before any output is read: for
  // registries of running operations.
  std::function<void(const ProcessRef&)> onStart;
  // When the context ends: false sends SIGKILL to the group at once; true
  // sends SIGTERM to the group, then SIGKILL after `grace`.
  bool terminateFirst = false;
  Duration grace = std::chrono::seconds(3);
  // After the child exits or the context ends, how long to keep reading
  // pipes that a process left behind still holds open before closing them.
  Duration pipeWait = std::chrono::seconds(3);
};

struct RunResult {
  int exitCode = 0;  // -1 when a signal ended the child
  int signal = 0;    // the ending signal, 0 when it exited
  std::string output;       // standard output (everything in combined mode)
  std::string errorOutput;  // standard error (empty in combined mode)
  bool outputTruncated = false;
  bool errorOutputTruncated = false;
  Duration duration{};  // from start to reaping
  // Set when the run did not succeed: errExitStatus for a non-zero exit or a
  // signal, errWaitDelay, or (after the context ended) an error that also
  // wraps the context's, so `isOrWraps(errContextDeadlineExceeded)` tells a
  // time-out.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs `cmd` to its end. The outer error is for a command that never ran
// (not found, bad directory, context already ended); once the child started,
// the outcome is in RunResult::error with the output kept.
Result<RunResult> run(const Context& ctx, const Command& cmd, const RunOptions& options = {});

}  // namespace tolvane::base::exec
