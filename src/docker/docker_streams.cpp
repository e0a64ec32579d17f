/*
 * Turns an image operation request into docker arguments and runs docker with its output streamed
 * to a WebSocket connection. The "start" message goes out before the arguments are checked, so a
 * refusal arrives as an error under a process ID the client already has. An accepted command is
 * tracked under that same ID while it runs, and the call blocks until the stream has ended.
 */
#include "docker/docker_streams.h"

#include <fmt/core.h>

#include "access/project_access.h"
#include "git/git_common.h"
#include "server/ws_message.h"
#include "terminal/active_processes.h"
#include "terminal/command_stream.h"
#include "terminal/exec_timeout.h"

namespace tolvane {
namespace {

// The docker arguments of `op`, or the refusal text.
base::Result<std::vector<std::string>> imageArgs(const std::string& username, const ImageOperationMessage& op) {
  // These values become bare docker arguments, where a leading dash would read as an option, so
  // each one is checked before it enters the argument list.
  auto check = [](std::string_view label, std::string_view value) { return rejectFlagArg(label, value); };
  const std::string& operation = op.operation;
  if (operation == "tag") {
    if (auto ok = check("image name", op.name); !ok) return base::fail(std::move(ok.error()));
    if (auto ok = check("target tag", op.tag); !ok) return base::fail(std::move(ok.error()));
    return std::vector<std::string>{"tag", op.name, op.tag};
  }
  if (operation == "pull" || operation == "push" || operation == "remove") {
    if (auto ok = check("image name", op.name); !ok) return base::fail(std::move(ok.error()));
    return std::vector<std::string>{operation == "remove" ? "rmi" : operation, op.name};
  }
  if (operation == "build") {
    const std::string name = op.name.empty() ? "myapp:latest" : op.name;
    if (auto ok = check("image name", name); !ok) return base::fail(std::move(ok.error()));
    const std::string path = op.path.empty() ? "." : op.path;
    // The defaults are filled in first, so the default name and path pass the same checks as given
    // ones.
    if (auto ok = check("path", path); !ok) return base::fail(std::move(ok.error()));
    auto context = authorizeImageBuildContext(username, path);
    if (!context) return base::fail(std::move(context.error()));
    // The build uses the context returned by the authorization, not the path from the message.
    return std::vector<std::string>{"build", "-t", name, "--progress", "plain", *context};
  }
  return base::fail("Invalid image operation");
}

}  // namespace

void imageOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                          const ImageOperationMessage& op) {
  const std::string processID = operationID("image_" + op.operation + "_");
  (void)conn->WriteJSON(WSMessage{
      .Type = "start", .Command = "docker " + op.operation, .Time = wsTimeOfDay(), .ProcessID = processID});
  auto args = imageArgs(username, op);
  if (!args) {
    (void)conn->WriteJSON(WSMessage{.Type = "error",
                                    .Message = args.error().message(),
                                    .Time = wsTimeOfDay(),
                                    .ProcessID = processID,
                                    .IsError = true});
    return;
  }
  // A deadline of its own: closing the terminal does not end the command.
  auto [ctx, cancel] = commandDeadline();
  base::Defer endDeadline(cancel);
  StreamCommand command;
  command.ctx = ctx;
  command.command.path = "docker";
  command.command.args = std::move(*args);
  command.tracked = trackActiveProcess(processID, command.command);
  // Deferred calls run in reverse order, so the process is untracked before the deadline is
  // cancelled. Both happen after the timeout report, which therefore sees the context before this
  // cancellation.
  base::Defer untrack([&] { untrackActiveProcess(processID); });
  executeWithPipes(*conn, command, processID);
  (void)reportIfTimedOut(ctx, *conn, processID, "docker image " + op.operation);
}

}  // namespace tolvane
