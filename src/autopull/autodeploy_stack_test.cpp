/*
 * Checks stack detection against real entries in temporary directories. A table pairs file lists
 * with the exact label string expected, and a second test gives marker names to entries that are
 * not regular files.
 */
#include "autopull/autodeploy_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "support/executable.h"

namespace tolvane {
namespace {

TEST(AutoDeployStack, LabelsFromTheRootsMarkers) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"nothing", {}, "Unknown"},
      {"compose and node", {"compose.yaml", "package.json"}, "Compose + Node.js"},
      {"laravel hides composer", {"artisan", "composer.json"}, "Laravel"},
      {"artisan alone", {"artisan"}, "Laravel"},
      {"composer alone", {"composer.json"}, "PHP/Composer"},
      {"python by pyproject", {"pyproject.toml"}, "Python"},
      {"go and rust", {"go.mod", "Cargo.toml"}, "Go + Rust"},
      {"a marker deeper down counts not", {"web/package.json"}, "Unknown"},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the markers of one case from adding labels to the next.
    testing::TempDir dir;
    for (const auto& f : c.files) {
      const std::string path = dir.path() + "/" + f;
      // For web/package.json this creates web first; the file then lies below the root, where no
      // marker is looked up.
      if (auto slash = f.rfind('/'); slash != std::string::npos) {
        ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + "/" + f.substr(0, slash), 0755));
      }
      ASSERT_TRUE(base::fsx::writeFile(path, "x"));
    }
    EXPECT_EQ(detectAutoDeployStack(dir.path()), c.want) << c.name;
  }
}

TEST(AutoDeployStack, OnlyRegularFilesAreMarkers) {
  testing::TempDir dir;
  ASSERT_TRUE(base::fsx::writeFile(dir.path() + "/real.json", "{}"));
  // The link's target is a regular file, so a check that followed links would add Node.js here.
  ASSERT_EQ(::symlink((dir.path() + "/real.json").c_str(), (dir.path() + "/package.json").c_str()), 0);
  // This directory and the FIFO below exist under marker names, so a bare existence test would
  // report Go + Rust.
  ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + "/go.mod", 0755));
  ASSERT_EQ(::mkfifo((dir.path() + "/Cargo.toml").c_str(), 0600), 0);
  EXPECT_TRUE(regularFile(dir.path() + "/real.json"));
  EXPECT_FALSE(regularFile(dir.path() + "/package.json"));
  EXPECT_FALSE(regularFile(dir.path() + "/missing"));
  EXPECT_EQ(detectAutoDeployStack(dir.path()), "Unknown");
}

}  // namespace
}  // namespace tolvane
