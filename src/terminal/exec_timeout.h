// The process-wide time limit of external commands (TOLVANE_COMMAND_TIMEOUT)
// and the notice a stream sends when it ended a command.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "server/ws_conn.h"

namespace tolvane {

// The configured command time limit; 10 min when the setting is not above 0.
base::Duration commandTimeout();

// A context that ends `commandTimeout()` after the call, derived from
// `parent` (so it also ends with it, and keeps its values), and its cancel
// function, which the caller runs on every way out.
std::pair<base::Context, base::CancelFunc> commandDeadline(const base::Context& parent);
// The same from a context that no request or connection ends.
std::pair<base::Context, base::CancelFunc> commandDeadline();

// When `ctx` has ended (by its deadline or a cancel), sends the "error"
// message "<label> timed out after <limit> and was terminated. If this is
// expected for your workload, raise TOLVANE_COMMAND_TIMEOUT." with the time,
// `processID` and the error flag, logs "exec: <label> timed out after
// <limit> (process=<id>)" and returns true. Otherwise sends nothing and
// returns false.
bool reportIfTimedOut(const base::Context& ctx, wsConn& conn, std::string_view processID, std::string_view label);

}  // namespace tolvane
