// A minimal runner for the start-up availability probes (docker, nginx):
// finds a program on the search path and runs it briefly, capturing its
// combined output. Replaced by the shared process runner when that lands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane {

// The path of `name` on $PATH (an executable regular file), or the error
// `exec: "name": executable file not found in $PATH`.
base::Result<std::string> findProgram(std::string_view name);

struct probeOutput {
  std::string output;  // standard output and error together, at most 64 KiB
  int exitCode = -1;   // -1 after a signal or a failed start
};

// Runs `path` with `args` (no shell), standard input empty, the process's
// environment, killed with its process group after `limit`. Fails with
// "exit status N", "signal: killed" or the start error; the output is kept
// on failure too (in the error's message only through the caller).
base::Result<probeOutput> runProbe(const std::string& path, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit, probeOutput* partial = nullptr);

}  // namespace tolvane
