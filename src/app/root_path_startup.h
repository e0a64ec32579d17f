// The start-up preparation of the runtime identity and the managed root,
// followed by the availability report of the host tools (Docker, Nginx,
// sudo, the sandbox, git's identity and credentials). It sits at the top
// because it reports on every subsystem.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane {

// The start-up preparation: resolves, logs and publishes the runtime
// identity, prepares the configured root, removes stale write-check entries,
// runs the write check and logs the host tools. Returns the resolved root;
// errors carry their advice on following lines.
base::Result<std::string> prepareRootPathForStartup();

}  // namespace tolvane
