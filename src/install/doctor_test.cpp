// The doctor's verdicts that do not need the whole host, and its three
// outputs byte for byte.
#include "install/doctor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "server/server_test_support.h"

namespace tolvane {
namespace {

// The free figures sit on either side of two limits: 268435456 bytes (256 MiB) is the first value
// that no longer fails, and 1073741824 (1 GiB) the first that passes. A total of 0 means the size
// is unknown and gives SKIPPED ahead of those limits, since 0 free bytes would otherwise fail.
TEST(Doctor, DiskSpaceThresholds) {
  struct Case {
    uint64_t total, free;
    std::string status, remedy;
  } cases[] = {
      {0, 0, "SKIPPED", ""},
      {10ull << 30, 268434432, "FAIL", "Free up disk space before continuing"},
      {10ull << 30, 268435456, "WARNING", ""},
      {10ull << 30, 1073741823, "WARNING", ""},
      {10ull << 30, 1073741824, "PASS", ""},
  };
  for (const auto& c : cases) {
    // The size texts and the percentage are passed in ready-made, so they stay the same while the
    // byte counts alone move the verdict. 89.5 is rounded to 90 in the detail.
    doctorCheck check = judgeDiskSpace(c.total, c.free, "1.0 GB", "10.0 GB", 89.5);
    EXPECT_EQ(check.Name, "Disk space (managed root)");
    EXPECT_EQ(check.Status, c.status) << c.free;
    EXPECT_EQ(check.Remedy, c.remedy) << c.free;
    EXPECT_EQ(check.Detail, c.total == 0 ? "could not determine free space" : "1.0 GB free of 10.0 GB (90% used)");
  }
}

TEST(Doctor, DatabaseCheckKeepsTheDriversCase) {
  // A blank value falls back to sqlite just as no value does, and " MySQL " loses its padding but
  // keeps its capitals.
  for (auto [value, driver] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "sqlite"}, {"  ", "sqlite"}, {" MySQL ", "MySQL"}}) {
    ScopedEnv env{{"TOLVANE_DB_DRIVER", value}, {"QUENDRILL_DB_DRIVER", std::nullopt}};
    EXPECT_EQ(checkDatabase().Detail, "driver " + driver + " (connectivity is verified at server startup)");
  }
}

// Holds one check for each status, with texts that are easy to format wrongly: quotes, a line
// break inside a remedy, angle brackets and an ampersand, and a check with neither detail nor
// remedy.
doctorRun sampleRun() {
  doctorRun run;
  run.checks = {
      {"Configuration", "PASS", "version 1.3.20, root path /srv/p", ""},
      {"Runtime identity", "FAIL", "lookup service user \"x\": unknown user",
       "Set TOLVANE_SERVICE_USER\nthe backend runs as"},
      {"Required packages", "WARNING", "missing: htop (process monitoring)", "Install <it> & go"},
      {"systemd service", "SKIPPED", "requires Linux", ""},
      {"Database", "FIXED", "", ""},
  };
  // Filled in by hand, not counted from the checks, so it must be kept in step with the list
  // above.
  run.summary = {{"PASS", 1}, {"WARNING", 1}, {"FAIL", 1}, {"FIXED", 1}, {"SKIPPED", 1}};
  run.ok = false;
  return run;
}

TEST(Doctor, Outputs) {
  std::ostringstream text;
  printDoctorText(text, sampleRun());
  // Statuses are padded to seven characters, an empty detail prints no line, and the line break
  // inside a remedy goes out without indentation.
  EXPECT_EQ(text.str(),
            "Tolvane Manager — diagnostics\n\n"
            "  [PASS   ] Configuration\n"
            "            version 1.3.20, root path /srv/p\n"
            "  [FAIL   ] Runtime identity\n"
            "            lookup service user \"x\": unknown user\n"
            "            → Set TOLVANE_SERVICE_USER\nthe backend runs as\n"
            "  [WARNING] Required packages\n"
            "            missing: htop (process monitoring)\n"
            "            → Install <it> & go\n"
            "  [SKIPPED] systemd service\n"
            "            requires Linux\n"
            "  [FIXED  ] Database\n"
            "\nSummary: 1 PASS, 1 WARNING, 1 FAIL, 1 FIXED, 1 SKIPPED\n");

  std::ostringstream concise;
  printDoctorSummary(concise, sampleRun());
  // Checks that are PASS or SKIPPED are left out, and remedies are not shown.
  EXPECT_EQ(concise.str(),
            "[FAIL] Runtime identity: lookup service user \"x\": unknown user\n"
            "[WARNING] Required packages: missing: htop (process monitoring)\n"
            "[FIXED] Database\n"
            "preflight: FAILED\n");
  doctorRun fine;
  fine.checks = {{"Database", "PASS", "driver sqlite", ""}, {"systemd service", "SKIPPED", "requires Linux", ""}};
  std::ostringstream quiet;
  printDoctorSummary(quiet, fine);
  EXPECT_EQ(quiet.str(), "preflight: OK\n");

  std::ostringstream json;
  doctorRun small = sampleRun();
  // Cutting the checks leaves the summary alone, which is why the JSON below still counts five
  // statuses.
  small.checks.resize(3);
  printDoctorJSON(json, small);
  // An empty remedy drops its key, and the summary keys come out in alphabetical order.
  EXPECT_EQ(json.str(),
            "{\n  \"checks\": [\n"
            "    {\n      \"name\": \"Configuration\",\n      \"status\": \"PASS\",\n      \"detail\": \"version 1.3.20, "
            "root path /srv/p\"\n    },\n"
            "    {\n      \"name\": \"Runtime identity\",\n      \"status\": \"FAIL\",\n      \"detail\": \"lookup "
            "service user \\\"x\\\": unknown user\",\n      \"remedy\": \"Set TOLVANE_SERVICE_USER\\nthe backend runs "
            "as\"\n    },\n"
            "    {\n      \"name\": \"Required packages\",\n      \"status\": \"WARNING\",\n      \"detail\": "
            "\"missing: htop (process monitoring)\",\n      \"remedy\": \"Install \\u003cit\\u003e \\u0026 go\"\n    }\n"
            "  ],\n"
            "  \"summary\": {\n    \"FAIL\": 1,\n    \"FIXED\": 1,\n    \"PASS\": 1,\n    \"SKIPPED\": 1,\n    "
            "\"WARNING\": 1\n  },\n"
            "  \"ok\": false\n}\n");
}

}  // namespace
}  // namespace tolvane
