/*
 * Puts a time limit on a command's context, taken from the tuning configuration, or ten minutes
 * when the configured value is zero or negative.
 */
#include "terminal/exec_timeout.h"

#include <chrono>

#include "server/tune_config.h"

namespace tolvane {

std::pair<base::Context, base::CancelFunc> commandDeadline(const base::Context& parent) {
  auto limit = tuneConfig().commandTimeout;
  if (limit <= base::Duration::zero()) limit = std::chrono::minutes(10);
  return base::withTimeout(parent, limit);
}

std::pair<base::Context, base::CancelFunc> commandDeadline() { return commandDeadline(base::Context::background()); }

}  // namespace tolvane
