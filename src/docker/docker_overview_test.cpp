/*
 * Checks the size and CPU parsers, the byte formatter, the host-wide counters, the usage figures
 * of a project and the cached overview snapshot. Docker is replaced by a fake whose rules map a
 * regular expression over the arguments to canned output, so an expected value follows from the
 * rules registered before the call. The project tests share a fixture that builds a temporary
 * directory tree and ties its rules to the compose files in it. The last test also goes through
 * the user snapshot and the overview cache, which outlive a test, so it empties both at its end.
 */
#include "docker/docker_overview.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "server/server_test_support.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

// Units with an "i" count in powers of 1024, the others in powers of 1000: 1.5GiB is 1.5 *
// 1073741824 = 1610612736, but 512kB is 512000. Empty or unreadable text yields 0 rather than an
// error. formatBytes divides by 1024 although it prints KB, so 1536 becomes "1.5 KB".
TEST(DockerOverviewText, CPUMemoryAndBytes) {
  struct Mem {
    std::string in;
    uint64_t bytes;
  } memory[] = {{"1.5GiB", 1610612736}, {"512kB", 512000}, {"0B", 0},      {"0", 0},
                {"12", 12},             {"100MiB", 104857600}, {"text", 0}, {"", 0},
                {" 2 KiB ", 2048},      {"1.5TB", 1500000000000}};
  for (const auto& c : memory) EXPECT_EQ(parseMemoryToBytes(c.in), c.bytes) << c.in;
  struct CPU {
    std::string in;
    double value;
  } cpu[] = {{"12.5%", 12.5}, {"--", 0}, {"", 0}, {" 3 %", 3}, {"abc%", 0}};
  for (const auto& c : cpu) EXPECT_DOUBLE_EQ(parseCPUPercent(c.in), c.value) << c.in;
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KB");
  EXPECT_EQ(formatBytes(134217728), "128.0 MB");
  EXPECT_EQ(formatBytes(1610612736), "1.50 GB");
}

TEST(DockerOverview, HostCounters) {
  testing::FakeDocker docker;
  docker.answer("^ps -q$", "a\nb\n");
  docker.answer("^ps -a -q$", "a\nb\nc\n");
  docker.answer("^images -q$", "1\n2\n3\n4\n");
  docker.answer("^system df --format table$",
                "TYPE TOTAL ACTIVE SIZE RECLAIMABLE\nImages 4 2 2.1GB 1GB\nTotal 9 2.5GB\n");
  // The size is taken from the Total row, not from the 2.1GB of the Images row.
  EXPECT_EQ(collectDockerOverview(), (DockerOverview{2, 3, 4, "2.5GB"}));
  docker.clearRules();
  // This output would parse, so the empty overview shows that the exit code alone discards it.
  docker.on({.pattern = ".", .stdoutText = "a\nb\nTotal 9 2.5GB\n", .exitCode = 1});
  EXPECT_EQ(collectDockerOverview(), DockerOverview{});
}

// Prepares one directory per outcome: a compose file below a/deploy with two containers, b without
// a compose file, c with an empty listing, and d whose container has no readable stats.
class ProjectUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/a/deploy", "/b", "/c", "/d"}) ASSERT_TRUE(base::fsx::mkdirAll(dir.path() + d).has_value());
    for (const char* f : {"a/deploy/compose.yml", "c/compose.yml", "d/docker-compose.yml"}) {
      dir.write(f, "services: {}\n");
    }
    docker.on({.pattern = "^compose -f .*/a/deploy/compose.yml ps -q$", .stdoutText = "c1\n\n c2 \n"});
    docker.on({.pattern = "^compose -f .*/c/compose.yml ps -q$", .stdoutText = "\n"});
    docker.on({.pattern = "^compose -f .*/d/docker-compose.yml ps -q$", .stdoutText = "d1\n"});
    // Matches only if the listing lost its blank line and the spaces around c2.
    docker.on({.pattern = "^stats --no-stream --format \\{\\{\\.CPUPerc\\}\\}\\|\\{\\{\\.MemUsage\\}\\} c1 c2$",
               .stdoutText = "1.50%|100MiB / 1GiB\nbroken line\n2.25%|28MiB / 1GiB\n"});
    docker.on({.pattern = "^stats .* d1$", .stderrText = "daemon gone", .exitCode = 1});
  }
  RepositoryConfig repo(const std::string& name, const std::string& sub) {
    return RepositoryConfig{"", "main", dir.path() + "/" + sub, name, {}};
  }
  testing::TempDir dir;
  testing::FakeDocker docker;
  ScopedEnv env{{"TOLVANE_SECRET", "x"}};
};

// For "shop" the unreadable stats line is skipped and the rest summed: 1.50 + 2.25 = 3.75 percent,
// and 100 + 28 = 128 MiB = 134217728 bytes.
TEST_F(ProjectUsageTest, FromComposeAndStats) {
  struct Case {
    std::string name, sub;
    ProjectResourceUsage want;
  } cases[] = {
      {"shop", "a", {"shop", "3.75%", "128.0 MB", 3.75, 134217728, 2, "Running"}},
      {"", "b", {"Unnamed project", "0.00%", "0 MB", 0, 0, 0, "Compose unavailable"}},
      {"idle", "c", {"idle", "0.00%", "0 MB", 0, 0, 0, "No running containers"}},
      {"lost", "d", {"lost", "0.00%", "0 MB", 0, 0, 0, "Stats unavailable"}},
      {"gone", "missing", {"gone", "0.00%", "0 MB", 0, 0, 0, "Compose unavailable"}},
  };
  for (const auto& c : cases) EXPECT_EQ(getProjectResourceUsage(repo(c.name, c.sub)), c.want) << c.sub;
  auto listing = docker.lastCall("/a/deploy/compose.yml ps -q$");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->dir, dir.path() + "/a/deploy");
  EXPECT_FALSE(listing->hasEnv("TOLVANE_SECRET"));
}

TEST_F(ProjectUsageTest, RefreshKeepsTheTimeOfEqualData) {
  User u = account_testing::account("dev", "developer");
  u.Repositories = {repo("shop", "a")};
  replaceUserSnapshot({u});
  // Emptied so that the next read has to collect from the fake.
  clearOverviewSnapshot();
  const auto first = getOverviewSnapshot();
  ASSERT_NE(first.updatedAt, std::chrono::system_clock::time_point{});
  ASSERT_EQ(first.projectUsage.at("dev").size(), 1u);
  EXPECT_EQ(first.projectUsage.at("dev")[0].Status, "Running");
  refreshOverviewCache(false);
  EXPECT_EQ(getOverviewSnapshot().updatedAt, first.updatedAt);
  refreshOverviewCache(true);
  EXPECT_NE(getOverviewSnapshot().updatedAt, first.updatedAt);
  // Changed data replaces the stored snapshot unforced too.
  const auto forced = getOverviewSnapshot();
  docker.clearRules();
  refreshOverviewCache(false);
  const auto changed = getOverviewSnapshot();
  EXPECT_NE(changed.updatedAt, forced.updatedAt);
  EXPECT_EQ(changed.projectUsage.at("dev")[0].Status, "No running containers");
  clearOverviewSnapshot();
  replaceUserSnapshot({});
}

}  // namespace
}  // namespace tolvane
