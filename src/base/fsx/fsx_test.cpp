/*
 * Exercises the file helpers against real directories, mostly by running tables of operations
 * through one loop of checks. The confined-directory tests share a fixture with a root holding
 * links that stay in and links that lead out, beside an outside directory that must never change.
 * They try each route out of the root, then use the plain, unconfined helpers to confirm what is
 * really on disk. Steps within a test build on one another: files made, moved or removed early
 * decide what later listings and checks expect. The remaining tests cover atomic replacement, walk
 * order and the plain path functions, each in its own temporary directory.
 */
#include "base/fsx/fsx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/path/path.h"

namespace tolvane::base::fsx {
namespace {

// The outcome of a call without its value.
template <class T>
Result<void> asVoid(const Result<T>& r) {
  // Only success or failure is kept, so calls returning handles, listings or text fit in one table
  // of operations returning `Result<void>`.
  if (r) return {};
  // The error is passed on as it is, so its errno and text can still be checked by the caller.
  return std::unexpected(r.error());
}


// A fresh directory under TMPDIR, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp; an empty one would otherwise put the
    // directory at the filesystem root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fsx-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns the same buffer, hence the modifiable
    // string and the copy into `path_`.
    path_ = ::mkdtemp(tmpl.data());
  }
  // A destructor has no way to return the error, so it is dropped. Links left in the tree are
  // removed as links, so their targets survive.
  ~TempDir() { (void)removeAll(path_); }
  const std::string& path() const { return path_; }
  // Plain concatenation without cleaning: tests rely on odd spellings such as "./real//sub/"
  // reaching the function under test unchanged. In mixed expressions `/` binds tighter than `+`,
  // so `tmp / "a" + "/b"` appends to the finished path.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A failed ASSERT returns from this helper only; the failure is recorded, but the calling test
// goes on.
void mustWrite(const std::string& path, std::string_view data) { ASSERT_TRUE(writeFile(path, data).has_value()) << path; }
void mustLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Looks at one level only. That is enough for atomic writes because their temporary is a sibling
// of the target, so the target's own directory is the one to pass.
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
  // The links must be created with these exact targets, since relative ones are resolved from the
  // directory holding the link, here the root.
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
    // Begins with a name inside the root and climbs out later: "inside/.." is the root, the second
    // ".." is its parent, and "outside" lies there. Checking just the start of a target would miss
    // it.
    mustLink("inside/../../outside", root + "/dir_link_out");
    auto d = Dir::open(root);
    ASSERT_TRUE(d.has_value());
    dir.emplace(std::move(*d));
  }

  // Declared first, so destroyed last: the handle in `dir` is closed before the tree beneath it is
  // removed.
  TempDir tmp;
  std::string root;
  std::string outside;
  // Optional because a `Dir` has no public default constructor and can only be made by opening a
  // directory, which SetUp does once the tree exists.
  std::optional<Dir> dir;
};

TEST_F(ConfinedTree, ReadsStayBeneathTheRoot) {
  struct Case {
    std::string name;
    // True when the name must be refused with errEscapes; otherwise it must lead to the file whose
    // content is "inside".
    bool escapes;
  };
  // A ".." is not refused as such: "inside/../inside/file.txt" never rises above the root and
  // works, while "inside/../../outside/secret" rises one level too far and fails.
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
    // The text repeats the name as the caller gave it, not the link target or the resolved path.
    EXPECT_EQ(content.error().message(), "open " + c.name + ": path escapes from parent");
    EXPECT_FALSE(dir->stat(c.name).has_value()) << c.name;
  }

  // A link pointing out can still be described and read as a link.
  auto info = dir->lstat("link_abs");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->isSymlink());
  EXPECT_EQ(dir->readlink("link_abs").value(), outside + "/secret");

  // The empty name lists the root itself. Links leading out appear like other entries, because
  // listing a link does not follow it.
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
  // The lambdas run in the loop below, against one shared tree. A case that wrongly succeeded
  // would change what the following cases find.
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
  // The count catches additions the content check would miss, such as "new", "made" or "stolen"
  // appearing beside the secret.
  EXPECT_EQ(readDir(outside).value().size(), 1u);

  // ".." as the last element would name the root's own parent.
  EXPECT_FALSE(dir->removeAll("inside/..").has_value());
  EXPECT_FALSE(dir->remove("..").has_value());

  // Removing a tree holding a link out removes the link, not its target.
  ASSERT_TRUE(dir->rename("dir_link_out", "inside/link").has_value());
  ASSERT_TRUE(dir->removeAll("inside").has_value());
  // removeAll also succeeds on a missing name, so its result alone does not show that anything was
  // removed.
  EXPECT_TRUE(isNotExist(dir->lstat("inside").error()));
  EXPECT_EQ(readFile(outside + "/secret").value(), "secret");

  // Ordinary changes must still work, so that the refusals above cannot come from a handle that
  // rejects everything.
  ASSERT_TRUE(dir->mkdir("made").has_value());
  ASSERT_TRUE(dir->writeFile("made/f", "data").has_value());
  ASSERT_TRUE(dir->rename("made/f", "made/g").has_value());
  EXPECT_EQ(dir->readFile("made/g").value(), "data");
  // Unlike removeAll, remove reports a missing name as an error; "made/f" is gone because it was
  // renamed to "made/g".
  EXPECT_TRUE(isNotExist(dir->remove("made/f").error()));
  ASSERT_TRUE(dir->remove("made/g").has_value());
  // remove takes a directory only when it is empty, so "made/g" has to go first.
  ASSERT_TRUE(dir->remove("made").has_value());
}

// A name holding NUL would be cut short by the system and act on another
// name: every operation refuses it.
TEST_F(ConfinedTree, NamesWithNulAreRefusedEverywhere) {
  // The explicit length keeps the bytes after the first NUL. Built as a plain C string it would
  // end after 15 characters as "inside/file.txt", a valid name that would be accepted.
  const std::string nul("inside/file.txt\0/../x", 22);
  const std::string plainNul = root + nul;
  struct Case {
    const char* what;
    std::function<Result<void>()> op;
  };
  const Case cases[] = {
      {"Dir::open", [&] { return asVoid(Dir::open(plainNul)); }},
      {"openFile", [&] { return asVoid(dir->openFile(nul, O_RDONLY)); }},
      {"stat", [&] { return asVoid(dir->stat(nul)); }},
      {"lstat", [&] { return asVoid(dir->lstat(nul)); }},
      {"readFile", [&] { return asVoid(dir->readFile(nul)); }},
      {"writeFile", [&] { return dir->writeFile(nul, "x"); }},
      {"writeFileAtomic", [&] { return dir->writeFileAtomic(nul, "x", 0644); }},
      {"mkdir", [&] { return dir->mkdir(nul); }},
      {"mkdirAll", [&] { return dir->mkdirAll(nul); }},
      {"rename from", [&] { return dir->rename(nul, "inside/y"); }},
      {"rename to", [&] { return dir->rename("inside/file.txt", nul); }},
      {"remove", [&] { return dir->remove(nul); }},
      {"removeAll", [&] { return dir->removeAll(nul); }},
      {"readDir", [&] { return asVoid(dir->readDir(nul)); }},
      {"readDirInfo", [&] { return asVoid(dir->readDirInfo(nul)); }},
      {"openDir", [&] { return asVoid(dir->openDir(nul)); }},
      {"readlink", [&] { return asVoid(dir->readlink(nul)); }},
      {"plain stat", [&] { return asVoid(stat(plainNul)); }},
      {"plain lstat", [&] { return asVoid(lstat(plainNul)); }},
      {"plain readFile", [&] { return asVoid(readFile(plainNul)); }},
      {"plain writeFile", [&] { return writeFile(plainNul, "x"); }},
      {"plain writeFileAtomic", [&] { return writeFileAtomic(plainNul, "x", 0644); }},
      {"plain mkdirAll", [&] { return mkdirAll(plainNul); }},
      {"plain removeAll", [&] { return removeAll(plainNul); }},
      {"plain evalSymlinks", [&] { return asVoid(evalSymlinks(plainNul)); }},
      {"plain readDir", [&] { return asVoid(readDir(plainNul)); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().hasErrno(EINVAL)) << c.what << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": invalid argument")) << c.what << ": " << r.error().message();
  }
  // A confined call cut short at the NUL would have acted on this very file, for example
  // truncating it through writeFile or deleting it through remove.
  EXPECT_EQ(readFile(root + "/inside/file.txt").value(), "inside");
  EXPECT_FALSE(lstat(root + "/x").has_value());
}

TEST_F(ConfinedTree, MkdirAllListingsAndSubHandlesStayBeneath) {
  ::umask(022);
  // The umask 022 clears the write bits of group and others; 0750 has neither, so the mode arrives
  // unchanged and can be compared exactly.
  ASSERT_TRUE(dir->mkdirAll("a/b/c", 0750).has_value());
  EXPECT_TRUE(dir->stat("a/b/c").value().isDir());
  EXPECT_EQ(dir->stat("a/b").value().perm(), 0750u);
  EXPECT_TRUE(dir->mkdirAll("a/b/c").has_value()) << "an existing folder is fine";
  EXPECT_TRUE(dir->mkdirAll("dir_link_in/made").has_value()) << "a link that stays inside is followed";
  EXPECT_TRUE(dir->stat("inside/made").value().isDir());
  // The error names the element that blocks the way, "inside/file.txt", rather than the whole path
  // asked for.
  EXPECT_EQ(dir->mkdirAll("inside/file.txt/x").error().message(), "mkdir inside/file.txt: not a directory");
  EXPECT_TRUE(dir->mkdirAll("dir_link_out/made").error().isOrWraps(errEscapes));
  EXPECT_TRUE(dir->mkdirAll("../outside/made").error().isOrWraps(errEscapes));
  EXPECT_FALSE(stat(outside + "/made").has_value());

  // Listings describe each entry itself.
  auto listed = dir->readDirInfo(".");
  ASSERT_TRUE(listed.has_value());
  for (const auto& item : *listed) {
    ASSERT_TRUE(item.info.has_value()) << item.entry.name;
    EXPECT_EQ(item.info->mode & S_IFMT, item.entry.type) << item.entry.name;
  }
  // Entries are sorted by name and "a", created above, comes first, so index 1 is "dir_link_in".
  // Adding an entry that sorts earlier would shift it.
  EXPECT_TRUE((*listed)[1].info->isSymlink()) << (*listed)[1].entry.name;

  // A sub-handle follows a link inside only when asked to, and is confined
  // to its own folder from then on.
  EXPECT_TRUE(dir->openDir("dir_link_in").has_value());
  // The same name succeeded one line earlier; refusing the final link is the whole difference made
  // by `followLinks` being false.
  EXPECT_FALSE(dir->openDir("dir_link_in", false).has_value());
  EXPECT_TRUE(dir->openDir("dir_link_out").error().isOrWraps(errEscapes));
  auto inside = dir->openDir("inside", false);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->path(), root + "/inside");
  EXPECT_EQ(inside->readFile("file.txt").value(), "inside");
  // "link_in" exists in the root and stays inside it, yet it lies above this handle's own
  // directory and so counts as an escape.
  EXPECT_TRUE(inside->readFile("../link_in").error().isOrWraps(errEscapes));

  // fchmod of an open file sets exactly the bits asked for.
  auto f = dir->openFile("inside/file.txt", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  // A read-only descriptor is enough, since fchmod(2) depends on owning the file and not on write
  // access.
  ASSERT_TRUE(f->chmod(02640).has_value());
  // perm() masks with 07777, so the set-group-id bit 02000 takes part in the comparison.
  EXPECT_EQ(stat(root + "/inside/file.txt").value().perm(), 02640u);
}

// A named pipe under the tree never holds a reader: it reads as empty.
TEST_F(ConfinedTree, ReadOpensNeverWaitOnAPipe) {
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(dir->readFile("fifo").value(), "");
  // This read end must stay open: opening a pipe for writing with O_NONBLOCK fails with ENXIO
  // while no reader has it open.
  auto f = dir->openFile("fifo", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  // A writer that writes nothing: reading says "end", it does not block.
  int writer = ::open((root + "/fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  char buf[8];
  // With a writer attached and no data, a non-blocking read(2) fails with EAGAIN instead of
  // returning 0. The expected 0 therefore shows that File::read reports this state as end of file.
  EXPECT_EQ(f->read(buf, sizeof buf).value(), 0u);
  EXPECT_EQ(f->readAll().value(), "");
  ::close(writer);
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
  // One signature for both versions, so the plain and the confined write must pass identical
  // checks.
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
    // The second write replaces an existing file and also changes its mode. Under umask 022 a mode
    // of 0664 would shrink to 0644, so finding 0664 proves the mode was set explicitly.
    ASSERT_TRUE(c.write(name, "second", 0664).has_value()) << c.what;
    EXPECT_EQ(readFile(tmp / name).value(), "second") << c.what;
    EXPECT_EQ(stat(tmp / name).value().perm(), 0664u) << c.what << ": the umask must not apply";
    EXPECT_FALSE(hasTemporary(tmp.path())) << c.what;

    // Renaming over a non-empty directory fails: nothing may be left behind.
    std::string blocker = std::string(c.what) + ".d";
    ASSERT_TRUE(mkdirAll(tmp / blocker + "/child").has_value());
    // The target is a directory, which a file cannot replace, so the failure comes at the final
    // rename, when the temporary has already been written and must be cleaned up.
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
    // The path at which the callback returns `action`. An empty string matches no visited path, so
    // that case walks everything.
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
      // Cuts the temporary directory and the slash after it, so "<tmp>/t/a" is recorded as "t/a"
      // and the wanted lists do not depend on the random name.
      seen.push_back(path.substr(tmp.path().size() + 1));
      if (seen.back() == c.skipAt) return c.action;
      return WalkAction::proceed;
    });
    EXPECT_TRUE(result.has_value()) << c.what;
    // Comparing the whole sequence checks order as well as membership: "t/a/y/q" must come before
    // "t/a/z", because a directory is finished before its next sibling.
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
  // The callback saw the error and still answered proceed, so the walk itself succeeds; returning
  // the error would have made it fail.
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
  // The expected paths assume that the temporary directory's own path holds no symbolic links,
  // because evalSymlinks would resolve those too.
  EXPECT_EQ(evalSymlinks(tmp / "abs/sub").value(), tmp / "real/sub");
  // Cleaning "rel/.." before resolving would give the temporary directory itself. Following "rel"
  // to "real/sub" first makes its parent "real".
  EXPECT_EQ(evalSymlinks(tmp / "rel/..").value(), tmp / "real");
  EXPECT_EQ(evalSymlinks(tmp / "./real//sub/").value(), tmp / "real/sub");
  auto gone = evalSymlinks(tmp / "real/gone/x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(isNotExist(gone.error()));
  // Resolution stops at the first missing element, so the error names "real/gone" and not the full
  // path ending in "x".
  EXPECT_EQ(gone.error().message(), "lstat " + tmp / "real/gone" + ": no such file or directory");
  mustLink("nowhere", tmp / "dangling");
  EXPECT_FALSE(evalSymlinks(tmp / "dangling").has_value());

  // Absolute forms are lexical: joined to the working directory, cleaned.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The doubled slash, the "b/.." pair and the trailing slash all drop out, and none of these
  // directories needs to exist.
  EXPECT_EQ(absolute("/a//b/../c/").value(), "/a/c");
  EXPECT_EQ(absolute("x/./y/").value(), path::join({cwd, "x/y"}));
}

}  // namespace
}  // namespace tolvane::base::fsx
