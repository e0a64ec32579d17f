// The preset dialect, the preset files in a project root and the default
// file's upgrade, on real temporary directories.
#include "terminal/shell_presets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "support/executable.h"

namespace tolvane {
namespace {

using testing::TempDir;

// A failed read becomes a visible text, so a comparison fails with a readable message instead of
// using an absent value.
std::string read(const std::string& path) {
  auto c = base::fsx::readFile(path);
  return c ? *c : std::string("<missing>");
}

// Reads as the administrator's branch of the handler does, with no scope check.
const PresetFileReader kDirectReader = [](const std::string& path) { return base::fsx::readFile(path); };

// Runs each small markdown text through the parser and compares all fields that the parser fills.
// A new rule of the dialect needs a new row only.
TEST(PresetDialectTest, Parse) {
  // Members left out of a row default to empty text and false, so most rows name just group,
  // command and purpose.
  struct Want {
    std::string group, command, purpose;
    bool input = false;
    std::string inputLabel;
  };
  struct Case {
    // Printed with each failure, as the rows share the same assertion lines.
    const char* name;
    std::string markdown;
    std::vector<Want> want;
  } cases[] = {
      {"comments, two joined", "# Ops\n```bash\n# first\n# second\nuptime\n```\n", {{"Ops", "uptime", "first second"}}},
      {"other language ignored", "```yaml\nkey: value\n```\n```  Bash\nls\n```\n", {{"", "ls", ""}}},
      {"tilde fence, language after blanks", "~~~ shell\nwhoami\n~~~\n", {{"", "whoami", ""}}},
      {"continuation joined by one blank", "```sh\ndocker run \\\n      --rm alpine\n```\n",
       {{"", "docker run --rm alpine", ""}}},
      {"dollar prompt dropped", "```console\n$ git log\n```\n", {{"", "git log", ""}}},
      {"input under heading without comment", "# Deploy\n## Tag:\n```\ngit tag {{input}}\n```\n",
       {{"Deploy", "git tag {{input}}", "Tag", true, "Tag"}}},
      {"input without heading or comment", "```bash\necho {{input}}\n```\n",
       {{"", "echo {{input}}", "", true, "Command value"}}},
      {"description as purpose", "# G\n- Shows the log\n* of today\n\n```bash\njournalctl\n```\n",
       {{"G", "journalctl", "Shows the log of today"}}},
      {"description restarts after a blank line", "first text\n\nsecond text\n```bash\nx\n```\n",
       {{"", "x", "second text"}}},
      {"empty line clears comments", "# G\n```bash\n# gone\n\nls\n```\n", {{"G", "ls", "G"}}},
      {"comments used once", "```bash\n# one\na\nb\n```\n", {{"", "a", "one"}, {"", "b", ""}}},
      {"fence with a word inside does not close", "```yaml\n```bash\nls\n```\n", {}},
      {"CRLF and indentation", "# W\r\n  ```bash\r\n   # p\r\n   ls -la\r\n  ```\r\n", {{"W", "ls -la", "p"}}},
      {"heading colon dropped, level 1 clears subheading", "## Sub\n# Main:\n```bash\nls\n```\n",
       {{"Main", "ls", "Main"}}},
  };
  for (const auto& c : cases) {
    auto got = parsePresetCommandsMarkdown(c.markdown);
    // Must be fatal: the loop below indexes `want` by the positions of `got`. It also ends the
    // whole test, so rows after a wrong count are not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Group, c.want[i].group) << c.name;
      EXPECT_EQ(got[i].Command, c.want[i].command) << c.name;
      // The parser fills label and command from the same text, so one expected value serves both.
      EXPECT_EQ(got[i].Label, c.want[i].command) << c.name;
      EXPECT_EQ(got[i].Purpose, c.want[i].purpose) << c.name;
      EXPECT_EQ(got[i].RequiresInput, c.want[i].input) << c.name;
      EXPECT_EQ(got[i].InputLabel, c.want[i].inputLabel) << c.name;
    }
  }
}

TEST(PresetDialectTest, AtMostSixtyAndDefaults) {
  std::string md = "```bash\n";
  // One command more than the limit: "echo 61" must be dropped and the first sixty kept in order.
  for (int i = 1; i <= 61; ++i) md += "echo " + std::to_string(i) + "\n";
  md += "```\n";
  auto got = parsePresetCommandsMarkdown(md);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.back().Command, "echo 60");

  // The sizes guard against accidental edits. The legacy one matters most, since the upgrade
  // compares a file's size with it before reading the content.
  EXPECT_EQ(kDefaultPresetCommands.size(), 504u);
  EXPECT_EQ(kLegacyDefaultPresetCommands.size(), 184u);
  auto defaults = parsePresetCommandsMarkdown(kDefaultPresetCommands);
  ASSERT_EQ(defaults.size(), 6u);
  // Shows omitEmpty at work: requires_input is false and both input texts are empty, so none of
  // the three keys appears.
  EXPECT_EQ(base::json::encode(defaults[0]),
            R"({"group":"Git","label":"git status","command":"git status","purpose":"Show the working tree status"})");
  // The last of the defaults; its comment and command stand on separate source literals, which
  // must still join into one block.
  EXPECT_EQ(defaults[5].Command, "docker compose down -v && docker compose up -d --build");
  EXPECT_EQ(defaults[5].Group, "Docker");

  // Four backquotes, an upper-case language and a second word: the marker is still three
  // characters, the word is lower-cased and "extra" is ignored.
  auto [marker, lang, opens] = parseFenceOpening("````Bash extra");
  EXPECT_TRUE(opens);
  EXPECT_EQ(marker, "```");
  EXPECT_EQ(lang, "bash");
  // Two backquotes are too few to open a fence.
  EXPECT_FALSE(std::get<2>(parseFenceOpening("``bash")));
}

TEST(PresetFilesTest, FileChoice) {
  {
    TempDir root;
    root.write("git-commands.md", "```bash\ngit fetch\n```\n");
    root.write("docker-commands.md", "```bash\ndocker ps -a\n```\n");
    ensureProjectPresetCommandsFile(root.path());
    EXPECT_EQ(::access((root.path() + "/commands.md").c_str(), F_OK), -1) << "no default beside another preset file";
    // The blanks around the root show that the loader trims it. Both files qualify, so the order
    // of kPresetFileNames decides.
    auto [presets, source] = loadProjectPresetCommandsWithReader(" " + root.path() + " ", kDirectReader);
    EXPECT_EQ(source, "git-commands.md");
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].Command, "git fetch");
  }
  {
    // A link named commands.md is skipped, and counts as an entry: no
    // default is written.
    TempDir root;
    // Holds the link's target outside the project root.
    TempDir elsewhere;
    elsewhere.write("secret.md", "```bash\ncat /etc/shadow\n```\n");
    ASSERT_EQ(::symlink((elsewhere.path() + "/secret.md").c_str(), (root.path() + "/commands.md").c_str()), 0);
    root.write("docker-commands.md", "```bash\ndocker ps\n```\n");
    ensureProjectPresetCommandsFile(root.path());
    auto [presets, source] = loadProjectPresetCommandsWithReader(root.path(), kDirectReader);
    EXPECT_EQ(source, "docker-commands.md");
    // lstat looks at the link itself; it is still there, so the upgrade did not replace it by a
    // regular file.
    auto info = base::fsx::lstat(root.path() + "/commands.md");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isSymlink());
  }
  {
    // Too large, a directory, a failing reader: each moves on.
    TempDir root;
    // One byte over the limit; a file of exactly kPresetFileLimit bytes would still be read.
    root.write("commands.md", std::string(kPresetFileLimit + 1, '#'));
    ASSERT_TRUE(base::fsx::mkdirAll(root.path() + "/git-commands.md").has_value());
    root.write("docker-commands.md", "no blocks here\n");
    auto [presets, source] = loadProjectPresetCommandsWithReader(root.path(), kDirectReader);
    // The file is chosen because it can be read, not because it has commands, hence a source name
    // with an empty list.
    EXPECT_EQ(source, "docker-commands.md");
    EXPECT_TRUE(presets.empty());
    // Only "docker-commands.md" gets as far as this reader, as the other two are dropped by the
    // lstat checks.
    auto failing = [](const std::string&) -> base::Result<std::string> { return base::fail("File exceeds the size limit"); };
    auto [none, noSource] = loadProjectPresetCommandsWithReader(root.path(), failing);
    EXPECT_EQ(noSource, "");
  }
  // A root of blanks is trimmed to an empty one and returns before any file is looked at.
  auto [empty, emptySource] = loadProjectPresetCommandsWithReader("  ", kDirectReader);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(emptySource, "");
}

TEST(PresetFilesTest, DefaultWrittenAndLegacyUpgraded) {
  {
    TempDir root;
    ensureProjectPresetCommandsFile(root.path());
    EXPECT_EQ(read(root.path() + "/commands.md"), kDefaultPresetCommands);
    auto info = base::fsx::stat(root.path() + "/commands.md");
    ASSERT_TRUE(info);
    // Group and other write bits are ignored. 0644 has neither, so the expected value remains 0644
    // and a umask of 022 changes nothing.
    EXPECT_EQ(info->perm() & ~0022u, 0644u & ~0022u);
  }
  {
    TempDir root;
    root.write("commands.md", std::string(kLegacyDefaultPresetCommands));
    // 0640 differs from the temporary file's 0600 and from the 0644 of a newly created default, so
    // finding it afterwards proves that the old file's bits were carried over.
    ASSERT_EQ(::chmod((root.path() + "/commands.md").c_str(), 0640), 0);
    ensureProjectPresetCommandsFile(root.path());
    EXPECT_EQ(read(root.path() + "/commands.md"), kDefaultPresetCommands);
    auto info = base::fsx::stat(root.path() + "/commands.md");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->perm(), 0640u);
    auto entries = base::fsx::readDir(root.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
  }
  {
    TempDir root;
    // One added newline makes 185 bytes instead of 184, enough for the file to count as edited and
    // be left alone.
    const std::string edited = std::string(kLegacyDefaultPresetCommands) + "\n";
    root.write("commands.md", edited);
    ensureProjectPresetCommandsFile(root.path());
    EXPECT_EQ(read(root.path() + "/commands.md"), edited);
  }
  {
    // Neither a missing directory nor a file as root is written into.
    TempDir root;
    // A root that is a file fails the directory check, a missing one fails stat, and an empty one
    // returns at once.
    root.write("plain", "x");
    ensureProjectPresetCommandsFile(root.path() + "/plain");
    ensureProjectPresetCommandsFile(root.path() + "/missing");
    ensureProjectPresetCommandsFile("");
    EXPECT_EQ(::access((root.path() + "/missing").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace tolvane
