// A short run of a host program to see whether it is there and what it
// says (availability probes): combined output, killed with its group after
// `limit`.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::base::exec {

struct ProbeOutput {
  std::string output;  // standard output and error together, at most 64 KiB
  int exitCode = -1;   // -1 after a signal or a failed start
};

// Runs `path` with `args` (no shell), standard input empty, the process's
// environment. Fails with "exit status N", "signal: killed" or the start
// error; `partial`, when given, receives the output on failure too.
Result<ProbeOutput> runProbe(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit, ProbeOutput* partial = nullptr);

}  // namespace tolvane::base::exec
