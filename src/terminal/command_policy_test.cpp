/*
 * Pins the command-line rules of the project terminal with tables of literal input and expected
 * results, from the tokenizer and the clause splitters, through the rule, git and sudo checks, up
 * to the line validator and the git intent lookup. The tests loop over their rows, and refusals
 * are compared by their exact text because users are shown that text. The lower tests help to read
 * the upper ones, since a validator result can follow from how the splitter and the tokenizer read
 * a quote.
 */
#include "terminal/command_policy.h"

#include <gtest/gtest.h>

#include <optional>

#include "store/account_test_support.h"

namespace tolvane {
namespace {

using Words = std::vector<std::string>;

// A row with a text in "err" expects a refusal, and its "words" are then not compared. The row
// 'it'\''s' is a quoted "it", an escaped quote and a quoted "s", which touch and so form the one
// word "it's".
TEST(TokenizeCommand, QuotesEscapesAndRefusals) {
  struct Case {
    std::string line;
    Words words;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {" \t ", {}, ""},
      {"ls   -la\tx", {"ls", "-la", "x"}, ""},
      // A commit message with escaped double quotes: four words, plain quotes inside.
      {R"(git commit -m "say \"hi\" now")", {"git", "commit", "-m", R"(say "hi" now)"}, ""},
      // Inside double quotes only " $ \ ` are escaped; "\n" stays four characters... here two plus two.
      {R"("a\nb")", {R"(a\nb)"}, ""},
      {R"("\$x \` \\")", {R"($x ` \)"}, ""},
      // Outside quotes a backslash keeps the next character, a blank included.
      {R"(a\ b c)", {"a b", "c"}, ""},
      {"'it'\\''s'", {"it's"}, ""},
      {"'$HOME; rm'", {"$HOME; rm"}, ""},
      // Quoted runs join their neighbours; an empty pair is an empty word.
      {R"(a""b)", {"ab"}, ""},
      {R"(x "" '' y)", {"x", "", "", "y"}, ""},
      // No operators: they are word characters.
      {"ls;rm x", {"ls;rm", "x"}, ""},
      {"a|b&c>d<e$f`g`", {"a|b&c>d<e$f`g`"}, ""},
      // A line feed inside quotes stays.
      {"'a\nb' \"c\rd\"", {"a\nb", "c\rd"}, ""},
      {"ls\nrm", {}, "multi-line commands are not allowed"},
      {"ls\r", {}, "multi-line commands are not allowed"},
      {"echo 'open", {}, "unterminated single quote"},
      {R"(echo "open \")", {}, "unterminated double quote"},
      {R"(echo "x\)", {}, "unterminated double quote"},
      {"echo x\\", {}, "trailing backslash"},
  };
  for (const auto& c : cases) {
    auto got = tokenizeCommand(c.line);
    if (!c.err.empty()) {
      // This has to stop the test, because error() may be read only from a failed result. The rows
      // after it do not run then, so the message names the line.
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error().message(), c.err) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().message();
    EXPECT_EQ(*got, c.words) << c.line;
  }
}

// Both splitters get the same lines, so their differences stand side by side. In "a&&&b" the first
// two ampersands separate and the third opens the next clause. In "\&& x" the and-splitter lets
// the backslash carry the first ampersand, which leaves a single one and no cut; the intent
// splitter gives that backslash no meaning and cuts.
TEST(SplitClauses, AndSplitterAndIntentSplitter) {
  struct Case {
    std::string line;
    Words topLevelAnd;
    Words commandClauses;
  } cases[] = {
      {"", {""}, {""}},
      {"a && b", {"a ", " b"}, {"a ", " b"}},
      {"a &&", {"a ", ""}, {"a ", ""}},
      {"a&&&b", {"a", "&b"}, {"a", "&b"}},
      {"a; b || c | d & e", {"a; b || c | d & e"}, {"a", " b ", " c | d & e"}},
      {"'x && y' && z", {"'x && y' ", " z"}, {"'x && y' ", " z"}},
      {"\\&& x", {"\\&& x"}, {"\\", " x"}},
      // The and-splitter knows no escapes inside quotes; the intent splitter does.
      {R"(echo "a \" && b")", {R"(echo "a \" )", R"( b")"}, {R"(echo "a \" && b")"}},
      {"a\nb\rc", {"a\nb\rc"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitTopLevelAnd(c.line), c.topLevelAnd) << c.line;
    EXPECT_EQ(splitCommandClauses(c.line), c.commandClauses) << c.line;
  }
}

TEST(CommandRules, PrefixMatchingDenyTextAndGitOptions) {
  // "'bad" does not tokenize and "" has no words. Both must be skipped: an empty word list is a
  // prefix of anything and would turn the "docker ps" row into an allowed one.
  const Words allow = {"docker compose", "git", "'bad", "", "ls"};
  struct Case {
    Words words;
    bool allowed;
  } allowCases[] = {
      {{"docker", "compose", "up", "-d"}, true}, {{"docker", "ps"}, false}, {{"docker"}, false},
      {{"git", "anything"}, true},                {{"Git", "status"}, false}, {{"lsx"}, false},
      {{"ls"}, true},
  };
  for (const auto& c : allowCases) {
    EXPECT_EQ(projectTerminalRuleAllowed(c.words, allow, {}), c.allowed) << c.words[0];
  }

  // Deny rules match as raw text, unlike the word-by-word allow rules. The empty rule is a prefix
  // of any text and has to be ignored, or the "rm x" check below would come out denied.
  const Words deny = {"", "rm -r"};
  EXPECT_TRUE(commandLineDenied(Words{"rm", "-rf", "build"}, {}, deny));
  EXPECT_TRUE(commandLineDenied(Words{"rm", "-r", "x"}, {}, deny));
  EXPECT_FALSE(commandLineDenied(Words{"rm", "x"}, {}, deny));
  EXPECT_FALSE(commandLineDenied(Words{"rm", "-rf"}, {}, {}));

  // The whole word comes back, value included, as with "--git-dir=/x". "--no-pager" is stepped
  // over to reach "-C", and an empty word ends the search before the "-c" behind it.
  struct GitCase {
    Words after;
    std::string option;
  } gitCases[] = {
      {{"-c", "core.pager=x", "log"}, "-c"},
      {{"--no-pager", "-C", "/tmp", "status"}, "-C"},
      {{"--git-dir=/x", "status"}, "--git-dir=/x"},
      {{"--config-env=a=B", "log"}, "--config-env=a=B"},
      {{"--exec-path"}, "--exec-path"},
      {{"status", "-C", "/tmp"}, ""},  // after the subcommand nothing is looked at
      {{"", "-c"}, ""},
      {{"-cx"}, ""},
  };
  for (const auto& c : gitCases) EXPECT_EQ(dangerousGitOption(c.after), c.option);
}

// Options are consumed from left to right: "-p" takes "pw?" and "-u" takes "root", so neither
// value is mistaken for the command. After "--" the next word is the command even when it begins
// with a hyphen, as "-x" does. Bundled letters such as "-nS" are refused although "-n" and "-S"
// pass alone.
TEST(ProjectSudoTarget, OptionsAndRefusals) {
  struct Case {
    Words after;
    Words target;
    std::string err;
  } cases[] = {
      {{"docker", "ps"}, {"docker", "ps"}, ""},
      {{"-n", "-E", "-H", "-S", "-p", "pw?", "ls"}, {"ls"}, ""},
      {{"-u", "root", "--user", "root", "--user=root", "--", "-x"}, {"-x"}, ""},
      {{}, {}, "sudo requires a project command; host elevation requires admin"},
      {{"-n"}, {}, "sudo requires a project command; host elevation requires admin"},
      {{"--"}, {}, "sudo requires a project command"},
      {{"-p"}, {}, "sudo -p requires a value"},
      {{"-u", "deploy", "ls"}, {}, "Project sudo supports only the project identity"},
      {{"-u"}, {}, "Project sudo supports only the project identity"},
      {{"-i", "ls"}, {}, "Unsupported project sudo option; host elevation requires admin"},
      {{"-nS", "ls"}, {}, "Unsupported project sudo option; host elevation requires admin"},
      {{"--user=deploy", "ls"}, {}, "Unsupported project sudo option; host elevation requires admin"},
  };
  for (const auto& c : cases) {
    auto got = projectSudoTarget(c.after);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.target);
    }
  }
}

// A missing list and an empty one differ: with nullopt the global rules apply, while Words{} is
// the user's own list and allows nothing. The rows "write with defaults" and "own empty allow
// list" rest on this.
User terminalUser(std::string access, std::optional<Words> allow = std::nullopt,
                  std::optional<Words> deny = std::nullopt) {
  User u = account_testing::account("dev", "developer");
  u.TerminalAccess = std::move(access);
  u.TerminalCmdAllow = std::move(allow);
  u.TerminalCmdDeny = std::move(deny);
  return u;
}

// The order of the checks shows in the expected texts: "git -C /tmp status" is refused for its
// option, before the read-only check on git. A single quote inside a word is rewritten by closing
// the quotes, adding an escaped quote and opening them again. The two blanks in "rm  -r x" do not
// matter to the deny rule, which sees the words rejoined by one blank.
TEST(ValidateProjectTerminalLine, AccessLevelsRulesAndRequoting) {
  // The refusal recites the commands in this order, so a change to the read-only list has to be
  // made here too.
  const std::string readOnlyList = "pwd, ls, cat, head, tail, stat, du, wc, find, git";
  struct Case {
    std::string name;
    User user;
    std::string line;
    std::string want;  // the rewritten line, or the refusal
    bool ok;
  } cases[] = {
      {"none", terminalUser("none"), "ls", "Terminal access is unavailable", false},
      {"full keeps anything", terminalUser("full"), "ls; rm -rf / | cat", "ls; rm -rf / | cat", true},
      {"admin is full", account_testing::account("boss", "Admin"), "echo $HOME", "echo $HOME", true},
      {"read re-quotes each clause", terminalUser("read"), "git status && ls -la", "'git' 'status' && 'ls' '-la'",
       true},
      {"empty role access is read", terminalUser(""), "pwd", "'pwd'", true},
      {"quoted run inside a word", terminalUser("read"), "cat 'a b'c", "'cat' 'a bc'", true},
      {"quote kept inside", terminalUser("read"), R"(cat "it's")", R"('cat' 'it'\''s')", true},
      {"read refuses a write command", terminalUser("read"), "rm x",
       "Terminal read permits only: " + readOnlyList, false},
      {"read refuses git push", terminalUser("read"), "git push", "Terminal Read permits only read-only Git checks",
       false},
      {"read refuses bare git", terminalUser("read"), "git", "Terminal Read permits only read-only Git checks", false},
      {"refused option before read check", terminalUser("read"), "git -C /tmp status",
       "git option \"-C\" is not allowed in the project terminal", false},
      {"empty line", terminalUser("write"), "", "a command is required", false},
      {"trailing and", terminalUser("write"), "ls &&", "a command is required", false},
      {"tokenizer error", terminalUser("write"), "ls 'x", "unterminated single quote", false},
      {"operators are no escape", terminalUser("write"), "ls;rm x",
       "Command is not permitted by this user's terminal rules", false},
      {"write with defaults", terminalUser("write"), "docker compose up -d && git pull",
       "'docker' 'compose' 'up' '-d' && 'git' 'pull'", true},
      {"write refuses what no rule allows", terminalUser("write"), "bash -c id",
       "Command is not permitted by this user's terminal rules", false},
      {"own empty allow list", terminalUser("write", Words{}), "ls",
       "Command is not permitted by this user's terminal rules", false},
      {"own deny list", terminalUser("write", std::nullopt, Words{"rm -r"}), "rm  -r x",
       "Command is not permitted by this user's terminal rules", false},
      {"own deny list lets others pass", terminalUser("write", std::nullopt, Words{"rm -r"}), "rm x", "'rm' 'x'",
       true},
      {"sudo target allowed", terminalUser("write"), "sudo docker ps", "'sudo' 'docker' 'ps'", true},
      {"sudo target not allowed", terminalUser("write"), "sudo bash",
       "The command after sudo is not permitted by this user's terminal rules", false},
      {"sudo other user", terminalUser("write"), "sudo -u deploy ls",
       "Project sudo supports only the project identity", false},
      {"sudo unknown option", terminalUser("write"), "sudo -i ls",
       "Unsupported project sudo option; host elevation requires admin", false},
      {"nested sudo", terminalUser("write"), "sudo sudo ls",
       "Nested sudo is not supported; specify the project command directly", false},
      {"sudo rule covers the clause", terminalUser("write", Words{"sudo -n systemctl status"}),
       "sudo -n systemctl status app", "'sudo' '-n' 'systemctl' 'status' 'app'", true},
      {"sudo rule is no blanket", terminalUser("write", Words{"sudo -n systemctl status"}),
       "sudo -n systemctl restart app", "Command is not permitted by this user's terminal rules", false},
      {"deny applies to the sudo target", terminalUser("write", std::nullopt, Words{"docker rm"}),
       "sudo docker rm x", "The command after sudo is not permitted by this user's terminal rules", false},
      {"escaped quote and and", terminalUser("write"), R"(echo "a \" && b")", "unterminated double quote", false},
  };
  // In the last row the and-splitter takes the quote after the backslash as the closing one and
  // cuts at "&&". The tokenizer then reads that same quote as escaped, finds the first clause
  // unterminated, and the line is refused.
  for (const auto& c : cases) {
    auto got = validateProjectTerminalLine(c.line, c.user);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// "-C" takes the next word with it: in "git -C push push" the first "push" is a directory and the
// second the subcommand. Names match exactly, so "GIT" and "/usr/bin/git" give nothing, and a
// "sudo" with options of its own is not looked through.
TEST(GitSyncIntent, WordsLinesAndRequests) {
  struct WordsCase {
    Words words;
    std::string intent;
  } words[] = {
      {{"git", "pull"}, "pull"},
      {{"sudo", "git", "-c", "x=y", "pull"}, "pull"},
      {{"git", "--no-pager", "pull"}, "pull"},
      {{"git", "-C", "push", "push"}, "push"},
      {{"git", "log", "--grep", "pull"}, ""},
      {{"GIT", "pull"}, ""},
      {{"/usr/bin/git", "pull"}, ""},
      {{"sudo", "-n", "git", "pull"}, ""},
      {{"git"}, ""},
  };
  for (const auto& c : words) EXPECT_EQ(argvGitSyncIntent(c.words), c.intent) << c.words[0];

  // A single "|" does not cut, so "git pull | tee log" is one clause whose words begin with "git
  // pull". A quoted text stays one word, which is why "bash -c 'git pull'" has no intent.
  struct LineCase {
    std::string line;
    std::string intent;
  } lines[] = {
      {"git pull | tee log", "pull"},
      {"cd app && git push", "push"},
      {"echo 'x; git pull'", ""},
      {"echo 'a ; b' ; git push", "push"},
      {"echo x\\; git push", "push"},  // the first clause does not tokenize and is skipped
      {"bash -c 'git pull'", ""},
      {"", ""},
  };
  for (const auto& c : lines) EXPECT_EQ(commandGitSyncIntent(c.line), c.intent) << c.line;

  TerminalRequest display{.Command = "git", .Args = {"status"}};
  display.display = "git push";
  EXPECT_EQ(terminalRequestGitSyncIntent(display), "push");
  // The text after "-lc" is parsed as a line, so its second clause is found. This needs the exact
  // path: with plain "bash" below, the three words are judged as they stand and do not begin with
  // git.
  EXPECT_EQ(terminalRequestGitSyncIntent(TerminalRequest{.Command = "/bin/bash", .Args = {"-lc", "cd x && git pull"}}),
            "pull");
  EXPECT_EQ(terminalRequestGitSyncIntent(TerminalRequest{.Command = "bash", .Args = {"-lc", "git pull"}}), "");
  EXPECT_EQ(terminalRequestGitSyncIntent(TerminalRequest{.Command = "git", .Args = {"push", "origin"}}), "push");
}

}  // namespace
}  // namespace tolvane
