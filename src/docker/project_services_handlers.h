// The Compose panel of a project's terminal page: which Compose file the
// project uses, the host ports its services publish, their clashes with the
// user's other projects and the supervisor's view; and the administrators'
// switch of a project's automatic Compose start/restart.
#pragma once

#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "docker/compose_port_conflicts.h"
#include "docker/compose_services.h"
#include "docker/project_compose_watcher.h"

namespace tolvane {

// The `data` of a project-services reply. Lists are never null.
struct ComposeServiceList {
  std::string ComposeFile;  // relative to the project root; "" when none
  std::vector<ComposeServicePort> Services;
  std::vector<ComposePortConflict> PortConflicts;
  bool ConflictScanComplete = true;
  ProjectComposeRuntime Runtime;
};

// GET /api/docker/project-services?project_root_path=DIR (trimmed). Refuses
// 403 "Project path is not allowed for this user", 401 "User account is
// unavailable", 403 "Docker access is not enabled for this project", 500
// "Unable to load the project recovery policy", 422 "Unable to inspect the
// project's Compose file", 403 with `resolveComposeFile`'s text, 422 "Unable
// to read service ports. Check the project's Compose configuration.".
void getProjectComposeServices(base::http::ResponseWriter& w, base::http::Request& r);

// PUT /api/docker/project-auto-start with {"project_root_path", "enabled"}
// (the path untrimmed). Refuses 400 from the strict decoder, 400
// "project_root_path and enabled are required", 403 "Project path is not
// allowed for this user", 422 "Project is not backed by the project
// database", and the store's failures. Hands the stored project to the
// supervisor and answers its view.
void updateProjectComposeAutoStart(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ComposeServiceList> {
  using T = tolvane::ComposeServiceList;
  static constexpr auto list =
      std::make_tuple(field("compose_file", &T::ComposeFile), field("services", &T::Services),
                      field("port_conflicts", &T::PortConflicts),
                      field("conflict_scan_complete", &T::ConflictScanComplete), field("runtime", &T::Runtime));
};
