/*
 * Checks project requests, keeps the store's project records and clones new repositories. Creation
 * and update share checkProjectRequest, which finishes before the store or the disk is touched. A
 * creation then looks for a path conflict, clones, writes the record and the policy, and removes
 * the clone again if the record cannot be written. Each change ends with reloadUsersAndCaches,
 * since the in-memory user state depends on projects too.
 */
#include "admin/admin_handlers_projects.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "admin/admin_handlers.h"
#include "autopull/autodeploy_policy.h"
#include "autopull/git_autopull_engine.h"
#include "base/context.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/project_clone.h"
#include "server/tune_config.h"
#include "store/repository_config.h"

namespace tolvane {

namespace http = base::http;
namespace text = base::text;

// The first call returns a cleaned copy, and the later checks read and alter that copy, never the
// request. What is returned is therefore what gets cloned and stored.
base::Result<RepositoryConfig> validateAdminProjectRequest(const AdminProjectRequest& request) {
  auto config = validateRepositoryConfig(RepositoryConfig{request.GitRepo, request.DefaultBranch,
                                                          request.ProjectRootPath, request.ProjectName, {}});
  if (!config) return config;
  // A name that shows like another one ("admin\u200b") must not pass for it
  // in lists and in the audit log.
  if (text::hasControlOrFormat(config->ProjectName)) {
    return base::fail("project name cannot contain control or invisible characters");
  }
  if (auto url = validateGitURL(config->GitRepo); !url) return base::fail(std::move(url.error()));
  if (config->DefaultBranch.empty()) config->DefaultBranch = "main";
  // Git would read a branch such as "-b" as an option instead of a name. The blank branch has been
  // filled in by now, so this sees the final value.
  if (auto branch = rejectFlagArg("default branch", config->DefaultBranch); !branch) {
    return base::fail(std::move(branch.error()));
  }
  auto root = normalizeProjectClonePath(config->ProjectRootPath);
  if (!root) return base::fail(std::move(root.error()));
  // The cleaned absolute path replaces the one sent, so the conflict check, the clone and the
  // record all use the same spelling.
  config->ProjectRootPath = std::move(*root);
  return config;
}

namespace {

// Stores a request's deployment policy; the notification addresses are
// always emptied.
base::Result<void> writeDeploymentPolicy(const SQLUserStore& store, const base::Context& ctx, int64_t id,
                                         const AutoDeployAdminPolicy& policy) {
  // Joins the commands with a newline between them and none at the end: "make" and "make test"
  // become "make\nmake test". No commands give an empty script.
  std::string script;
  for (const auto& line : policy.Commands) {
    if (!script.empty()) script.push_back('\n');
    script += line;
  }
  return store.UpdateProjectAutoDeploy(ctx, id, policy.AutoDeploy, policy.Mode, script, std::nullopt);
}

// Whether anything, a dangling link included, is at `path`.
bool pathExists(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and report a dangling link as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// The request's repository and deployment policy, or nullopt after the 400.
struct CheckedProjectRequest {
  RepositoryConfig config;
  AutoDeployAdminPolicy policy;
};
// The repository is checked first, so its error is the one sent when the policy is wrong as well.
// Callers must return at once on nullopt.
std::optional<CheckedProjectRequest> checkProjectRequest(http::ResponseWriter& w, const AdminProjectRequest& request) {
  auto config = validateAdminProjectRequest(request);
  if (!config) {
    writeAPIError(w, 400, config.error().message());
    return std::nullopt;
  }
  auto policy = validateAutoDeployAdminRequest(request.AutoDeploy, request.AutoDeployMode, request.AutoDeployScript);
  if (!policy) {
    writeAPIError(w, 400, policy.error().message());
    return std::nullopt;
  }
  return CheckedProjectRequest{std::move(*config), std::move(*policy)};
}

}  // namespace

void listAdminProjects(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = adminStore(w, "list projects");
  if (store == nullptr) return;
  auto projects = store->ListProjects(r.context());
  if (!projects) return writeAdminStoreError(w, "list projects", projects.error());
  writeAdminData(w, 200, "", *projects);
}

void getAdminProject(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = adminStore(w, "load project");
  if (store == nullptr) return;
  auto project = store->GetProject(r.context(), *id);
  if (!project) return writeAdminStoreError(w, "load project", project.error());
  writeAdminData(w, 200, "", *project);
}

void createAdminProject(http::ResponseWriter& w, http::Request& r) {
  AdminProjectRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto checked = checkProjectRequest(w, request);
  if (!checked) return;
  const RepositoryConfig& config = checked->config;
  // The action names the store call that comes first, which here is the listing and not the
  // creation.
  const SQLUserStore* store = adminStore(w, "list projects");
  if (store == nullptr) return;

  auto projects = store->ListProjects(r.context());
  if (!projects) return writeAdminStoreError(w, "list projects", projects.error());
  // Comes before the clone, so a path that is already taken costs no network or disk work. The
  // error carries the same code as a clone into an occupied destination, and both are answered
  // with 409.
  if (const ProjectRecord* other = projectPathConflict(*projects, config.ProjectRootPath)) {
    auto err = makeGitFlowError(
        "GIT_DESTINATION_NOT_EMPTY",
        fmt::format("clone destination is already used by project {}; choose another project name",
                    text::quote(other->ProjectName)));
    return writeAPIResponse(w, 409, apiErrorResponse(err));
  }

  // Has to be read before the clone, because afterwards the path exists either way. The clean-up
  // below needs it if the record cannot be written.
  const bool existedBefore = pathExists(config.ProjectRootPath);
  base::Result<> cloned;
  {
    // The time limit covers the clone alone. The block releases the timed context as soon as the
    // clone returns, and the store calls below use the request's own context, so a slow clone does
    // not eat into their time.
    auto [cloneCtx, cancel] = base::withTimeout(r.context(), tuneConfig().commandTimeout);
    base::Defer release(cancel);
    cloned = projectCloneHook(cloneCtx, config);
  }
  if (!cloned) {
    // The clone has already removed whatever it made. Its errors are the
    // git engine's, with credentials masked.
    const gitFlowError* flow = findGitFlowError(cloned.error());
    // An error that is not a git flow error gives a null `flow` and falls to 422.
    const bool occupied = flow != nullptr && flow->Code == "GIT_DESTINATION_NOT_EMPTY";
    return writeAPIResponse(w, occupied ? 409 : 422, apiErrorResponse(cloned.error()));
  }

  auto id = store->CreateProject(r.context(), config);
  if (!id) {
    // Without this the working copy would stay on disk with no record, and a second try would meet
    // an occupied destination.
    removeFailedCloneDestination(config.ProjectRootPath, existedBefore);
    return writeAdminStoreError(w, "create project", id.error());
  }
  if (checked->policy.Present) {
    // A failure here returns an error while the clone and the record stay; only the policy is left
    // unwritten.
    if (auto written = writeDeploymentPolicy(*store, r.context(), *id, checked->policy); !written) {
      return writeAdminStoreError(w, "configure project deployment policy", written.error());
    }
  }
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  auto created = store->GetProject(r.context(), *id);
  if (!created) return writeAdminStoreError(w, "load created project", created.error());
  writeAdminData(w, 201, "Project cloned and created", *created);
}

void updateAdminProject(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  AdminProjectRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto checked = checkProjectRequest(w, request);
  if (!checked) return;
  const SQLUserStore* store = adminStore(w, "update project");
  if (store == nullptr) return;

  if (auto updated = store->UpdateProject(r.context(), *id, checked->config); !updated) {
    return writeAdminStoreError(w, "update project", updated.error());
  }
  // `Present` separates "no policy sent" from "policy switched off": only the second is written.
  if (checked->policy.Present) {
    if (auto written = writeDeploymentPolicy(*store, r.context(), *id, checked->policy); !written) {
      return writeAdminStoreError(w, "update project deployment policy", written.error());
    }
  }
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  auto project = store->GetProject(r.context(), *id);
  if (!project) return writeAdminStoreError(w, "load updated project", project.error());
  // Runs after both writes and gets the record read back from the store, so the engine sees the
  // stored policy even when the request sent none. An empty hook is skipped.
  if (autoPullSetPolicy) autoPullSetPolicy(*project);
  writeAdminData(w, 200, "Project updated", *project);
}

void deleteAdminProject(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = adminStore(w, "delete project");
  if (store == nullptr) return;
  if (auto deleted = store->DeleteProject(r.context(), *id); !deleted) {
    return writeAdminStoreError(w, "delete project", deleted.error());
  }
  // The store no longer has the project; the reload takes it out of the in-memory state as well.
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  writeAPIResponse(w, 200, APIResponse{.success = true, .message = "Project deleted"});
}

}  // namespace tolvane
