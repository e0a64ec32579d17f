/*
 * Checks that exceptions are turned into log lines, first on the calling thread and then on a
 * detached one. Nobody can join a detached thread, so gates and polling tell the test how far it
 * has got.
 */
#include "base/sched/detached.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/sched/test_support.h"

namespace tolvane::base::sched {
namespace {

using testing::Gate;
using testing::LogLines;

TEST(RunCatching, ReturnsNormallyOrLogsWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool returned;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"returns", [] {}, true, {}},
      {"standard exception", [] { throw std::runtime_error("boom"); }, false, {"mail: uncaught exception: boom"}},
      {"anything else", [] { throw 42; }, false, {"mail: uncaught exception of unknown type"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps earlier lines out of the comparison.
    LogLines log;
    EXPECT_EQ(runCatching("mail", c.body), c.returned) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

TEST(StartDetached, AThrowEndsTheThreadNotTheProcess) {
  LogLines log;
  Gate thrown;
  ASSERT_TRUE(startDetached("mail", [&] {
    struct OpenOnExit {
      Gate& g;
      // Runs while the exception unwinds the body, before runCatching's handler logs it. The open
      // gate therefore does not prove that the line is written, and the test polls for it.
      ~OpenOnExit() { g.open(); }
    } signal{thrown};
    throw std::runtime_error("smtp exploded");
  }));
  ASSERT_TRUE(thrown.wait());
  ASSERT_TRUE(testing::eventually([&] { return log.has("mail: uncaught exception: smtp exploded"); }));

  // The process goes on: the next thread runs as usual.
  Gate ran;
  ASSERT_TRUE(startDetached("mail", [&] { ran.open(); }));
  EXPECT_TRUE(ran.wait());
}

}  // namespace
}  // namespace tolvane::base::sched
