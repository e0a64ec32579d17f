/*
 * Matches a path to one of a user's assigned repositories and decides file, Git and Docker rights
 * there. The authorising functions read the user first and answer for administrators before
 * looking at assignments. For others, containingProjectOf resolves the assignment roots in order,
 * takes the first that contains the path and attaches the result of effectiveProjectPermissions,
 * on which the check then decides. Containment is a comparison of cleaned path text; the image
 * build check additionally resolves links. No results are kept between calls, so a folder that
 * appears or moves is noticed at the next call.
 */
#include "access/project_access.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "server/api_response.h"
#include "server/env.h"
#include "server/platform.h"
#include "store/permissions.h"

namespace tolvane {

namespace path = base::path;
using base::text::trimSpace;

namespace {

// Makes levels comparable: "write" (2) covers "read" (1). Any other text, such as "none", "" or
// "Write", ranks 0 and so fails a test against either level.
int levelRank(std::string_view level) {
  if (level == "read") return 1;
  if (level == "write") return 2;
  return 0;
}

bool isDirectory(const std::string& p) {
  // A failed stat counts as "not a directory", so a missing folder just moves the search on to the
  // next candidate.
  auto info = base::fsx::stat(p);
  return info && info->isDir();
}

// The absolute, cleaned form of `p` (relative to the working directory).
std::optional<std::string> absolutePath(std::string_view p) {
  if (path::isAbs(p)) return path::clean(p);
  char buf[PATH_MAX];
  // Without a working directory a relative path cannot be placed; giving none lets callers refuse
  // it instead of comparing a relative path with absolute roots.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return path::join({std::string_view(buf), p});
}

// The managed root as configured (TOLVANE_ROOT_PATH, trimmed), absolute;
// none when it is not configured.
std::optional<std::string> managedRoot() {
  const std::string configured = appEnv("TOLVANE_ROOT_PATH");
  // Tested before absolutePath, which would turn an empty setting into the working directory and
  // make that the managed root.
  if (configured.empty()) return std::nullopt;
  return absolutePath(configured);
}

// The path with its links resolved; a path that does not exist is resolved
// through its nearest existing ancestor and keeps the rest as written.
std::optional<std::string> resolveThroughExistingAncestor(const std::string& cleaned) {
  // Moves one element at a time from `existing` to the front of `rest` until the remainder
  // resolves. With only /r/app on disk, /r/app/new/x fails, leaving rest "x", then "new/x"; /r/app
  // resolves and "new/x" is joined to its target.
  std::string existing = cleaned;
  std::string rest;
  while (true) {
    auto resolved = base::fsx::evalSymlinks(existing);
    if (resolved) return rest.empty() ? *resolved : path::join({*resolved, rest});
    // These are the ends of the climb: the parent of "/" or "." is itself, so without this stop
    // the loop would never finish.
    if (existing == "/" || existing == ".") return std::nullopt;
    const std::string parent = path::dir(existing);
    rest = rest.empty() ? path::base(existing) : path::join({path::base(existing), rest});
    existing = parent;
  }
}

// True when `p`, with its links resolved, is `root` (links resolved) or lies
// inside it.
bool resolvedWithinRoot(const std::string& root, const std::string& p) {
  // Both sides must be resolved. If the root is itself reached through a link, comparing its
  // written form with a resolved path would refuse paths that do lie inside. A root that cannot be
  // resolved contains nothing.
  auto resolvedRoot = base::fsx::evalSymlinks(root);
  if (!resolvedRoot) return false;
  auto resolved = resolveThroughExistingAncestor(p);
  return resolved && pathWithinBase(*resolvedRoot, *resolved);
}

std::string lastElement(std::string_view p) { return path::base(p); }

}  // namespace

std::string resolveRepositoryRootPath(const RepositoryConfig& repository) {
  const std::string configured(trimSpace(repository.ProjectRootPath));
  // An existing configured folder wins even when it lies outside the managed root; the confinement
  // below applies to folders guessed from names.
  if (!configured.empty() && isDirectory(configured)) return configured;

  if (auto root = managedRoot()) {
    std::string fromURL = lastElement(trimSpace(repository.GitRepo));
    if (fromURL.ends_with(".git")) fromURL.resize(fromURL.size() - 4);
    // The array order is the search priority. The project name is taken whole, not cut to its last
    // element, so it may contain slashes or "..", which the containment test below has to handle.
    const std::string names[] = {lastElement(configured), std::string(trimSpace(repository.ProjectName)),
                                 std::move(fromURL)};
    for (const std::string& name : names) {
      // Joined to the root, either of these would name the managed root itself and not a project
      // folder.
      if (name.empty() || name == ".") continue;
      const std::string candidate = path::join({*root, name});
      // A name such as ".." or "a/../.." must not lead to a folder beside or
      // above the managed root.
      if (candidate == *root || !pathWithinBase(*root, candidate)) continue;
      if (isDirectory(candidate)) return candidate;
    }
  }
  // Nothing was found on disk, so the result may be empty or name a missing folder; callers must
  // not take it as proof that the folder exists.
  return configured;
}

std::optional<AllowedProject> getAllowedProject(std::string_view username, std::string_view projectRootPath) {
  auto user = getUser(username);
  if (!user) return std::nullopt;
  for (const RepositoryConfig& repo : user->Repositories) {
    std::string resolved = resolveRepositoryRootPath(repo);
    // A client may send back either the stored path or the resolved one. Both lead to the same
    // entry, and the resolved root is returned in either case.
    if (projectRootPath == repo.ProjectRootPath || projectRootPath == resolved) {
      return AllowedProject{std::move(resolved), repo};
    }
  }
  return std::nullopt;
}

ProjectPermissions effectiveProjectPermissions(const User& user, const RepositoryConfig& repository) {
  ProjectPermissions out;
  out.ProjectID = repository.Permissions.ProjectID;
  // Comes before normalisation, so malformed stored rights do not limit an administrator.
  if (isAdminUser(user)) {
    out.GlobalAccess = out.FileAccess = out.GitAccess = out.DockerAccess = "write";
    return out;
  }
  // One bad level spoils the whole set: with Git stored as "admin", even a valid Docker "write" is
  // replaced by "none", and file access is "read" whatever the user's own level.
  auto normalized = normalizeProjectPermissions(repository.Permissions);
  if (!normalized) {
    out.GlobalAccess = "read";
    out.FileAccess = "read";
    out.GitAccess = "none";
    out.DockerAccess = "none";
    return out;
  }
  const std::string terminal = userTerminalAccess(user);
  const std::string files = userFilesAccess(user);
  const bool terminalRead = terminal == "read";
  out.GlobalAccess = files == "write" && !terminalRead ? normalized->GlobalAccess : "read";
  // The project's stored file level is not used here once the rights have normalised; the user's
  // own level applies.
  out.FileAccess = files;
  // Terminal read lowers "write" to "read" but leaves "none" alone, so it never grants Git access
  // that was not stored. Docker follows the same rule.
  out.GitAccess = terminalRead && normalized->GitAccess == "write" ? "read" : normalized->GitAccess;
  out.DockerAccess = terminalRead && normalized->DockerAccess == "write" ? "read" : normalized->DockerAccess;
  return out;
}

namespace {

// Takes the record already read by the caller, so one check works on a single version of the user.
// The first match wins, not the deepest: if /r/app is listed before /r/app/nested, a path in
// nested gets the rights of app.
std::optional<ContainingProject> containingProjectOf(const User& user, std::string_view p) {
  auto absolute = absolutePath(trimSpace(p));
  if (!absolute) return std::nullopt;
  for (const RepositoryConfig& repo : user.Repositories) {
    const std::string resolved(trimSpace(resolveRepositoryRootPath(repo)));
    // An empty root would become the working directory in absolutePath and could match unrelated
    // paths.
    if (resolved.empty()) continue;
    auto root = absolutePath(resolved);
    if (!root) continue;
    if (pathWithinBase(*root, *absolute)) {
      return ContainingProject{*root, repo, effectiveProjectPermissions(user, repo)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContainingProject> projectForContainedPath(std::string_view username, std::string_view p) {
  auto user = getUser(username);
  if (!user) return std::nullopt;
  return containingProjectOf(*user, p);
}

base::Result<std::string> authorizeImageBuildContext(std::string_view username, std::string_view p) {
  auto user = getUser(username);
  if (!user) return base::fail("user not found");
  // The same absolute text is tested and returned, so the caller should build from the result and
  // not from the raw argument.
  auto absolute = absolutePath(trimSpace(p));
  if (!absolute) return base::fail("invalid build path");
  if (isAdminUser(*user)) return *absolute;
  if (auto project = containingProjectOf(*user, *absolute)) {
    // Tested before links are followed, so a user without Docker write gets this message even for
    // a path that leaves the project through a link.
    if (project->permissions.DockerAccess != "write") {
      return base::fail("Docker write access is required for this project");
    }
    // The match above compared text only, so app/escape/web passes it even if escape links
    // elsewhere. Following the links here catches that and falls through to the general refusal.
    if (resolvedWithinRoot(project->root, *absolute)) return *absolute;
  }
  return base::fail("build path is not inside a project assigned to this user");
}

base::Result<void> requireProjectFileWrite(std::string_view username, std::string_view p) {
  auto user = getUser(username);
  // Stands before the administrator test, so a disabled administrator is refused as well, with the
  // same text as an unknown user.
  if (!user || !user->Enabled) return base::fail("user not found");
  if (isAdminUser(*user)) return {};
  auto project = containingProjectOf(*user, p);
  if (project && levelRank(project->permissions.FileAccess) >= levelRank("write")) return {};
  return base::fail("Files write access is required for this project");
}

base::Result<void> authorizeGitProjectOperation(std::string_view username, std::string_view p,
                                                std::string_view operation) {
  auto user = getUser(username);
  if (!user) return base::fail("user not found");
  if (isAdminUser(*user)) return {};
  // Decided before the path is looked at, so a terminal-read user gets this text for a commit even
  // outside all assigned projects.
  if (userTerminalAccess(*user) == "read" && operation != "status") {
    return base::fail("Terminal Read does not permit Git changes");
  }
  auto project = containingProjectOf(*user, p);
  // A path in no project and a project with Git "none" share one refusal.
  if (!project || levelRank(project->permissions.GitAccess) == 0) {
    return base::fail("Git access is not enabled for this project");
  }
  if (project->permissions.GitAccess == "read") {
    if (operation == "status") return {};
    return base::fail("Git read access only allows git status");
  }
  // Rank 0 and "read" have already returned, so what arrives here is "write", which permits any
  // operation.
  return {};
}

bool userHasAnyProjectFeatureAccess(std::string_view username, std::string_view feature, std::string_view minimum) {
  auto user = getUser(username);
  if (!user) return false;
  if (isAdminUser(*user)) return true;
  const int wanted = levelRank(minimum);
  for (const RepositoryConfig& repo : user->Repositories) {
    const ProjectPermissions effective = effectiveProjectPermissions(*user, repo);
    // An unknown feature maps to "none", which ranks 0 and fails a minimum of "read" or "write".
    // The view points into `effective`, which lives until the end of this pass.
    std::string_view level = feature == "git" ? std::string_view(effective.GitAccess)
                             : feature == "docker" ? std::string_view(effective.DockerAccess)
                                                   : std::string_view("none");
    if (levelRank(level) >= wanted) return true;
  }
  return false;
}

std::string resolvedRepositoriesJSON(const User& user) {
  std::vector<RepositoryConfig> repos;
  repos.reserve(user.Repositories.size());
  for (const RepositoryConfig& repo : user.Repositories) {
    // Works on a copy because the user record is const; the permissions shown stay the stored
    // ones, not the effective ones.
    RepositoryConfig shown = repo;
    shown.ProjectRootPath = resolveRepositoryRootPath(repo);
    repos.push_back(std::move(shown));
  }
  return base::json::encode(repos);
}

void listRepositoriesHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().set("Content-Type", "application/json");
  APIResponse body;
  auto user = getUser(r.headers().get("X-Username"));
  if (!user) {
    body.error = "User not found";
  } else {
    body.success = true;
    body.data = resolvedRepositoriesJSON(*user);
  }
  // The status is sent after the headers are set and before the body, the order an HTTP response
  // needs.
  w.writeHeader(200);
  writeJSON(w, body);
}

}  // namespace tolvane
