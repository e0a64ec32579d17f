#include "terminal/terminal_command_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tolvane {
namespace {

TEST(TerminalCommandInput, ResizeAcceptsOnlyWholeSizesInRange) {
  struct Case {
    double rows, cols;
    std::uint16_t wantRows, wantCols;
  } cases[] = {
      {0, 80, 24, 80},      {30, 1001, 24, 80}, {24.9, 100.2, 24, 100}, {1, 1000, 1, 1000},
      {0.5, 10, 1, 1000},  // below 1 before truncation: ignored (sizes stay from the case before)
      {-3, 10, 1, 1000},
  };
  terminalCommandInput in;
  for (const auto& c : cases) {
    in.resize(c.rows, c.cols);
    EXPECT_EQ(in.rows(), c.wantRows) << c.rows << "x" << c.cols;
    EXPECT_EQ(in.cols(), c.wantCols) << c.rows << "x" << c.cols;
  }
}

TEST(TerminalCommandInput, OneCommandAtATimeAndInputQueue) {
  terminalCommandInput in;
  in.write("before any command");
  EXPECT_EQ(in.pendingBytes(), 0u);
  ASSERT_TRUE(in.begin());
  EXPECT_FALSE(in.begin());
  in.write(std::string(kTerminalInputBytes - 1, 'a'));
  in.write("bc");  // would pass 64 KiB: dropped whole
  EXPECT_EQ(in.pendingBytes(), kTerminalInputBytes - 1);
  in.write("b");
  EXPECT_EQ(in.pendingBytes(), kTerminalInputBytes);
  in.end();
  EXPECT_EQ(in.pendingBytes(), 0u);
  EXPECT_TRUE(in.begin());  // free again after the end
}

TEST(TerminalCommandInput, AttachedTerminalGetsQueuedThenTypedInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  terminalCommandInput in;
  ASSERT_TRUE(in.begin());
  in.write("queued ");
  in.attach(fds[1]);  // the state owns the descriptor from here
  in.write("typed");
  in.end();
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "queued typed");
  ::close(fds[0]);
}

TEST(TerminalCommandInput, CloseCancelsAndRefusesWhatFollows) {
  terminalCommandInput in;
  int cancelled = 0;
  ASSERT_TRUE(in.begin());
  in.setCancel([&] { ++cancelled; });
  EXPECT_TRUE(in.close());  // a command was active
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(in.closed());
  in.end();
  EXPECT_FALSE(in.begin());
  // A cancel handed over after the close runs at once.
  in.setCancel([&] { ++cancelled; });
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(in.close());
}

}  // namespace
}  // namespace tolvane
