/*
 * Checks path containment, the command hint, the exit statuses, the JSON envelope and the command
 * slots. Two tests touch process-wide state: the hint test moves the working directory and puts it
 * back, and the slot test leaves the global slot count at 3. Blocking is tested with real threads,
 * joined before their results are read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/http/recorder.h"
#include "server/api_response.h"
#include "server/command_slots.h"
#include "server/platform.h"
#include "support/executable.h"

namespace tolvane {
namespace {

// The table holds the near misses: "/srv/pp" shares only leading text with the base, "..b" merely
// looks like a parent step, and "srv/p/x" cannot be compared with an absolute base.
TEST(Platform, PathWithinBase) {
  struct Case {
    std::string base, target;
    bool within;
  } cases[] = {
      {"/srv/p", "/srv/p", true},         {"/srv/p", "/srv/p/", true},       {"/srv/p", "/srv/p/a/b", true},
      {"/srv/p", "/srv/p/..b", true},     {"/srv/p", "/srv/pp", false},      {"/srv/p", "/srv/p/../q", false},
      {"/srv/p", "/srv", false},          {"/srv/p", "srv/p/x", false},      {"a", "a/./b", true},
      {"/", "/anything", true},
  };
  for (const auto& k : cases) EXPECT_EQ(pathWithinBase(k.base, k.target), k.within) << k.base << " " << k.target;
}

TEST(Platform, ExecutableInvocation) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  const std::string saved = std::filesystem::current_path();
  // Two levels above the executable, so the hint must contain one directory and the file name: for
  // "/b/bin/t" the working directory is "/b" and the hint "./bin/t".
  std::filesystem::current_path(std::filesystem::path(self).parent_path().parent_path());
  const std::string below = executableInvocation();
  testing::TempDir elsewhere;
  std::filesystem::current_path(elsewhere.path());
  const std::string outside = executableInvocation();
  // Restored before the expectations and before `elsewhere` goes out of scope, so the process does
  // not stay in the temporary directory.
  std::filesystem::current_path(saved);
  EXPECT_EQ(below, "./" + std::filesystem::path(self).parent_path().filename().string() + "/" +
                       std::filesystem::path(self).filename().string());
  EXPECT_EQ(outside, self);
}

TEST(Platform, ErrorKindsDecideTheExitStatus) {
  auto unsupported = unsupportedPlatformError("");
  EXPECT_EQ(unsupported.message(), "Systemd service management is supported only on Linux systems using systemd.");
  // Wrapping adds a prefix to the message, yet both the detail and the kind must still be found
  // through it.
  auto wrapped = base::Error::wrapPrefix("service", unsupportedPlatformError("detail text"));
  ASSERT_NE(wrapped.findDetail<UnsupportedPlatformDetail>(), nullptr);
  EXPECT_EQ(wrapped.findDetail<UnsupportedPlatformDetail>()->detail, "detail text");
  EXPECT_EQ(serviceActionExitStatus(wrapped), 3);
  auto root = privilegesRequiredError("install");
  EXPECT_TRUE(root.message().starts_with("This action requires root privileges.\nRun: sudo "));
  EXPECT_TRUE(root.message().ends_with(" -service=install"));
  EXPECT_EQ(root.findDetail<PrivilegesRequiredDetail>()->action, "install");
  EXPECT_EQ(serviceActionExitStatus(base::Error::wrapPrefix("x", root)), 4);
  // The same words without the kind give 1, which shows that the status does not depend on the
  // message text.
  EXPECT_EQ(serviceActionExitStatus(base::Error("This action requires root privileges.")), 1);
}

TEST(APIResponse, EncodesTheEnvelope) {
  struct Case {
    APIResponse in;
    std::string want;
  } cases[] = {
      {{.success = true}, "{\"success\":true,\"message\":\"\"}\n"},
      {{.message = "a<b & c>d \"q\"\n"},
       "{\"success\":false,\"message\":\"a\\u003cb \\u0026 c\\u003ed \\\"q\\\"\\n\"}\n"},
      {{.success = true, .message = "ok", .data = "[]", .error = "e", .code = "GIT_BUSY", .details = "{\"k\":1}"},
       "{\"success\":true,\"message\":\"ok\",\"data\":[],\"error\":\"e\",\"code\":\"GIT_BUSY\",\"details\":{\"k\":1}}\n"},
      {{.message = "\x01\xff\xe2\x80\xa8\xc3\xa9"}, "{\"success\":false,\"message\":\"\\u0001\\ufffd\\u2028\xc3\xa9\"}\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(encodeAPIResponse(k.in), k.want);
  base::http::ResponseRecorder sink;
  writeJSON(sink, APIResponse{.success = true});
  EXPECT_EQ(sink.body(), "{\"success\":true,\"message\":\"\"}\n");
}

TEST(CommandSlots, BoundsConcurrencyAndHonoursTheContext) {
  CommandSlots slots(1);
  // Takes the only slot and keeps it, so the waiter below cannot succeed and can end only through
  // its context.
  ASSERT_TRUE(slots.acquire(base::Context::background()).has_value());
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> done{false};
  base::Result<> waited;
  std::thread waiter([&] {
    waited = slots.acquire(ctx);
    done = true;
  });
  // The cancel may come before or after the waiter enters `acquire`; the expected error is the
  // same either way.
  cancel();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().isOrWraps(base::errContextCanceled));

  std::thread taker([&] {
    auto r = slots.acquire(base::Context::background());
    EXPECT_TRUE(r.has_value());
    slots.release();
  });
  // Gives back the slot held since the start, which lets the taker through. The taker releases its
  // own, so the acquire after the join finds the slot free again.
  slots.release();
  taker.join();
  ASSERT_TRUE(slots.acquire(base::Context::background()).has_value());
  slots.release();
  // A count of 0 leaves no slots object at all, so users of `commandSlots()` must expect nullptr.
  setCommandSlotCount(0);
  EXPECT_EQ(commandSlots(), nullptr);
  setCommandSlotCount(3);
  ASSERT_NE(commandSlots(), nullptr);
  EXPECT_EQ(commandSlots()->capacity(), 3);
}

}  // namespace
}  // namespace tolvane
