// The streamed runner: a command's output sent to a WebSocket line by line
// as `WSMessage` values, for the command terminal, the git, Compose and
// image streams and the dashboard actions. Every streamed command is in the
// running-operations registry while it runs.
//
// Writes to a connection that has gone fail silently: the runner keeps
// reading (so the command never blocks on a full pipe) until it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/ws_conn.h"
#include "terminal/terminal_request.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The longest line forwarded, with its line feed. A longer line ends the
// forwarding of its stream; the rest of that stream is read and dropped.
inline constexpr std::size_t kStreamLineBytes = 1024 * 1024;

// Runs an admitted request for `username` on a connection of the command
// terminal, as operation "proc_<ns>": binds the connection's session to the
// project of the working directory, sends "start", refuses a
// non-administrator's request that has no sandbox (an internal fault:
// logged, "error", no "complete"), applies the sudo password feed, limits
// the run with `commandDeadline()`, hands the cancel to the connection's
// input state and the user's operations registration, and streams it
// through pipes (or, when it wants one and has no sudo input, a
// pseudo-terminal). Returns when the command has ended.
//
// `finished` runs exactly once, after the command's registrations are
// released and before "complete" is sent, so a client that answers
// "complete" with its next command finds the terminal free.
void executeCommandStream(const std::shared_ptr<wsConn>& conn, const std::string& username, TerminalRequest request,
                          const std::function<void()>& finished = {});

// Starts the command and streams standard output as "output" and standard
// error as "error" (with the error flag) in arrival order, then sends
// "complete" "Command completed" with the exit code: 0, the exit status (-1
// after a signal), or 1 for anything else, including a start failure
// ("Failed to start command: ..." first).
void executeWithPipes(wsConn& conn, StreamCommand& command, std::string_view processID);

// As `executeWithPipes` without the "complete" message; returns the exit
// code.
int runCommandStreaming(wsConn& conn, StreamCommand& command, std::string_view processID);

// When `ctx` has ended (by its deadline or a cancel), sends the "error"
// message "<label> timed out after <limit> and was terminated. If this is
// expected for your workload, raise TOLVANE_COMMAND_TIMEOUT." with the time,
// `processID` and the error flag, logs "exec: <label> timed out after
// <limit> (process=<id>)" and returns true. Otherwise sends nothing and
// returns false.
bool reportIfTimedOut(const base::Context& ctx, wsConn& conn, std::string_view processID, std::string_view label);

// Starts the command on a pseudo-terminal through the sandbox. This build
// has none: sends "error" "Failed to start PTY: <error>", and no "complete".
void executeWithPTY(wsConn& conn, StreamCommand& command, std::string_view processID);

}  // namespace tolvane
