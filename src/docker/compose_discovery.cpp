/*
 * The search walks the project tree breadth-first: one vector holds the folders of the current
 * level while a second gathers their sub-folders for the next. Matches are collected over a whole
 * level before one is chosen, so no deeper folder is listed once a level has a match. After the
 * project path is made absolute, folders and files are looked at only through the two functions
 * the caller supplies. The plain entry point runs the same search with the base library's own
 * functions.
 */
#include "docker/compose_discovery.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/path/path.h"
#include "base/text/strings.h"

namespace tolvane {

namespace {

namespace path = base::path;

// The position in this array is the priority stored with each candidate, lower being better, so
// reordering the names changes which file wins.
constexpr std::array<std::string_view, 4> kComposeFileNames = {"docker-compose.yml", "docker-compose.yaml",
                                                               "compose.yml", "compose.yaml"};
constexpr std::array<std::string_view, 9> kSkippedDirectories = {
    ".cache", ".git", ".next", "build", "coverage", "dist", "node_modules", "target", "vendor"};
// The project folder is depth 0. Folders at depth 6 are still listed for Compose files, but their
// sub-folders are not queued.
constexpr int kMaxDepth = 6;

struct composeDirectory {
  std::string path;
  std::string relative;  // "" for the project folder itself
  int depth = 0;
};

struct composeCandidate {
  std::string path;
  std::string relative;
  std::size_t priority = 0;
};

// Compares the whole name exactly, so "build" matches while "builds" and "Build" do not. The
// project folder's own name is not tested.
bool skipped(std::string_view name) {
  return std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) != kSkippedDirectories.end();
}

std::string joinRelative(std::string_view relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  std::string out(relative);
  out.append("/").append(name);
  return out;
}

}  // namespace

base::Result<ComposeFileLocation> discoverProjectComposeFileWithAccess(std::string_view projectPath,
                                                                       const ComposeStatFunc& stat,
                                                                       const ComposeReadDirFunc& readDir) {
  const std::string_view trimmed = base::text::trimSpace(projectPath);
  if (trimmed.empty()) return base::fail("project path is required");
  auto root = base::fsx::absolute(trimmed);
  if (!root) return base::fail(base::Error::wrapPrefix("resolve project path", root.error()));

  auto info = stat(*root);
  if (!info) return base::fail(base::Error::wrapPrefix("inspect project path", info.error()));
  if (!info->isDir()) return base::fail("project path is not a directory");

  std::vector<composeDirectory> level{{*root, "", 0}};
  while (!level.empty()) {
    std::vector<composeCandidate> candidates;
    std::vector<composeDirectory> next;
    for (const composeDirectory& dir : level) {
      auto entries = readDir(dir.path);
      if (!entries) {
        if (dir.depth == 0) return base::fail(base::Error::wrapPrefix("inspect project path", entries.error()));
        continue;
      }
      // The keys are views into the names held by entries, so entries must stay unchanged while
      // the map is in use.
      std::unordered_map<std::string_view, const base::fsx::DirEntry*> byName;
      byName.reserve(entries->size());
      for (const auto& entry : *entries) byName.emplace(entry.name, &entry);
      for (std::size_t priority = 0; priority < kComposeFileNames.size(); ++priority) {
        auto it = byName.find(kComposeFileNames[priority]);
        // Links must be dropped here, by entry type: stat follows links, so a link to a regular
        // file would pass the isRegular() test below.
        if (it == byName.end() || it->second->isDir() || it->second->isSymlink()) continue;
        const std::string candidate = path::join({dir.path, kComposeFileNames[priority]});
        auto candidateInfo = stat(candidate);
        if (!candidateInfo || !candidateInfo->isRegular()) continue;
        candidates.push_back({candidate, joinRelative(dir.relative, kComposeFileNames[priority]), priority});
      }
      if (dir.depth >= kMaxDepth) continue;
      for (const auto& entry : *entries) {
        if (!entry.isDir() || skipped(entry.name)) continue;
        next.push_back({path::join({dir.path, entry.name}), joinRelative(dir.relative, entry.name), dir.depth + 1});
      }
    }
    // The choice waits until the whole level is read. With a/compose.yaml (priority 3) and
    // b/docker-compose.yml (priority 0), b's file wins although a was listed first.
    if (!candidates.empty()) {
      std::sort(candidates.begin(), candidates.end(), [](const composeCandidate& a, const composeCandidate& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.relative < b.relative;
      });
      return ComposeFileLocation{std::move(candidates.front().path), std::move(candidates.front().relative)};
    }
    std::sort(next.begin(), next.end(), [](const composeDirectory& a, const composeDirectory& b) {
      if (a.depth != b.depth) return a.depth < b.depth;
      return a.relative < b.relative;
    });
    level = std::move(next);
  }
  // Finding nothing is a success with both strings empty, so a caller must test the path as well
  // as the Result.
  return ComposeFileLocation{};
}

base::Result<ComposeFileLocation> discoverProjectComposeFile(std::string_view projectPath) {
  return discoverProjectComposeFileWithAccess(
      projectPath, [](const std::string& p) { return base::fsx::stat(p); },
      [](const std::string& p) { return base::fsx::readDir(p); });
}

}  // namespace tolvane
