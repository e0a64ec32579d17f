/*
 * Turns one finished command into a single log line, with its outcome folded into one status word
 * and its arguments joined by spaces.
 */
#include "terminal/command_log.h"

#include "base/log.h"
#include "base/text/duration.h"

namespace tolvane {

void logCommand(std::string_view name, std::string_view dir, std::span<const std::string> args,
                const base::Error* error, std::string_view /*output: never logged*/, int exitCode,
                std::chrono::nanoseconds duration, bool timedOut) {
  const std::string_view status = timedOut ? "timeout" : (error != nullptr ? "error" : "ok");
  using std::chrono::milliseconds;
  // The cast truncates, so half a millisecond is first added away from zero: 1.5 ms becomes 2 ms,
  // 1.4 ms becomes 1 ms.
  const std::chrono::nanoseconds half(500'000);
  const auto rounded =
      std::chrono::duration_cast<milliseconds>(duration.count() < 0 ? duration - half : duration + half);
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined.push_back(' ');
    joined += a;
  }
  base::log::printf("exec: {} {} dir={} status={} exit={} duration={}", name, joined,
                    dir.empty() ? std::string_view("-") : dir, status, exitCode, base::text::formatDuration(rounded));
}

}  // namespace tolvane
