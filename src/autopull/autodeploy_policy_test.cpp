/*
 * Checks which deployment scripts, command lines and modes are accepted, and the exact message
 * when one is refused. Tables of cases go through the validators: whole scripts with a full-access
 * account, so that the script's own rules decide, single lines with accounts of different terminal
 * rights, and administrators' requests. The reading of stored policies is compared with the last
 * of these, as the two treat an unknown mode differently. A closing loop feeds mutated lines to
 * the same checks. The tests that build accounts load the default roles first.
 */
#include "autopull/autodeploy_policy.h"

#include <gtest/gtest.h>

#include <random>

#include "store/account_test_support.h"

namespace tolvane {
namespace {

User withAccess(std::string role, std::string terminal) {
  User u = account_testing::account("alice", std::move(role));
  u.TerminalAccess = std::move(terminal);
  return u;
}

TEST(AutoDeployPolicy, ScriptRules) {
  account_testing::loadDefaultRoles();
  const User full = withAccess("admin", "full");
  const std::string line = "npm run build\n";  // 14 bytes
  std::string exact;
  // Twenty lines of 14 bytes make 280; the 744 line breaks added next fill the script to 1024
  // bytes without adding a command line.
  for (int i = 0; i < 20; ++i) exact += line;
  exact += std::string(1024 - exact.size(), '\n');
  std::string twenty, twentyOne;
  // Each round holds one command and two blank lines, so 60 raw lines give 20 commands. At 180
  // bytes, and 184 with the extra "make", the size limit stays out of play and the line limit
  // alone can refuse.
  for (int i = 0; i < 20; ++i) twenty += "make\n\n  \n";
  twentyOne = twenty + "make";

  struct Case {
    std::string name;
    std::string script;
    // The cases that delete volumes set this to true, which shows that a confirmation does not get
    // them through.
    bool confirmed;
    std::string error;  // empty: accepted
    // The default fits refused scripts, which return no lines. The unconfirmed disruptive cases
    // are the ones with both an error and a line count, because their lines come back with the
    // refusal.
    size_t lines = 0;
    bool disruptive = false;
  } cases[] = {
      {"1024 raw bytes", exact, false, "", 20},
      {"1025 bytes, the surplus blank lines", exact + "\n", false, "custom commands may use at most 1024 bytes"},
      {"20 lines among blank ones", twenty, false, "", 20},
      {"21 lines", twentyOne, false, "custom mode allows at most 20 command lines"},
      {"CR LF line breaks", "npm ci\r\nnpm run build\r\n", false, "", 2},
      {"a lone CR inside a line", "npm ci\rnpm run build", false,
       "custom command 1 uses an unsupported shell operator"},
      {"two clauses", "npm ci && npm run build", false, "", 1},
      {"a semicolon", "npm ci; npm run build", false, "custom command 1 uses an unsupported shell operator"},
      {"command substitution on line 2", "make\necho $(id)", false,
       "custom command 2 uses an unsupported shell operator"},
      {"an empty clause", "make && ", false, "custom command 1 is invalid"},
      {"an unterminated quote", "echo 'x", false, "custom command 1 is invalid"},
      {"compose down -v", "docker compose down -v", true,
       "custom command 1 would delete Docker volume data; remove -v/--volumes or volume rm/prune"},
      {"docker-compose down --volumes", "docker-compose down --volumes", true,
       "custom command 1 would delete Docker volume data; remove -v/--volumes or volume rm/prune"},
      {"sudo docker volume prune", "sudo docker volume prune", true,
       "custom command 1 would delete Docker volume data; remove -v/--volumes or volume rm/prune"},
      {"docker volume rm", "make\ndocker volume rm data", true,
       "custom command 2 would delete Docker volume data; remove -v/--volumes or volume rm/prune"},
      {"compose down unconfirmed", "docker compose down", false,
       "confirm the disruptive custom commands before saving", 1, true},
      {"compose down confirmed", "docker compose down", true, "", 1, true},
      {"rm unconfirmed", "make && rm -rf build", false, "confirm the disruptive custom commands before saving", 1,
       true},
      {"sudo rm is not looked through", "sudo rm -rf build", false, "", 1, false},
  };
  for (const auto& c : cases) {
    auto check = validateAutoDeployCommands(c.script, c.confirmed, full);
    EXPECT_EQ(check.error ? check.error->message() : "", c.error) << c.name;
    EXPECT_EQ(check.commands.size(), c.lines) << c.name;
    // "docker compose down -v" expects false although it takes a project down: the volume rule
    // returns before the disruptive mark is set.
    EXPECT_EQ(check.disruptive, c.disruptive) << c.name;
  }
  // Compares the text and not just the count, since a CR left on "npm ci" would still give two
  // lines. The last line has no LF and must be kept.
  auto crlf = validateAutoDeployCommands("npm ci\r\nnpm run build", false, full);
  EXPECT_EQ(crlf.commands, (std::vector<std::string>{"npm ci", "npm run build"}));
}

TEST(AutoDeployPolicy, LinesForTheAccountsTerminalRights) {
  account_testing::loadDefaultRoles();
  User writer = withAccess("developer", "write");
  // This copy and the next differ from `writer` in one rule list each, so a refusal of "npm run
  // build" comes from that list.
  User listed = writer;
  listed.TerminalCmdAllow = std::vector<std::string>{"ls"};
  User denied = writer;
  denied.TerminalCmdDeny = std::vector<std::string>{"npm run"};
  const User reader = withAccess("developer", "read");
  const User full = withAccess("admin", "full");

  // "go run ." and "python3 -m http.server" begin with a known tool and are refused for the words
  // after it, so the table tests more than the first word.
  struct Case {
    std::string name;
    const User* user;
    std::string line;
    // For write access this is the rebuilt line. A quote inside a word closes the quoted part,
    // adds an escaped quote and opens a new part: "it's" becomes 'it'\''s'.
    std::string want;   // the line to run
    std::string error;  // or the refusal
  } cases[] = {
      {"full access keeps the line", &full, "npm run build", "npm run build", ""},
      {"write: a build tool re-quoted", &writer, "npm run build", "'npm' 'run' 'build'", ""},
      {"write: two build tools", &writer, "go build ./... && cargo test", "'go' 'build' './...' && 'cargo' 'test'",
       ""},
      {"write: a quote inside a word", &writer, "make \"it's\"", "'make' 'it'\\''s'", ""},
      {"write: go without build or test", &writer, "go run .", "",
       "command is not permitted by this user's terminal rules"},
      {"write: python -m pip", &writer, "python3 -m pip install -r r.txt", "'python3' '-m' 'pip' 'install' '-r' 'r.txt'",
       ""},
      {"write: python -m http.server", &writer, "python3 -m http.server", "",
       "command is not permitted by this user's terminal rules"},
      {"write: personal allow list", &listed, "npm run build", "",
       "command is not permitted by this user's terminal rules"},
      {"write: personal deny rule", &denied, "npm run build", "",
       "command is not permitted by this user's terminal rules"},
      {"read: a build", &reader, "npm run build", "", "custom rebuilds require Terminal Write or Full access"},
  };
  for (const auto& c : cases) {
    auto got = validateAutoDeployLineForUser(c.line, *c.user);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  auto wrapped = validateAutoDeployCommands("npm run build", true, reader);
  ASSERT_TRUE(wrapped.error.has_value());
  EXPECT_EQ(wrapped.error->message(),
            "custom command 1 is not allowed: custom rebuilds require Terminal Write or Full access");
  EXPECT_TRUE(wrapped.commands.empty());
  // A read-only git check the terminal admits for Read access may be saved.
  EXPECT_FALSE(validateAutoDeployCommands("git status", false, reader).error.has_value());
}

TEST(AutoDeployPolicy, StoredAndAdministratorModes) {
  ProjectRecord p;
  p.AutoDeploy = true;
  p.AutoDeployScript = "npm ci\n\nnpm run build\n";
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"Script", "custom"}, {"", "auto"}, {" COMPOSE ", "compose"}, {"rsync", "auto"}}) {
    p.AutoDeployMode = stored;
    auto policy = autoDeployPolicy(p);
    EXPECT_EQ(policy.mode, want) << stored;
    // The count is 2 for "auto" and "compose" as well, as the script is split whatever the mode.
    EXPECT_EQ(policy.commands.size(), 2u);
  }

  struct Case {
    std::string name;
    // Without a value neither the mode "rsync" nor the script "a;b" is looked at; with one, either
    // would be refused.
    std::optional<bool> autoDeploy;
    std::string mode, script, error;
    // Tells whether the request carried the flag, not whether it turns auto-deploy on, so the
    // "off" case expects true as well.
    bool present = true;
  } cases[] = {
      {"absent: nothing checked", std::nullopt, "rsync", "a;b", "", false},
      {"unknown mode", true, "rsync", "", "auto-deploy mode must be auto, compose, or custom"},
      {"off, custom, empty", false, "custom", "", ""},
      {"on, custom, empty", true, "custom", " \n", "custom mode requires at least one command"},
      {"disruptive needs no confirmation", true, "script", "docker compose down", ""},
      {"operator rule still applies", true, "custom", "npm ci; x", "custom command 1 uses an unsupported shell operator"},
      {"volume rule still applies", true, "custom", "docker volume prune",
       "custom command 1 would delete Docker volume data; remove -v/--volumes or volume rm/prune"},
  };
  for (const auto& c : cases) {
    auto got = validateAutoDeployAdminRequest(c.autoDeploy, c.mode, c.script);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Present, c.present) << c.name;
  }
  EXPECT_EQ(validateAutoDeployAdminRequest(true, "SCRIPT", "make")->Mode, "custom");
}

// Lines mutated from a small corpus (fixed seed) must never crash the line
// checks, and an accepted line for a write account is always fully quoted.
TEST(AutoDeployPolicyFuzz, LineChecksHoldUp) {
  account_testing::loadDefaultRoles();
  const User writer = withAccess("developer", "write");
  const User full = withAccess("admin", "full");
  const std::vector<std::string> corpus = {"npm ci && npm run build", "sudo docker volume prune", "go build ./...",
                                           "make \"a b\" 'c'", "docker compose down -v", "python3 -m pip install x"};
  std::string alphabet = "&|;'\"\\$()`<> -\r\n\tvdrm\xff";
  // Added separately because a NUL inside the literal would end the string when it is built from a
  // character pointer.
  alphabet.push_back('\0');
  // The standard fixes this generator's sequence for a given seed, so a line that fails comes back
  // on every run.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string s = corpus[rng() % corpus.size()];
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
      // The position may equal the size, which means the end of the string. There is no byte to
      // erase there, so the condition below turns such an edit into an insertion.
      const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 == 0 || s.empty() || pos >= s.size()) {
        s.insert(pos, 1, c);
      } else {
        s.erase(pos, 1);
      }
    }
    auto line = validateAutoDeployLineForUser(s, writer);
    if (line) {
      // A refusal is a valid outcome too. The first character tells a rebuilt line from one passed
      // on as typed: "go build ./..." would begin with g.
      EXPECT_EQ(line->front(), '\'') << s;
    }
    (void)validateAutoDeployCommands(s, i % 2 == 0, full);
    std::vector<std::string> words;
    // Keeps each word about half the time, in this order, giving anything from no words to all
    // eight. Lists such as "sudo" alone or "docker volume" without a third word reach the length
    // tests.
    for (auto piece : {"sudo", "-u", "docker", "volume", "compose", "down", "-v", "rm"}) {
      if (rng() % 2) words.emplace_back(piece);
    }
    (void)autoDeployDeletesDockerVolumes(words);
  }
}

}  // namespace
}  // namespace tolvane
