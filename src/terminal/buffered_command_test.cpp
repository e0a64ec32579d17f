/*
 * Runs real programs through the buffered runner and checks the result, the error text and the log
 * line together. A table covers success, failure and a program that cannot be found; the other
 * tests cover the time limit, the replaced environment with standard input, and the wait for a
 * concurrency slot. The log is captured for the length of a test and searched for parts of a line,
 * since durations vary.
 */
#include "terminal/buffered_command.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/active_processes.h"
#include "terminal/terminal_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using terminal_testing::ScopedTuning;
using terminal_testing::ThreadSafeLog;

TEST(BufferedCommand, OutcomesErrorsAndLogLines) {
  ThreadSafeLog log;
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    int exitCode;
    std::string err;  // "" for success
    std::string logLine;
  } cases[] = {
      {"success", "bash", {"-c", "echo out; echo noise >&2"}, "out\n", 0, "", "exec: bash -c echo out; echo noise >&2 dir=/ status=ok exit=0"},
      {"failure with error output", "bash", {"-c", "echo out; echo err >&2; exit 3"}, "out\n", 3,
       "exit status 3: err\n", "status=error exit=3"},
      {"failure without error output", "bash", {"-c", "exit 4"}, "", 4, "exit status 4", "status=error exit=4"},
      {"never started", "no-such-program-here", {}, "", 0,
       "exec: \"no-such-program-here\": executable file not found in $PATH",
       "exec: no-such-program-here  dir=/ status=error exit=0"},
  };
  for (const auto& c : cases) {
    auto r = runBufferedCommand("/", c.program, c.args, 20s);
    EXPECT_EQ(r.output, c.output) << c.name;
    if (c.err.empty()) {
      // The streamed message is evaluated only when the check fails, so a successful run never
      // reads the absent error.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error->message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error->message(), c.err) << c.name;
    }
    // A second run of the same case, because `CommandOutput` carries neither the exit status nor
    // the timeout flag.
    auto full = runBufferedCommandResultWithProcessID("/", c.program, c.args, 20s, "");
    EXPECT_EQ(full.exitCode, c.exitCode) << c.name;
    EXPECT_FALSE(full.timedOut) << c.name;
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
  }
}

TEST(BufferedCommand, OverItsLimitKeepsTheOutputSoFar) {
  ThreadSafeLog log;
  // With `exec` the sleep takes over the shell's process, so killing that one process also closes
  // the output it holds.
  auto r = runBufferedCommandResultWithProcessID("", "bash", {"-c", "echo partial; exec sleep 30"}, 1s, "");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.output, "partial\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "command timed out after 1s");
  EXPECT_EQ(r.exitCode, -1);  // killed
  EXPECT_TRUE(log.contains("exec: bash -c echo partial; exec sleep 30 dir=- status=timeout exit=-1 duration="));
}

TEST(BufferedCommand, DisplayEnvironmentAndStandardInput) {
  ThreadSafeLog log;
  // An empty list is an empty environment, not the console's.
  auto empty = runBufferedCommandResultWithStdinAndEnvDisplay("", "/usr/bin/env", {}, 20s, "", std::nullopt,
                                                              std::vector<std::string>{}, "env", {});
  EXPECT_TRUE(empty.error == std::nullopt) << empty.error->message();
  EXPECT_EQ(empty.output, "");

  // `read` and `echo` are built into bash, so the script works although its environment holds only
  // ONLY. The output shows that both the input line and the variable arrived.
  auto fed = runBufferedCommandResultWithStdinAndEnvDisplay(
      "", "bash", {"-c", "read -r line; echo \"got $line $ONLY\""}, 20s, "", std::string("secret\n"),
      std::vector<std::string>{"ONLY=this"}, "bash", {"-c", "***"});
  EXPECT_EQ(fed.output, "got secret this\n");
  EXPECT_TRUE(log.contains("exec: bash -c *** dir=- status=ok"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// With one slot, a second command waits for the first, and its own limit
// starts only once it has the slot: the first holds the slot for two
// seconds (until its own limit), longer than the second's one-second limit.
TEST(BufferedCommand, ConcurrencySlotIsTakenBeforeTheLimitStarts) {
  ScopedTuning tuning{{"TOLVANE_MAX_CONCURRENT_COMMANDS", "1"}};
  // Written by the holder thread and read only after the join.
  BufferedCommandResult first;
  std::thread holder([&] {
    first = runBufferedCommandResultWithProcessID("", "sleep", {"30"}, 2s, "slot-holder");
  });
  // The first is registered before its child starts and shows its pid once running.
  ActiveProcessRef entry;
  // The slot is taken before the command is registered, so seeing the entry proves that the first
  // run holds the only slot.
  const bool running =
      terminal_testing::waitUntil([&] { return (entry = lookupActiveProcess("slot-holder")) && entry->pid() > 0; });
  EXPECT_TRUE(running);
  if (!running) {
    // Joined before leaving, since destroying a thread that is still joinable ends the program.
    holder.join();
    return;
  }
  EXPECT_EQ(entry->argv(), (std::vector<std::string>{"sleep", "30"}));

  auto second = runBufferedCommandResultWithProcessID("", "bash", {"-c", "echo second"}, 1s, "");
  holder.join();
  EXPECT_TRUE(first.timedOut);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.output, "second\n");
  EXPECT_EQ(lookupActiveProcess("slot-holder"), nullptr);  // gone once it returned
}

}  // namespace
}  // namespace tolvane
