#include "base/fsx/fsx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvane::base::fsx {
namespace {

// A fresh directory under TMPDIR, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fsx-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)removeAll(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void mustWrite(const std::string& path, std::string_view data) { ASSERT_TRUE(writeFile(path, data).has_value()) << path; }
void mustLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

bool hasTemporary(const std::string& dir) {
  auto entries = readDir(dir).value();
  for (const auto& e : entries) {
    if (e.name.starts_with(".tolvane-")) return true;
  }
  return false;
}

// root/inside/file.txt plus links in and out; outside/secret next to root.
class ConfinedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "root";
    outside = tmp / "outside";
    ASSERT_TRUE(mkdirAll(root + "/inside").has_value());
    ASSERT_TRUE(mkdirAll(outside).has_value());
    mustWrite(root + "/inside/file.txt", "inside");
    mustWrite(outside + "/secret", "secret");
    mustLink("inside/file.txt", root + "/link_in");
    mustLink("inside", root + "/dir_link_in");
    mustLink(outside + "/secret", root + "/link_abs");
    mustLink("../outside/secret", root + "/link_rel_out");
    mustLink("inside/../../outside", root + "/dir_link_out");
    auto d = Dir::open(root);
    ASSERT_TRUE(d.has_value());
    dir.emplace(std::move(*d));
  }

  TempDir tmp;
  std::string root;
  std::string outside;
  std::optional<Dir> dir;
};

TEST_F(ConfinedTree, ReadsStayBeneathTheRoot) {
  struct Case {
    std::string name;
    bool escapes;
  };
  const Case cases[] = {
      {"inside/file.txt", false},
      {"inside/../inside/file.txt", false},
      {"link_in", false},
      {"dir_link_in/file.txt", false},
      {"../outside/secret", true},
      {"inside/../../outside/secret", true},
      {"/etc/passwd", true},
      {"link_abs", true},
      {"link_rel_out", true},
      {"dir_link_out/secret", true},
  };
  for (const auto& c : cases) {
    auto content = dir->readFile(c.name);
    if (!c.escapes) {
      ASSERT_TRUE(content.has_value()) << c.name << ": " << content.error().message();
      EXPECT_EQ(*content, "inside") << c.name;
      EXPECT_TRUE(dir->stat(c.name).has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(content.has_value()) << c.name;
    EXPECT_TRUE(content.error().isOrWraps(errEscapes)) << c.name << ": " << content.error().message();
    EXPECT_EQ(content.error().message(), "open " + c.name + ": path escapes from parent");
    EXPECT_FALSE(dir->stat(c.name).has_value()) << c.name;
  }

  // A link pointing out can still be described and read as a link.
  auto info = dir->lstat("link_abs");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->isSymlink());
  EXPECT_EQ(dir->readlink("link_abs").value(), outside + "/secret");

  auto listing = dir->readDir("");
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir_link_in", "dir_link_out", "inside", "link_abs", "link_in",
                                             "link_rel_out"}));
  EXPECT_TRUE(dir->readDir("dir_link_out").error().isOrWraps(errEscapes));
}

TEST_F(ConfinedTree, ChangesStayBeneathTheRoot) {
  struct Case {
    const char* what;
    std::function<Result<void>()> op;
  };
  const Case cases[] = {
      {"write through a link out", [&] { return dir->writeFile("link_rel_out", "owned"); }},
      {"atomic write into a linked dir", [&] { return dir->writeFileAtomic("dir_link_out/secret", "owned", 0644); }},
      {"create via ..", [&] { return dir->writeFile("../outside/new", "x"); }},
      {"mkdir in a linked dir", [&] { return dir->mkdir("dir_link_out/made"); }},
      {"rename out", [&] { return dir->rename("inside/file.txt", "dir_link_out/stolen"); }},
      {"rename in", [&] { return dir->rename("dir_link_out/secret", "inside/taken"); }},
      {"remove in a linked dir", [&] { return dir->remove("dir_link_out/secret"); }},
      {"remove tree via ..", [&] { return dir->removeAll("../outside"); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().isOrWraps(errEscapes)) << c.what << ": " << r.error().message();
  }
  EXPECT_EQ(readFile(outside + "/secret").value(), "secret");
  EXPECT_EQ(readDir(outside).value().size(), 1u);

  // ".." as the last element would name the root's own parent.
  EXPECT_FALSE(dir->removeAll("inside/..").has_value());
  EXPECT_FALSE(dir->remove("..").has_value());

  // Removing a tree holding a link out removes the link, not its target.
  ASSERT_TRUE(dir->rename("dir_link_out", "inside/link").has_value());
  ASSERT_TRUE(dir->removeAll("inside").has_value());
  EXPECT_TRUE(isNotExist(dir->lstat("inside").error()));
  EXPECT_EQ(readFile(outside + "/secret").value(), "secret");

  ASSERT_TRUE(dir->mkdir("made").has_value());
  ASSERT_TRUE(dir->writeFile("made/f", "data").has_value());
  ASSERT_TRUE(dir->rename("made/f", "made/g").has_value());
  EXPECT_EQ(dir->readFile("made/g").value(), "data");
  EXPECT_TRUE(isNotExist(dir->remove("made/f").error()));
  ASSERT_TRUE(dir->remove("made/g").has_value());
  ASSERT_TRUE(dir->remove("made").has_value());
}

TEST(Fsx, AtomicWrite) {
  TempDir tmp;
  ::umask(022);
  auto dir = Dir::open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  struct Case {
    const char* what;
    std::function<Result<void>(std::string_view name, std::string_view data, std::uint32_t perm)> write;
  };
  const Case cases[] = {
      {"plain", [&](std::string_view n, std::string_view d, std::uint32_t p) {
         return writeFileAtomic(tmp / n, d, p);
       }},
      {"confined", [&](std::string_view n, std::string_view d, std::uint32_t p) {
         return dir->writeFileAtomic(n, d, p);
       }},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.what) + ".conf";
    ASSERT_TRUE(c.write(name, "first", 0600).has_value()) << c.what;
    ASSERT_TRUE(c.write(name, "second", 0664).has_value()) << c.what;
    EXPECT_EQ(readFile(tmp / name).value(), "second") << c.what;
    EXPECT_EQ(stat(tmp / name).value().perm(), 0664u) << c.what << ": the umask must not apply";
    EXPECT_FALSE(hasTemporary(tmp.path())) << c.what;

    // Renaming over a non-empty directory fails: nothing may be left behind.
    std::string blocker = std::string(c.what) + ".d";
    ASSERT_TRUE(mkdirAll(tmp / blocker + "/child").has_value());
    auto r = c.write(blocker, "data", 0644);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_FALSE(hasTemporary(tmp.path())) << c.what << ": " << r.error().message();
    EXPECT_TRUE(stat(tmp / blocker + "/child").value().isDir());
  }
}

TEST(Fsx, WalkOrderAndSkips) {
  TempDir tmp;
  const std::string r = tmp / "t";
  ASSERT_TRUE(mkdirAll(r + "/a/y").has_value());
  ASSERT_TRUE(mkdirAll(r + "/b").has_value());
  mustWrite(r + "/a/z", "");
  mustWrite(r + "/a/y/q", "");
  mustWrite(r + "/a/x", "");
  mustWrite(r + "/c", "");
  mustLink("a", r + "/link");  // reported, never entered

  struct Case {
    const char* what;
    std::string skipAt;
    WalkAction action;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything", "", WalkAction::proceed,
       {"t", "t/a", "t/a/x", "t/a/y", "t/a/y/q", "t/a/z", "t/b", "t/c", "t/link"}},
      {"skip a directory", "t/a", WalkAction::skipDir, {"t", "t/a", "t/b", "t/c", "t/link"}},
      {"skip the rest of a directory from a file", "t/a/x", WalkAction::skipDir,
       {"t", "t/a", "t/a/x", "t/b", "t/c", "t/link"}},
      {"stop", "t/a/y", WalkAction::skipAll, {"t", "t/a", "t/a/x", "t/a/y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto result = walk(r, [&](const std::string& path, const DirEntry* entry, const Error* err) -> Result<WalkAction> {
      EXPECT_EQ(err, nullptr) << path;
      EXPECT_NE(entry, nullptr) << path;
      seen.push_back(path.substr(tmp.path().size() + 1));
      if (seen.back() == c.skipAt) return c.action;
      return WalkAction::proceed;
    });
    EXPECT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(seen, c.want) << c.what;
  }

  // An error from the callback stops the walk and comes back.
  auto stopped = walk(r, [](const std::string& path, const DirEntry*, const Error*) -> Result<WalkAction> {
    if (path.ends_with("/b")) return fail("stop here");
    return WalkAction::proceed;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stop here");

  // A missing root is reported to the callback.
  std::string reported;
  auto missing = walk(tmp / "none", [&](const std::string&, const DirEntry* entry, const Error* err) -> Result<WalkAction> {
    EXPECT_EQ(entry, nullptr);
    reported = err ? err->message() : "";
    return WalkAction::proceed;
  });
  EXPECT_TRUE(missing.has_value());
  EXPECT_EQ(reported, "lstat " + tmp / "none" + ": no such file or directory");
}

TEST(Fsx, PlainHelpers) {
  TempDir tmp;
  auto missing = readFile(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + tmp / "missing" + ": no such file or directory");

  mustWrite(tmp / "file", "x");
  EXPECT_EQ(mkdirAll(tmp / "file").error().message(), "mkdir " + tmp / "file" + ": not a directory");
  EXPECT_TRUE(mkdirAll(tmp / "p/q/r/").has_value());
  EXPECT_TRUE(mkdirAll(tmp / "p/q/r").has_value());
  EXPECT_TRUE(removeAll(tmp / "nothing/here").has_value());

  // Links resolve, ".." applies after resolution, and a missing element fails.
  ASSERT_TRUE(mkdirAll(tmp / "real/sub").has_value());
  mustLink(tmp / "real", tmp / "abs");
  mustLink("real/sub", tmp / "rel");
  EXPECT_EQ(evalSymlinks(tmp / "abs/sub").value(), tmp / "real/sub");
  EXPECT_EQ(evalSymlinks(tmp / "rel/..").value(), tmp / "real");
  EXPECT_EQ(evalSymlinks(tmp / "./real//sub/").value(), tmp / "real/sub");
  auto gone = evalSymlinks(tmp / "real/gone/x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(isNotExist(gone.error()));
  EXPECT_EQ(gone.error().message(), "lstat " + tmp / "real/gone" + ": no such file or directory");
  mustLink("nowhere", tmp / "dangling");
  EXPECT_FALSE(evalSymlinks(tmp / "dangling").has_value());
}

}  // namespace
}  // namespace tolvane::base::fsx
