/*
 * Table tests for the lexical path functions, each row pairing an input with the exact string
 * expected. No files are needed, since the functions work on text alone. Failure messages in the
 * loops print the input, which identifies the row.
 */
#include <gtest/gtest.h>

#include "base/path/path.h"

namespace tolvane::base::path {
namespace {

// "..." and "..b" are ordinary names, because a dot element counts only when a slash or the end
// follows it. In "a/../.." the first ".." removes "a" and the second has nothing left to remove,
// so it is kept.
TEST(Path, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},          {"//", "/"},
      {"/..", "/"},        {"/../a", "/a"},      {"..", ".."},        {"../..", "../.."},
      {"../../a/..", "../.."}, {"a/../..", ".."}, {"a/b/../c", "a/c"}, {"a/./b/", "a/b"},
      {"/srv/projects/../projects", "/srv/projects"}, {"a//b///c", "a/b/c"}, {"./a", "a"},
      {"a/..", "."},       {"/a/b/../../..", "/"}, {"...", "..."},    {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Path, JoinBaseDirSplitExt) {
  // The parts become "a/b//../c" before cleaning, so ".." removes "b" across the element boundary.
  EXPECT_EQ(join({"a", "", "b/", "../c"}), "a/c");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"/etc", "tolvane", "tolvane.env"}), "/etc/tolvane/tolvane.env");
  EXPECT_EQ(join({"", "x"}), "x");

  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {"", ".", "."},       {"/", "/", "/"},          {"a", "a", "."},
      {"a/b/", "b", "a/b"}, {"/a/b", "b", "/a"},      {"//x", "x", "/"},
      {"a/b/..", "..", "a/b"},
  };
  // The row "a/b/.." shows that neither function resolves the last element first: base returns
  // ".." and dir returns "a/b".
  for (const auto& c : cases) {
    EXPECT_EQ(base(c.in), c.base) << c.in;
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(split("a/b/c.txt"), (std::pair<std::string_view, std::string_view>{"a/b/", "c.txt"}));
  EXPECT_EQ(split("c"), (std::pair<std::string_view, std::string_view>{"", "c"}));
  EXPECT_EQ(ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(ext("a.d/b"), "");
  EXPECT_EQ(ext(".env"), ".env");
  EXPECT_TRUE(isAbs("/x"));
  EXPECT_FALSE(isAbs("x/y"));
}

TEST(Path, Rel) {
  struct Case {
    std::string base, target;
    // Empty when rel must fail.
    std::optional<std::string> want;
  } cases[] = {
      {"/a", "/a", "."},
      {"/a/", "/a", "."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},
      {"/a", "/ab", "../ab"},
      {"/", "/x", "x"},
      {"/x", "/", ".."},
      {".", "a/b", "a/b"},
      {"a", "b", "../b"},
      {"/a", "/a/..b", "..b"},
      {"..", "a", std::nullopt},
      {"../a", "b", std::nullopt},
      {"/a", "b", std::nullopt},
      {"a", "/b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rel(c.base, c.target);
    // Fatal on a mismatch, so the dereference of got below happens only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.base << " -> " << c.target;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.base << " -> " << c.target;
    }
  }
  EXPECT_EQ(rel("/a", "b").error().message(), "Rel: can't make b relative to /a");
}

}  // namespace
}  // namespace tolvane::base::path
