// The snapshot of the whole root: kept while nothing changes, replaced when
// anything does, unreadable folders left out, links never walked, and the
// watcher's log lines.
#include "files/file_browser_snapshot.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "files/files_test_support.h"
#include "server/server_test_support.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

using files_testing::FilesFixture;
namespace fs = std::filesystem;

class FileBrowserSnapshotTest : public FilesFixture {};

std::vector<std::string> childPaths(const FileTreeNode& node) {
  std::vector<std::string> out;
  for (const auto& c : node.children) out.push_back(c.path);
  return out;
}

TEST_F(FileBrowserSnapshotTest, KeepsTheSnapshotUntilSomethingChanges) {
  ASSERT_TRUE(refreshFileBrowserCache(true).has_value());
  auto first = getFileBrowserSnapshot().value();
  EXPECT_EQ(first->Root, root);
  EXPECT_EQ(first->Tree.path, ".");
  EXPECT_EQ(first->Tree.name, "root");
  // Links (to a folder, out of the root, looping) are entries, never walked.
  EXPECT_EQ(childPaths(first->Tree), (std::vector<std::string>{"other", "web"}));
  EXPECT_EQ(childPaths(*first->NodeMap.at("web")), (std::vector<std::string>{"web/api"}));
  std::vector<std::string> web;
  for (const auto& e : first->FolderMap.at("web")) web.push_back(e.name + ":" + e.type);
  EXPECT_EQ(web, (std::vector<std::string>{"api:directory", "hello.txt:file", "inner:file", "out:file",
                                           "script.sh:file", "to-other:file"}));

  // Nothing changed: the very same snapshot, LoadedAt included.
  ASSERT_TRUE(refreshFileBrowserCache(false).has_value());
  EXPECT_EQ(getFileBrowserSnapshot().value(), first);

  // A touched file changes the signature: the next tick replaces it.
  struct utimbuf times {1000, 1000};
  ASSERT_EQ(::utime((root + "/web/hello.txt").c_str(), &times), 0);
  ASSERT_TRUE(refreshFileBrowserCache(false).has_value());
  auto second = getFileBrowserSnapshot().value();
  EXPECT_NE(second, first);
  EXPECT_NE(second->Signature, first->Signature);

  // Forced, it is replaced even when nothing changed.
  ASSERT_TRUE(refreshFileBrowserCache(true).has_value());
  auto third = getFileBrowserSnapshot().value();
  EXPECT_NE(third, second);
  EXPECT_EQ(third->Signature, second->Signature);
}

TEST_F(FileBrowserSnapshotTest, AnUnreadableFolderIsLeftOutButStaysAnEntry) {
  fs::create_directories(root + "/web/locked/inner");
  ASSERT_EQ(::chmod((root + "/web/locked").c_str(), 0), 0);
  const bool ok = files_testing::asUnprivileged([&] {
    auto snap = buildFileBrowserSnapshot(root);
    if (!snap) return false;
    bool listed = false;
    for (const auto& e : (*snap)->FolderMap.at("web")) listed |= e.name == "locked" && e.type == "directory";
    return listed && !(*snap)->FolderMap.contains("web/locked") && !(*snap)->NodeMap.contains("web/locked") &&
           childPaths(*(*snap)->NodeMap.at("web")) == std::vector<std::string>{"web/api"};
  });
  ::chmod((root + "/web/locked").c_str(), 0755);
  EXPECT_TRUE(ok);
}

TEST_F(FileBrowserSnapshotTest, AnUnreadableRootFailsAndTheWatcherSaysSo) {
  ::chmod(root.c_str(), 0);
  const bool ok = files_testing::asUnprivileged([&] {
    LogCapture log;
    startFileBrowserWatcher();
    (void)stopFileBrowserWatcher(base::Context::background());
    auto snap = getFileBrowserSnapshot();
    auto tree = call(getFileTree, "admin", "GET", "/api/files/tree");
    const std::string denied = "open " + root + ": permission denied";
    return log.lines.size() == 1 && log.lines[0] == "file cache preload failed: " + denied && !snap &&
           snap.error().message() == denied && tree.status == 200 && tree.body["error"] == denied;
  });
  ::chmod(root.c_str(), 0755);
  EXPECT_TRUE(ok);
}

TEST_F(FileBrowserSnapshotTest, TheWatcherPreloadsOnTheCallingThread) {
  startFileBrowserWatcher();
  auto snap = getFileBrowserSnapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)->Root, root);
  EXPECT_TRUE(stopFileBrowserWatcher(base::Context::background()));
}

// A watcher being stopped ends the walk's context: the refresh gives up with
// that error and the cached snapshot stays as it was.
TEST_F(FileBrowserSnapshotTest, AnEndedContextStopsTheWalkAndKeepsTheCache) {
  ASSERT_TRUE(refreshFileBrowserCache(true).has_value());
  auto before = getFileBrowserSnapshot().value();
  fs::create_directories(root + "/web/new-folder");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto built = buildFileBrowserSnapshot(root, ctx);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().isOrWraps(base::errContextCanceled)) << built.error().message();
  auto refreshed = refreshFileBrowserCache(true, ctx);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_TRUE(refreshed.error().isOrWraps(base::errContextCanceled)) << refreshed.error().message();
  EXPECT_EQ(getFileBrowserSnapshot().value(), before);
}

// The running watcher picks a change up by itself on a later tick and leaves
// an unchanged root's snapshot alone.
TEST_F(FileBrowserSnapshotTest, TheWatcherReplacesTheSnapshotOnATickAfterAChange) {
  ScopedEnv env;
  env.set("TOLVANE_FILE_WATCH_INTERVAL", "20ms");
  loadTuneConfig();
  startFileBrowserWatcher();
  auto first = getFileBrowserSnapshot().value();
  fs::create_directories(root + "/web/added");
  std::shared_ptr<const FileBrowserSnapshot> now = first;
  // Waits for the change, however slow the machine; the test's own time-out
  // ends it should the watcher never tick.
  while (now == first) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = getFileBrowserSnapshot().value();
  }
  EXPECT_TRUE(now->NodeMap.contains("web/added"));
  EXPECT_TRUE(stopFileBrowserWatcher(base::Context::background()));
  env.set("TOLVANE_FILE_WATCH_INTERVAL", std::nullopt);
  loadTuneConfig();
}

}  // namespace
}  // namespace tolvane
