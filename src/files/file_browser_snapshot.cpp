/*
 * Walks the file root into an immutable snapshot holding a tree, a listing for each folder read
 * and a signature, and keeps the current one in a process-wide cache. A periodic watcher rebuilds
 * it and swaps it in only when the root or signature has changed; forced refreshes swap
 * regardless. Building happens outside the cache lock, which covers just the comparison and the
 * pointer swap. Readers share ownership of the snapshot they got, so a swap does not disturb them.
 */
#include "files/file_browser_snapshot.h"

#include <fmt/core.h>

#include <mutex>
#include <shared_mutex>

#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/path/path.h"
#include "files/files_project_root.h"
#include "base/sched/periodic.h"
#include "server/tune_config.h"

namespace tolvane {

namespace {

namespace fsx = base::fsx;

// Feeds signature lines to the digest in blocks, so the lines of a large
// root are never held together.
class SignatureDigest {
 public:
  // Adds one line such as "src/a.txt|file|12|1700000000000000000". File contents are not part of
  // it: a change shows through path, type, size or modification time.
  void line(std::string_view relative, std::string_view type, std::uint64_t size, std::int64_t mtimeNanos) {
    pending_.append(relative);
    fmt::format_to(std::back_inserter(pending_), "|{}|{}|{}\n", type, size, mtimeNanos);
    if (pending_.size() >= kBlock) flush();
  }
  // The last partial block has to be flushed before the digest is closed, or the final entries
  // would not count.
  std::string finish() {
    flush();
    return base::crypto::hexEncode(hasher_.finish());
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  void flush() {
    hasher_.update(pending_);
    pending_.clear();
  }
  base::crypto::Sha256Hasher hasher_;
  std::string pending_;
};

// The root is written as ".", which must not show up in child paths: "." and "src" give "src",
// while "src" and "a" give "src/a".
std::string joinRelative(std::string_view folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

// Walks one folder through its own handle: every step works on a directory
// descriptor and one name, and sub-folders are opened without following a
// final link, so nothing swapped in meanwhile leads the walk elsewhere.
base::Result<FileTreeNode> walkFolder(const fsx::Dir& dir, const std::string& relative, FileBrowserSnapshot& snap,
                                      SignatureDigest& digest, const base::Context& ctx) {
  // Checked once per folder, so a cancelled walk ends at the next folder it enters.
  if (auto ended = ctx.err()) return std::unexpected(*ended);
  auto listed = dir.readDirInfo(".");
  if (!listed) return std::unexpected(listed.error());
  FileTreeNode node;
  node.name = base::path::base(dir.path());
  node.path = relative;
  std::vector<FileBrowserEntry> entries;
  entries.reserve(listed->size());
  for (auto& item : *listed) {
    std::string childRelative = joinRelative(relative, item.entry.name);
    // An entry whose details could not be read is kept as a file with size and time zero instead
    // of being dropped.
    const bool isDir = item.info && item.info->isDir();
    const std::uint64_t size = item.info ? item.info->size : 0;
    const std::int64_t mtime =
        item.info ? std::chrono::duration_cast<std::chrono::nanoseconds>(item.info->modTime.time_since_epoch()).count()
                  : 0;
    // The line is added before descending, so a folder precedes its contents in the digest. A
    // folder's real size is included here, although its listing entry shows 0.
    digest.line(childRelative, isDir ? "directory" : "file", size, mtime);
    if (isDir) {
      if (auto sub = dir.openDir(item.entry.name, /*followLinks=*/false)) {
        auto child = walkFolder(*sub, childRelative, snap, digest, ctx);
        if (child) {
          // A sub-folder that cannot be opened or read gets no tree node, but it stays in its
          // parent's listing and the walk goes on. Only cancellation is passed upwards.
          node.children.push_back(std::move(*child));
        } else if (ctx.done()) {
          return std::unexpected(child.error());
        }
      }
    }
    FileBrowserEntry entry;
    entry.type = isDir ? "directory" : "file";
    entry.size = isDir ? 0 : static_cast<std::int64_t>(size);
    // The path is moved out here, so the digest and the recursive call must have used it already.
    entry.path = std::move(childRelative);
    entry.name = std::move(item.entry.name);
    entries.push_back(std::move(entry));
  }
  snap.FolderMap.emplace(relative, std::move(entries));
  return node;
}

// Stores pointers into the tree itself. It may run only once the tree is in its final place, and
// the nodes must not be moved or added to afterwards.
void indexNodes(const FileTreeNode& node, FileBrowserSnapshot& snap) {
  snap.NodeMap.emplace(node.path, &node);
  for (const auto& child : node.children) indexNodes(child, snap);
}

// The cache: one current snapshot, swapped whole under the lock.
struct fileBrowserCache {
  std::shared_mutex mu;
  std::shared_ptr<const FileBrowserSnapshot> current;
};

fileBrowserCache& cache() {
  static fileBrowserCache c;
  return c;
}

// The watcher's engine; lives as long as the process unless a test stops it.
struct WatcherState {
  std::mutex mu;
  std::unique_ptr<base::sched::PeriodicEngine> engine;
};

WatcherState& watcher() {
  static auto* w = new WatcherState;  // never destroyed: the loop may outlive static teardown
  return *w;
}

}  // namespace

base::Result<std::shared_ptr<const FileBrowserSnapshot>> buildFileBrowserSnapshot(std::string_view root,
                                                                                  const base::Context& ctx) {
  auto dir = fsx::Dir::open(std::string(root));
  if (!dir) return std::unexpected(dir.error());
  auto snap = std::make_shared<FileBrowserSnapshot>();
  snap->Root = std::string(root);
  SignatureDigest digest;
  auto tree = walkFolder(*dir, ".", *snap, digest, ctx);
  if (!tree) {
    // Errors in sub-folders are swallowed by the walk, so without a cancellation this can only be
    // a failure to list the root.
    if (ctx.done()) return std::unexpected(tree.error());
    // Name the root, not "." as the handle saw it.
    const int err = tree.error().sysErrno();
    return std::unexpected(err != 0 ? base::Error::fromErrno("open", root, err) : tree.error());
  }
  snap->Tree = std::move(*tree);
  // The walk named this node after its directory handle; the name shown comes from the root path.
  snap->Tree.name = base::path::base(root);
  indexNodes(snap->Tree, *snap);
  snap->Signature = digest.finish();
  snap->LoadedAt = std::chrono::system_clock::now();
  return std::shared_ptr<const FileBrowserSnapshot>(std::move(snap));
}

base::Result<void> refreshFileBrowserCache(bool force) {
  return refreshFileBrowserCache(force, base::Context::background());
}

// Builds first and locks afterwards, so readers are not held up by the disk walk. A failed build
// returns early and leaves the previous snapshot in use.
base::Result<void> refreshFileBrowserCache(bool force, const base::Context& ctx) {
  auto root = getFileBrowserRoot();
  if (!root) return std::unexpected(root.error());
  auto built = buildFileBrowserSnapshot(*root, ctx);
  if (!built) return std::unexpected(built.error());
  auto& c = cache();
  std::unique_lock lock(c.mu);
  // An unchanged result is thrown away, and the current snapshot keeps its identity and its
  // LoadedAt. The root is compared too, since two roots with equal contents have equal signatures.
  if (!force && c.current && c.current->Root == (*built)->Root && c.current->Signature == (*built)->Signature) {
    return {};
  }
  c.current = std::move(*built);
  return {};
}

// Returns the cached snapshot, or builds the first one in the caller's thread. The shared lock is
// released before the refresh because that takes the same mutex exclusively and would otherwise
// deadlock.
base::Result<std::shared_ptr<const FileBrowserSnapshot>> getFileBrowserSnapshot() {
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.current && !c.current->Root.empty()) return c.current;
  }
  if (auto refreshed = refreshFileBrowserCache(true); !refreshed) return std::unexpected(refreshed.error());
  std::shared_lock lock(c.mu);
  return c.current;
}

void startFileBrowserWatcher() {
  auto& w = watcher();
  std::lock_guard lock(w.mu);
  // A second start does nothing while an engine exists, so there is one watcher at a time.
  if (w.engine) return;
  // A failed preload is only logged; the watcher starts anyway and its next tick tries again.
  if (auto preload = refreshFileBrowserCache(true); !preload) {
    base::log::printf("file cache preload failed: {}", preload.error().message());
  }
  // The first tick comes one interval after the preload.
  w.engine = std::make_unique<base::sched::PeriodicEngine>(
      "files: file browser watcher", tuneConfig().fileWatchInterval, [](const base::Context& ctx) {
        auto refreshed = refreshFileBrowserCache(false, ctx);
        // A refresh cut short by stopping the engine is not logged as a failure.
        if (!refreshed && !ctx.done()) {
          base::log::printf("file cache refresh failed: {}", refreshed.error().message());
        }
      });
  w.engine->start();
}

void refreshFileBrowserAfterAccountReload() {
  if (auto refreshed = refreshFileBrowserCache(true); !refreshed) {
    base::log::printf("file browser refresh on reload failed: {}", refreshed.error().message());
  }
}

bool stopFileBrowserWatcher(const base::Context& ctx) {
  auto& w = watcher();
  std::lock_guard lock(w.mu);
  if (!w.engine) return true;
  // If the engine does not stop in time it is kept, so a later call can try again. Waiting under
  // w.mu cannot block the running tick, which takes only the cache's lock.
  if (!w.engine->stop(ctx)) return false;
  w.engine.reset();
  return true;
}

void resetFileBrowserCacheForTesting() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.current.reset();
}

}  // namespace tolvane
