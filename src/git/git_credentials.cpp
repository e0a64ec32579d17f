// Live rotation (re-reading the files when they change) arrives with the git
// engine; start-up only takes the baseline.
#include "git/git_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "git/dotenv.h"
#include "server/config_env.h"

namespace tolvane {
namespace {

struct State {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>> snapshot;
};

State& state() {
  static State s;
  return s;
}

constexpr const char* kCredentialNames[] = {
    "TOLVANE_GIT_USERNAME",   "TOLVANE_GIT_PASSWORD",   "TOLVANE_GIT_HOST",
    "QUENDRILL_GIT_USERNAME", "QUENDRILL_GIT_PASSWORD", "QUENDRILL_GIT_HOST",
};

std::map<std::string, std::string> credentialValuesOf(const std::string& path) {
  std::map<std::string, std::string> values;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return values;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return values;
  std::string content;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return values;
  auto all = parseDotEnv(content);
  for (const char* name : kCredentialNames) {
    if (auto it = all.find(name); it != all.end()) values.emplace(it->first, it->second);
  }
  return values;
}

}  // namespace

void snapshotGitCredentialFiles() {
  std::map<std::string, std::map<std::string, std::string>> snapshot;
  for (const std::string& path : {systemdEnvPath(), std::string(kLegacyEnvFilePath)}) {
    snapshot[path] = credentialValuesOf(path);
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.snapshot = std::move(snapshot);
}

std::map<std::string, std::map<std::string, std::string>> gitCredentialSnapshot() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.snapshot;
}

}  // namespace tolvane
