// The repeat filter: one line for a burst of one kind, the count carried by
// the first line after the minute, and kinds kept apart.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::base::log {
namespace {

using namespace std::chrono_literals;

class CapturedLog {
 public:
  CapturedLog() {
    setSinkForTesting([this](std::string_view line) {
      // Without the "2006/01/02 15:04:05 " stamp and the newline.
      lines.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~CapturedLog() { setSinkForTesting({}); }
  std::vector<std::string> lines;
};

TEST(RepeatFilter, OneLineAMinuteForEachKindWithTheCount) {
  CapturedLog log;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  RepeatFilter filter(1min, [&] { return now; });

  for (int i = 0; i < 5800; ++i) filter.print("audit|down", "audit: failed to record \"post /api/x\": down");
  filter.print("audit|other", "audit: failed to record \"post /api/y\": other");
  now += 59s;
  filter.print("audit|down", "still counted");
  now += 1s;
  filter.print("audit|down", "audit: failed to record \"post /api/z\": down");
  filter.print("audit|down", "counted in the next minute");
  now += 2min;
  filter.print("audit|down", "after a quiet spell");

  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "audit: failed to record \"post /api/x\": down",
                           "audit: failed to record \"post /api/y\": other",
                           "audit: failed to record \"post /api/z\": down (5800 more in the last minute)",
                           "after a quiet spell (1 more in the last minute)",
                       }));
}

}  // namespace
}  // namespace tolvane::base::log
