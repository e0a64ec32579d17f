// The administrators' API for projects: a project is a git repository that
// the console clones into the managed root and records in the store. A
// creation records the project only after the clone succeeded and was
// verified; a change rewrites the record alone; a removal forgets the record
// and leaves the working copy on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "store/records.h"

namespace tolvane {

// The body of POST /api/admin/projects and PUT /api/admin/projects/{id}.
struct AdminProjectRequest {
  std::string GitRepo;
  // Blank means "main".
  std::string DefaultBranch;
  // Absolute, or relative to the managed root; strictly inside the root.
  std::string ProjectRootPath;
  std::string ProjectName;
  // Present (true or false): the deployment policy below is written.
  // Absent or null: the stored policy stays.
  std::optional<bool> AutoDeploy;
  std::string AutoDeployMode;
  std::string AutoDeployScript;
  // Accepted and not used: writing the policy empties the stored addresses.
  std::vector<std::string> AutoDeployNotifyEmails;
};

// The repository of a request: URL, branch, root path and name trimmed and
// required (validateRepositoryConfig), the URL through the git URL guard, a
// blank branch as "main" and refused when it begins with "-", the root path
// made absolute and clean and required to lie strictly inside the managed
// root. The first failure is returned; its text is the reply's message.
base::Result<RepositoryConfig> validateAdminProjectRequest(const AdminProjectRequest& request);

// GET /api/admin/projects: every project in name order.
void listAdminProjects(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/admin/projects/{id}.
void getAdminProject(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/admin/projects: refuses a root path that overlaps another
// project's (409 GIT_DESTINATION_NOT_EMPTY), clones within
// TOLVANE_COMMAND_TIMEOUT (409 for an occupied destination, 422 for any other
// clone failure), records the project (removing the fresh clone when that
// fails), writes a given deployment policy, and answers 201 "Project cloned
// and created". The request's thread waits for the clone.
void createAdminProject(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/admin/projects/{id}: name, URL, default branch and root path of
// the record (nothing on disk), a given deployment policy, then the running
// auto-pull engine is told; 200 "Project updated".
void updateAdminProject(base::http::ResponseWriter& w, base::http::Request& r);
// DELETE /api/admin/projects/{id}: 200 "Project deleted".
void deleteAdminProject(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::AdminProjectRequest> {
  using T = tolvane::AdminProjectRequest;
  static constexpr auto list = std::make_tuple(
      field("git_repo", &T::GitRepo), field("default_branch", &T::DefaultBranch),
      field("project_root_path", &T::ProjectRootPath), field("project_name", &T::ProjectName),
      field("auto_deploy", &T::AutoDeploy), field("auto_deploy_mode", &T::AutoDeployMode),
      field("auto_deploy_script", &T::AutoDeployScript),
      field("auto_deploy_notify_emails", &T::AutoDeployNotifyEmails));
};
