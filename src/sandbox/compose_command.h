// The runners through which the console calls `docker compose` on its own
// behalf (the supervisor's inspection and repairs, the automatic
// deployment), and the redaction applied before Compose output goes into an
// error text, a log line or a state text. Compose validation, one layer
// below the Docker subsystem, shortens render failures with the same
// redaction, so both live here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

struct validatedComposeModel;

// The outcome of one Compose run.
struct ComposeCommandResult {
  std::string stdoutText;
  std::string stderrText;
  // The exit status once a process ran (-1 after a signal); 0 when none ran.
  int exitCode = 0;
  std::chrono::nanoseconds elapsed{};
  // "docker compose <verb> timed out after <limit>" (even over a successful
  // exit), or "exit <code>: <redacted stderr, else stdout, else the start
  // error>"; none on success.
  std::optional<base::Error> error;
};

// Runs "docker" with `args` in `dir`, `stdinData` on standard input (none
// when unset), in the console's environment less its sensitive variables
// (`stripSensitiveGitEnv`). Killed once `timeout` (30 s when zero or less)
// has passed or `ctx` ended, its output then waited for at most 3 s more.
// `displayArgs` names the verb in the time-out text (its first entry, else
// "command"). Not registered among running operations, takes no command
// slot, keeps no state: safe from any thread.
ComposeCommandResult runComposeDockerCommand(const base::Context& ctx, std::string_view dir,
                                             std::optional<std::string> stdinData, std::chrono::nanoseconds timeout,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& displayArgs);

// `model.Args(args)` fed `model`'s bytes, in the model's directory; the
// timeout passed on as given.
ComposeCommandResult runComposeModelCommand(const base::Context& ctx, const validatedComposeModel& model,
                                            std::chrono::nanoseconds timeout, const std::vector<std::string>& args);

// "compose -f <composeFile> <args>" in the file's directory, without
// standard input; 30 s when `timeout` is zero or less.
ComposeCommandResult runComposeWatcherCommand(const base::Context& ctx, std::string_view composeFile,
                                              std::chrono::nanoseconds timeout, const std::vector<std::string>& args);

// "" for no error, else `redactComposeOutput` of its text.
std::string summarizeCommandFailure(const std::optional<base::Error>& error);

// One line of at most 400 bytes (then "…", the cut counting bytes): the
// terminal redaction, line feeds as " | ", runs of white space as one blank,
// both ends trimmed. Costs one pass over the text.
std::string redactComposeOutput(std::string_view text);

// The trimmed text, line by line: the first secret marker ("password",
// "passwd", "secret", "token", "api_key", "apikey", "access_key",
// "private_key", "credential", "authorization"; any letter case) that has a
// later "=" or ":" settles the line, which keeps everything up to that
// separator and then reads " [redacted]" when anything but blanks followed.
std::string redactComposeTerminalOutput(std::string_view text);

}  // namespace tolvane
