/*
 * Checks EmbeddedTree on small hand-written file lists, then the files built into the executable
 * against the source tree. The tree tests build a tree, read it back through walk and lookup, and
 * try path lists that build must refuse. The last test gathers the expected files from disk into a
 * sorted map, compares paths first and bytes second, and finally builds a tree from the real set.
 */
#include "base/embed/embed.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvane::base::embed {
namespace {

// Folders get a trailing "/" here, so an expected list shows the kind of each node as well as its
// place.
std::vector<std::string> walkOrder(const EmbeddedTree& t) {
  std::vector<std::string> out;
  t.walk([&](const EmbeddedTree::Node& n) { out.push_back(std::string(n.path) + (n.isDir ? "/" : "")); });
  return out;
}

TEST(EmbeddedTree, WalksEachFolderInNameOrder) {
  // A flat sort puts "a-b.txt" before "a/c.txt" ('-' < '/'); a walk by
  // folder visits "a" (and its contents) first, since "a" < "a-b.txt".
  const EmbeddedFile files[] = {
      {"a-b.txt", "1"}, {"z.txt", "2"}, {"a/c.txt", "3"}, {"a/b/d.txt", "4"}, {"B.txt", "5"},
  };
  auto t = EmbeddedTree::build(files);
  ASSERT_TRUE(t) << t.error().message();
  // Byte order puts capitals first: "B.txt" (0x42) precedes "a" (0x61). Inside "a" the folder "b"
  // comes before "c.txt", so its contents appear in between.
  EXPECT_EQ(walkOrder(*t), (std::vector<std::string>{"B.txt", "a/", "a/b/", "a/b/d.txt", "a/c.txt", "a-b.txt",
                                                     "z.txt"}));
  struct Case {
    std::string path;
    bool found;
    bool isDir;
    std::string bytes;
  };
  // The misses differ in kind: "a/x" is absent from a real folder, "z.txt/x" tries to descend
  // through a file, and "A" differs from "a" only in case.
  const std::vector<Case> cases = {
      {"", true, true, ""},          {".", true, true, ""},          {"a", true, true, ""},
      {"a/b/d.txt", true, false, "4"}, {"a/c.txt", true, false, "3"}, {"a/x", false, false, ""},
      {"z.txt/x", false, false, ""}, {"A", false, false, ""},
  };
  for (const auto& tc : cases) {
    const auto* n = t->lookup(tc.path);
    ASSERT_EQ(n != nullptr, tc.found) << tc.path;
    if (!n) continue;
    EXPECT_EQ(n->isDir, tc.isDir) << tc.path;
    EXPECT_EQ(n->bytes, tc.bytes) << tc.path;
  }
}

TEST(EmbeddedTree, RefusesBadPaths) {
  // Each inner list is one build. The clash between file and folder is given in both orders, since
  // either may be met first.
  const std::vector<std::vector<EmbeddedFile>> bad = {
      {{"", "x"}},
      {{"/abs", "x"}},
      {{"a//b", "x"}},
      {{"a/./b", "x"}},
      {{"../up", "x"}},
      {{"dir/", "x"}},
      {{"same", "1"}, {"same", "2"}},
      {{"a", "file"}, {"a/b", "under a file"}},
      {{"a/b", "x"}, {"a", "a folder as a file"}},
  };
  for (const auto& files : bad) {
    auto t = EmbeddedTree::build(files);
    EXPECT_FALSE(t) << files.back().path;
  }
}

// The build embeds static/ as it is on disk, plus the vendored browser
// libraries under vendor/: same files, same bytes, sorted.
TEST(EmbeddedStaticFiles, MatchTheStaticFolderAndTheVendoredLibraries) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TOLVANE_SOURCE_DIR) / "static";
  const fs::path modules = fs::path(TOLVANE_SOURCE_DIR) / "vendor/node_modules";
  std::map<std::string, fs::path> onDisk;
  // Every regular, visible file under `from`, under `prefix`, unless its
  // path below `from` matches `exclude`.
  auto collect = [&](const fs::path& from, const std::string& prefix, const std::string& exclude) {
    if (!fs::is_directory(from)) return;
    // The fallback wants the end of the text before its start, so it skips no file; an empty
    // pattern would match every path and skip them all.
    const std::regex skip(exclude.empty() ? "$^" : exclude);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), from).generic_string();
      bool hidden = rel.front() == '.' || rel.find("/.") != std::string::npos;
      if (std::regex_search(rel, skip)) continue;
      if (!hidden) onDisk[prefix + rel] = e.path();
    }
  };
  collect(root, "", "");
  collect(modules / "monaco-editor/min/vs", "vendor/monaco-editor/vs/", "^nls\\.messages\\.");
  onDisk["vendor/monaco-editor/LICENSE"] = modules / "monaco-editor/LICENSE";
  collect(modules / "@xterm/xterm", "vendor/xterm/pkg/", "^(src|typings)/|\\.map$|^README|^package\\.json$");
  onDisk["vendor/xterm/LICENSE"] = modules / "@xterm/xterm/LICENSE";
  collect(modules / "@xterm/addon-fit/lib", "vendor/xterm-addon-fit/lib/", "\\.map$");
  onDisk["vendor/xterm-addon-fit/LICENSE"] = modules / "@xterm/addon-fit/LICENSE";
  // collect returns quietly when a folder is missing, so this makes sure the vendored files really
  // were there to compare.
  EXPECT_TRUE(onDisk.contains("vendor/monaco-editor/vs/loader.js"));

  auto files = embeddedStaticFiles();
  std::vector<std::string> embedded;
  for (const auto& f : files) embedded.emplace_back(f.path);
  EXPECT_TRUE(std::is_sorted(embedded.begin(), embedded.end()));
  std::vector<std::string> expected;
  for (const auto& [rel, _] : onDisk) expected.push_back(rel);
  // This has to stop the test on a mismatch: onDisk.at below throws for a path that is not in the
  // map.
  ASSERT_EQ(embedded, expected);
  for (const auto& f : files) {
    std::ifstream in(onDisk.at(std::string(f.path)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str() == f.bytes) << f.path;
  }
  EXPECT_TRUE(EmbeddedTree::build(files));
}

}  // namespace
}  // namespace tolvane::base::embed
