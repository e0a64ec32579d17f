/*
 * Runs a program to completion with a given environment, directory and input, collecting its two
 * output streams under a deadline, and provides the log filter and temporary directory that go
 * with such runs. The run is a single poll loop over three pipes, so neither side can block the
 * other by filling one. It ends when both outputs close, or after a kill when they stay silent,
 * and only then is the child reaped.
 */
#include "support/executable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tolvane::testing {

// When the pipes or the spawn fail, the reason goes into `err` and no child is waited for.
RunResult runExecutable(const RunOptions& o) {
  RunResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; a child holding the write end of
  // its own stdin would never see end of input. The dup2 copies on 0, 1 and 2 do survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    r.err = "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and default handling for all, whatever the test
  // process has set up.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group, so that killing -pid also reaches the
  // processes it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argvStore{o.program};
  argvStore.insert(argvStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // The pointers refer into `argvStore`, which must not grow from here on; `envStore` below
  // follows the same rule.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The child gets exactly these variables and inherits none from the test process.
  for (const auto& [k, v] : o.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, o.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns the error number, so `rc` is used here and not errno.
    r.err = std::string("spawn failed: ") + ::strerror(rc);
    return r;
  }

  std::string_view pending = o.stdinData;
  int inFd = in[1];
  // With no input, stdin is closed at once and the child reads end of file. Otherwise writes are
  // non-blocking, so a child that is slow to read cannot stall the draining of its output.
  if (pending.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The flag makes the kill happen once. The loop then goes on to collect what is still in the
    // pipes.
    if (left.count() <= 0 && !r.timedOut) {
      ::kill(-pid, SIGKILL);
      r.timedOut = true;
    }
    pollfd p[3];
    int n = 0;
    // poll skips negative descriptors, so closed pipes keep their slots: 0 is stdout, 1 stderr, 2
    // stdin.
    for (int fd : fds) p[n++] = {fd, POLLIN, 0};
    p[n++] = {inFd, POLLOUT, 0};
    const int ready = ::poll(p, static_cast<nfds_t>(n), r.timedOut ? 1000 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && r.timedOut) break;  // a straggler holds the pipes
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(inFd, pending.data(), pending.size());
      // A write may be partial: 70000 bytes into an empty 65536-byte pipe can go as 65536 and then
      // 4464.
      if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
      // A lasting write error discards the rest, which closes stdin just below.
      if (put < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (inFd >= 0) ::close(inFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; death by a signal, including the timeout kill, gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string stripLogTimes(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The match includes the newline before the stamp, and "$1" puts it back so lines stay separate.
  return std::regex_replace(text, stamp, "$1");
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Each directory is opened up before the increment descends into it. Symlinks are left out,
  // since changing permissions through one would alter its target.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// Replaces an existing file; a subdirectory in `name` must already exist.
void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

}  // namespace tolvane::testing
