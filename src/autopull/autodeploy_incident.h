// The mail that tells a project's auto-pull owner, with the administrators
// in copy, that automatic deployment failed or has recovered.
#pragma once

#include <string>

#include "store/records.h"

namespace tolvane {

// The subject of an incident mail: "[<app>] <project> <kind> <status>", the
// application name "Tolvane Manager" when blank, kind "Auto-Deploy" for an
// auto-deploy project (else "Auto-Pull"), status "RECOVERED" when
// `recovered`.
std::string autoDeployIncidentSubject(const std::string& status, bool recovered, const ProjectRecord& project);

// When the account that enabled auto-pull on `project` has an address:
// mails it (administrators with an address in copy) a plain and an HTML
// body naming the project, the first 10 characters of `commit`, this host
// and `message`, on a background task with a 30 s limit counted in
// `pendingNotifications`, through `autoDeployMailHook`, and records the
// delivery as a "git.autodeploy.notify" operations event of the project
// with `trigger` and `actor`. Without a recipient nothing happens. Returns
// at once and never fails towards the caller.
void notifyAutoDeployIncident(const std::string& status, const std::string& message, const std::string& commit,
                              bool recovered, const std::string& trigger, const ProjectRecord& project,
                              const std::string& actor);

}  // namespace tolvane
