// The Docker streams the command terminal starts: a Compose operation for one
// Compose file and a docker image operation, each streamed into the terminal
// as "start", output lines and "complete".
#pragma once

#include <memory>
#include <string>

#include "docker/compose_operations.h"
#include "server/ws_conn.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// Runs the image operation (pull, push, build, tag or remove) of `op` for
// `username` on the connection; returns when done.
void imageOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                          const ImageOperationMessage& op);

}  // namespace tolvane
