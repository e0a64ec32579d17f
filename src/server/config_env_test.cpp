/*
 * Tests the environment readers, the dotenv loader and the two configuration loaders. Each case
 * sets variables through `ScopedEnv`, calls a reader or loader, and checks the returned or
 * process-wide values. `LogCapture` gathers the log lines, which several tests compare word for
 * word, so rewording a message means changing the expectation here as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "server/config_env.h"
#include "server/env.h"
#include "server/roles.h"
#include "server/server_test_support.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

TEST(ConfigEnv, ReadersTrimAndFallBackToLegacyNames) {
  // Names recorded by earlier reads would otherwise show up in the exact list compared below.
  resetLegacyEnvNamesForTesting();
  // The names pair the current prefix with the older one, and the padded values show which readers
  // trim.
  ScopedEnv env{{"TOLVANE_T_BLANK", ""},          {"QUENDRILL_T_BLANK", "legacy"}, {"TOLVANE_T_ONLY_NEW", " v "},
                {"QUENDRILL_T_ONLY_OLD", " old "}, {"TOLVANE_T_PORT", " +25 "},    {"TOLVANE_T_BOOL", " true "},
                {"TOLVANE_T_BADBOOL", "yes "}};
  EXPECT_EQ(lookupAppEnv("TOLVANE_T_BLANK"), "");  // set but empty: no fallback
  EXPECT_EQ(envString("TOLVANE_T_BLANK", "def"), "");
  EXPECT_EQ(envString("TOLVANE_T_ONLY_NEW", "def"), "v");
  // This lookup returns the raw text with its spaces; `appEnv` on the next line trims the same
  // value.
  EXPECT_EQ(lookupAppEnv("TOLVANE_T_ONLY_OLD"), " old ");
  EXPECT_EQ(appEnv("TOLVANE_T_ONLY_OLD"), "old");
  EXPECT_EQ(envString("TOLVANE_T_MISSING", "def"), "def");
  EXPECT_EQ(lookupAppEnv("T_ONLY_OLD"), std::nullopt);  // no prefix, no legacy name
  // Two reads of the same variable give one entry. `QUENDRILL_T_BLANK` is absent because the empty
  // current name won and the older value was never used.
  EXPECT_EQ(legacyEnvNames(), (std::vector<std::pair<std::string, std::string>>{
                                  {"QUENDRILL_T_ONLY_OLD", "TOLVANE_T_ONLY_OLD"}}));

  // Both the spaces and the plus sign are accepted.
  EXPECT_EQ(envPort("TOLVANE_T_PORT", 0), 25);
  EXPECT_EQ(envPort("TOLVANE_T_MISSING", 7), 7);
  // 0 and 65536 lie just outside the valid range 1 to 65535, and `25a` checks that trailing text
  // is refused rather than cut off.
  for (std::string bad : {"0", "65536", "-1", "25a"}) {
    ScopedEnv port{{"QUENDRILL_T_PORT2", bad}};
    auto r = envPort("TOLVANE_T_PORT2", 0);
    ASSERT_FALSE(r.has_value()) << bad;
    // The value came from the older name, yet the message gives the current one.
    EXPECT_EQ(r.error().message(), "TOLVANE_T_PORT2 must be a valid TCP port");
  }

  // Capture starts here so that lines from the reads above stay out of the comparison below.
  LogCapture log;
  EXPECT_TRUE(envBool("TOLVANE_T_BOOL", false));
  EXPECT_FALSE(envBool("TOLVANE_T_MISSING", false));
  EXPECT_TRUE(envBool("TOLVANE_T_BADBOOL", true));
  // Set but empty counts as invalid and is logged, while the missing variable above takes its
  // default silently. That is why two lines are expected, not three.
  EXPECT_FALSE(envBool("TOLVANE_T_BLANK", false));
  // The value is quoted untrimmed, with the space after `yes`.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"config: invalid TOLVANE_T_BADBOOL=\"yes \", using true",
                                                 "config: invalid TOLVANE_T_BLANK=\"\", using false"}));
}

TEST(ConfigEnv, RolesAndCommandRulesMergeWithDefaults) {
  // One load and its result. `roleCount` covers the whole table, while `expectRoles` names just
  // the entries compared. The rows show that a new key adds to the 4 defaults, giving 5, that a
  // role given without a name loses its default name, that the later of `name` and `NAME` wins,
  // and that unknown members are ignored.
  struct Case {
    std::string roles, rules;
    std::map<std::string, Role> expectRoles;  // checked entries
    size_t roleCount;
    std::vector<std::string> allow, deny;
  } cases[] = {
      {"", "", {{"viewer", {"Viewer", {"index:read", "index:write", "shell:read", "file:read"}}}}, 4,
       defaultTerminalCommandRules().Allow, {}},
      {R"({"auditor":{"name":"Auditor","permissions":["operations:read"]}})", "",
       {{"auditor", {"Auditor", {"operations:read"}}}}, 5, defaultTerminalCommandRules().Allow, {}},
      {R"({"viewer":{"Permissions":["index:read"]}})", "", {{"viewer", {"", {"index:read"}}}}, 4,
       defaultTerminalCommandRules().Allow, {}},
      {R"({"admin":{"name":"Root","NAME":"Boss","x":1}})", R"({"deny":["rm"]})", {{"admin", {"Boss", {}}}}, 4,
       defaultTerminalCommandRules().Allow, {"rm"}},
      {"", R"({"ALLOW":["ls"],"Deny":null})", {}, 4, {"ls"}, {}},
  };
  for (const auto& k : cases) {
    // An empty value here leaves the defaults in place, which lets a row test roles or rules
    // alone.
    ScopedEnv env{{"TOLVANE_ROLES_JSON", k.roles}, {"TOLVANE_TERMINAL_COMMAND_RULES_JSON", k.rules}};
    auto r = loadEnvironmentConfig();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The count is back at 4 right after the row that gave 5, so each load has to start from the
    // defaults and not from the previous table.
    EXPECT_EQ(roleTable().size(), k.roleCount) << k.roles;
    for (const auto& [key, role] : k.expectRoles) {
      ASSERT_TRUE(roleTable().contains(key)) << key;
      EXPECT_EQ(roleTable().at(key).Name, role.Name) << k.roles;
      EXPECT_EQ(roleTable().at(key).Permissions, role.Permissions) << k.roles;
    }
    // `{"deny":["rm"]}` leaves Allow at its default, while a list that is given replaces the
    // default one instead of extending it.
    EXPECT_EQ(globalTerminalCommandRules().Allow, k.allow) << k.rules;
    EXPECT_EQ(globalTerminalCommandRules().Deny, k.deny) << k.rules;
  }
  // These sizes are pinned, so adding or removing a default command or administrator permission
  // means updating the number.
  EXPECT_EQ(defaultTerminalCommandRules().Allow.size(), 21u);
  EXPECT_EQ(defaultRoleTable().at("admin").Permissions.size(), 19u);
}

TEST(ConfigEnv, StructuralErrors) {
  // `message` is a prefix, because the parser's own wording follows it. `null` and an empty
  // `allow` list decode without error and are refused afterwards for leaving nothing, whereas
  // `{"viewer":{}} x` fails in parsing because of the text after the value.
  struct Case {
    std::string name, value, message;
  } cases[] = {
      {"TOLVANE_ROLES_JSON", "null", "TOLVANE_ROLES_JSON must define at least one role"},
      {"TOLVANE_ROLES_JSON", "[1]", "TOLVANE_ROLES_JSON contains invalid JSON: "},
      {"TOLVANE_ROLES_JSON", R"({"viewer":{"permissions":[1]}})", "TOLVANE_ROLES_JSON contains invalid JSON: "},
      {"TOLVANE_ROLES_JSON", R"({"viewer":{}} x)", "TOLVANE_ROLES_JSON contains invalid JSON: "},
      {"TOLVANE_TERMINAL_COMMAND_RULES_JSON", R"({"allow":[]})",
       "TOLVANE_TERMINAL_COMMAND_RULES_JSON must include at least one allowed command"},
      {"TOLVANE_TERMINAL_COMMAND_RULES_JSON", R"({"allow":"ls"})",
       "TOLVANE_TERMINAL_COMMAND_RULES_JSON contains invalid JSON: "},
      {"TOLVANE_SMTP_PORT", "0", "TOLVANE_SMTP_PORT must be a valid TCP port"},
  };
  for (const auto& k : cases) {
    // Scoped to one pass, so a bad value cannot make the next row fail for the wrong reason.
    ScopedEnv env{{k.name, k.value}};
    auto r = loadEnvironmentConfig();
    ASSERT_FALSE(r.has_value()) << k.value;
    EXPECT_TRUE(r.error().message().starts_with(k.message)) << r.error().message();
  }
  // Blank and unset structural values: defaults, and an empty root stays empty.
  ScopedEnv env{{"TOLVANE_ROOT_PATH", ""}, {"TOLVANE_SMTP_PORT", " 587 "}, {"TOLVANE_APP_NAME", std::nullopt}};
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  EXPECT_EQ(appConfig().RootPath, "");
  // The padded 587 is trimmed before it is parsed.
  EXPECT_EQ(appConfig().SMTP.Port, 587);
  EXPECT_EQ(appConfig().AppName, "Quendrill Manager");
  // This row sets no version, so the compiled one is expected: the number changes with
  // `kCompiledVersion`, and the check needs `TOLVANE_APP_VERSION` unset outside the test.
  EXPECT_EQ(appConfig().Version, "1.3.20");
}

TEST(ConfigEnv, DotEnvNeverOverridesTheEnvironment) {
  testing::TempDir dir;
  dir.write("a.env", "T_DOT_NEW=file\nT_DOT_SET=file\nT_DOT_EMPTY=file\n");
  // `nullopt` removes the variable, so the file may supply it; the other two exist already, one of
  // them empty.
  ScopedEnv env{{"T_DOT_NEW", std::nullopt}, {"T_DOT_SET", "real"}, {"T_DOT_EMPTY", ""}};
  loadDotEnv(dir.path() + "/a.env");
  // A missing file must neither stop the test nor change the values checked below.
  loadDotEnv(dir.path() + "/missing.env");
  loadDotEnv(dir.path());  // a directory is skipped silently
  EXPECT_STREQ(std::getenv("T_DOT_NEW"), "file");
  EXPECT_STREQ(std::getenv("T_DOT_SET"), "real");
  // Empty still counts as set, so the file's value is not taken.
  EXPECT_STREQ(std::getenv("T_DOT_EMPTY"), "");
}

TEST(TuneConfig, TypedReaders) {
  using namespace std::chrono_literals;
  LogCapture log;
  // `read` turns each result into text so that one table can cover numbers, durations and times of
  // day. Durations are compared as nanosecond counts: 2h is 7200000000000. For the update interval
  // `0` means disabled, but `0s` is refused. `7:05` is kept as written, while `7:5` lacks a minute
  // digit.
  struct Case {
    // For `envMB` the value is in MB but the default is in bytes: 100 gives 100 * 1024 * 1024 =
    // 104857600. The largest int64 would overflow that product and so falls back to the default.
    // Blank text gives `envInt` its default without a log line.
    std::string value;
    std::function<std::string()> read;
    std::string want;
    std::string line;  // "" when no line is logged
  } cases[] = {
      {" 2h ", [] { return std::to_string(envDuration("TOLVANE_T", 24h).count()); },
       std::to_string(std::chrono::nanoseconds(2h).count()), ""},
      {"0", [] { return std::to_string(envDuration("TOLVANE_T", 24h).count()); },
       std::to_string(std::chrono::nanoseconds(24h).count()),
       "config: invalid TOLVANE_T=\"0\" (want a duration like 24h, 30m); using default 24h0m0s"},
      {"-5m", [] { return std::to_string(envDuration("TOLVANE_T", 5s).count()); },
       std::to_string(std::chrono::nanoseconds(5s).count()),
       "config: invalid TOLVANE_T=\"-5m\" (want a duration like 24h, 30m); using default 5s"},
      {"0", [] { return std::to_string(envUpdateCheckInterval("TOLVANE_T", 10min).count()); }, "0", ""},
      {"0s", [] { return std::to_string(envUpdateCheckInterval("TOLVANE_T", 10min).count()); },
       std::to_string(std::chrono::nanoseconds(10min).count()),
       "config: invalid TOLVANE_T=\"0s\" (want a duration like 6h, 30m, or 0 to disable); using default 10m0s"},
      {"7:05", [] { return envDailyReportTime("TOLVANE_T", "00:05"); }, "7:05", ""},
      {"24:00", [] { return envDailyReportTime("TOLVANE_T", "00:05"); }, "00:05",
       "config: invalid TOLVANE_T=\"24:00\" (want HH:MM in 24-hour time); using default 00:05"},
      {"7:5", [] { return envDailyReportTime("TOLVANE_T", "00:05"); }, "00:05",
       "config: invalid TOLVANE_T=\"7:5\" (want HH:MM in 24-hour time); using default 00:05"},
      {"07:05:00", [] { return envDailyReportTime("TOLVANE_T", "00:05"); }, "00:05",
       "config: invalid TOLVANE_T=\"07:05:00\" (want HH:MM in 24-hour time); using default 00:05"},
      {"0", [] { return std::to_string(envInt("TOLVANE_T", 2)); }, "0", ""},
      {"-1", [] { return std::to_string(envInt("TOLVANE_T", 2)); }, "2",
       "config: invalid TOLVANE_T=\"-1\" (want a non-negative integer); using default 2"},
      {"0", [] { return std::to_string(envPositiveInt("TOLVANE_T", 4)); }, "4",
       "config: invalid TOLVANE_T=\"0\" (want a positive integer); using default 4"},
      {"100", [] { return std::to_string(envMB("TOLVANE_T", 26214400)); }, "104857600", ""},
      {"0", [] { return std::to_string(envMB("TOLVANE_T", 26214400)); }, "26214400",
       "config: invalid TOLVANE_T=\"0\" (want a positive integer in MB); using default 26214400 bytes"},
      {"9223372036854775807", [] { return std::to_string(envMB("TOLVANE_T", 26214400)); }, "26214400",
       "config: invalid TOLVANE_T=\"9223372036854775807\" (want a positive integer in MB); using default 26214400 "
       "bytes"},
      {"   ", [] { return std::to_string(envInt("TOLVANE_T", 2)); }, "2", ""},
  };
  for (const auto& k : cases) {
    ScopedEnv env{{"TOLVANE_T", k.value}};
    // One capture serves all rows, so lines of the previous row have to go first.
    log.lines.clear();
    EXPECT_EQ(k.read(), k.want) << k.value;
    // Comparing the whole list also catches a warning where none is expected.
    EXPECT_EQ(log.lines, k.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.line}) << k.value;
  }
}

TEST(TuneConfig, LoadAppliesChannelBaseAndSlots) {
  // Mixed case, repeated trailing slashes and a zero interval are all accepted input that the
  // loader has to normalise or report.
  ScopedEnv env{{"TOLVANE_UPDATE_CHANNEL", "Beta"},
                {"TOLVANE_UPDATE_RELEASE_BASE_URL", "https://example.test/releases///"},
                {"TOLVANE_MAX_CONCURRENT_COMMANDS", "3"},
                {"TOLVANE_UPDATE_CHECK_INTERVAL", "0"}};
  LogCapture log;
  loadTuneConfig();
  EXPECT_EQ(tuneConfig().updateChannel, "beta");
  EXPECT_EQ(tuneConfig().updateReleaseBaseURL, "https://example.test/releases");
  EXPECT_EQ(tuneConfig().maxConcurrentCommands, 3);
  // Expects the notice to be the last line logged, so a new line after it in the loader breaks
  // this check.
  EXPECT_EQ(log.lines.back(), "config: updateCheck disabled (TOLVANE_UPDATE_CHECK_INTERVAL=0)");
  // `Beta` must be recognised without a warning despite its capital letter.
  for (const auto& line : log.lines) EXPECT_FALSE(line.starts_with("config: WARNING")) << line;

  // Empty is not the same as unset here: it draws a warning before falling back to stable.
  env.set("TOLVANE_UPDATE_CHANNEL", "");
  log.lines.clear();
  loadTuneConfig();
  // Relies on the channel being reported before anything else the loader logs.
  EXPECT_EQ(log.lines.front(),
            "config: WARNING TOLVANE_UPDATE_CHANNEL=\"\" is not stable/beta/dev; falling back to stable");
  EXPECT_EQ(tuneConfig().updateChannel, "stable");
}

}  // namespace
}  // namespace tolvane
