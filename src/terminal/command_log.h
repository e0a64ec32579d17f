// The run log line of every buffered external command: git runs, buffered
// command runs and scheduled command runs all report through it.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// Logs "exec: <name> <args> dir=<dir|-> status=<ok|error|timeout> exit=<n>
// duration=<d>", the duration rounded to milliseconds. `timedOut` wins over
// `error` for the status. The output is accepted for the callers' symmetry
// and never logged; pass masked arguments where they hold secrets.
void logCommand(std::string_view name, std::string_view dir, std::span<const std::string> args,
                const base::Error* error, std::string_view output, int exitCode, std::chrono::nanoseconds duration,
                bool timedOut);

}  // namespace tolvane
