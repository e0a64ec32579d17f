// Hands the terminal the functions of the subsystems above it, and the
// registry of terminal sessions to the connections that feed it.
#pragma once

namespace tolvane {

// Installs the terminal's services (sandbox, git, Docker, file manager) and
// the output hook of watched sessions. Start-up, before the router serves;
// tests that drive the terminal through the route table call it too.
void installTerminalServices();

}  // namespace tolvane
