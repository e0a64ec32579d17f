// The file-browser snapshot: one in-memory picture of the whole managed root
// (its folder tree, every folder's entries and a signature of every entry's
// name, type, size and modification time) from which administrators' trees
// are answered without walking the root on each request. A watcher rebuilds
// it on a fixed interval and keeps the old one while nothing changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/scoped_files.h"

namespace tolvane {

// Built once, never changed afterwards: readers keep theirs while the cache
// moves on to a newer one.
struct FileBrowserSnapshot {
  std::string Root;  // the managed root it was built from
  FileTreeNode Tree;  // folders only; the root's node has path "."
  // Every readable folder's entries ("." for the root), in name order.
  std::unordered_map<std::string, std::vector<FileBrowserEntry>> FolderMap;
  // Every folder's node inside Tree, by relative path.
  std::unordered_map<std::string, const FileTreeNode*> NodeMap;
  // SHA-256 (hex) of one line "path|type|size|mtime-ns\n" per entry of the
  // whole root, depth first: only ever compared, so the lines themselves are
  // not kept.
  std::string Signature;
  std::chrono::system_clock::time_point LoadedAt;
};

// Walks the whole root (no folder skipped, no depth limit; links described,
// never followed). An unreadable sub-folder is left out of the tree and the
// folder map but stays an entry of its parent; an unreadable root fails.
// Costs one listing per folder and one lstat per entry, outside any lock.
// When `ctx` ends the walk stops between two folders and fails with the
// context's error.
base::Result<std::shared_ptr<const FileBrowserSnapshot>> buildFileBrowserSnapshot(
    std::string_view root, const base::Context& ctx = base::Context::background());

// Rebuilds the snapshot of the managed root. Unforced, the cached one (with
// its LoadedAt) is kept when root and signature are unchanged; forced, the
// new one is stored whatever it holds. A failure leaves the cache as it was
// and comes back (getFileBrowserRoot's error, or the root's walk).
base::Result<void> refreshFileBrowserCache(bool force);
// The same, giving up (the cache as it was) when `ctx` ends.
base::Result<void> refreshFileBrowserCache(bool force, const base::Context& ctx);

// The current snapshot; the first call on an empty cache builds it (forced)
// and returns that build's error when it fails.
base::Result<std::shared_ptr<const FileBrowserSnapshot>> getFileBrowserSnapshot();

// Start-up: builds the first snapshot on the calling thread (a failure logs
// "file cache preload failed: %v" and start-up goes on), then refreshes it,
// unforced, every TOLVANE_FILE_WATCH_INTERVAL (5 s by default) on a periodic
// engine of the shared scheduler, logging "file cache refresh failed: %v"
// on failure, for the life of the process. A second call does nothing.
void startFileBrowserWatcher();

// A forced refresh after the accounts' projects were reloaded; a failure is
// logged ("file browser refresh on reload failed: %v"), never returned.
void refreshFileBrowserAfterAccountReload();

// Stops the watcher's engine: a refresh in progress gives up at its next
// folder; waits for it at most until `ctx` ends. True when it has ended. The console never calls
// it (the watcher lives as long as the process); tests do, so that a later
// test may start it again.
bool stopFileBrowserWatcher(const base::Context& ctx);

// Empties the cache (tests only).
void resetFileBrowserCacheForTesting();

}  // namespace tolvane
