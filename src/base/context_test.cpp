/*
 * Checks how contexts end: by cancel, by deadline, or not at all for the background one. Most
 * tests derive a context from the background, end it or let it time out, then read done(), err(),
 * waitFor() or a callback's flag. Where a result arrives from another thread, the test waits for
 * it; elsewhere it checks directly after the call.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(5ms));
}

TEST(ContextTest, CancelEndsChildrenWithCanceled) {
  auto [parent, cancel] = withCancel(Context::background());
  // The hour is far beyond the test's run time, so only the parent's cancel can end the child, and
  // err() must report cancellation, not a deadline.
  auto [child, childCancel] = withTimeout(parent, 1h);
  Context valued = withValue(child, ContextKey<int>{}, 1);
  std::atomic<int> fired = 0;
  auto reg = valued.onDone([&] { ++fired; });
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(valued.done());
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(child.err()->isOrWraps(errContextCanceled));
  EXPECT_EQ(child.err()->message(), "context canceled");
  // Read with no wait, so the callback must have run before cancel() returned.
  EXPECT_EQ(fired.load(), 1);
  cancel();  // a second call changes nothing
  EXPECT_EQ(fired.load(), 1);
}

TEST(ContextTest, DeadlineWakesWaiterWithoutPolling) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  // Atomic because the timer thread writes it while this thread polls.
  std::atomic<bool> callback = false;
  auto reg = ctx.onDone([&] { callback = true; });
  ctx.wait();
  // The deadline was fixed when the context was made; a loaded machine may
  // reach this line late, so measure against it rather than a later start.
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_GE(Clock::now(), *ctx.deadline());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->isOrWraps(errContextDeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // The timer thread fires the callback; a loaded machine may take a while.
  for (int i = 0; i < 10000 && !callback; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(callback);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = withTimeout(Context::background(), 1s);
  auto [child, c2] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // Exact equality holds only if the child takes over the parent's time point: of 1s and 1h, the
  // earlier wins.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  static const ContextKey<std::string> key;
  auto [parent, cancel] = withTimeout(Context::background(), 1h);
  Context valued = withValue(parent, key, std::string("alice"));
  Context detached = withoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.deadline().has_value());
  // A missing key gives a null pointer, so this must stop the test before the dereference below.
  ASSERT_NE(detached.value(key), nullptr);
  EXPECT_EQ(*detached.value(key), "alice");
  EXPECT_EQ(Context::background().value(key), nullptr);
}

TEST(ContextTest, ResetRegistrationStopsCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool fired = false;
  auto reg = ctx.onDone([&] { fired = true; });
  reg.reset();
  cancel();
  EXPECT_FALSE(fired);
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  bool fired = false;
  auto reg = ctx.onDone([&] { fired = true; });
  // No wait here either: onDone() itself must run the callback on an ended context before
  // returning.
  EXPECT_TRUE(fired);
}

TEST(ContextTest, WaitForReturnsFalseOnTimeout) {
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_FALSE(ctx.waitFor(10ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // Ten seconds is only an upper limit; the cancel comes after about 10ms. EXPECT, unlike ASSERT,
  // carries on after a failure, so join() is still reached; destroying a joinable thread would
  // terminate the process.
  EXPECT_TRUE(ctx.waitFor(10s));
  t.join();
}

}  // namespace
}  // namespace tolvane::base
