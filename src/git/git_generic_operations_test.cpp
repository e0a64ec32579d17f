/*
 * Runs CreateDirIfNotExists against a temporary directory. A table of paths covers creation with
 * missing parents, an existing directory and two failures told apart by how their messages begin.
 * A second part captures standard output to pin down when the function prints.
 */
#include "git/git_generic_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "support/executable.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CreateDirIfNotExists, CreatesReportsAndRefuses) {
  testing::TempDir dir;
  ASSERT_TRUE(base::fsx::writeFile(dir.path() + "/file", "x"));
  // The link's target is missing, so the path occupies a name without being a directory; the table
  // expects the error to come from the creation step, not from the check before it.
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()), 0);
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"missing with parents", dir.path() + "/a/b/c", ""},
      {"existing", dir.path(), ""},
      {"below a file", dir.path() + "/file/x", "error checking directory: "},
      {"a link to nothing", dir.path() + "/dangling", "failed to create directory: "},
  };
  for (const auto& c : cases) {
    auto made = CreateDirIfNotExists(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().message();
      EXPECT_EQ(*made, c.path);
      auto info = base::fsx::stat(c.path);
      ASSERT_TRUE(info) << c.name;
      EXPECT_TRUE(info->isDir()) << c.name;
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_THAT(made.error().message(), StartsWith(c.error)) << c.name;
    }
  }

  ::testing::internal::CaptureStdout();
  // The table's first case has already made "a", so this call must print one line; "fresh" is new
  // and must print nothing.
  ASSERT_TRUE(CreateDirIfNotExists(dir.path() + "/a"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Directory already exists: " + dir.path() + "/a\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateDirIfNotExists(dir.path() + "/fresh"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tolvane
