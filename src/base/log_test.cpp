// The repeat filter: one line for a burst of one kind, the count written
// when the minute ends, a line a minute while the burst goes on, and kinds
// kept apart.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sched/test_support.h"

namespace tolvane::base::log {
namespace {

using namespace std::chrono_literals;

using sched::testing::LogLines;
using sched::testing::ManualScheduler;

TEST(RepeatFilter, OneLineAMinuteForEachKindWithTheCount) {
  LogLines log;
  ManualScheduler scheduler;
  RepeatFilter filter(1min, &scheduler);

  // A burst: its first line at once, the others counted.
  for (int i = 0; i < 5800; ++i) filter.print("audit|down", "audit: failed to record \"post /api/" + std::to_string(i) + "\": down");
  filter.print("audit|other", "audit: failed to record \"post /api/y\": other");
  scheduler.advance(59s);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                           "audit: failed to record \"post /api/0\": down",
                           "audit: failed to record \"post /api/y\": other",
                       }));

  // The minute ends: the last line counted, with the count; the burst goes
  // on into the next minute.
  scheduler.advance(1s);
  filter.print("audit|down", "audit: failed to record \"post /api/z\": down");
  scheduler.advance(1min);
  // The burst is over: the next minute ends with nothing counted, and the
  // kind's next line is written at once again.
  scheduler.advance(1min);
  EXPECT_EQ(scheduler.count(), 0u);
  filter.print("audit|down", "audit: failed to record \"post /api/w\": down");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                           "audit: failed to record \"post /api/0\": down",
                           "audit: failed to record \"post /api/y\": other",
                           "audit: failed to record \"post /api/5799\": down (5799 more in the last minute)",
                           "audit: failed to record \"post /api/z\": down (1 more in the last minute)",
                           "audit: failed to record \"post /api/w\": down",
                       }));
}

}  // namespace
}  // namespace tolvane::base::log
