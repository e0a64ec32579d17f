// The process-wide limit on how long one external command may run
// (TOLVANE_COMMAND_TIMEOUT, read once at start-up).
#pragma once

#include <utility>

#include "base/context.h"

namespace tolvane {

// A context derived from `parent` that ends after the command time limit
// (10 minutes when the setting is 0 or less), and its cancel function, which
// the caller runs on every way out. An earlier deadline of `parent` still
// wins. Never fails; costs one timer.
std::pair<base::Context, base::CancelFunc> commandDeadline(const base::Context& parent);

// As above, from a fresh background context (work that has no request).
std::pair<base::Context, base::CancelFunc> commandDeadline();

}  // namespace tolvane
