// One execution of a task's target for the engine (a shell command, a shell
// file, a binary or one webhook request), and the API's check and
// normalisation of target configurations.
//
// Every execution gives the engine five values: stdout, stderr, an exit
// code, a timed-out flag and an error. The engine derives the run's status
// from them (timed out, else failed on an error, else success) and bounds
// the outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scheduler/executable_target.h"
#include "store/task_records.h"

namespace tolvane {

// The bound on each stored output, and the marker appended to a cut one.
inline constexpr std::size_t kRunOutputBound = std::size_t{1} << 20;
inline constexpr std::string_view kRunOutputTruncatedMarker = "\n... (truncated)";

// The five values of one execution.
struct TargetOutcome {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
  bool timedOut = false;
  std::optional<base::Error> error;
};

// The per-target exit codes, outputs and errors:
//   command exited 0            0, its stderr, no error
//   command exited non-zero     its code, its stderr (or the error's text when blank), "exit status N"
//   command never started       -1, the start error's text, the start error
//   command killed at the limit the code reported (-1), its stderr (or "signal: killed"), the deadline's error
//   undecodable configuration, unknown type, file not ready, unbuildable webhook: 0, empty, the message
//   webhook not answered        0, the failure's text, the failure (timed out when the limit passed)
//   webhook answered 2xx        the status, empty, no error
//   webhook answered otherwise  the status, "webhook returned <status line>", the same text
// `operationID` names the command in the registry of running operations.
TargetOutcome executeTaskTarget(const std::string& operationID, int64_t runID, base::Duration limit,
                                const TaskSchedule& task);

// Called once when a file target's start was refused for permission: it
// repairs the file (`retried` true) and records what it did.
using ExecutableRepairer = std::function<base::Result<executableReadiness>(bool retried)>;

// Runs `program` with `args` in `dir` (the console's own when blank) with
// the console's environment and no standard input, after taking one of the
// global command slots (the wait does not count against `limit`). At the
// limit the process group is killed; pipes held open by what the command
// left behind get 3 s more. A start refused for permission is repaired with
// `repair` (when given) and tried once more. Every execution is logged
// through the command log.
TargetOutcome runSchedulerCommandWithRepair(const std::string& dir, const std::string& operationID,
                                            const std::string& program, const std::vector<std::string>& args,
                                            base::Duration limit, const ExecutableRepairer* repair);
TargetOutcome runSchedulerCommand(const std::string& dir, const std::string& operationID, const std::string& program,
                                  const std::vector<std::string>& args, base::Duration limit);

// The repair callback of a file target, recording "task.exec.repair".
ExecutableRepairer taskExecutableRepairer(std::string configuredPath, std::string kind, std::string sourceType,
                                          const TaskSchedule& task, int64_t runID);

// One HTTP request: `method` trimmed and upper-cased ("POST" when empty), the
// URL as stored, the configured headers under their canonical names (none of
// the console's own; a configured "Host" is not sent), `body` when not
// empty. Header names must be tokens and values free of CR, LF and NUL, and
// the method a token, or the request is not sent. At most 1 MiB of the reply
// body is read; the whole exchange is bounded by `limit`.
TargetOutcome runSchedulerWebhook(const std::string& url, const std::string& method,
                                  const std::map<std::string, std::string>& headers, const std::string& body,
                                  base::Duration limit);

// The API's check of a target (type already trimmed and lower-cased).
base::Result<void> validateTargetConfig(std::string_view targetType, std::string_view config);

// The API's normalisation after `validateTargetConfig`: file targets are
// checked as they will be run and stored with their resolved path and
// working directory; a shell command or webhook is returned byte for byte.
base::Result<std::string> prepareTaskTargetConfig(std::string_view targetType, std::string_view config);

}  // namespace tolvane
