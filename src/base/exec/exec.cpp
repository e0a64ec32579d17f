/*
 * Starts child processes as leaders of their own process groups, connects their standard streams
 * to pipes or /dev/null, and collects their exit status. Process::start resolves the program,
 * prepares the descriptors and spawns; the resulting Process owns our pipe ends and keeps a
 * ProcessState that ProcessRef handles use too. The mutex in that state orders signalling against
 * reaping. run builds on start: a single poll loop feeds stdin, captures output and watches for
 * the child's exit and the end of the context, then the child is reaped and its status becomes a
 * RunResult.
 */
#include "base/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace tolvane::base::exec {

const ErrorKind errNotFound{"executable file not found in $PATH"};
const ErrorKind errDot{"cannot run executable found relative to current directory"};
const ErrorKind errExitStatus{"exit status"};
const ErrorKind errWaitDelay{"exec: WaitDelay expired before I/O complete"};
const ErrorKind errProcessDone{"os: process already finished"};

namespace internal {

// The pidfd stays open until the last owner of the state is gone, so wait can poll it without
// holding mu.
struct ProcessState {
  std::mutex mu;
  int pid = -1;
  int pidfd = -1;
  bool reaped = false;  // under mu: once set, the pid may belong to someone else
  ExitStatus status;

  ~ProcessState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

}  // namespace internal

using internal::ProcessState;

namespace {

// ---- helpers ---------------------------------------------------------------------

void closeFd(int& fd) {
  // The reset to -1 makes a second call harmless. Closing the same number twice could hit a
  // descriptor opened elsewhere in the meantime.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps new descriptors off 0-2, which posix_spawn's dup2 actions target.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free number from 3 up. Were the stdout pipe's end at 0, the dup2 for stdin
  // would overwrite it before it could be copied to 1.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<std::pair<int, int>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::lastErrno("pipe"));
  fds[0] = aboveStdio(fds[0]);
  fds[1] = aboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return std::unexpected(Error::fromErrno("pipe", "", err));
  }
  return std::pair{fds[0], fds[1]};
}

// Names in error texts appear double-quoted with backslash escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Gives texts such as exec: "foo": executable file not found in $PATH. A null kind or a zero err
// leaves that field unset.
Error execError(std::string_view name, const ErrorKind* kind, std::string_view text, int err = 0) {
  Error e(fmt::format("exec: {}: {}", quote(name), text));
  if (kind) e = std::move(e).withKind(*kind);
  if (err) e = std::move(e).withErrno(err);
  return e;
}

// 0 when `file` is an executable regular file, else an errno or -1 for
// "permission denied" found by the mode bits. `statError` gets the stat text.
int findExecutable(const std::string& file, std::optional<Error>* statError) {
  // stat runs first so that a missing file and a directory get their own errors; a directory
  // usually has its execute bits set and would pass the access check. AT_EACCESS checks with the
  // effective ids, the ones an exec would use.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    if (statError) *statError = Error::fromErrno("stat", file, err);
    return err;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

std::string errnoText(int err) {
  Error e = Error::fromErrno("", "", err);
  return e.message();
}

// Later duplicates of a key win, in the place of the last one.
Result<std::vector<std::string>> normaliseEnv(const std::vector<std::string>& env) {
  std::vector<const std::string*> kept;
  kept.reserve(env.size());
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(env.size());
  // Walking backwards means the first sight of a key is its last setting. {A=1, B=2, A=3} keeps
  // A=3, then B=2, and the final reversal gives {B=2, A=3}. Entries without "=" have no key and
  // are all kept; empty ones are dropped. A NUL is refused because it would cut the C string
  // short.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) return fail("exec: environment variable contains NUL");
    if (kv.empty()) continue;
    // A name may begin with "=" (as some platforms' hidden variables do).
    std::size_t eq = kv.find('=', 1);
    if (eq == std::string::npos) {
      kept.push_back(&kv);
      continue;
    }
    // The keys are views into the caller's strings, which stay unchanged for the whole call, so
    // nothing is copied.
    std::string_view key(kv.data(), eq);
    if (!seen.emplace(key, true).second) continue;
    kept.push_back(&kv);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// si_status holds the exit code after a normal exit and the signal number otherwise. A code of -1
// keeps death by signal from looking like exit status 0.
ExitStatus statusFromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.code = -1;
    s.signal = info.si_status;
    s.coreDumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

// Reaps the child (blocking). Under state.mu.
void reapLocked(ProcessState& state) {
  if (state.reaped) return;
  siginfo_t info{};
  for (;;) {
    // Without WNOWAIT this releases the pid, which the system may then give to another process.
    // Setting reaped under the same lock is what keeps later signals away from that pid. Callers
    // normally wait for the exit first, because blocking here would hold up everyone who wants to
    // signal the child.
    if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (should not happen); report a kill.
    info.si_code = CLD_KILLED;
    info.si_status = SIGKILL;
    break;
  }
  state.status = statusFromSiginfo(info);
  state.reaped = true;
}

// Waits until the child has exited (without reaping) or `cancelFd` is
// readable. True when the child exited.
bool pollExit(int pidfd, int cancelFd) {
  for (;;) {
    // A pidfd turns readable when the process exits, and polling it leaves the child unreaped.
    // With a negative cancelFd only the first entry is passed. The child is checked first, so an
    // exit wins when both are ready.
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait: let waitid block instead
    }
    if (fds[0].revents != 0) return true;
    if (cancelFd >= 0 && fds[1].revents != 0) return false;
  }
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Examples are "exit status 2", "signal: killed" and "signal: segmentation fault (core dumped)".
std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string s = "signal: " + signalName(signal);
  if (coreDumped) s += " (core dumped)";
  return s;
}

// A name with a slash is checked as it stands and returned unchanged; other names are tried in
// each $PATH element in turn, and the first executable match decides. Files that exist but cannot
// be executed are passed over in that search.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    std::optional<Error> statError;
    int err = findExecutable(name, &statError);
    if (err == 0) return name;
    if (statError) return std::unexpected(execError(name, nullptr, statError->message(), err));
    return std::unexpected(execError(name, nullptr, errnoText(err), err));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  std::size_t start = 0;
  // An unset or empty $PATH searches nowhere (not even ".").
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    // An empty element means the current directory. "/bin:" has one after the colon: start becomes
    // 5, equal to the size, and the loop runs once more. A match there becomes "./name" and is
    // refused below.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (findExecutable(candidate, nullptr) == 0) {
      // A program in a relative directory would change with the working
      // directory: refuse it rather than run whatever lies there.
      if (candidate.front() != '/') return std::unexpected(execError(name, &errDot, errDot.name));
      return candidate;
    }
    start = end + 1;
  }
  return std::unexpected(execError(name, &errNotFound, errNotFound.name, ENOENT));
}

// ---- ProcessRef --------------------------------------------------------------------

int ProcessRef::pid() const { return state_ ? state_->pid : -1; }

// Reaches every process in the group, including the child's own children that stayed in it. The
// lock is held across the check and the kill, so the child cannot be reaped in between.
Result<void> ProcessRef::signalGroup(int sig) const {
  if (!state_) return fail(errProcessDone, "os: process already finished");
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return fail(errProcessDone, "os: process already finished");
  // The leader is unreaped, so its id still names this group.
  if (::kill(-state_->pid, sig) != 0) {
    if (errno == ESRCH) return fail(errProcessDone, "os: process already finished");
    return std::unexpected(Error::lastErrno("kill"));
  }
  return {};
}

Result<void> ProcessRef::signal(int sig) const {
  if (!state_) return fail(errProcessDone, "os: process already finished");
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return fail(errProcessDone, "os: process already finished");
  // The pidfd names exactly this process, so its descendants get nothing, unlike with signalGroup.
  if (::syscall(SYS_pidfd_send_signal, state_->pidfd, sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return fail(errProcessDone, "os: process already finished");
    return std::unexpected(Error::lastErrno("kill"));
  }
  return {};
}

Result<void> ProcessRef::kill() const { return signalGroup(SIGKILL); }

// ---- Process ---------------------------------------------------------------------------

Result<Process> Process::start(const Command& cmd, const StartOptions& options) {
  std::string program = cmd.path;
  // A path with a slash skips the lookup. If it is relative, it is resolved after the change to
  // cmd.dir, since the exec comes after the file actions.
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return std::unexpected(found.error());
    program = std::move(*found);
  }
  // Checked up front so that the error names the directory. A chdir failing inside the spawn would
  // come back only as an error number and be reported against the program.
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return std::unexpected(Error::lastErrno("chdir", cmd.dir));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::fromErrno("chdir", cmd.dir, ENOTDIR));
  }

  std::vector<char*> argv;
  // Room for the arguments plus argv[0] and the closing null. argv[0] is the name as the caller
  // gave it, not the resolved path. The pointers refer to strings inside cmd, which outlives the
  // spawn.
  argv.reserve(cmd.args.size() + 2);
  if (cmd.path.find('\0') != std::string::npos) return std::unexpected(Error::fromErrno("fork/exec", program, EINVAL));
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(Error::fromErrno("fork/exec", program, EINVAL));
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  // Without cmd.env the child inherits our environment; a given list replaces it completely, even
  // when empty. envp points into envStore, so envStore must not change after the pointers are
  // taken.
  char** envArg = environ;
  if (cmd.env) {
    auto normal = normaliseEnv(*cmd.env);
    if (!normal) return std::unexpected(normal.error());
    envStore = std::move(*normal);
    envp.reserve(envStore.size() + 1);
    for (auto& kv : envStore) envp.push_back(kv.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  // The child's ends (closed here after spawning) and ours.
  int childIn = -1, childOut = -1, childErr = -1;
  int ourIn = -1, ourOut = -1, ourErr = -1;
  int devNull = -1;
  auto closeAllFds = [&] {
    for (int* fd : {&childIn, &childOut, &childErr, &ourIn, &ourOut, &ourErr, &devNull}) closeFd(*fd);
  };
  // Opened at most once and shared by all streams that have no pipe.
  auto openDevNull = [&]() -> int {
    if (devNull < 0) devNull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return devNull;
  };

  if (options.stdinPipe) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    childIn = p->first;
    ourIn = p->second;
  }
  if (options.stdoutSink == Sink::pipe) {
    auto p = makePipe();
    if (!p) {
      closeAllFds();
      return std::unexpected(p.error());
    }
    ourOut = p->first;
    childOut = p->second;
  }
  if (options.stderrSink == Sink::pipe) {
    auto p = makePipe();
    if (!p) {
      closeAllFds();
      return std::unexpected(p.error());
    }
    ourErr = p->first;
    childErr = p->second;
  }
  int inTarget = childIn >= 0 ? childIn : openDevNull();
  int outTarget = childOut >= 0 ? childOut : openDevNull();
  // With Sink::stdoutPipe both streams get the same descriptor, so their output arrives in the
  // order it was written. When stdout has no pipe, both go to /dev/null.
  int errTarget = options.stderrSink == Sink::stdoutPipe ? outTarget : (childErr >= 0 ? childErr : openDevNull());
  if (inTarget < 0 || outTarget < 0 || errTarget < 0) {
    int err = errno;
    closeAllFds();
    return std::unexpected(Error::fromErrno("open", "/dev/null", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the order they are added: the three copies must come before the closefrom
  // action, which closes the originals.
  posix_spawn_file_actions_adddup2(&actions, inTarget, 0);
  posix_spawn_file_actions_adddup2(&actions, outTarget, 1);
  posix_spawn_file_actions_adddup2(&actions, errTarget, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Descriptors without close-on-exec (opened by libraries, or inherited)
  // must not leak into children either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Ignored signals and the signal mask survive an exec, so both are reset; otherwise a child
  // could inherit a blocked or ignored SIGTERM and not react to it.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child the leader of a new group whose id is its own pid. Every kill(-pid) in
  // this code depends on that.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends have to go: while we held a write end open, reading stdout or
  // stderr would never reach end of file. posix_spawn returns its error number, so these closes
  // cannot disturb rc.
  closeFd(childIn);
  closeFd(childOut);
  closeFd(childErr);
  closeFd(devNull);
  if (rc != 0) {
    closeAllFds();
    return std::unexpected(Error::fromErrno("fork/exec", program, rc));
  }

  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  // The child is unreaped, so even if it has already exited its pid still refers to it. Without a
  // pidfd it could not be watched, so a failure ends the group and reaps the child at once.
  state->pidfd = pidfdOpen(pid);
  if (state->pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    std::lock_guard lock(state->mu);
    reapLocked(*state);
    closeAllFds();
    return std::unexpected(Error::fromErrno("pidfd_open", "", err));
  }

  Process p;
  p.state_ = std::move(state);
  p.stdin_ = ourIn;
  p.stdout_ = ourOut;
  p.stderr_ = ourErr;
  return p;
}

Process::Process(Process&& other) noexcept
    : state_(std::move(other.state_)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Holds the old child until the end of this block, when the new fields are already in place.
    // Its destructor kills and reaps, so the assignment may block for a moment.
    Process previous(std::move(*this));  // its destructor ends the old child
    state_ = std::move(other.state_);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
  }
  return *this;
}

// Dropping a Process that was not waited for kills its whole group and reaps the child, leaving no
// zombie. A ProcessRef that outlives it then finds reaped set and reports errProcessDone.
Process::~Process() {
  closeAll();
  if (state_) {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
      ::kill(-state_->pid, SIGKILL);
      reapLocked(*state_);
    }
  }
}

void Process::closeAll() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

int Process::pid() const { return state_ ? state_->pid : -1; }

// Blocks until all data is written, going on after partial writes: if 3 of 5 bytes are taken, the
// last 2 are tried next. A child that does not read can hold it up once the pipe is full.
Result<void> Process::writeStdin(std::string_view data) {
  if (stdin_ < 0) return std::unexpected(Error::fromErrno("write", "|0", EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::lastErrno("write", "|0"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Process::closeStdin() { closeFd(stdin_); }
void Process::closeStdout() { closeFd(stdout_); }
void Process::closeStderr() { closeFd(stderr_); }

namespace {

// A result of 0 means end of file when size is not zero. A stream that was never piped or is
// already closed gives EBADF.
Result<std::size_t> readPipe(int fd, char* buffer, std::size_t size, const char* name) {
  if (fd < 0) return std::unexpected(Error::fromErrno("read", name, EBADF));
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::lastErrno("read", name));
  }
}

}  // namespace

Result<std::size_t> Process::readStdout(char* buffer, std::size_t size) {
  return readPipe(stdout_, buffer, size, "|1");
}

Result<std::size_t> Process::readStderr(char* buffer, std::size_t size) {
  return readPipe(stderr_, buffer, size, "|2");
}

// Polls without the lock so that other threads can still signal the child, and takes it only to
// reap. Repeated calls return the stored status, and if two threads wait at once the second finds
// the child already reaped.
Result<ExitStatus> Process::wait() {
  if (!state_) return fail("exec: not started");
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  pollExit(state_->pidfd, -1);
  std::lock_guard lock(state_->mu);
  reapLocked(*state_);
  return state_->status;
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  if (!state_) return fail("exec: not started");
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Turns the end of the context into something poll can watch: the callback adds 1 to the
  // counter, which makes the descriptor readable.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return std::unexpected(Error::lastErrno("eventfd"));
  bool exited;
  {
    // The inner block ends the registration before efd is closed, since the callback writes to
    // that number.
    auto registration = ctx.onDone([efd] {
      std::uint64_t one = 1;
      (void)::write(efd, &one, sizeof one);
    });
    exited = pollExit(state_->pidfd, efd);
  }
  ::close(efd);
  // The child is left running and unreaped here, so the caller may signal it and wait again.
  if (!exited) return std::unexpected(*ctx.err());
  std::lock_guard lock(state_->mu);
  reapLocked(*state_);
  return state_->status;
}

// ---- run ---------------------------------------------------------------------------------

namespace {

// One output stream of a run: bounded capture plus the streaming callback.
struct Capture {
  // Capture has no destructor, so whoever uses it must close fd if drain has not done so.
  int fd = -1;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  std::size_t limit = kNoOutputLimit;
  const std::function<void(std::string_view)>* callback = nullptr;

  // Reads what is there (a bounded amount, so that a child writing without
  // pause cannot keep the loop from noticing its exit or the context);
  // closes the pipe at end of file or on error.
  void drain(char* buffer, std::size_t size) {
    // Four reads of run's 64 KiB buffer make at most 256 KiB per round; the rest waits for the
    // next poll.
    for (int reads = 0; fd >= 0 && reads < 4; ++reads) {
      ssize_t n = ::read(fd, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        closeFd(fd);
        return;
      }
      if (n == 0) {
        closeFd(fd);
        return;
      }
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      // The callback sees every chunk in full, even once the captured text has reached its limit.
      if (callback && *callback) (*callback)(chunk);
      // With a limit of 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 bytes and sets
      // truncated. Output of exactly 10 bytes is not marked. The min keeps the unsigned
      // subtraction from wrapping.
      std::size_t room = limit - std::min(limit, text->size());
      if (chunk.size() > room) *truncated = true;
      text->append(chunk.substr(0, room));
    }
  }
};

// Changes only our end. The child's end of a pipe is a separate open file, so its reads and writes
// still block as usual.
void setNonBlocking(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  std::optional<Clock::time_point> next = a;
  if (b && (!next || *b < *next)) next = b;
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounding up avoids a spin: with 0.4 ms left, rounding down would give 0 and poll would return
  // at once until the time came. The cap keeps the value within int; waking early only repeats the
  // loop.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

// Fails only when the context has already ended or the run cannot be set up. Once the child is
// being watched, a bad exit status, an ended context or a pipe held open too long is reported in
// RunResult::error, next to the output captured so far.
Result<RunResult> run(const Context& ctx, const Command& cmd, const RunOptions& options) {
  if (auto err = ctx.err()) return std::unexpected(*err);

  StartOptions start;
  start.stdinPipe = cmd.stdinData.has_value();
  start.stdoutSink = Sink::pipe;
  start.stderrSink = options.combinedOutput ? Sink::stdoutPipe : Sink::pipe;

  auto began = Clock::now();
  auto started = Process::start(cmd, start);
  if (!started) return std::unexpected(started.error());
  Process& process = *started;
  ProcessState& state = *process.state_;

  RunResult result;
  if (options.onStart) options.onStart(process.ref());

  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return std::unexpected(Error::lastErrno("eventfd"));
  // Declared before the registration and so destroyed after it, which keeps efd open for as long
  // as the callback may write to it.
  Defer closeEventFd([efd] { ::close(efd); });
  DoneRegistration registration = ctx.onDone([efd] {
    std::uint64_t one = 1;
    (void)::write(efd, &one, sizeof one);
  });

  Capture out{process.stdout_, &result.output, &result.outputTruncated, options.outputLimit, &options.onStdout};
  Capture err{process.stderr_, &result.errorOutput, &result.errorOutputTruncated, options.outputLimit,
              &options.onStderr};
  // The captures own the pipes from here on.
  process.stdout_ = -1;
  process.stderr_ = -1;
  int inFd = std::exchange(process.stdin_, -1);
  std::string_view pending = cmd.stdinData ? std::string_view(*cmd.stdinData) : std::string_view();
  // With nothing to send, the pipe is closed at once so that the child reads end of file instead
  // of waiting for input.
  if (inFd >= 0 && pending.empty()) closeFd(inFd);
  setNonBlocking(out.fd);
  setNonBlocking(err.fd);
  setNonBlocking(inFd);

  bool exited = false;
  bool contextEnded = false;
  bool pipesForced = false;
  std::optional<Clock::time_point> killAt;       // SIGKILL after SIGTERM
  std::optional<Clock::time_point> pipeDeadline;  // stop waiting for EOF
  static constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);

  auto signalGroup = [&](int sig) {
    // The leader is not reaped before the loop ends, so the group id is ours.
    ::kill(-state.pid, sig);
  };

  // Runs until the child has exited and both output pipes are closed, so output still buffered at
  // the exit is read too.
  while (!exited || out.fd >= 0 || err.fd >= 0) {
    pollfd fds[5];
    int n = 0;
    int pidIdx = -1, outIdx = -1, errIdx = -1, inIdx = -1, ctxIdx = -1;
    // Sources that are finished are left out: the pidfd and efd stay readable once they fire and
    // would make every later poll return at once. An index of -1 marks a source not polled this
    // round. Five entries are enough for all of them.
    if (!exited) fds[pidIdx = n++] = {state.pidfd, POLLIN, 0};
    if (out.fd >= 0) fds[outIdx = n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[errIdx = n++] = {err.fd, POLLIN, 0};
    if (inFd >= 0) fds[inIdx = n++] = {inFd, POLLOUT, 0};
    if (!contextEnded) fds[ctxIdx = n++] = {efd, POLLIN, 0};

    int ready = ::poll(fds, static_cast<nfds_t>(n), pollTimeoutMs(Clock::now(), killAt, pipeDeadline));
    if (ready < 0 && errno != EINTR) {
      // Only resource exhaustion gets here: end the child rather than
      // leave it running unwatched.
      if (!exited) signalGroup(SIGKILL);
      break;
    }
    auto now = Clock::now();

    if (ready > 0) {
      if (outIdx >= 0 && fds[outIdx].revents != 0) out.drain(buffer.get(), kChunk);
      if (errIdx >= 0 && fds[errIdx].revents != 0) err.drain(buffer.get(), kChunk);
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        // May take only part of the data: if 65,536 of 100,000 bytes fit, 34,464 stay pending for
        // a later round. Closing the pipe after the last byte gives the child its end of file.
        ssize_t w = ::write(inFd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // EPIPE: the child does not want (more) input; that is its business.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty() ||
            (fds[inIdx].revents & (POLLERR | POLLHUP)) != 0) {
          closeFd(inFd);
        }
      }
      if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
        exited = true;
        // A grandchild may have inherited the pipes and keep them open after the exit, so the wait
        // for end of file gets a limit. A deadline already set when the context ended is kept.
        if (!pipeDeadline) pipeDeadline = now + options.pipeWait;
        closeFd(inFd);
      }
      if (ctxIdx >= 0 && fds[ctxIdx].revents != 0) {
        contextEnded = true;
        // The gentle way applies only while the child runs. If it has already exited, SIGKILL goes
        // to whatever is left of its group, whose id stays valid because the leader is still
        // unreaped.
        if (options.terminateFirst && !exited) {
          signalGroup(SIGTERM);
          killAt = now + options.grace;
        } else {
          signalGroup(SIGKILL);
        }
        if (!pipeDeadline) pipeDeadline = now + options.pipeWait;
      }
    }
    if (killAt && now >= *killAt) {
      killAt.reset();
      // Skipped if the child ended within the grace period.
      if (!exited) signalGroup(SIGKILL);
    }
    if (pipeDeadline && now >= *pipeDeadline && (out.fd >= 0 || err.fd >= 0 || inFd >= 0)) {
      // Whatever still holds the pipes does not get to hold us.
      pipesForced = out.fd >= 0 || err.fd >= 0;
      closeFd(out.fd);
      closeFd(err.fd);
      closeFd(inFd);
    }
  }
  closeFd(inFd);
  closeFd(out.fd);
  closeFd(err.fd);
  // Ends the registration as soon as the loop no longer needs the wake-up, well before efd is
  // closed on return.
  registration.reset();

  ExitStatus status;
  {
    std::lock_guard lock(state.mu);
    // Returns at once after a normal loop end. If poll failed, the group has just been sent
    // SIGKILL, and this waits for the child to go.
    reapLocked(state);
    status = state.status;
  }
  result.duration = Clock::now() - began;
  result.exitCode = status.code;
  result.signal = status.signal;

  // Counts only if the loop saw the context end; one that ends after the loop does not turn a
  // finished run into a failure.
  std::optional<Error> ctxErr = contextEnded ? ctx.err() : std::nullopt;
  // A bad status comes first, then the context, then pipes that were cut off. A child killed
  // because the context ended reads "signal: killed", has the kind errExitStatus and wraps the
  // context's error, so callers can test for either.
  if (!status.success()) {
    Error e(status.text());
    if (ctxErr) e = Error::wrap(status.text(), *ctxErr);
    result.error = std::move(e).withKind(errExitStatus).withDetail(std::make_shared<ExitStatusDetail>(status));
  } else if (ctxErr) {
    result.error = *ctxErr;
  } else if (pipesForced) {
    result.error = Error(errWaitDelay, "exec: WaitDelay expired before I/O complete");
  }
  return result;
}

}  // namespace tolvane::base::exec
