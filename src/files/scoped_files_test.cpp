// The confined operations: modes of the file-mode policy, what survives a
// failed write, the refusals, and links that a handle will not follow.
#include "files/scoped_files.h"

#include <sys/stat.h>

#include "files/files_test_support.h"

namespace tolvane {
namespace {

// The outcome of a call without its value.
template <class T>
base::Result<void> asVoid(const base::Result<T>& r) {
  // Success carries nothing over and a failure keeps its error, so the table of refusals below can
  // hold calls with different result types behind one function type.
  if (r) return {};
  return std::unexpected(r.error());
}


using files_testing::FilesFixture;
namespace fs = std::filesystem;
using files_testing::leftovers;
using files_testing::modeOf;
using files_testing::readText;
using files_testing::writeText;

// Adds nothing of its own to the fixture. The tests rely on its managed root with the projects
// "web" and "other", on the account "dev", and on a folder "outside" beside the root that links
// inside "web" point to.
class ScopedFilesTest : public FilesFixture {};

// Follows one file through creation, replacement, a refused create and a failing source. The later
// steps reuse new.txt from the first, so their order matters.
TEST_F(ScopedFilesTest, WritesKeepThePolicyModesAndLeaveNoTemporary) {
  // Two folders deep: both folders and the file get the private policy.
  ASSERT_TRUE(writeScopedFile("dev", root + "/web/a/b/new.txt", "new", false).has_value());
  EXPECT_EQ(readText(root + "/web/a/b/new.txt"), "new");
  EXPECT_EQ(modeOf(root + "/web/a"), 0750u);
  EXPECT_EQ(modeOf(root + "/web/a/b"), 0750u);
  EXPECT_EQ(modeOf(root + "/web/a/b/new.txt"), 0640u);

  // Over an executable script the executable mode stays; over a plain file
  // with other bits the plain file mode comes back.
  ASSERT_TRUE(writeScopedFile("dev", root + "/web/script.sh", "#!/bin/sh\necho\n", false).has_value());
  // The replacement is a new file renamed over the script, so the execute permission survives only
  // because the write looks at the old file's mode first.
  EXPECT_EQ(modeOf(root + "/web/script.sh"), 0750u);
  ::chmod((root + "/web/hello.txt").c_str(), 0604);
  // 0604 has no execute bit, so the plain file mode 0640 applies and the old bits are not carried
  // over. Empty content is a valid write and must still truncate "hello" to nothing.
  ASSERT_TRUE(writeScopedFile("dev", root + "/web/hello.txt", "", false).has_value());
  EXPECT_EQ(modeOf(root + "/web/hello.txt"), 0640u);
  EXPECT_EQ(readText(root + "/web/hello.txt"), "");

  // An exclusive create of an existing name fails and keeps what is there.
  auto again = writeScopedFile("dev", root + "/web/a/b/new.txt", "other", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().hasErrno(EEXIST)) << again.error().message();
  EXPECT_EQ(readText(root + "/web/a/b/new.txt"), "new");

  // A source that fails half-way: the target is as it was, nothing remains.
  int calls = 0;
  // The first call delivers one byte and the second fails, so the error arrives when the write has
  // already begun and there is something to clean up.
  ContentReader failing = [&](char* buf, std::size_t) -> base::Result<std::size_t> {
    if (calls++ == 0) {
      buf[0] = 'x';
      return std::size_t{1};
    }
    return base::fail("connection reset");
  };
  // The replacing pass aims at an existing file, the exclusive pass at an unused name; an existing
  // name would fail with EEXIST and never reach the failing source.
  for (bool exclusive : {false, true}) {
    // Without this reset the second pass would fail on its very first read and no longer cover a
    // partly written file.
    calls = 0;
    const std::string target = root + (exclusive ? "/web/fresh.txt" : "/web/a/b/new.txt");
    auto failed = writeScopedFile("dev", target, failing, exclusive);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "connection reset");
    if (exclusive) {
      EXPECT_FALSE(fs::exists(target)) << "an exclusive write takes back what it created";
    } else {
      EXPECT_EQ(readText(target), "new");
    }
  }
  // Checked after both failing passes and all the successful writes above, so a temporary left by
  // any of them shows up here.
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});

  // The project folder is the handle's own directory, relative path ".", and so names no file to
  // write.
  EXPECT_EQ(writeScopedFile("dev", root + "/web", "x", false).error().message(), "A file path is required");
}

TEST_F(ScopedFilesTest, HandlesRefuseWhatLiesOutsideTheirFolder) {
  struct Case {
    const char* what;
    std::function<base::Result<void>()> op;
    std::string want;  // the error text, or "escapes" for the handle's refusal
  } cases[] = {
      {"a user gone from the snapshot", [&] { return asVoid(statScopedFile("ghost", root + "/web/hello.txt")); },
       "User access is unavailable"},
      {"a path in no assignment", [&] { return asVoid(statScopedFile("dev", root + "/unassigned")); },
       "Path is outside an assigned project"},
      {"a read through a link out", [&] { return asVoid(readScopedFile("dev", root + "/web/out/secret.txt", 100)); },
       "escapes"},
      {"a write through a link out", [&] { return writeScopedFile("dev", root + "/web/out/planted.txt", "x", false); },
       "escapes"},
      {"a write into another project by link", [&] { return writeScopedFile("dev", root + "/web/to-other/x", "x", true); },
       "escapes"},
      {"a move between projects", [&] { return renameScopedFile("dev", root + "/web/hello.txt", root + "/other/hello.txt"); },
       "Moves must stay inside the same assigned project"},
      {"a move onto an existing name", [&] { return renameScopedFile("dev", root + "/web/hello.txt", root + "/web/script.sh"); },
       "A file or folder with that name already exists"},
      {"removing a project folder", [&] { return removeScopedFile("dev", root + "/web"); },
       "The assigned project directory cannot be deleted"},
      {"removing the managed root", [&] { return removeScopedFile("admin", root); },
       "The assigned project directory cannot be deleted"},
      {"a name holding NUL", [&] { return writeScopedFile("admin", root + std::string("/web/a\0b", 8), "x", false); },
       "invalid argument"},
  };
  // Each case must fail; the wanted text then selects how the error is compared: by identity, by
  // its ending or as the whole message.
  for (const Case& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.want == "escapes") {
      // The refusal comes wrapped in text about the operation and path, so it is recognised by the
      // error it wraps.
      EXPECT_TRUE(r.error().isOrWraps(base::fsx::errEscapes)) << c.what << ": " << r.error().message();
    } else if (c.want == "invalid argument") {
      // Only the ending is fixed, since the platform's text puts the operation and path first. The
      // path in this case is built with an explicit length of 8, which keeps the NUL and the "b"
      // after it; a plain C string would stop at "/web/a".
      EXPECT_TRUE(r.error().message().ends_with(": invalid argument")) << c.what << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
  // An error alone does not prove that nothing happened, so the places the links and the refused
  // move could have touched are looked at directly.
  EXPECT_EQ(readText(base + "/outside/secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(base + "/outside/planted.txt"));
  EXPECT_FALSE(fs::exists(root + "/other/x"));
  EXPECT_EQ(readText(root + "/web/hello.txt"), "hello");

  // A disabled account has no handle either.
  auto disabled = files_testing::account("off", "developer", {files_testing::project("web", root + "/web")});
  disabled.Enabled = false;
  replaceUserSnapshot({disabled});
  // The account does have "web" assigned, so only the disabled flag can cause this refusal. The
  // snapshot now holds this account alone, which is why the step comes last.
  EXPECT_EQ(openUserFileRoot("off", root + "/web").error().message(), "User access is unavailable");
}

TEST_F(ScopedFilesTest, ReadsStopAtTheLimit) {
  writeText(root + "/web/100", std::string(100, 'a'));
  writeText(root + "/web/101", std::string(101, 'a'));
  // The limit is inclusive: 100 bytes pass a limit of 100, and 101 bytes are refused outright, not
  // cut short.
  EXPECT_EQ(readScopedFile("dev", root + "/web/100", 100).value().size(), 100u);
  EXPECT_EQ(readScopedFile("dev", root + "/web/101", 100).error().message(), "File exceeds the size limit");
  // A link that stays inside is followed; a named pipe reads as empty at once.
  fs::create_symlink("hello.txt", root + "/web/hi");
  EXPECT_EQ(readScopedFile("dev", root + "/web/hi", 100).value(), "hello");
  ASSERT_EQ(::mkfifo((root + "/web/pipe").c_str(), 0644), 0);
  // Nobody has the pipe open for writing, so an ordinary blocking open would hang the test here.
  EXPECT_EQ(readScopedFile("dev", root + "/web/pipe", 100).value(), "");
}

TEST_F(ScopedFilesTest, FolderEntriesHideTemporariesAndListLinksAsFiles) {
  writeText(root + "/web/.tolvane-0123", "tmp");
  fs::create_directories(root + "/web/.tolvane-check");
  auto entries = readScopedFolderEntries("dev", root + "/web", "web");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> seen;
  for (const auto& e : *entries) seen.push_back(e.name + ":" + e.type + ":" + std::to_string(e.size));
  // The sizes are those of the entries themselves: a link's size is the length of its target text,
  // so "out" counts the base path plus the 8 characters of "/outside". Folders report 0, and both
  // ".tolvane-" names are missing.
  EXPECT_EQ(seen, (std::vector<std::string>{"api:directory:0", "hello.txt:file:5", "inner:file:3",
                                            "out:file:" + std::to_string(base.size() + 8), "script.sh:file:10",
                                            "to-other:file:8"}));
  EXPECT_EQ((*entries)[0].path, "web/api");

  // The tree walks folders (hidden names included) but never links.
  fs::create_symlink("..", root + "/web/api/loop");
  // The link just made leads from "api" back to "web", so a walk that followed links would never
  // end.
  auto tree = scopedDirectoryTree("dev", root + "/web", "web");
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> folders;
  for (const auto& c : tree->children) folders.push_back(c.path);
  // The ".tolvane-check" folder appears here although the listing above hides it; "." sorts before
  // "a".
  EXPECT_EQ(folders, (std::vector<std::string>{"web/.tolvane-check", "web/api"}));
  // An empty child list is left out of the JSON, which also shows that "loop" was not taken for a
  // folder.
  EXPECT_EQ(base::json::encode(tree->children[1]), R"({"name":"api","path":"web/api","type":"directory"})");
}

TEST_F(ScopedFilesTest, MkdirAndRemoveWorkInsideTheHandle) {
  // Exclusive applies to the last name only: the missing parent "x" is created on the way, and
  // just the second call, where "y" exists, fails.
  ASSERT_TRUE(scopedMkdirAll("dev", root + "/web/x/y", true).has_value());
  EXPECT_EQ(modeOf(root + "/web/x/y"), 0750u);
  auto twice = scopedMkdirAll("dev", root + "/web/x/y", true);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().hasErrno(EEXIST));
  EXPECT_TRUE(scopedMkdirAll("dev", root + "/web/x/y", false).has_value());
  writeText(root + "/web/x/y/z.txt", "z");
  // Moves a folder with contents deeper into the same project, so the removal that follows has to
  // work through several levels.
  ASSERT_TRUE(renameScopedFile("dev", root + "/web/x", root + "/web/api/moved").has_value());
  ASSERT_TRUE(removeScopedFile("dev", root + "/web/api/moved").has_value());
  EXPECT_FALSE(fs::exists(root + "/web/api/moved"));
  // Removing a link removes the link, never what it points at.
  ASSERT_TRUE(removeScopedFile("dev", root + "/web/out").has_value());
  EXPECT_EQ(readText(base + "/outside/secret.txt"), "outside");
}

}  // namespace
}  // namespace tolvane
