// Compose operations (up, down, logs, status, validate) on a Compose file
// the caller names, over HTTP (one answer with the command's output) and
// over the terminal WebSocket (start, output lines, completion). Every run
// is fed the validated model on standard input, never the file, without
// the console's sensitive variables; up and down hold the Compose lock of
// their file and a second one on the same file is refused at once.
#pragma once

#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "server/ws_conn.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// POST /api/docker/compose/{operation} (signed-in guard). Statuses: 403 for
// a missing "index:read"/"index:write", the volume capability, an
// authorisation or validation refusal; 409 while the file's lock is held;
// 200 otherwise, also for a bad body ("Invalid request body"), a file that
// does not resolve, an unknown operation ("Invalid operation") and a
// failing command (`success` false, `data` its output, `error` the run's).
void composeOperationHandler(base::http::ResponseWriter& w, base::http::Request& r);

// Runs `op` for `username` on the connection as operation
// "compose_<op>_<ns>": "start", then either one "error" (a refusal) or the
// command's lines and "complete", then the time-out "error" when the
// command limit struck. Returns when done. Only administrators' terminals
// start it.
void composeOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                            const ComposeOperationMessage& op);

}  // namespace tolvane
