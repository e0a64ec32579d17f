// The name of the machine this console runs on, as stamped on operations
// events, task-run notices, daily reports and the start-up bootstrap report.
#pragma once

#include <string>

namespace tolvane {

// The host name as the system returns it, looked up once per process
// (concurrent first callers wait for the same lookup) and then cached;
// "unknown-host" when the lookup fails or gives a name that is blank after
// trimming.
const std::string& managerHostname();

}  // namespace tolvane
