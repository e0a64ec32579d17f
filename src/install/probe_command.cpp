/*
 * Runs one program under a time limit and returns its combined output and exit code, or an error.
 */
#include "install/probe_command.h"

#include "base/context.h"
#include "base/exec/exec.h"

namespace tolvane {

base::Result<probeOutput> runProbe(const std::string& path, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit, probeOutput* partial) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  base::Defer release(cancel);
  base::exec::Command cmd{.path = path, .args = args, .stdinData = std::string()};
  base::exec::RunOptions options{.combinedOutput = true, .outputLimit = 64 * 1024};
  auto ran = base::exec::run(ctx, cmd, options);
  // There is no output to keep on this path, so partial is left as the caller set it.
  if (!ran) return base::fail(ran.error());
  probeOutput out{std::move(ran->output), ran->exitCode};
  if (ran->error) {
    // The returned error carries no output, so this copy is the caller's only way to get it.
    if (partial) *partial = out;
    return base::fail(*ran->error);
  }
  if (partial) *partial = out;
  return out;
}

}  // namespace tolvane
