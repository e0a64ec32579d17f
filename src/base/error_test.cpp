/*
 * Tests that the kind, errno and detail of an Error stay reachable after wrapping, and that Result
 * and fail carry values and errors through. Each test wraps an error once or more and queries the
 * outermost one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvane::base {
namespace {

const ErrorKind errTestSentinel{"test sentinel"};
const ErrorKind errOther{"other"};

// A payload type local to the tests; findDetail picks it out by dynamic type, so it has to derive
// from ErrorDetail.
struct CodeDetail : ErrorDetail {
  explicit CodeDetail(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(ErrorTest, IsOrWrapsFollowsTheChain) {
  Error sentinel(errTestSentinel, "record not found");
  Error wrapped = Error::wrapPrefix("load user", sentinel);
  Error twice = Error::wrap("outer: " + wrapped.message(), wrapped);
  EXPECT_EQ(twice.message(), "outer: load user: record not found");
  EXPECT_TRUE(twice.isOrWraps(errTestSentinel));
  EXPECT_FALSE(twice.isOrWraps(errOther));
  EXPECT_FALSE(Error("record not found").isOrWraps(errTestSentinel)) << "text never counts";
}

TEST(ErrorTest, ErrnoMessagesAndTests) {
  Error e = Error::fromErrno("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(isNotExist(Error::wrapPrefix("read config", e)));
  EXPECT_FALSE(isNotExist(Error::fromErrno("open", "/x", EACCES)));
  // With neither operation nor path the text stands alone, without a leading ": ". errnoText in
  // exec.cpp relies on this.
  EXPECT_EQ(Error::fromErrno("", "", EPIPE).message(), "broken pipe");
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  Error e = Error("busy").withDetail(std::make_shared<CodeDetail>("GIT_BUSY"));
  Error w = Error::wrapPrefix("commit", e);
  ASSERT_NE(w.findDetail<CodeDetail>(), nullptr);
  EXPECT_EQ(w.findDetail<CodeDetail>()->code, "GIT_BUSY");
  EXPECT_EQ(Error("x").findDetail<CodeDetail>(), nullptr);
}

TEST(ErrorTest, ResultAndFail) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail(errTestSentinel, "nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().isOrWraps(errTestSentinel));
  EXPECT_EQ(fmt::format("{}", f(false).error()), "nope");
}

}  // namespace
}  // namespace tolvane::base
