// The dashboard's collectors against the host's /proc and df, and against
// stand-in df and nvidia-smi programs on PATH for the tables they parse.
#include "terminal/hardware_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/server_test_support.h"
#include "support/executable.h"
#include "terminal/dashboard_sudo.h"

namespace tolvane {
namespace {

using testing::TempDir;

// Each unit is tested on both sides of its threshold. The values one byte below 1 MB and 1 GB show
// that rounding up to "1024.0" doesn't move a figure to the next unit.
TEST(FormatBytesTest, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {uint64_t{5} * 1073741824 + 536870912, "5.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// The expected figures are bytes: 1000 kB is 1024000, and 250 kB available is 256000, which leaves
// 768000 used, or 75 percent. The fallback case reaches the same 250 kB as 100 + 50 + 100.
TEST(MemoryMetricTest, FromMeminfo) {
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;
    uint64_t total, available, used;
    double percent;
  } cases[] = {
      {"available",
       "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\nBuffers: 1 kB\n", 1024000,
       256000, 768000, 75},
      {"fallback to free, buffers and cache",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\n", 1024000, 256000, 768000, 75},
      {"MemAvailable 0 falls back", "MemTotal: 1000 kB\nMemAvailable: 0 kB\nMemFree: 500 kB\n", 1024000, 512000,
       512000, 50},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 102400, 204800, 0, 0},
      {"bad values and short lines skipped", "MemTotal: x kB\nOdd\nMemTotal: 3 kB\nMemAvailable: 1 kB\n", 3072, 1024,
       2048, 66.67},
      {"unreadable", std::nullopt, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    HardwareMemoryMetric m = memoryMetricFromMeminfo(c.meminfo);
    EXPECT_EQ(m.TotalBytes, c.total) << c.name;
    EXPECT_EQ(m.AvailableBytes, c.available) << c.name;
    EXPECT_EQ(m.UsedBytes, c.used) << c.name;
    EXPECT_DOUBLE_EQ(m.UsagePercent, c.percent) << c.name;
    // Only the unreadable source leaves the text empty; parsed input would give at least "0 B"
    // here.
    if (!c.meminfo) {
      EXPECT_EQ(m.Total, "") << c.name;
    }
  }
  // 1048576 kB is exactly 2^30 bytes, the first value shown in GB.
  EXPECT_EQ(memoryMetricFromMeminfo("MemTotal: 1048576 kB\nMemAvailable: 524288 kB\n").Total, "1.00 GB");
}

// The first line holds ten numbers that add up to 100, with 80 idle and 5 waiting for I/O, so idle
// is 85. The "cpu0" line after it must not be added in.
TEST(CPUStatTest, Parse) {
  std::string err;
  auto t = internal::parseCPUStat("cpu  10 0 5 80 5 0 0 0 0 0\ncpu0 1 2 3 4\n", &err);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 85u);
  EXPECT_EQ(t->total, 100u);
  // Four numbers are the minimum. With no fifth, idle is the fourth alone, and the error argument
  // may be left out.
  t = internal::parseCPUStat("cpu  1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 4u);
  EXPECT_FALSE(internal::parseCPUStat("intr 1 2 3 4\n", &err));
  EXPECT_EQ(err, "cpu stat unavailable");
  EXPECT_FALSE(internal::parseCPUStat("cpu  1 2 3\n", &err));
  EXPECT_EQ(err, "cpu stat incomplete");
  // Only the refusal is checked here, not the wording of the message.
  EXPECT_FALSE(internal::parseCPUStat("cpu  1 2 x 4\n", &err));
  // Both signs round away from zero at the half; rounding half to even would give 12.34.
  EXPECT_EQ(internal::round2(12.345), 12.35);
  EXPECT_EQ(internal::round2(-12.345), -12.35);
}

// Needs a Linux host with a readable /proc and a working df. Live figures change from run to run,
// so only ranges and relations between them are checked.
TEST(HostMetricsTest, PlausibleValuesFromThisHost) {
  HardwareCPUMetric cpu = collectCPUMetric();
  EXPECT_GE(cpu.Cores, 1);
  EXPECT_GE(cpu.UsagePercent, 0);
  EXPECT_LE(cpu.UsagePercent, 100);
  // This has to be a fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(cpu.LoadAverage.has_value());
  EXPECT_EQ(cpu.LoadAverage->size(), 3u);

  HardwareMemoryMetric mem = collectMemoryMetric();
  EXPECT_GT(mem.TotalBytes, 0u);
  EXPECT_LE(mem.UsedBytes, mem.TotalBytes);
  EXPECT_FALSE(mem.Total.empty());

  HardwareDiskMetric disk = collectDiskMetric("/");
  EXPECT_EQ(disk.Path, "/");
  EXPECT_GT(disk.TotalBytes, 0u);
  EXPECT_LE(disk.UsedBytes, disk.TotalBytes);
  EXPECT_GE(disk.UsagePercent, 0);
  EXPECT_LE(disk.UsagePercent, 100);

  HardwareSnapshot s = collectHardwareSnapshot();
  EXPECT_FALSE(s.Timestamp.empty());
  const std::string json = base::json::encode(s);
  EXPECT_NE(json.find("\"load_average\":["), std::string::npos) << json;
  // The GPU's "available" key is written even when false, so this holds on hosts without a GPU as
  // well.
  EXPECT_NE(json.find("\"gpu\":{\"available\""), std::string::npos) << json;
}

// A directory of stand-in programs put first on PATH for one test.
class StandIns {
 public:
  StandIns() : env_({{"PATH", dir_.path() + ":" + std::string(std::getenv("PATH"))}}) {}
  void script(const std::string& name, const std::string& body) {
    dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_.path() + "/" + name).c_str(), 0755);
  }

 private:
  // Must be declared before `env_`: members are built in this order and the PATH value is made
  // from this directory's path. On destruction `env_` goes first, while the directory object still
  // exists.
  TempDir dir_;
  ScopedEnv env_;
};

// Each body is a shell command. The doubled backslash leaves \n for the shell's printf to turn
// into a line break, and %% prints one percent sign. Apart from the first, each case must leave a
// metric with only its path set.
TEST(StandInMetricsTest, DfTables) {
  struct Case {
    const char* name;
    const char* body;
    uint64_t total;
    double percent;
  } cases[] = {
      {"df output", "printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n/dev/x 1000 250 750 25%% /\\n'",
       1024000, 25},
      {"failure", "echo 'df: /nowhere: No such file' >&2; exit 1", 0, 0},
      {"one line only", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'", 0, 0},
      {"short last line", "printf 'h\\n/dev/x 1000 250 750 /\\n'", 0, 0},
      {"number that does not read", "printf 'h\\n/dev/x 1000 2x0 750 25%% /\\n'", 0, 0},
  };
  for (const auto& c : cases) {
    // A new object per case, so that no script is left over from the case before.
    StandIns bin;
    bin.script("df", c.body);
    HardwareDiskMetric d = collectDiskMetric("/data");
    EXPECT_EQ(d.Path, "/data") << c.name;
    EXPECT_EQ(d.TotalBytes, c.total) << c.name;
    EXPECT_DOUBLE_EQ(d.UsagePercent, c.percent) << c.name;
    // A total of 0 marks the failure cases. In the good case 250 blocks are 256000 bytes, or
    // "250.0 KB", and 750 blocks are 768000 bytes.
    if (c.total == 0) {
      EXPECT_EQ(d.Total, "") << c.name;
      EXPECT_EQ(d.FreeBytes, 0u) << c.name;
    } else {
      EXPECT_EQ(d.Used, "250.0 KB") << c.name;
      EXPECT_EQ(d.FreeBytes, 768000u) << c.name;
    }
  }
}

TEST(StandInMetricsTest, GPUTables) {
  {
    StandIns bin;
    // Two GPUs are printed and only the first may show up. Its 1024 of 4096 MiB is 25 percent.
    bin.script("nvidia-smi", "echo 'Tesla T4, 37, 1024, 4096'; echo 'Second GPU, 99, 1, 2'");
    HardwareGPUMetric g = collectGPUMetric();
    EXPECT_TRUE(g.Available);
    EXPECT_EQ(g.Name, "Tesla T4");
    EXPECT_DOUBLE_EQ(g.UsagePercent, 37);
    EXPECT_EQ(g.MemoryUsedBytes, 1073741824u);
    EXPECT_EQ(g.MemoryTotal, "4.00 GB");
    EXPECT_DOUBLE_EQ(g.MemoryUsagePercent, 25);
    EXPECT_EQ(g.UnavailableReason, "");
  }
  {
    StandIns bin;
    // The program runs well but prints two fields instead of four, which gives a different reason
    // from a program that fails.
    bin.script("nvidia-smi", "echo 'Odd GPU, n/a'");
    HardwareGPUMetric g = collectGPUMetric();
    EXPECT_FALSE(g.Available);
    EXPECT_EQ(g.UnavailableReason, "GPU metrics unavailable");
  }
  {
    StandIns bin;
    // A tool that is installed but exits with an error is reported with the same reason as no GPU.
    bin.script("nvidia-smi", "echo 'NVIDIA-SMI has failed' >&2; exit 9");
    HardwareGPUMetric g = collectGPUMetric();
    EXPECT_FALSE(g.Available);
    EXPECT_EQ(g.UnavailableReason, "No NVIDIA GPU detected");
    // Fields that are zero or empty are left out of the JSON, so an absent GPU is sent as these
    // two keys alone.
    EXPECT_EQ(base::json::encode(g), "{\"available\":false,\"unavailable_reason\":\"No NVIDIA GPU detected\"}");
  }
  {
    StandIns bin;
    // Four fields are enough for the GPU to count as available, even when none of the numbers
    // reads. They become 0, and the total of 0 must not lead to a division.
    bin.script("nvidia-smi", "echo 'Name, x, y, z'");
    HardwareGPUMetric g = collectGPUMetric();
    EXPECT_TRUE(g.Available);
    EXPECT_EQ(g.MemoryTotalBytes, 0u);
    EXPECT_EQ(g.MemoryUsagePercent, 0);
  }
}

// Checks three texts built from the same state: the summary, the remedy and the message that joins
// them. An empty `remedyStart` means the case must give no remedy at all.
TEST(DashboardSudoAvailabilityTest, SummaryAndRemedy) {
  const std::string enable = " -service=enable";
  struct Case {
    const char* name;
    dashboardSudoAvailability a;
    std::string summary;
    std::string remedyStart;  // "" when there is none
  } cases[] = {
      {"unsupported", {.PlatformUnsupported = true}, "unavailable on this platform (they require Linux)", ""},
      {"root", {.Available = true, .RunningAsRoot = true}, "available (backend runs as root; sudo is not needed)", ""},
      {"password", {.Available = true, .PasswordConfigured = true}, "available (SUDO_PASSWORD verified)", ""},
      {"passwordless", {.Available = true}, "available (passwordless sudo verified)", ""},
      {"no new privileges",
       {.PasswordConfigured = true, .Detail = "sudo: The \"No New Privileges\" flag is set"},
       "unavailable: sudo: The \"No New Privileges\" flag is set",
       "SUDO_PASSWORD is configured, but the installed systemd unit still blocks privilege escalation."},
      {"wrong password",
       {.PasswordConfigured = true, .Detail = "incorrect password"},
       "unavailable: incorrect password",
       "Confirm SUDO_PASSWORD is correct"},
      {"nothing configured", {}, "unavailable", "Set SUDO_PASSWORD in the service environment file"},
  };
  // The two cases with a configured password that failed differ only in `Detail`, so it is that
  // text which must lead to different remedies.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Summary(), c.summary) << c.name;
    const std::string remedy = c.a.Remedy();
    if (c.remedyStart.empty()) {
      EXPECT_EQ(remedy, "") << c.name;
      // Without a remedy the message ends right after the summary, with no full stop; with one, ".
      // " joins the two.
      EXPECT_EQ(c.a.UnavailableMessage(), "Privileged Dashboard commands are " + c.summary) << c.name;
    } else {
      EXPECT_TRUE(remedy.starts_with(c.remedyStart)) << c.name << ": " << remedy;
      EXPECT_TRUE(remedy.ends_with(enable)) << c.name << ": " << remedy;
      EXPECT_NE(remedy.find("restart"), std::string::npos) << c.name;
      EXPECT_EQ(c.a.UnavailableMessage(), "Privileged Dashboard commands are " + c.summary + ". " + remedy)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane
