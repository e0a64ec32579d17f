/*
 * Runs a program under a time limit and hands back its interleaved output, cut at 64 KiB, with its
 * exit code.
 */
#include "base/exec/probe.h"

#include "base/context.h"
#include "base/exec/exec.h"

namespace tolvane::base::exec {

Result<ProbeOutput> runProbe(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit, ProbeOutput* partial) {
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  Defer release(cancel);
  Command cmd{.path = path, .args = args, .stdinData = std::string()};
  RunOptions options{.combinedOutput = true, .outputLimit = 64 * 1024};
  auto ran = run(ctx, cmd, options);
  if (!ran) return fail(ran.error());
  ProbeOutput out{std::move(ran->output), ran->exitCode};
  // A non-zero exit or a time-out returns only the error, so `partial` is how a caller gets the
  // output captured until then.
  if (ran->error) {
    if (partial) *partial = out;
    return fail(*ran->error);
  }
  if (partial) *partial = out;
  return out;
}

}  // namespace tolvane::base::exec
