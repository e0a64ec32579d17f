// The Docker probe taken at start-up and shown by the health endpoint.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "server/runtime_identity.h"

namespace tolvane {

struct dockerAvailability {
  bool CLIFound = false;
  bool DaemonReachable = false;
  bool ComposeAvailable = false;
  bool PermissionDenied = false;
  std::string Status;       // "available", "docker CLI not found on PATH", ...
  std::string Detail;       // what the probe saw
  std::string SocketGroup;  // group of the daemon's socket, "" when unknown
};

// Probes the docker program, the daemon and the Compose plugin for
// `identity`, records the finding and logs it. Never fails.
void logDockerAvailability(const base::Context& ctx, const runtimeIdentity& identity);

// The finding recorded at start-up, and whether one was recorded.
std::pair<dockerAvailability, bool> cachedDockerAvailability();

}  // namespace tolvane
