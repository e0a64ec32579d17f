#include "terminal/exec_timeout.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/text/duration.h"
#include "server/tune_config.h"
#include "server/ws_message.h"

namespace tolvane {

base::Duration commandTimeout() {
  const base::Duration limit = tuneConfig().commandTimeout;
  return limit.count() > 0 ? limit : base::Duration(std::chrono::minutes(10));
}

std::pair<base::Context, base::CancelFunc> commandDeadline(const base::Context& parent) {
  return base::withTimeout(parent, commandTimeout());
}

std::pair<base::Context, base::CancelFunc> commandDeadline() { return commandDeadline(base::Context::background()); }

bool reportIfTimedOut(const base::Context& ctx, wsConn& conn, std::string_view processID, std::string_view label) {
  if (!ctx.done()) return false;
  const std::string limit = base::text::formatDuration(commandTimeout());
  (void)conn.WriteJSON(WSMessage{
      .Type = "error",
      .Message = fmt::format(
          "{} timed out after {} and was terminated. If this is expected for your workload, raise "
          "TOLVANE_COMMAND_TIMEOUT.",
          label, limit),
      .Time = wsTimeOfDay(),
      .ProcessID = std::string(processID),
      .IsError = true});
  base::log::printf("exec: {} timed out after {} (process={})", label, limit, processID);
  return true;
}

}  // namespace tolvane
