#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // As in the console: a peer that goes away must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
