/*
 * Runs an interactive shell behind a WebSocket. The handler checks rights and settles the working
 * directory before it upgrades the connection, then starts the shell, wrapped in the project
 * sandbox for users who are not administrators. From there two loops share the connection and the
 * shell: a relay thread sends output, and the handler's own thread feeds input. Each can end the
 * other, as the end of the output closes the socket and the end of the input kills the shell.
 * Clean-ups are deferred as things are acquired, so an early return undoes just what was done so
 * far.
 */
#include "terminal/shell_ws.h"

#include <thread>

#include <fmt/core.h>

#include "access/project_access.h"
#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "server/operations_registry.h"
#include "server/ws_conn.h"
#include "server/ws_message.h"
#include "store/permissions.h"
#include "terminal/active_processes.h"
#include "terminal/terminal_admission.h"
#include "terminal/terminal_sessions.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;
using base::json::Value;

// `mu` guards `starter`, which may be set while a connection is being served.
struct StarterSlot {
  std::mutex mu;
  ShellTerminalStarter starter;
};
StarterSlot& starterSlot() {
  static StarterSlot* s = new StarterSlot;  // never destroyed: shells may outlive main
  return *s;
}

base::Result<std::unique_ptr<ShellTerminal>> startShellTerminal(const StreamCommand& command) {
  ShellTerminalStarter starter;
  {
    std::lock_guard lock(starterSlot().mu);
    // Copied out so that the starter is called without the lock; a slow start then blocks no one,
    // and a starter may itself set another.
    starter = starterSlot().starter;
  }
  if (starter) return starter(command);
  const auto services = terminalServices();
  return base::fail(services->startProjectTerminalPTY ? services->startProjectTerminalPTY(command)
                                                            : base::Error("unsupported"));
}

// Role exactly "admin" or full terminal access, on the live record.
bool mayUseShell(const User* user) {
  // The null check must come first. A disabled account is refused even with the admin role.
  return user != nullptr && user->Enabled && (user->Role == "admin" || userTerminalAccess(*user) == "full");
}

bool liveShellAccess(const std::string& username) {
  // Looks the user up anew at each call, so a change of role takes effect on an open connection.
  std::shared_ptr<const User> user = getUser(username);
  return mayUseShell(user.get());
}

std::string shellProgram() {
  auto info = base::fsx::stat("/bin/bash");
  // Only a definite "does not exist" selects sh; with any other stat error bash is still tried.
  if (!info && base::isNotExist(info.error())) return "/bin/sh";
  return "/bin/bash";
}

// The result is a view into `object`, which must outlive it. A missing key gives nullopt.
std::optional<std::string_view> textMember(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr ? v->asString() : std::nullopt;
}

// The fixed refusals carry no time.
WSMessage untimedError(std::string message) { return WSMessage{.Type = "error", .Message = std::move(message)}; }

// For failures during a session: unlike untimedError it sets the time and the error flag.
WSMessage timedError(std::string message) {
  return WSMessage{.Type = "error", .Message = std::move(message), .Time = wsTimeOfDay(), .IsError = true};
}

}  // namespace

// An empty function removes the replacement, since startShellTerminal tests for one before it
// calls it.
void setShellTerminalStarterForTesting(ShellTerminalStarter starter) {
  std::lock_guard lock(starterSlot().mu);
  starterSlot().starter = std::move(starter);
}

void handleShellWebSocket(http::ResponseWriter& w, http::Request& r) {
  // ---- admission (plain 403 refusals, nothing upgraded) ----
  SessionRef session = authenticateWebSocketWithPermission(r, "shell:write");
  if (!session) {
    http::httpError(w, "Forbidden: Shell write access required", 403);
    return;
  }
  const std::string username = session->Username;
  // Taken before the user's record is read: a number taken later could already count a change that
  // the checks below did not see.
  const uint64_t generation = operationsGeneration(username);
  std::shared_ptr<const User> user = getUser(username);
  if (!mayUseShell(user.get())) {
    http::httpError(w, "Forbidden: Terminal Full access required", 403);
    return;
  }
  const bool admin = user->Role == "admin";

  std::string workDir;
  const std::string projectRoot(text::trimSpace(r.query("project_root_path")));
  const std::string wsPath(text::trimSpace(r.query("ws_path")));
  // The project root takes precedence over ws_path. With neither, workDir stays empty, which an
  // administrator may have but the sandbox branch refuses.
  if (!projectRoot.empty()) {
    std::shared_ptr<const User> again = getUser(username);
    bool found = false;
    if (again) {
      for (const RepositoryConfig& repository : again->Repositories) {
        const std::string resolved = resolveRepositoryRootPath(repository);
        // Either spelling of the path is accepted, the configured or the resolved one, but the
        // shell gets the resolved one.
        if (repository.ProjectRootPath == projectRoot || resolved == projectRoot) {
          workDir = resolved;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      http::httpError(w, "Forbidden", 403);
      return;
    }
  } else if (!wsPath.empty()) {
    const auto services = terminalServices();
    std::optional<std::string> dir =
        services->scopedShellDirectory ? services->scopedShellDirectory(username, wsPath) : std::nullopt;
    if (!dir) {
      http::httpError(w, "Forbidden", 403);
      return;
    }
    workDir = std::move(*dir);
  }

  // ---- start ----
  auto upgraded = wsUpgrader().upgrade(w, r);
  if (!upgraded) {
    base::log::printf("upgrade failed: {}", upgraded.error().message());
    return;
  }
  (*upgraded)->setReadLimit(kShellReadLimit);
  // Shared, because the relay thread holds the connection as well.
  auto conn = std::make_shared<wsConn>(std::move(*upgraded));
  // Clean-ups run in reverse order of registration, the WebSocket's close
  // last of all.
  base::Defer closeConnection([&] { conn->closeNetwork(); });
  auto releaseConnection = ownOperationsConnection(username, conn);
  base::Defer releaseConnectionOnExit(releaseConnection);

  const std::string program = shellProgram();
  // A context of its own, cancelled when the handler returns or through the `cancel` handed to the
  // operations registry.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  base::Defer cancelOnExit(cancel);

  StreamCommand command;
  command.ctx = ctx;
  command.command.path = program;

  std::function<void()> releaseLease;
  // Captures the variable by reference, so it sees a lease assigned later and does nothing while
  // there is none. Being registered before the start, it runs after the shell has been killed.
  base::Defer releaseLeaseOnExit([&] {
    if (releaseLease) releaseLease();
  });
  std::optional<int64_t> sessionProject;
  if (!admin) {
    auto project = projectForContainedPath(username, workDir);
    if (!project || workDir.empty()) {
      (void)conn->WriteJSON(untimedError("Select an assigned project directory"));
      return;
    }
    // exec lets the interactive shell take the place of the shell that runs this line, leaving no
    // extra process between. The bash options skip the startup files.
    const std::string line =
        program == "/bin/bash" ? "exec /bin/bash --noprofile --norc -i" : "exec /bin/sh -i";
    const auto services = terminalServices();
    base::Result<ProjectTerminalCommand> sandboxed =
        services->projectTerminalCommand
            ? services->projectTerminalCommand(ctx, username, project->root, workDir, true, line, generation, true)
            : base::fail("Project terminal sandbox is unavailable");
    if (!sandboxed) {
      (void)conn->WriteJSON(untimedError(sandboxed.error().message()));
      return;
    }
    // Replaces the whole command built above, context and program included, so the directory must
    // be set after this.
    command = std::move(sandboxed->command);
    releaseLease = std::move(sandboxed->release);
    if (auto live = getUser(username)) sessionProject = projectIDForWorkDir(workDir, *live);
  }
  if (!workDir.empty()) command.command.dir = workDir;
  if (admin) {
    // Only for administrators; in the other case the environment is the one that came with the
    // sandbox's command.
    std::vector<std::string> env = adminTerminalCommandEnv();
    env.emplace_back("BASH_SILENCE_DEPRECATION_WARNING=1");
    env.emplace_back("TERM=xterm-256color");
    command.command.env = std::move(env);
  }

  // The shell is registered under its session id, which is also its
  // operation id, so the running-operations list can stop it by that id.
  const std::string sessionID = fmt::format("shell_{}_{}", username, operationID(""));
  auto releaseCommand = ownOperationsCommand(username, sessionID, cancel, generation);
  base::Defer releaseCommandOnExit(releaseCommand);

  auto started = startShellTerminal(command);
  if (!started) {
    (void)conn->WriteJSON(timedError(fmt::format("Failed to start shell: {}", started.error().message())));
    return;
  }
  // Turned into a shared pointer, since the relay thread uses the shell too.
  std::shared_ptr<ShellTerminal> shell = std::move(*started);
  // A cancel (the running-operations list, a moved-on generation) ends the
  // shell: the relay then sees the end of its output and closes the socket.
  auto stopWatch = ctx.onDone([process = shell->process()] { (void)process.kill(); });
  // On the normal path the shell has already been killed and closed at the end of the handler, so
  // both calls must bear being repeated.
  base::Defer killOnExit([&] {
    shell->close();
    (void)shell->process().kill();
  });

  ActiveProcessRef tracked = trackActiveProcess(sessionID, command.command);
  tracked->started(shell->process());
  base::Defer untrack([&] { untrackActiveProcess(sessionID); });
  conn->setSessionID(sessionID);
  registerTerminalSession(sessionID, username, kShellTerminalSession, admin ? std::nullopt : sessionProject);
  base::Defer unregister([&] { unregisterTerminalSession(sessionID); });

  (void)conn->WriteJSON(WSMessage{.Type = "connected",
                                  .Message = "Interactive shell connected. Type commands and press Enter.",
                                  .Time = wsTimeOfDay()});

  // The output relay: every read is one "output" message, sent at once.
  std::thread relay([conn, shell] {
    std::string buffer(kShellOutputChunk, '\0');
    while (true) {
      auto n = shell->read(buffer.data(), buffer.size());
      if (!n) return;  // a failing terminal ends quietly
      // Zero bytes mean the end of the output. Closing the network then wakes the input loop from
      // its blocking read, which would otherwise wait for the client.
      if (*n == 0) {
        (void)conn->WriteJSON(
            WSMessage{.Type = "disconnected", .Message = "Shell session ended", .Time = wsTimeOfDay()});
        conn->closeNetwork();
        return;
      }
      (void)conn->WriteJSON(
          WSMessage{.Type = "output", .Message = buffer.substr(0, *n), .Time = wsTimeOfDay()});
    }
  });

  // ---- input loop ----
  while (true) {
    // Leave this loop by break, not by return: the relay thread has to be joined below, and
    // destroying a std::thread that is still joinable ends the program.
    auto message = conn->conn().read();
    if (!message) {
      if (!isExpectedWSClose(&message.error())) {
        base::log::printf("shell websocket read error: {}", message.error().message());
      }
      break;
    }
    auto parsed = base::json::parse(message->data);
    // Malformed JSON, or a valid value such as [1] that is not an object, ends the session rather
    // than being skipped.
    if (!parsed || !parsed->isObject()) {
      const base::Error err =
          parsed ? base::Error("json: a shell message must be an object, not " + std::string(parsed->typeName()))
                 : parsed.error();
      base::log::printf("shell websocket read error: {}", err.message());
      break;
    }
    if (textMember(*parsed, "type") == std::optional<std::string_view>("resize")) continue;

    const std::optional<std::string_view> signal = textMember(*parsed, "signal");
    const std::optional<std::string_view> input = textMember(*parsed, "input");
    if (!signal && !input) continue;
    // Rights are those of the live record, message by message.
    if (!liveShellAccess(username)) {
      (void)conn->WriteJSON(timedError("Full terminal access is required"));
      // The refused message is dropped but the loop goes on, so rights that are given back count
      // from the next message.
      continue;
    }
    // Sends the byte that a terminal turns into an interrupt for the foreground job, so the shell
    // itself lives on. Any input in the same message is ignored.
    if (signal == std::optional<std::string_view>("SIGINT")) {
      if (auto wrote = shell->write("\x03"); !wrote) {
        (void)conn->WriteJSON(timedError(fmt::format("Failed to send Ctrl+C: {}", wrote.error().message())));
      } else {
        (void)conn->WriteJSON(
            WSMessage{.Type = "signal", .Message = "Ctrl+C sent to shell session", .Time = wsTimeOfDay()});
      }
      continue;
    }
    if (!input) continue;
    // The message must be this word alone: "exit\r" matches after trimming, "exit 1" is passed on
    // as ordinary input.
    if (text::trimSpace(*input) == "exit") {
      (void)shell->write("exit\n");
      break;
    }
    (void)shell->write(*input);  // a shell that has gone is noticed by the relay
  }

  // ---- end: stop the shell, then wait for its output to drain ----
  (void)shell->process().kill();
  // The connection is still open here, so the relay can send the last output; it closes in the
  // deferred clean-ups, after the join.
  shell->wait();
  shell->close();
  relay.join();
}

}  // namespace tolvane
