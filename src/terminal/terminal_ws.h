// /ws/terminal: the browser's command terminal. A user submits commands
// (admitted, then run one at a time per connection), types input, resizes
// the terminal, and as an administrator starts streamed git, Compose and
// image operations beside them. Every message the console sends on it is a
// `WSMessage`.
#pragma once

#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "server/ws_conn.h"
#include "terminal/terminal_request.h"

namespace tolvane {

// The largest client message read on /ws/terminal; a larger one ends the
// connection.
inline constexpr std::uint64_t kTerminalReadLimit = 1024 * 1024;

// The handler of /ws/terminal (no route guard: it authenticates the upgrade
// itself and requires "shell:read"; refusal: plain 403 "Forbidden: Terminal
// Read access required").
void handleTerminalWebSocket(base::http::ResponseWriter& w, base::http::Request& r);

// Runs an admitted request in the background when no other command of the
// connection is active; otherwise sends "A command is already running in
// this terminal".
void dispatchTerminalCommand(const std::shared_ptr<wsConn>& conn, const std::string& username,
                             TerminalRequest request);

}  // namespace tolvane
