/*
 * Checks the redaction on fixed texts and the command runner against a fake docker program that
 * answers by argument pattern. The redaction cases pass each input through both the multi-line and
 * the one-line form. The runner cases cover a successful run, failures reported on either output
 * stream, the time limit, and a program that cannot be found. They compare whole error texts, so a
 * change of wording in the runner shows up here.
 */
#include "sandbox/compose_command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "base/json/value.h"
#include "server/server_test_support.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

TEST(ComposeRedaction, TerminalAndOneLineForms) {
  struct Case {
    std::string name, in, terminal, line;
  } cases[] = {
      {"blank", " \n\t ", "", ""},
      {"a marker with nothing after its colon stays", "db password:   ", "db password:", "db password:"},
      {"passwd with a value", "passwd=hunter2 rest", "passwd= [redacted]", "passwd= [redacted]"},
      {"name holding PASSWORD", "  DB_PASSWORD=s3cret\n", "DB_PASSWORD= [redacted]", "DB_PASSWORD= [redacted]"},
      {"authorization header", "Authorization: Bearer abc", "Authorization: [redacted]", "Authorization: [redacted]"},
      {"a mention without separator is left alone", "token missing for pull", "token missing for pull",
       "token missing for pull"},
      {"a later marker settles what an earlier could not", "token then secret=x", "token then secret= [redacted]",
       "token then secret= [redacted]"},
      {"the first separator after the marker counts", "url=a api_key: k=v", "url=a api_key: [redacted]",
       "url=a api_key: [redacted]"},
      {"three lines", "one\ntwo  words\nthree", "one\ntwo  words\nthree", "one | two words | three"},
      {"an empty middle line", "a\n\nb", "a\n\nb", "a | | b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactComposeTerminalOutput(c.in), c.terminal) << c.name;
    EXPECT_EQ(redactComposeOutput(c.in), c.line) << c.name;
  }
}

TEST(ComposeRedaction, LongLinesAreCutAtFourHundredBytes) {
  const std::string line = redactComposeOutput(std::string(1000, 'x'));
  EXPECT_EQ(line, std::string(400, 'x') + "…");

  // Cut inside a two-byte character: the reply that carries it is still
  // valid JSON (the broken byte becomes U+FFFD).
  std::string accented(399, 'a');
  // After 399 single-byte letters, the first accented character takes bytes 400 and 401, so the
  // cut at 400 keeps only its first byte.
  for (int i = 0; i < 300; ++i) accented += "é";
  const std::string cut = redactComposeOutput(accented);
  ASSERT_EQ(cut.size(), 400 + std::string("…").size());
  const std::string encoded = base::json::encode(cut);
  auto parsed = base::json::parse(encoded);
  ASSERT_TRUE(parsed.has_value()) << encoded;
  EXPECT_TRUE(parsed->isString());
}

TEST(ComposeRedaction, SummaryOfAnError) {
  EXPECT_EQ(summarizeCommandFailure(std::nullopt), "");
  // The colon after "exit 1" stands before the marker and is passed over; the one after "token"
  // decides. The second line is redacted on its own, so "next" survives.
  EXPECT_EQ(summarizeCommandFailure(base::Error("exit 1: token: abc\nnext")), "exit 1: token: [redacted] | next");
}

TEST(ComposeDockerCommand, RunsWithoutSecretsAndReportsFailures) {
  testing::FakeDocker docker;
  testing::TempDir dir;
  const std::string file = dir.path() + "/compose.yml";
  ScopedEnv env{{"SUDO_PASSWORD", "pw"}, {"TOLVANE_SECRET_X", "1"}, {"QUENDRILL_OLD", "1"}, {"KEEP_ME", "1"}};
  // Anchored at both ends, so this reply is given only if the wrapper puts "-f" and the file right
  // after "compose" and adds nothing behind "ps".
  docker.on({.pattern = "^compose -f .*/compose.yml ps$", .stdoutText = "listed\n"});
  docker.on({.pattern = "stdout-only", .stdoutText = "DB_PASSWORD=abc\nfailed", .exitCode = 3});
  docker.on({.pattern = "both", .stdoutText = "out", .stderrText = "err text", .exitCode = 2});
  // The delay of 5 s is well beyond the 1 s limit used with this pattern, so those runs always end
  // by the limit.
  docker.on({.pattern = "slow", .delay = 5});

  auto ctx = base::Context::background();
  // A zero timeout has to select the default; taken literally, it would end the context at once
  // and fail this run.
  auto ok = runComposeWatcherCommand(ctx, file, std::chrono::nanoseconds(0), {"ps"});
  EXPECT_FALSE(ok.error.has_value()) << ok.error->message();
  EXPECT_EQ(ok.stdoutText, "listed\n");
  EXPECT_EQ(ok.exitCode, 0);
  auto call = docker.lastCall("ps$");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->dir, dir.path());
  // The counterpart of the checks below: without it, a child started with an empty environment
  // would pass them all.
  EXPECT_TRUE(call->hasEnv("KEEP_ME"));
  for (const char* secret : {"SUDO_PASSWORD", "TOLVANE_SECRET_X", "QUENDRILL_OLD"}) {
    EXPECT_FALSE(call->hasEnv(secret)) << secret;
  }

  struct Case {
    std::vector<std::string> args;
    std::chrono::seconds timeout;
    std::string error;
    int exitCode;
  } cases[] = {
      {{"compose", "stdout-only"}, std::chrono::seconds(30), "exit 3: DB_PASSWORD= [redacted] | failed", 3},
      {{"compose", "both"}, std::chrono::seconds(30), "exit 2: err text", 2},
      // Killed by the limit: the time-out wins whatever the exit.
      {{"compose", "slow"}, std::chrono::seconds(1), "docker compose up timed out after 1s", -1},
  };
  for (const auto& c : cases) {
    // The display arguments differ from those that are run, so "docker compose up" in the time-out
    // text can only come from the first display entry. The other failures do not use them.
    auto r = runComposeDockerCommand(ctx, "", std::nullopt, c.timeout, c.args, {"up", "-d"});
    ASSERT_TRUE(r.error.has_value()) << c.args[1];
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1];
  }
  // Without display arguments there is no verb to name, and the text falls back to "command".
  auto unnamed = runComposeDockerCommand(ctx, "", std::nullopt, std::chrono::seconds(1), {"slow"}, {});
  ASSERT_TRUE(unnamed.error.has_value());
  EXPECT_EQ(unnamed.error->message(), "docker compose command timed out after 1s");
}

TEST(ComposeDockerCommand, MissingProgramKeepsTheStartError) {
  ScopedEnv env{{"PATH", "/nonexistent-bin"}};
  auto r = runComposeDockerCommand(base::Context::background(), "", std::nullopt, std::chrono::seconds(5), {"ps"},
                                   {"ps"});
  ASSERT_TRUE(r.error.has_value());
  // No process ran, so the code is still 0 although the call failed. Callers have to look at
  // `error`, not at the exit code, to tell success from failure.
  EXPECT_EQ(r.exitCode, 0);
  // Both output streams are empty here, so the text after "exit 0: " is the start error, the last
  // of the runner's choices.
  EXPECT_EQ(r.error->message(), "exit 0: exec: \"docker\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tolvane
