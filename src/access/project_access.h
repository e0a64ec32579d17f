// Mapping a path named by a request to one of the signed-in user's assigned
// projects, finding where a project's files really lie under the managed
// root, the user's effective rights in a project, and the recurring
// authorisation questions of the git, Docker and file features (with their
// fixed refusal texts). Every function reads the user's current record from
// the user snapshot; a user who is not there has no projects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "store/records.h"
#include "store/user.h"

namespace tolvane {

// Where a project's files lie: the configured root path when it is an
// existing directory, else the first existing directory under the managed
// root named like the configured path's last element, the project name, or
// the git URL's last element without ".git" (case-sensitive). A candidate
// built from those names is used only while it stays strictly below the
// managed root. Falls back to the trimmed configured path.
std::string resolveRepositoryRootPath(const RepositoryConfig& repository);

struct AllowedProject {
  std::string root;  // the resolved root
  RepositoryConfig repository;
};

// The user's first assignment (in project-name order) whose stored root path
// or resolved root equals `projectRootPath` exactly (no trimming or
// cleaning).
std::optional<AllowedProject> getAllowedProject(std::string_view username, std::string_view projectRootPath);

// The user's rights that apply in one project: everything "write" for
// administrators; for others the file access is the user's files access,
// git and Docker write drop to read under terminal access "read", and the
// global access is the stored one only with files write and terminal
// access other than read. Stored rights that do not normalise give global
// read, file read, git none, docker none.
ProjectPermissions effectiveProjectPermissions(const User& user, const RepositoryConfig& repository);

struct ContainingProject {
  std::string root;  // cleaned absolute root
  RepositoryConfig repository;
  ProjectPermissions permissions;  // effective
};

// The user's first assignment whose resolved root is `path` (trimmed, made
// absolute and cleaned) or lies above it.
std::optional<ContainingProject> projectForContainedPath(std::string_view username, std::string_view path);

// The cleaned absolute build path when the user may build there:
// administrators anywhere; others inside an assigned project with Docker
// write, without a link leading out of it. Refusals: "user not found",
// "invalid build path", "Docker write access is required for this project",
// "build path is not inside a project assigned to this user".
base::Result<std::string> authorizeImageBuildContext(std::string_view username, std::string_view path);

// Succeeds for an enabled administrator, or inside an assigned project with
// effective file write. Refusals: "user not found", "Files write access is
// required for this project".
base::Result<void> requireProjectFileWrite(std::string_view username, std::string_view path);

// Whether the user may run the git `operation` on the project at `path`
// (only "status" is read-only). Refusals, tested in this order: "user not
// found", "Terminal Read does not permit Git changes", "Git access is not
// enabled for this project", "Git read access only allows git status".
base::Result<void> authorizeGitProjectOperation(std::string_view username, std::string_view path,
                                                std::string_view operation);

// Whether any assigned project gives at least `minimum` ("read" or "write")
// in `feature` ("git" or "docker"; other features give nothing).
// Administrators always may.
bool userHasAnyProjectFeatureAccess(std::string_view username, std::string_view feature, std::string_view minimum);

// The user's assignments in order, each with its resolved root in place of
// the stored root path and its stored permissions; JSON text of the list.
std::string resolvedRepositoriesJSON(const User& user);

// GET /api/git/repositories: the signed-in user's assignments with resolved
// roots; "User not found" (200, success false) when the user is not in the
// snapshot.
void listRepositoriesHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
