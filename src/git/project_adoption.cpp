/*
 * Finds git work trees below a root directory and records as projects those the store does not
 * list yet. A directory walk collects candidates, reading an origin URL and a default branch from
 * each; adoption then compares symlink-resolved paths with the stored projects and picks a name
 * that is free regardless of case. A repository that cannot be described is logged and passed
 * over, while a cancelled context or a store failure ends the run. Projects created before such a
 * failure are not rolled back here.
 */
#include "git/project_adoption.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_state.h"
#include "git/remote_url.h"
#include "server/store_errors.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

namespace fsx = base::fsx;
namespace text = base::text;

// Names match exactly, case included. The walk consults this list only after looking for `.git`,
// so a repository that is itself called "build" is still found.
constexpr std::string_view kSkippedDirectories[] = {".git", ".next", "build", "dist", "node_modules", "vendor"};
constexpr std::string_view kFallbackProjectName = "Imported Project";
constexpr std::string_view kFallbackBranch = "main";

bool skippedDirectory(std::string_view name) {
  return std::find(std::begin(kSkippedDirectories), std::end(kSkippedDirectories), name) !=
         std::end(kSkippedDirectories);
}

base::Result<std::string> absolutePath(std::string_view p) {
  if (base::path::isAbs(p)) return base::path::clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::fail(base::Error::lastErrno("getwd"));
  return base::path::join({buf, p});
}

}  // namespace

// Drops user information from http and https URLs, which keeps a name or token embedded in the
// origin out of the project record. Other forms reach `validateGitURL` with only the outer
// whitespace trimmed.
base::Result<std::string> sanitizeDiscoveredGitURL(std::string_view raw) {
  std::string url(text::trimSpace(raw));
  const std::string lower = text::toLower(url);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    auto parsed = parseRemoteURL(url);
    if (!parsed || parsed->host.empty()) return base::fail("origin URL is invalid");
    if (parsed->hasUser) {
      // The authority runs from "//" to the first "/", "?" or "#"; its user
      // information ends at the last "@" in it.
      const size_t start = url.find("//") + 2;
      // Without a delimiter `find_first_of` gives npos, and the minimum turns that into the end of
      // the string.
      const size_t end = std::min(url.find_first_of("/?#", start), url.size());
      const size_t at = url.rfind('@', end - 1);
      if (at != std::string::npos && at >= start) url.erase(start, at + 1 - start);
    }
  }
  if (auto valid = validateGitURL(url); !valid) return base::fail(std::move(valid.error()));
  return url;
}

// Yields a comparison key and never fails: a path that cannot be resolved, such as a stored
// project whose directory is gone, keeps its absolute form.
std::string canonicalDiscoveredProjectPath(std::string_view path) {
  auto abs = absolutePath(path);
  if (!abs) return base::path::clean(path);
  auto resolved = fsx::evalSymlinks(*abs);
  if (!resolved) return *abs;
  return base::path::clean(*resolved);
}

// `taken` must hold lower-case names, while the result keeps the caller's case. With "app" and
// "app (2)" taken, "App" becomes "App (3)".
std::string nextDiscoveredProjectName(std::string_view name, const std::set<std::string, std::less<>>& taken) {
  std::string base(text::trimSpace(name));
  if (base.empty()) base = kFallbackProjectName;
  if (!taken.contains(text::toLower(base))) return base;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    if (!taken.contains(text::toLower(candidate))) return candidate;
  }
}

// Only a missing or invalid origin URL makes this fail; an undeterminable branch falls back to
// "main".
base::Result<RepositoryConfig> discoverGitProject(const base::Context& ctx, std::string_view dir) {
  auto origin = runGitRawCombined(ctx, dir, {"config", "--get", "remote.origin.url"});
  if (!origin || origin->empty()) return base::fail("remote.origin.url is not configured");
  auto url = sanitizeDiscoveredGitURL(*origin);
  if (!url) return base::fail(std::move(url.error()));

  std::string branch;
  // The remote's default branch is preferred over the checked-out one, which may be a passing
  // feature branch; "origin/main" is cut to "main".
  if (auto remoteHead = runGitRawCombined(ctx, dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
    branch = std::string(text::trimPrefix(*remoteHead, "origin/"));
  }
  if (branch.empty()) {
    if (auto current = runGitRawCombined(ctx, dir, {"branch", "--show-current"})) branch = std::move(*current);
  }
  // A detached HEAD leaves the name empty, since `git branch --show-current` then prints nothing.
  if (branch.empty() || text::equalFold(branch, "HEAD") || !rejectFlagArg("default branch", branch)) {
    branch = kFallbackBranch;
  }
  const std::string root = base::path::clean(dir);
  return RepositoryConfig{std::move(*url), std::move(branch), root, base::path::base(root), {}};
}

base::Result<std::vector<RepositoryConfig>> discoverExistingGitProjects(const base::Context& ctx,
                                                                        std::string_view rootPath) {
  auto abs = absolutePath(text::trimSpace(rootPath));
  if (!abs) return base::fail(base::Error::wrapPrefix("resolve project root", std::move(abs.error())));
  auto info = fsx::stat(*abs);
  if (!info) {
    // A root that does not exist means nothing to adopt, not an error.
    if (base::isNotExist(info.error())) return std::vector<RepositoryConfig>{};
    return base::fail(base::Error::wrapPrefix("inspect project root", std::move(info.error())));
  }
  if (!info->isDir()) return base::fail("TOLVANE_ROOT_PATH is not a directory");
  // The paths found and the comparison with `*root` in the callback both build on this resolved
  // path.
  auto root = fsx::evalSymlinks(*abs);
  if (!root) return base::fail(base::Error::wrapPrefix("resolve project root symlinks", std::move(root.error())));

  std::vector<RepositoryConfig> found;
  auto walked = fsx::walk(
      *root,
      [&](const std::string& path, const fsx::DirEntry* entry,
          const base::Error* err) -> base::Result<fsx::WalkAction> {
        if (ctx.done()) return base::fail(ctx.err().value_or(base::Error("context canceled")));
        // One unreadable entry is logged and the walk goes on, so it does not cost the other
        // projects.
        if (err != nullptr) {
          base::log::printf("Project auto-adoption cannot inspect {}: {}", text::quote(path), err->message());
          return fsx::WalkAction::proceed;
        }
        // The root itself is not a candidate, even when it holds a `.git`.
        if (path == *root || entry == nullptr || !entry->isDir()) return fsx::WalkAction::proceed;
        auto dotGit = fsx::lstat(base::path::join({path, ".git"}));
        // Linked work trees and submodules have a regular file as `.git`, so both kinds count. As
        // `lstat` does not follow links, a symbolic link there does not.
        if (dotGit && (dotGit->isDir() || dotGit->isRegular())) {
          if (auto project = discoverGitProject(ctx, path)) {
            found.push_back(std::move(*project));
          } else {
            base::log::printf("Project auto-adoption skipped {}: {}", text::quote(path), project.error().message());
          }
          // The walk does not descend into a repository, whether or not it was accepted, so nested
          // ones are not adopted separately.
          return fsx::WalkAction::skipDir;
        }
        if (!dotGit && !base::isNotExist(dotGit.error())) {
          base::log::printf("Project auto-adoption cannot inspect {}: {}", text::quote(path), dotGit.error().message());
          return fsx::WalkAction::skipDir;
        }
        return skippedDirectory(entry->name) ? fsx::WalkAction::skipDir : fsx::WalkAction::proceed;
      });
  if (!walked) return base::fail(std::move(walked.error()));
  // Sorting by path makes the numbering of equal names independent of the walk's order.
  std::sort(found.begin(), found.end(),
            [](const RepositoryConfig& a, const RepositoryConfig& b) { return a.ProjectRootPath < b.ProjectRootPath; });
  return found;
}

base::Result<int> autoAdoptExistingGitProjects(const base::Context& ctx, const SQLUserStore& store,
                                               const std::string& root) {
  if (!store.db) return base::fail("user database is not initialized");
  auto discovered = discoverExistingGitProjects(ctx, root);
  if (!discovered) return base::fail(std::move(discovered.error()));
  auto projects = store.ListProjects(ctx);
  if (!projects) return base::fail(std::move(projects.error()));
  std::set<std::string, std::less<>> paths;
  std::set<std::string, std::less<>> names;
  for (const ProjectRecord& p : *projects) {
    paths.insert(canonicalDiscoveredProjectPath(p.ProjectRootPath));
    names.insert(text::toLower(text::trimSpace(p.ProjectName)));
  }
  int created = 0;
  for (RepositoryConfig& project : *discovered) {
    std::string canonical = canonicalDiscoveredProjectPath(project.ProjectRootPath);
    if (paths.contains(canonical)) continue;
    // Each attempt starts from the discovered name, so a second collision gives "App (3)" rather
    // than "App (2) (2)".
    const std::string discoveredName = project.ProjectName;
    for (;;) {
      project.ProjectName = nextDiscoveredProjectName(discoveredName, names);
      auto id = store.CreateProject(ctx, project);
      if (id) break;
      if (id.error().isOrWraps(errStoreDuplicate)) {
        // The store can refuse a name that was absent from the list read earlier. Recording it
        // makes the next attempt choose another; without this the loop would offer the same name
        // again.
        names.insert(text::toLower(project.ProjectName));
        continue;
      }
      return base::fail(base::Error::wrap(
          fmt::format("adopt Git project {}: {}", text::quote(project.ProjectRootPath), id.error().message()),
          std::move(id.error())));
    }
    // Later candidates in this run must see the new name and path as taken too.
    names.insert(text::toLower(project.ProjectName));
    paths.insert(std::move(canonical));
    ++created;
  }
  return created;
}

}  // namespace tolvane
