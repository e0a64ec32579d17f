// The buffered runner: a command run to its end with its whole output kept,
// for an API reply. Streamed runs are in command_stream.h.
//
// Every buffered run first takes a slot of `commandSlots()` when the global
// limit is set (waiting as long as it takes; the wait does not count against
// the command's own limit), runs the program directly (never through a
// shell) under its own limit, detached from any request, is logged with
// `logCommand`, and keeps standard output and standard error apart.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane {

// The outcome of a buffered run.
struct BufferedCommandResult {
  // Standard output, also on failure.
  std::string output;
  // The exit status once the process ran (-1 after a signal); 0 when it
  // never started.
  int exitCode = 0;
  std::chrono::nanoseconds elapsed{};
  bool timedOut = false;
  // "command timed out after <limit>"; the run's error, followed by ": " and
  // standard error when that is not empty; or the start error.
  std::optional<base::Error> error;
};

// Runs `name` with `args` in `dir` (the console's directory when blank),
// killed as soon as `timeout` has passed since the start of the run, its
// output streams given at most 3 s more. With `processID` set (not empty)
// the command is in the running-operations registry while it runs. `stdinData`
// is its standard input (else none); `env`, when given (an empty list
// included), replaces the inherited environment. The log line shows
// `displayName` and `displayArgs` (pass masked values there).
BufferedCommandResult runBufferedCommandResultWithStdinAndEnvDisplay(
    std::string_view dir, std::string_view name, const std::vector<std::string>& args,
    std::chrono::nanoseconds timeout, std::string_view processID, std::optional<std::string> stdinData,
    std::optional<std::vector<std::string>> env, std::string_view displayName,
    const std::vector<std::string>& displayArgs);

// The above without standard input, with the inherited environment, and the
// real program and arguments in the log.
BufferedCommandResult runBufferedCommandResultWithProcessID(std::string_view dir, std::string_view name,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::nanoseconds timeout,
                                                            std::string_view processID);

// Standard output and the error of a run.
struct CommandOutput {
  std::string output;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The above without registering the command.
CommandOutput runBufferedCommand(std::string_view dir, std::string_view name, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout);

// `runBufferedCommand` in the console's directory under the configured
// command limit.
CommandOutput executeCommand(std::string_view name, const std::vector<std::string>& args);

}  // namespace tolvane
