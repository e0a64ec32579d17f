#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolvane::base::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  std::function<void(std::string_view)> custom;
  {
    std::lock_guard lock(sinkMutex());
    custom = sink();
  }
  if (custom) {
    custom(line);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  print(message);
  exitProcess(1);
}

void setSinkForTesting(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(fn);
}

}  // namespace tolvane::base::log

namespace tolvane::base {

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tolvane::base
