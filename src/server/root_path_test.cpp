/*
 * Runs the root checks against real directories and links in temporary folders and compares exact
 * messages. It covers validation of the configured text, creation of the directory, and the write
 * check with its leftover files. `LogCapture` collects the log lines, so the creation notice can
 * be compared too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/root_path.h"
#include "server/root_path_writecheck.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

TEST(RootPath, CandidateValidation) {
  testing::TempDir dir;
  std::filesystem::create_directory_symlink("/etc", dir.path() + "/etc-link");
  // A link back to the directory holding it gives a path through a link that is not protected. Its
  // child "x" does not exist, so validation returns the text with the link still in it.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() + "/self-link");
  struct Case {
    std::string in;
    std::string want;  // the cleaned path, or the error message
    bool ok;
  } cases[] = {
      {" /srv/projects/../projects/ ", "/srv/projects", true},
      {dir.path() + "/self-link/x", dir.path() + "/self-link/x", true},
      {"", "TOLVANE_ROOT_PATH is not configured", false},
      {" . ", "TOLVANE_ROOT_PATH=\".\" is relative; configure an absolute path", false},
      {"./projects", "TOLVANE_ROOT_PATH=\"./projects\" is not an absolute path", false},
      {"/srv/..", "TOLVANE_ROOT_PATH=\"/\" is a protected system directory and cannot be managed", false},
      {"/usr//", "TOLVANE_ROOT_PATH=\"/usr\" is a protected system directory and cannot be managed", false},
      {dir.path() + "/etc-link",
       "TOLVANE_ROOT_PATH=\"" + dir.path() + "/etc-link\" is a protected system directory and cannot be managed",
       false},
      {"/usr/local", "/usr/local", true},
  };
  // `want` holds the path or the message depending on `ok`, so one comparison serves both
  // outcomes.
  for (const auto& k : cases) {
    auto r = validateRootPathCandidate(k.in);
    ASSERT_EQ(r.has_value(), k.ok) << k.in;
    EXPECT_EQ(r ? *r : r.error().message(), k.want);
  }
  // A change to the protected list must update this count as well.
  EXPECT_EQ(protectedRootPaths().size(), 18u);
}

TEST(RootPath, EnsureDirectory) {
  testing::TempDir dir;
  dir.write("file", "x");
  LogCapture log;
  // The parent exists and the entry does not, the one case in which the function creates something
  // and returns true.
  auto created = ensureRootPathDirectory(dir.path() + "/new");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(*created);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"rootpath: created \"" + dir.path() + "/new\" (mode -rwxr-x---)"}));
  // The same call now finds the directory and returns false, so repeating it is harmless.
  EXPECT_EQ(ensureRootPathDirectory(dir.path() + "/new"), false);
  EXPECT_EQ(ensureRootPathDirectory(dir.path() + "/file").error().message(),
            "TOLVANE_ROOT_PATH \"" + dir.path() + "/file\" exists but is not a directory");
  // Below a file the entry is not missing but uninspectable (ENOTDIR).
  EXPECT_EQ(ensureRootPathDirectory(dir.path() + "/file/sub").error().message(),
            "inspect TOLVANE_ROOT_PATH \"" + dir.path() + "/file/sub\": lstat " + dir.path() +
                "/file/sub: not a directory");

  // A link to a file passes creation but fails preparation, quoting the target.
  std::filesystem::create_symlink(dir.path() + "/file", dir.path() + "/file-link");
  // Creation sees only the link; the refusal comes from the last stat, made after the report's
  // path has become the target.
  auto prepared = validateAndPrepareRootPath(dir.path() + "/file-link", runtimeIdentity{});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "TOLVANE_ROOT_PATH \"" + dir.path() + "/file\" is not a directory");
}

TEST(RootPath, WriteCycleLeavesNothingBehind) {
  testing::TempDir dir;
  ASSERT_TRUE(verifyRootPathWritable(dir.path()).has_value());
  // The check writes a real file, so an empty directory afterwards proves that it removed its own
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto suffix = writeCheckSuffix();
  ASSERT_TRUE(suffix.has_value());
  // The suffix is 16 lower-case hex digits; the next search finds npos when no other character
  // occurs.
  EXPECT_EQ(suffix->size(), 16u);
  EXPECT_EQ(suffix->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto missing = verifyRootPathWritable(dir.path() + "/missing");
  ASSERT_FALSE(missing.has_value());
  // The suffix differs between runs, so only the text before and after it is compared.
  EXPECT_TRUE(missing.error().message().starts_with("create test file \"" + dir.path() +
                                                    "/missing/.tolvane-permission-check-"));
  EXPECT_TRUE(missing.error().message().ends_with(": no such file or directory"));

  // Three names around the pattern: one with a suffix, here a directory with content, one ending
  // right after the dash, and one without the dash. Only the first counts as stale and must go,
  // nested content included.
  std::filesystem::create_directories(dir.path() + "/.tolvane-permission-check-a.dir/nested");
  std::ofstream(dir.path() + "/.tolvane-permission-check-") << "";
  std::ofstream(dir.path() + "/.tolvane-permission-check") << "";
  cleanStaleWriteChecks(dir.path());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tolvane-permission-check", ".tolvane-permission-check-"}));
}

}  // namespace
}  // namespace tolvane
