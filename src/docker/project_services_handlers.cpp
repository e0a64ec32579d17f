/*
 * Answers two requests about one project's Compose set-up: a read that gathers its file, published
 * ports, port clashes and supervisor view, and a change of its automatic start setting. Both take
 * the user from X-Username and look the project up with getAllowedProject before using it. The
 * read goes on through permission, stored record, file discovery, file resolution, ports and
 * clashes, and the first failure ends it with an error reply. The change saves first, reads the
 * record back and only then informs the watcher, so the reply shows what was stored.
 */
#include "docker/project_services_handlers.h"

#include <optional>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "docker/compose_discovery.h"
#include "docker/compose_lock.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

// Turns access levels into numbers that can be compared. Other text, the empty string included,
// ranks 0 and so fails the read handler's test for at least 1.
int dockerRank(std::string_view level) {
  if (level == "read") return 1;
  if (level == "write") return 2;
  return 0;
}

// A running watcher's view is preferred; without one the view is derived from the record alone.
ProjectComposeRuntime runtimeFor(const ProjectRecord& project) {
  if (auto* watcher = activeComposeWatcher()) return watcher->Runtime(project);
  return composeRuntimeOf(project);
}

// The body of an auto-start change.
struct projectComposeAutoStartRequest {
  std::string ProjectRootPath;
  // Optional so that an absent field differs from false: "enabled": false is a valid switch-off,
  // while leaving the field out is refused with 400.
  std::optional<bool> Enabled;
};

}  // namespace
}  // namespace tolvane

// An explicit specialisation has to be declared before its first use, so it stands ahead of the
// handler that decodes this type.
template <>
struct tolvane::base::json::Fields<tolvane::projectComposeAutoStartRequest> {
  using T = tolvane::projectComposeAutoStartRequest;
  static constexpr auto list =
      std::make_tuple(field("project_root_path", &T::ProjectRootPath), field("enabled", &T::Enabled));
};

namespace tolvane {

void getProjectComposeServices(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string username(r.headers().get("X-Username"));
  const std::string path(base::text::trimSpace(r.query("project_root_path")));
  auto allowed = getAllowedProject(username, path);
  if (!allowed) {
    writeAPIError(w, 403, "Project path is not allowed for this user");
    return;
  }
  auto user = getUser(username);
  if (!user) {
    writeAPIError(w, 401, "User account is unavailable");
    return;
  }
  const ProjectPermissions permissions = effectiveProjectPermissions(*user, allowed->repository);
  if (dockerRank(permissions.DockerAccess) < 1) {
    writeAPIError(w, 403, "Docker access is not enabled for this project");
    return;
  }
  // This small record is enough for runtimeFor when there is no store or the project has no
  // positive ID; otherwise the stored one replaces it whole.
  ProjectRecord project;
  project.ID = permissions.ProjectID;
  project.ProjectName = allowed->repository.ProjectName;
  project.ProjectRootPath = allowed->root;
  if (SQLUserStore* store = userStore(); store != nullptr && project.ID > 0) {
    auto stored = store->GetProject(r.context(), project.ID);
    if (!stored) {
      base::log::printf("compose services: unable to load project policy for {}: {}",
                        base::text::quote(project.ProjectName), stored.error().message());
      writeAPIError(w, 500, "Unable to load the project recovery policy");
      return;
    }
    project = std::move(*stored);
  }
  ComposeServiceList list;
  // Taken before the file is looked for, so the "not_configured" branch below can overwrite its
  // State and ComposeFile.
  list.Runtime = runtimeFor(project);

  auto located = discoverProjectComposeFile(allowed->root);
  if (!located) {
    writeAPIError(w, 422, "Unable to inspect the project's Compose file");
    return;
  }
  // Having no Compose file is a normal answer: 200 with empty lists and ConflictScanComplete still
  // true.
  if (located->path.empty()) {
    list.Runtime.State = "not_configured";
    list.Runtime.ComposeFile.clear();
    writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(list)});
    return;
  }
  auto resolved = resolveComposeFile(username, located->path);
  if (!resolved) {
    writeAPIError(w, 403, resolved.error().message());
    return;
  }
  auto ports = loadProjectComposeServices(r.context(), *resolved);
  if (!ports) {
    base::log::printf("compose services: unable to inspect {}: {}", base::text::quote(located->relative),
                      ports.error().message());
    writeAPIError(w, 422, "Unable to read service ports. Check the project's Compose configuration.");
    return;
  }
  // Reads *ports, so it must run before the list takes them over by move below.
  auto [conflicts, complete] =
      detectProjectComposePortConflicts(r.context(), username, allowed->root, located->relative, *user, *ports);
  list.ComposeFile = located->relative;
  list.Services = std::move(*ports);
  list.PortConflicts = std::move(conflicts);
  list.ConflictScanComplete = complete;
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(list)});
}

void updateProjectComposeAutoStart(base::http::ResponseWriter& w, base::http::Request& r) {
  projectComposeAutoStartRequest body;
  if (!decodeAdminJSON(w, r, body)) return;
  // The trim serves only the test for a blank path; the path is looked up as it was sent.
  if (!body.Enabled || base::text::trimSpace(body.ProjectRootPath).empty()) {
    writeAPIError(w, 400, "project_root_path and enabled are required");
    return;
  }
  const std::string username(r.headers().get("X-Username"));
  auto allowed = getAllowedProject(username, body.ProjectRootPath);
  if (!allowed) {
    writeAPIError(w, 403, "Project path is not allowed for this user");
    return;
  }
  const int64_t id = allowed->repository.Permissions.ProjectID;
  if (id <= 0) {
    writeAPIError(w, 422, "Project is not backed by the project database");
    return;
  }
  SQLUserStore* store = userStore();
  if (store == nullptr) {
    writeAPIError(w, 500, "Unable to update project auto-start");
    return;
  }
  // The reply and the watcher both use the record read back afterwards, not the request body.
  if (auto updated = store->UpdateProjectComposeAutoStart(r.context(), id, *body.Enabled); !updated) {
    writeAdminStoreError(w, "update project auto-start", updated.error());
    return;
  }
  auto stored = store->GetProject(r.context(), id);
  if (!stored) {
    writeAdminStoreError(w, "load project auto-start", stored.error());
    return;
  }
  ProjectComposeRuntime view;
  // SetPolicy passes the new setting to a running watcher; without one the change is only saved.
  if (auto* watcher = activeComposeWatcher()) {
    view = watcher->SetPolicy(*stored);
  } else {
    view = composeRuntimeOf(*stored);
  }
  writeAPIResponse(w, 200,
                   APIResponse{.success = true,
                               .message = std::string("Automatic Compose start/restart ") +
                                          (stored->ComposeAutoStart ? "enabled" : "disabled") + " for " +
                                          stored->ProjectName,
                               .data = base::json::encode(view)});
}

}  // namespace tolvane
