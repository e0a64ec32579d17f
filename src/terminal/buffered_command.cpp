/*
 * Runs a program to its end and returns its output, exit status and error as one result. The
 * shorter entry points fill in defaults and hand over to the longest one, which does the work.
 * That one takes a concurrency slot, starts the deadline, registers the command if it has an id,
 * runs it and logs the outcome. Its cleanup sits in Defer objects, so it happens on every return
 * in reverse order: registry entry, deadline, slot.
 */
#include "terminal/buffered_command.h"

#include <fmt/core.h>

#include "base/context.h"
#include "base/exec/exec.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "server/command_slots.h"
#include "terminal/active_processes.h"
#include "terminal/command_log.h"
#include "server/tune_config.h"

namespace tolvane {

BufferedCommandResult runBufferedCommandResultWithStdinAndEnvDisplay(
    std::string_view dir, std::string_view name, const std::vector<std::string>& args,
    std::chrono::nanoseconds timeout, std::string_view processID, std::optional<std::string> stdinData,
    std::optional<std::vector<std::string>> env, std::string_view displayName,
    const std::vector<std::string>& displayArgs) {
  // The slot is taken before the limit starts: waiting for one is not the
  // command's time.
  CommandSlots* slots = commandSlots();
  if (slots != nullptr) (void)slots->acquire(base::Context::background());  // never ends, never fails
  base::Defer giveBack([slots] {
    if (slots != nullptr) slots->release();
  });

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), timeout);
  base::Defer release(cancel);

  base::exec::Command cmd;
  cmd.path = std::string(name);
  cmd.args = args;
  if (!base::text::trimSpace(dir).empty()) cmd.dir = std::string(dir);
  cmd.env = std::move(env);
  cmd.stdinData = std::move(stdinData);

  base::exec::RunOptions options;
  options.pipeWait = std::chrono::seconds(3);
  ActiveProcessRef tracked;
  if (!processID.empty()) {
    // Registered before the run, so that the entry exists when the start hook reports the process
    // to it.
    tracked = trackActiveProcess(std::string(processID), cmd);
    options.onStart = [tracked](const base::exec::ProcessRef& p) { tracked->started(p); };
  }
  base::Defer untrack([&] {
    if (tracked) untrackActiveProcess(processID);
  });

  const auto began = base::Clock::now();
  auto ran = base::exec::run(ctx, cmd, options);

  BufferedCommandResult out;
  std::optional<base::Error> runError;
  std::string errorOutput;
  // A run can fail in two ways: with a result that carries the error beside the output and exit
  // status, or with no result at all, which leaves the output empty and the exit status 0.
  if (ran) {
    out.output = std::move(ran->output);
    errorOutput = std::move(ran->errorOutput);
    out.exitCode = ran->exitCode;
    runError = std::move(ran->error);
  } else {
    runError = std::move(ran.error());
  }
  out.elapsed = base::Clock::now() - began;

  // Checked before the run's own error, because a process killed at the deadline reports an error
  // too and would otherwise read as a plain failure. The output collected so far is still
  // returned.
  if (auto ended = ctx.err(); ended && ended->isOrWraps(base::errContextDeadlineExceeded)) {
    logCommand(displayName, dir, displayArgs, runError ? &*runError : &*ended, out.output, out.exitCode, out.elapsed,
               true);
    out.timedOut = true;
    out.error = base::Error::wrap(fmt::format("command timed out after {}", base::text::formatDuration(timeout)),
                                  *ended);
    return out;
  }
  logCommand(displayName, dir, displayArgs, runError ? &*runError : nullptr, out.output, out.exitCode, out.elapsed,
             false);
  if (runError) {
    // With "exit status 3" and "err\n" on standard error the message is "exit status 3: err\n",
    // line break kept; the run's error stays wrapped inside.
    out.error = errorOutput.empty() ? std::move(*runError)
                                    : base::Error::wrap(runError->message() + ": " + errorOutput, *runError);
  }
  return out;
}

BufferedCommandResult runBufferedCommandResultWithProcessID(std::string_view dir, std::string_view name,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::nanoseconds timeout,
                                                            std::string_view processID) {
  return runBufferedCommandResultWithStdinAndEnvDisplay(dir, name, args, timeout, processID, std::nullopt,
                                                        std::nullopt, name, args);
}

CommandOutput runBufferedCommand(std::string_view dir, std::string_view name, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout) {
  auto r = runBufferedCommandResultWithProcessID(dir, name, args, timeout, "");
  return CommandOutput{std::move(r.output), std::move(r.error)};
}

CommandOutput executeCommand(std::string_view name, const std::vector<std::string>& args) {
  // The loader keeps only a limit above zero.
  return runBufferedCommand("", name, args, tuneConfig().commandTimeout);
}

}  // namespace tolvane
