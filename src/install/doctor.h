// The diagnostics modes (-doctor, -check).
#pragma once

#include <string_view>

namespace tolvane {

// Runs the diagnostics and returns the exit status (1 when a check failed).
int dispatchDoctor(bool concise, bool fix, bool dryRun, std::string_view output);

}  // namespace tolvane
