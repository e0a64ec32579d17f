/*
 * Runs the command terminal's WebSocket: it authenticates, upgrades, registers a session that
 * others can watch, and then handles client messages one by one on the handler's thread. The type
 * of a message picks its route. Input and resizing go to the input object kept for the connection,
 * while commands and the git, image and compose operations run on detached threads so that reading
 * continues. A command claims that input object before its thread starts and gives it back when it
 * finishes, which is what holds a terminal to one command at a time.
 */
#include "terminal/terminal_ws.h"

#include "access/project_access.h"
#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/sched/detached.h"
#include "server/ws_message.h"
#include "terminal/active_processes.h"
#include "terminal/command_stream.h"
#include "terminal/terminal_admission.h"
#include "terminal/terminal_command_input.h"
#include "terminal/terminal_services.h"
#include "terminal/terminal_sessions.h"

namespace tolvane {
namespace {

namespace http = base::http;
using base::json::Value;

// Runs `task` on a thread of its own (a command or an operation may run for
// as long as its limit). False, with the failure logged, when none starts.
bool startTask(std::string_view name, std::function<void()> task) {
  // A failed start comes back as a value and the task never runs, so a caller that reserved
  // something for it must release it.
  if (auto started = base::sched::startDetached(name, std::move(task)); !started) {
    base::log::printf("{}", started.error().message());
    return false;
  }
  return true;
}

// One of the console's operation streams, run beside the read loop; a
// console built without that stream refuses the operation.
template <class Stream, class Op>
void startOperation(std::string_view name, Stream TerminalServices::*stream, const std::shared_ptr<wsConn>& conn,
                    const std::string& username, Op op) {
  // The task holds its own reference to the connection and its own copies of the name and the
  // operation, since it may outlive the read loop and the message.
  startTask(name, [stream, conn, username, op = std::move(op)] {
    const auto services = terminalServices();
    if (const auto& run = (*services).*stream) {
      run(conn, username, op);
    } else {
      (void)conn->WriteJSON(terminalRefusal("Not implemented"));
    }
  });
}

// The fixed refusals carry no time.
WSMessage fixedRefusal(std::string message) {
  return WSMessage{.Type = "error", .Message = std::move(message), .IsError = true};
}

// A member's text; "" when it is missing or not a text.
std::string textOf(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  auto s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// False also when the member is missing or is not a boolean, so an operation's option is off
// unless the client clearly sets it.
bool boolOf(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  auto b = v != nullptr ? v->asBool() : std::nullopt;
  return b.value_or(false);
}

// Gives 0 for a missing member or one that is not a number.
double numberOf(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  auto d = v != nullptr && v->isNumber() ? v->asDouble() : std::nullopt;
  return d.value_or(0);
}

// On a refusal nothing is dispatched and the terminal's input is not claimed, so the next command
// can follow at once.
void admitAndDispatch(const std::shared_ptr<wsConn>& conn, const std::string& username, TerminalRequest request) {
  auto [prepared, refusal] = prepareTerminalRequest(username, std::move(request));
  if (refusal) {
    (void)conn->WriteJSON(*refusal);
    return;
  }
  dispatchTerminalCommand(conn, username, std::move(prepared));
}

// One client message. Returns nothing: refusals are sent, the rest dropped.
void handleClientMessage(const std::shared_ptr<wsConn>& conn, const std::string& username, const Value& msg) {
  // A missing type reads as "", which is outside the list below and so goes on only for an
  // administrator, as a plain command.
  const std::string type = textOf(msg, "type");
  // The live record decides, message by message.
  std::shared_ptr<const User> user = getUser(username);
  if (!user || !user->Enabled) {
    (void)conn->WriteJSON(fixedRefusal("Use the sandboxed project terminal for this account"));
    return;
  }
  // The types open to every enabled account. The check comes before the branches so that unknown
  // types, which end up on the command path, are held back too: a "developer" may send "execute"
  // but not "git_operation".
  const bool everyoneMay =
      type == "terminal_command" || type == "execute" || type == "terminal_input" || type == "terminal_resize";
  if (user->Role != "admin" && !everyoneMay) {
    (void)conn->WriteJSON(fixedRefusal("Use the sandboxed project terminal for this account"));
    return;
  }

  if (type == "git_operation") {
    GitOperationMessage op{textOf(msg, "url"), textOf(msg, "directory"), textOf(msg, "command"),
                           textOf(msg, "operation")};
    startOperation("terminal: git operation", &TerminalServices::gitOperationStream, conn, username, std::move(op));
    return;
  }
  if (type == "terminal_input") {
    const Value* input = msg.find("input");
    auto text = input != nullptr ? input->asString() : std::nullopt;
    // Input that is too long is dropped whole, not cut, and no reply is sent. The input object is
    // found by the connection's address.
    if (text && text->size() <= kTerminalInputBytes) inputForTerminal(conn.get())->write(*text);
    return;
  }
  if (type == "image_operation") {
    // Asked in addition to the role check above; being an administrator is not taken as the
    // answer.
    if (!userHasAnyProjectFeatureAccess(username, "docker", "write")) {
      (void)conn->WriteJSON(terminalRefusal("Docker write access is required"));
      return;
    }
    ImageOperationMessage op{textOf(msg, "operation"), textOf(msg, "name"), textOf(msg, "tag"), textOf(msg, "path")};
    startOperation("terminal: image operation", &TerminalServices::imageOperationStream, conn, username, std::move(op));
    return;
  }
  if (type == "terminal_resize") {
    // A dimension that is missing arrives as 0.
    inputForTerminal(conn.get())->resize(numberOf(msg, "rows"), numberOf(msg, "cols"));
    return;
  }
  if (type == "terminal_command") {
    TerminalRequest request;
    // Members it does not know are ignored; one of the wrong type drops the
    // whole message.
    if (!base::json::decodeValue(msg, request)) return;
    admitAndDispatch(conn, username, std::move(request));
    return;
  }
  if (type == "compose_operation") {
    ComposeOperationMessage op{textOf(msg, "path"), boolOf(msg, "remove_volumes"), boolOf(msg, "rebuild"),
                               textOf(msg, "operation")};
    startOperation("terminal: compose operation", &TerminalServices::composeOperationStream, conn, username,
                   std::move(op));
    return;
  }

  // "execute" and every other type: a command and its argument list.
  const Value* command = msg.find("command");
  const Value* args = msg.find("args");
  // The list must be present even when empty: a command "ls" without `args` is dropped silently,
  // with `args` [] it goes on.
  if (command == nullptr || !command->isString() || args == nullptr || !args->isArray()) return;
  TerminalRequest request;
  request.Command = std::string(*command->asString());
  for (const Value& a : args->items()) {
    auto s = a.asString();
    // An element that is not a text becomes "" instead of being skipped, so later arguments keep
    // their positions: ["-n", 5, "x"] gives "-n", "", "x".
    request.Args.push_back(s ? std::string(*s) : std::string());
  }
  request.WorkDir = textOf(msg, "workdir");
  request.UsesPty = boolOf(msg, "uses_pty");
  request.Source = textOf(msg, "source");
  admitAndDispatch(conn, username, std::move(request));
}

}  // namespace

void dispatchTerminalCommand(const std::shared_ptr<wsConn>& conn, const std::string& username,
                             TerminalRequest request) {
  const auto input = inputForTerminal(conn.get());
  // Claimed on the read loop's thread, before the task exists, so a second command sent right
  // behind the first is refused and cannot race with it.
  if (!input->begin()) {
    (void)conn->WriteJSON(fixedRefusal("A command is already running in this terminal"));
    return;
  }
  const bool started =
      startTask("terminal: command", [conn, username, input, request = std::move(request)]() mutable {
        executeCommandStream(conn, username, std::move(request), [&] {
          // Ending first frees the terminal for its next command. If the connection closed in the
          // meantime, the read loop left the entry to be forgotten here. The captured `conn` keeps
          // the object alive, so its address cannot be reused while it still serves as the key.
          input->end();
          if (input->closed()) forgetTerminalInput(conn.get());
        });
      });
  // Without a task the callback above never runs, and the terminal would refuse every later
  // command as already running.
  if (!started) input->end();
}

void handleTerminalWebSocket(http::ResponseWriter& w, http::Request& r) {
  SessionRef session = authenticateWebSocketWithPermission(r, "shell:read");
  if (!session) {
    http::httpError(w, "Forbidden: Terminal Read access required", 403);
    return;
  }
  auto upgraded = wsUpgrader().upgrade(w, r);
  if (!upgraded) {
    base::log::printf("upgrade failed: {}", upgraded.error().message());
    return;
  }
  (*upgraded)->setReadLimit(kTerminalReadLimit);
  auto conn = std::make_shared<wsConn>(std::move(*upgraded));
  const std::string username = session->Username;
  auto releaseOwnership = ownOperationsConnection(username, conn);

  const std::string sessionID = operationID("terminal_" + username + "_");
  // From here on the "output" messages written to this connection are fed to the session of this
  // id.
  conn->setSessionID(sessionID);
  // Unbound at first, so only administrators can watch it until a project is set.
  registerTerminalSession(sessionID, username, kRestrictedTerminalSession, std::nullopt);
  (void)conn->WriteJSON(WSMessage{
      .Type = "connected", .Message = "Terminal WebSocket connected. Ready for commands!", .Time = wsTimeOfDay()});

  while (true) {
    auto message = conn->conn().read();
    if (!message) {
      // An ordinary close by the client also arrives as a read error, but is not logged.
      if (!isExpectedWSClose(&message.error())) {
        base::log::printf("terminal websocket read error: {}", message.error().message());
      }
      break;
    }
    // Only the first JSON value counts; `null` reads as an empty object.
    auto parsed = base::json::parseFirst(message->data);
    // An empty object has no type and no command, so `null` does not end the connection.
    if (parsed && parsed->isNull()) parsed = Value::object();
    // Text that does not parse, or a value such as [1], ends the connection, whereas an object
    // with unusable members costs only that message.
    if (!parsed || !parsed->isObject()) {
      const base::Error err =
          parsed ? base::Error("json: a terminal message must be an object, not " + std::string(parsed->typeName()))
                 : parsed.error();
      if (!isExpectedWSClose(&err)) base::log::printf("terminal websocket read error: {}", err.message());
      break;
    }
    handleClientMessage(conn, username, *parsed);
  }

  // Watchers learn of the end first. A command still running on its own thread may write more
  // output, but the id no longer finds a session to feed.
  unregisterTerminalSession(sessionID);
  releaseOwnership();
  const auto input = inputForTerminal(conn.get());
  // A true result leaves the entry to the completion callback of the running command; otherwise no
  // callback is due and it is forgotten here.
  if (!input->close()) forgetTerminalInput(conn.get());
  conn->closeNetwork();
}

}  // namespace tolvane
