#include "install/probe_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text/quote.h"
#include "base/text/strings.h"

extern char** environ;

namespace tolvane {

base::Result<std::string> findProgram(std::string_view name) {
  auto notFound = [&] {
    return base::fail(fmt::format("exec: {}: executable file not found in $PATH", base::text::quote(name)));
  };
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
    return notFound();
  }
  const char* env = std::getenv("PATH");
  std::string pathList = env ? env : "";
  for (std::string_view dir : base::text::split(pathList, ":")) {
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return notFound();
}

base::Result<probeOutput> runProbe(const std::string& path, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit, probeOutput* partial) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::fail(base::Error::lastErrno("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::fail(base::Error::fromErrno("fork/exec", path, rc));
  }

  probeOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (killed) break;  // the group was killed and still holds the pipe: stop reading
      ::kill(-pid, SIGKILL);
      killed = true;
      left = std::chrono::milliseconds(3000);
    }
    pollfd p{pipefd[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() < 65536) out.output.append(buf, std::min<size_t>(static_cast<size_t>(n), 65536 - out.output.size()));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  if (partial != nullptr) *partial = out;
  if (WIFSIGNALED(status)) {
    return base::fail(WTERMSIG(status) == SIGKILL ? std::string("signal: killed")
                                                  : fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  if (out.exitCode != 0) return base::fail(fmt::format("exit status {}", out.exitCode));
  return out;
}

}  // namespace tolvane
