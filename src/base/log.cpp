#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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

struct RepeatFilter::State {
  struct Kind {
    std::chrono::steady_clock::time_point opened;
    uint64_t suppressed = 0;
  };
  std::chrono::nanoseconds window;
  Now now;
  std::mutex mu;
  std::unordered_map<std::string, Kind> kinds;
};

RepeatFilter::RepeatFilter(std::chrono::nanoseconds window, Now now) : state_(std::make_unique<State>()) {
  state_->window = window;
  state_->now = now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); });
}

RepeatFilter::~RepeatFilter() = default;

void RepeatFilter::print(std::string_view kind, std::string_view message) {
  State& s = *state_;
  uint64_t more = 0;
  {
    std::lock_guard lock(s.mu);
    const auto now = s.now();
    auto it = s.kinds.find(std::string(kind));
    if (it != s.kinds.end() && now - it->second.opened < s.window) {
      ++it->second.suppressed;
      return;
    }
    if (it == s.kinds.end()) {
      // Kinds quiet for a whole minute with nothing counted are forgotten,
      // and any kind quiet for ten, so that errors with changing texts
      // cannot grow the table for good.
      std::erase_if(s.kinds, [&](const auto& entry) {
        const auto quiet = now - entry.second.opened;
        return quiet >= 10 * s.window || (quiet >= s.window && entry.second.suppressed == 0);
      });
      it = s.kinds.emplace(std::string(kind), State::Kind{}).first;
    }
    more = std::exchange(it->second.suppressed, 0);
    it->second.opened = now;
  }
  if (more == 0) {
    log::print(message);
  } else {
    log::print(fmt::format("{} ({} more in the last minute)", message, more));
  }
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
