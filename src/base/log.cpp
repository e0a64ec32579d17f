#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fsx/fsx.h"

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
  // A log line that cannot be written has nowhere else to go.
  (void)fsx::writeAll(STDERR_FILENO, line, "standard error");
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
