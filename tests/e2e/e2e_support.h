// A console run in a temporary working directory with a clean environment
// that points every host-wide file the console reads at that directory.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/exec/exec.h"
#include "support/executable.h"

namespace tolvane::testing {

class ServingConsole;

struct ConsoleRun {
  TempDir dir;
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir.path()},
      {"TOLVANE_SYSTEMD_ENV_PATH", dir.path() + "/service.env"},
      {"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/tolvane.service"},
      // No look for updates: the tests talk to this machine only.
      {"TOLVANE_UPDATE_CHECK_INTERVAL", "0"},
  };

  RunResult run(std::vector<std::string> args, std::string stdinData = "") const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.dir = dir.path();
    o.stdinData = std::move(stdinData);
    return runExecutable(o);
  }

  // Runs the console in a private mount namespace after `setup` (shell
  // commands) has run there, so host-wide paths can be staged without
  // touching the host. Status 97 from `setup` means the namespace could not
  // be prepared.
  RunResult runInMountNamespace(const std::string& setup, std::vector<std::string> args) const {
    RunOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"-m", "--propagation", "private", "/bin/sh", "-c", setup + " || exit 97; exec \"$CONSOLE_BIN\" \"$@\"",
              "sh"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.env["CONSOLE_BIN"] = TOLVANE_EXECUTABLE;
    o.dir = dir.path();
    return runExecutable(o);
  }
};

// A free TCP port on loopback (the kernel's pick, released again).
inline std::string freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// A loopback port held by a listening socket of the test, so a console
// told to use it fails to listen right after its start-up.
class OccupiedPort {
 public:
  OccupiedPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin6_port));
  }
  ~OccupiedPort() { ::close(fd_); }
  OccupiedPort(const OccupiedPort&) = delete;
  OccupiedPort& operator=(const OccupiedPort&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

// The console running as a server on a free port (given with -port), its
// output collected until it ends. Start-up failures end it before it
// serves; `serving()` tells which.
class ServingConsole {
 public:
  ServingConsole(const ConsoleRun& run, std::vector<std::string> args)
      : ServingConsole(run, TOLVANE_EXECUTABLE, std::move(args), run.dir.path()) {}
  // The console started by `program` (a script that ends by running it with
  // its arguments), in the working directory `dir`.
  ServingConsole(const ConsoleRun& run, std::string program, std::vector<std::string> args, std::string dir)
      : ServingConsole(run, std::vector<std::string>{std::move(program)}, std::move(args), std::move(dir)) {}
  // The console started by `command` (a program and the arguments that come
  // before the console's own, such as prlimit's and then the console's
  // path), in the working directory `dir`.
  ServingConsole(const ConsoleRun& run, std::vector<std::string> command, std::vector<std::string> args,
                 std::string dir) {
    // A port found free can be taken by another process before the console
    // binds it: when that is why the console ended, start it again on
    // another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeLoopbackPort();
      launch(run, command, args, dir);
      if (serving_ || !proc_ || !exited_ || err_.find("address already in use") == std::string::npos) return;
      (void)proc_->wait();
      proc_.reset();
      out_.clear();
      err_.clear();
      exited_ = false;
    }
  }
  ~ServingConsole() {
    if (proc_ && !waited_) (void)proc_->kill();
    joinReaders();
  }
  bool serving() const { return serving_; }
  const std::string& port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + port_; }
  // The console's process id (or its wrapper's); -1 when it never started.
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // What the console printed on standard output so far.
  std::string outputSoFar() const {
    std::lock_guard lock(outputMu_);
    return out_;
  }
  // What the console logged on standard error so far.
  std::string logSoFar() const {
    std::lock_guard lock(outputMu_);
    return err_;
  }
  // Signals the console process alone.
  void signal(int sig) const {
    if (proc_) (void)proc_->ref().signal(sig);
  }
  // Waits (at most 60 s, then kills) and returns what the console did.
  RunResult wait() {
    RunResult r;
    if (!proc_) {
      r.err = startError_;
      return r;
    }
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(60));
    auto st = proc_->wait(ctx);
    if (!st) {
      r.timedOut = true;
      (void)proc_->kill();
      st = proc_->wait();
    }
    cancel();
    waited_ = true;
    joinReaders();
    if (st) r.status = st->code;
    r.out = out_;
    r.err = err_;
    return r;
  }

 private:
  void launch(const ConsoleRun& run, const std::vector<std::string>& command, const std::vector<std::string>& args,
              const std::string& dir) {
    base::exec::Command cmd;
    cmd.path = command.front();
    cmd.args.assign(command.begin() + 1, command.end());
    cmd.args.insert(cmd.args.end(), {"-port", port_});
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = dir;
    std::vector<std::string> env;
    for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
    cmd.env = std::move(env);
    auto p = base::exec::Process::start(cmd);
    if (!p) {
      startError_ = p.error().message();
      return;
    }
    proc_ = std::make_unique<base::exec::Process>(std::move(*p));
    outReader_ = std::thread([this] { drain(true, out_); });
    errReader_ = std::thread([this] { drain(false, err_); });
    // Serving once a connection is accepted; or ended before that. A loaded
    // two-core machine hashing bcrypt passwords may take a while.
    for (int i = 0; i < 6000 && !exited_; ++i) {
      if (canConnect()) {
        serving_ = true;
        break;
      }
      base::Context::background().waitFor(std::chrono::milliseconds(10));
    }
    // Ended before serving: its output is complete once the readers are done.
    if (!serving_ && exited_) joinReaders();
  }

  void drain(bool out, std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = out ? proc_->readStdout(buf, sizeof buf) : proc_->readStderr(buf, sizeof buf);
      if (!n || *n == 0) break;
      std::lock_guard lock(outputMu_);
      into.append(buf, *n);
    }
    if (!out) exited_ = true;  // standard error closes when the console ends
  }
  // Serving means answering: a bare TCP connect succeeds as soon as the
  // listener opens, before the console subscribes to signals, and a signal
  // in that window would take its default action. A reply to a request
  // only comes once the serving loop runs.
  bool canConnect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      char reply[16];
      answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                 ::recv(fd, reply, 5, MSG_WAITALL) == 5 && std::string_view(reply, 5) == "HTTP/";
    }
    ::close(fd);
    return answered;
  }
  void joinReaders() {
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  std::string port_;
  std::string startError_;
  std::unique_ptr<base::exec::Process> proc_;
  std::thread outReader_, errReader_;
  mutable std::mutex outputMu_;
  std::string out_, err_;
  std::atomic<bool> exited_{false};
  bool serving_ = false;
  bool waited_ = false;
};

// Runs the console as a server; once it serves, `whileServing` runs and a
// termination signal ends it. A start-up that fails ends on its own.
template <class F>
RunResult runServing(const ConsoleRun& run, std::vector<std::string> args, F&& whileServing) {
  ServingConsole console(run, std::move(args));
  if (console.serving()) {
    whileServing(console);
    console.signal(SIGTERM);
  }
  return console.wait();
}
inline RunResult runServing(const ConsoleRun& run, std::vector<std::string> args = {}) {
  return runServing(run, std::move(args), [](ServingConsole&) {});
}

// Lines of standard error without log time stamps.
inline std::vector<std::string> logLines(const RunResult& r) {
  std::vector<std::string> lines;
  std::string text = stripLogTimes(r.err);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

inline bool hasLine(const RunResult& r, const std::string& line) {
  for (const auto& l : logLines(r)) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace tolvane::testing
