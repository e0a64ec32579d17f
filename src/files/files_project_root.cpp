/*
 * Decides which part of the managed root a user may reach and turns a path from the browser into
 * one inside that part. getFileBrowserAccess builds the access record from the user snapshot;
 * resolveScopedPath takes that record with the requested path, checks it first by text and then by
 * its links. Nothing is cached here, so a record reflects the assignments and folders of the
 * moment it was built.
 */
#include "files/files_project_root.h"

#include <algorithm>
#include <set>

#include "store/permissions.h"
#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "server/config_env.h"
#include "server/platform.h"

namespace tolvane {

namespace {

namespace path = base::path;

// Any other level, "none" and unknown spellings included, ranks 0 and so falls below "read".
int fileAccessRank(std::string_view level) {
  if (level == "read") return 1;
  if (level == "write") return 2;
  return 0;
}

base::Error accessDenied() { return base::Error("access denied"); }

// "x" admits "x" and "x/..." only.
bool withinPrefix(std::string_view relative, std::string_view prefix) {
  return relative == prefix || (relative.size() > prefix.size() && relative.starts_with(prefix) &&
                                relative[prefix.size()] == '/');
}

}  // namespace

base::Result<std::string> getFileBrowserRoot() {
  const std::string_view root = base::text::trimSpace(appConfig().RootPath);
  if (root.empty()) return base::fail("TOLVANE_ROOT_PATH is not configured");
  return base::fsx::absolute(root);
}

base::Result<FileBrowserAccess> getFileBrowserAccess(std::string_view username) {
  auto root = getFileBrowserRoot();
  if (!root) return std::unexpected(root.error());
  auto user = getUser(username);
  if (!user) return base::fail("user not found");
  FileBrowserAccess access;
  access.root = std::move(*root);
  if (user->Role == "admin") {
    access.isAdmin = true;
    return access;
  }
  // The set gives the order and uniqueness promised for prefixes: "web" and "web/" both end up as
  // one "web".
  std::set<std::string> prefixes;
  for (const RepositoryConfig& repository : user->Repositories) {
    const ProjectPermissions permissions = effectiveProjectPermissions(*user, repository);
    if (fileAccessRank(permissions.FileAccess) < fileAccessRank("read")) continue;
    const std::string projectDir = resolveRepositoryRootPath(repository);
    auto relative = path::rel(access.root, projectDir);
    // A project at the root itself would have the prefix ".", which withinPrefix could not match
    // against "web/x".
    if (!relative || *relative == "." || !pathWithinBase(access.root, projectDir)) continue;
    auto info = base::fsx::stat(projectDir);
    if (!info || !info->isDir()) continue;
    prefixes.insert(std::move(*relative));
  }
  access.prefixes.assign(prefixes.begin(), prefixes.end());
  return access;
}

base::Result<ScopedPath> resolveScopedPath(std::string_view requested, const FileBrowserAccess& access) {
  const std::string_view trimmed = base::text::trimSpace(requested);
  if (trimmed.empty() || trimmed == "." || trimmed == "/") return ScopedPath{access.root, "."};

  // The leading slash stops ".." at the top: "../../web" becomes "/web", and "web/.." becomes "/",
  // which then yields the relative path ".".
  const std::string rooted = path::clean("/" + std::string(trimmed));
  auto joined = base::fsx::absolute(path::join({access.root, rooted}));
  if (!joined) return std::unexpected(joined.error());
  auto relative = path::rel(access.root, *joined);
  if (!relative) return std::unexpected(relative.error());
  if (*relative == ".." || relative->starts_with("../")) return std::unexpected(accessDenied());

  std::string boundary = access.root;
  if (!access.isAdmin && *relative != ".") {
    // Prefixes are sorted, so for "web/api/x" the outer "web" is found before "web/api" and
    // becomes the link boundary.
    auto prefix = std::find_if(access.prefixes.begin(), access.prefixes.end(),
                               [&](const std::string& p) { return withinPrefix(*relative, p); });
    if (prefix == access.prefixes.end()) return std::unexpected(accessDenied());
    boundary = path::join({access.root, *prefix});
  }
  if (auto verified = verifyResolvedPathWithinRoot(boundary, *joined); !verified) {
    return std::unexpected(verified.error());
  }
  return ScopedPath{std::move(*joined), std::move(*relative)};
}

base::Result<void> verifyResolvedPathWithinRoot(std::string_view boundary, std::string_view target) {
  auto resolvedBoundary = base::fsx::evalSymlinks(std::string(boundary));
  if (!resolvedBoundary) return std::unexpected(accessDenied());
  std::string candidate(target);
  // Climbs until something exists: for web/new/deeper/file.txt that is web. Only a not-found error
  // allows a step up; any other refuses, and the top, being its own parent, ends the loop.
  for (;;) {
    auto resolved = base::fsx::evalSymlinks(candidate);
    if (resolved) {
      if (pathWithinBase(*resolvedBoundary, *resolved)) return {};
      return std::unexpected(accessDenied());
    }
    if (!base::isNotExist(resolved.error())) return std::unexpected(accessDenied());
    std::string parent = path::dir(candidate);
    if (parent == candidate) return std::unexpected(accessDenied());
    candidate = std::move(parent);
  }
}

}  // namespace tolvane
