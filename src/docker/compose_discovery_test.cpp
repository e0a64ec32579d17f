// Compose file discovery: nearer wins, then the file name, then the folder;
// skipped folders, the depth limit, links and odd names never count.
#include "docker/compose_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/executable.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders too, so a case needs to list only its files.
void touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "services: {}\n";
}

// Builds each case's tree in a fresh folder, runs the real file-system search on it and compares
// both returned paths. The label in what is printed on failure, since all cases share the same
// assertions.
TEST(ComposeDiscovery, FindsTheNearestFileByNameThenFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative; a trailing "/" makes a folder, "a->b" a link
    std::string want;                // relative result, "" for none
  } cases[] = {
      {"the root's name order", {"docker-compose.yml", "compose.yaml"}, "docker-compose.yml"},
      {"the name before the folder", {"a/compose.yaml", "b/docker-compose.yml"}, "b/docker-compose.yml"},
      {"nearer wins", {"a/compose.yml", "a/b/docker-compose.yml"}, "a/compose.yml"},
      {"then the folder", {"y/compose.yml", "x/compose.yml"}, "x/compose.yml"},
      {"skipped folders", {"node_modules/compose.yml", "a/.git/compose.yml", "vendor/x/compose.yml"}, ""},
      {"other hidden folders are searched", {".github/compose.yml"}, ".github/compose.yml"},
      {"six levels down", {"1/2/3/4/5/6/compose.yml"}, "1/2/3/4/5/6/compose.yml"},
      {"seven levels down", {"1/2/3/4/5/6/7/compose.yml"}, ""},
      {"a link, a folder or other letter case", {"docker-compose.yml->real.yml", "real.yml", "compose.yml/",
                                                  "Compose.yaml", "deep/compose.yaml"},
       "deep/compose.yaml"},
      {"a link to a folder is not entered", {"linked->elsewhere", "elsewhere/inner/compose.yml"},
       "elsewhere/inner/compose.yml"},
      {"nothing", {"README.md"}, ""},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    // The project sits one folder below the temporary one, so the tree under test holds nothing
    // but what the case creates.
    const std::string root = tmp.path() + "/project";
    fs::create_directories(root);
    for (const std::string& f : c.files) {
      if (auto arrow = f.find("->"); arrow != std::string::npos) {
        // The text after the arrow becomes the link's target as written. Being relative, it
        // resolves from the link's own folder: "linked->elsewhere" points to elsewhere beside it.
        fs::create_symlink(f.substr(arrow + 2), root + "/" + f.substr(0, arrow));
      } else if (f.ends_with("/")) {
        fs::create_directories(root + "/" + f);
      } else {
        touch(root + "/" + f);
      }
    }
    // The blanks around the path check that it is trimmed before use; the expected absolute path
    // below has none.
    auto found = discoverProjectComposeFile("  " + root + " ");
    ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error().message();
    EXPECT_EQ(found->relative, c.want) << c.what;
    // An empty result must leave the absolute path empty as well, not set to the project folder.
    EXPECT_EQ(found->path, c.want.empty() ? "" : root + "/" + c.want) << c.what;
  }
}

TEST(ComposeDiscovery, FailuresOfTheProjectFolder) {
  testing::TempDir tmp;
  touch(tmp.path() + "/file");
  EXPECT_EQ(discoverProjectComposeFile(" ").error().message(), "project path is required");
  EXPECT_EQ(discoverProjectComposeFile(tmp.path() + "/file").error().message(), "project path is not a directory");
  auto missing = discoverProjectComposeFile(tmp.path() + "/none");
  EXPECT_EQ(missing.error().message(), "inspect project path: stat " + tmp.path() + "/none: no such file or directory");
  // The cause must stay recognisable through the added "inspect project path" prefix.
  EXPECT_TRUE(base::isNotExist(missing.error()));

  // Listing: the root's failure is the search's; a sub-folder's is passed over.
  touch(tmp.path() + "/p/locked/compose.yml");
  // This file is one level deeper than locked/compose.yml, which would win if its folder could be
  // listed. Getting this one shows that the search went on past the refusal.
  touch(tmp.path() + "/p/open/deeper/compose.yaml");
  auto readDir = [&](const std::string& p) -> base::Result<std::vector<base::fsx::DirEntry>> {
    // The refusal is produced here and not by file permissions, so it does not depend on the user
    // who runs the test.
    if (p.ends_with("/locked")) return base::fail(base::Error::fromErrno("open", p, EACCES));
    return base::fsx::readDir(p);
  };
  auto stat = [](const std::string& p) { return base::fsx::stat(p); };
  auto found = discoverProjectComposeFileWithAccess(tmp.path() + "/p", stat, readDir);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->relative, "open/deeper/compose.yaml");
  // Here each listing fails, beginning with the project folder. Its stat still succeeds, so the
  // error can only come from the listing step.
  auto rootFails = discoverProjectComposeFileWithAccess(
      tmp.path() + "/p", stat,
      [](const std::string& p) -> base::Result<std::vector<base::fsx::DirEntry>> {
        return base::fail(base::Error::fromErrno("open", p, EACCES));
      });
  EXPECT_EQ(rootFails.error().message(), "inspect project path: open " + tmp.path() + "/p: permission denied");
}

}  // namespace
}  // namespace tolvane
