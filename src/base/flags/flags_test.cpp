/*
 * Runs the flag parser over tables of argument lists and compares the values, the remaining words
 * and the printed text. Every case builds its own Fixture, because parsed values and captured
 * output would otherwise carry over into the next one.
 */
#include <gtest/gtest.h>

#include "base/flags/flags.h"

namespace tolvane::base::flags {
namespace {

// The set is declared first because the reference members are initialised from it. The output
// callback holds `this`, so a Fixture must stay where it was built.
struct Fixture {
  FlagSet fs{"tolvane"};
  std::string out;
  std::string& port = fs.stringFlag("port", "", "HTTP listen port");
  std::string& config = fs.stringFlag("config", "users.json", "legacy users JSON");
  bool& version = fs.boolFlag("version", false, "Print the version");
  bool& dryRun = fs.boolFlag("dry-run", false, "Report only");
  Fixture() {
    fs.setOutput([this](std::string_view s) { out.append(s); });
  }
};

TEST(Flags, ParsesBothSpellingsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string port, config;
    bool version, dryRun;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-port=8080"}, "8080", "users.json", false, false, {}},
      {{"--port", "8080", "-version"}, "8080", "users.json", true, false, {}},
      {{"-config="}, "", "", false, false, {}},
      {{"-port", "-version"}, "-version", "users.json", false, false, {}},  // text flags take the next word
      {{"-version", "extra", "-port=1"}, "", "users.json", true, false, {"extra", "-port=1"}},
      {{"-version", "false"}, "", "users.json", true, false, {"false"}},  // a switch never takes the next word
      {{"-version=false", "-dry-run=T"}, "", "users.json", false, true, {}},
      {{"--", "-version"}, "", "users.json", false, false, {"-version"}},
      {{"-"}, "", "users.json", false, false, {"-"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // These references were bound before parse ran, so the comparison also shows that parsing
    // writes into the storage handed out at definition.
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.dryRun, c.dryRun);
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(Flags, ReportsProblemsWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_FALSE(r.has_value());
    // Ordinary problems must stay distinct from a help request, since callers choose the exit
    // status by that test.
    EXPECT_FALSE(r.error().isOrWraps(errHelp));
    EXPECT_EQ(r.error().message(), c.problem);
    // Pins the order used by failf: the problem on its own line, then the usage, with nothing else
    // printed.
    EXPECT_EQ(f.out, c.problem + "\n" + f.fs.usage());
  }
}

TEST(Flags, HelpPrintsUsage) {
  for (std::string h : {"-h", "--help"}) {
    Fixture f;
    auto r = f.fs.parse(std::vector<std::string>{h});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errHelp));
    EXPECT_EQ(f.out, f.fs.usage());
  }
  Fixture f;
  // Entries come in name order although port was defined first, and port shows no default because
  // its default is empty.
  EXPECT_EQ(f.fs.usage(),
            "Usage of tolvane:\n"
            "  -config string\n    \tlegacy users JSON (default \"users.json\")\n"
            "  -dry-run\n    \tReport only\n"
            "  -port string\n    \tHTTP listen port\n"
            "  -version\n    \tPrint the version\n");
}

}  // namespace
}  // namespace tolvane::base::flags
