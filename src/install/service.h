// The service actions of the command line (-service) and the
// permission-repair mode (-repair-permissions).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// "enable, start, stop, restart, status, disable, install, uninstall, nginx,
// provision".
std::string serviceActionList();

// The action named by `text` (trimmed, any letter case), else
// "Invalid service action \"x\".\nAllowed values: ...".
base::Result<std::string> parseServiceAction(std::string_view text);

// The usage text of the nginx action, naming `invocation`.
std::string nginxServiceUsage(std::string_view invocation);

// Runs one service action and returns the exit status: 2 for an unknown
// action or bad nginx options (with the message on standard error), else the
// action's error on standard error and 3 / 4 / 1 by its kind. On this
// platform every valid action is unsupported (3).
int dispatchServiceActionWithOptions(std::string_view action, bool onBoot, bool dryRun, bool internal,
                                     std::string_view domain, std::string_view upstream, std::string_view email,
                                     std::string_view upload);

// Checks the runtime identity and the configured managed root and reports
// the repairs applied (none on this platform): 0, or 1 with the reason on
// standard error.
int dispatchPermissionRepair();

}  // namespace tolvane
