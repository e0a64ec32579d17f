/*
 * Serves the dashboard's WebSocket: after the permission check and upgrade, a periodic task pushes
 * hardware snapshots while the handler's loop reads action requests. A request that names a table
 * entry and comes from a session with write permission is handed to a detached task, which runs
 * the command through sudo and writes its output to the same connection. A process-wide flag
 * admits one action at a time. The metrics task ends with the handler, while an action holds its
 * own reference to the connection and may run on after it.
 */
#include "terminal/dashboard_ws.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "access/request_auth.h"
#include "access/sessions.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/sched/detached.h"
#include "base/sched/periodic.h"
#include "server/env.h"
#include "server/ws_message.h"
#include "terminal/active_processes.h"
#include "terminal/command_stream.h"
#include "terminal/dashboard_sudo.h"
#include "terminal/hardware_metrics.h"

namespace tolvane {
namespace {

namespace http = base::http;

constexpr auto kMetricsPeriod = std::chrono::seconds(2);

// The fixed actions, in the order the dashboard shows them.
struct dashboardActionSpec {
  std::string_view name;
  std::string_view program;
  std::vector<std::string_view> args;

  // The line shown to the client, such as "sudo apt upgrade -y" for apt_upgrade. It leaves out the
  // sudo options that executeDashboardCommand adds, so it is not the exact argument list.
  std::string display() const {
    std::string line = "sudo " + std::string(program);
    for (std::string_view a : args) {
      line.push_back(' ');
      line += a;
    }
    return std::string(base::text::trimSpace(line));
  }
};

const std::vector<dashboardActionSpec>& dashboardActions() {
  static const std::vector<dashboardActionSpec> actions{
      {"apt_update", "apt", {"update"}},
      {"apt_upgrade", "apt", {"upgrade", "-y"}},
      {"reboot", "reboot", {}},
      {"shutdown", "shutdown", {"-h", "now"}},
  };
  return actions;
}

// The result points into the static table, so it stays valid after the call; null means the name
// is not an action.
const dashboardActionSpec* findAction(std::string_view name) {
  for (const auto& a : dashboardActions()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// At most one action runs in the whole process.
struct ActionLock {
  // Guards only the flag and is not held while a command runs, so a second request is refused at
  // once instead of waiting.
  std::mutex mu;
  bool busy = false;
};
ActionLock& actionLock() {
  static ActionLock* l = new ActionLock;  // never destroyed: actions may outlive main
  return *l;
}

WSMessage errorMessage(std::string text) {
  return WSMessage{.Type = "error", .Message = std::move(text), .Time = wsTimeOfDay(), .IsError = true};
}

bool sessionMayWrite(const Session& session) {
  return std::find(session.Permissions.begin(), session.Permissions.end(), "system:write") !=
         session.Permissions.end();
}

}  // namespace

// A refusal sends a single "error" and neither "start" nor "complete". Results of the writes are
// ignored, so a client that leaves does not stop the command.
void executeDashboardCommand(const std::shared_ptr<wsConn>& conn, std::string_view actionName) {
  const dashboardActionSpec* action = findAction(actionName);
  if (action == nullptr) {
    (void)conn->WriteJSON(errorMessage("Unsupported dashboard action"));
    return;
  }
  // Without a recorded finding nothing is known to allow sudo, so the
  // actions are refused as on a platform that has none.
  auto [availability, recorded] = cachedDashboardSudoAvailability();
  if (!recorded) availability.PlatformUnsupported = true;
  if (!availability.Available) {
    (void)conn->WriteJSON(errorMessage(availability.UnavailableMessage()));
    return;
  }
  {
    std::lock_guard lock(actionLock().mu);
    if (actionLock().busy) {
      (void)conn->WriteJSON(errorMessage("Another dashboard command is already running"));
      return;
    }
    actionLock().busy = true;
  }
  // Declared before the untrack guard and therefore run after it: the next action is admitted only
  // once this one has left the active processes.
  base::Defer clearBusy([] {
    std::lock_guard lock(actionLock().mu);
    actionLock().busy = false;
  });

  const std::string processID = fmt::format("{}_{}", action->name, operationID("").c_str());
  StreamCommand command;
  command.command.path = "sudo";
  const std::optional<std::string> password = lookupAppEnv("SUDO_PASSWORD");
  if (password && !password->empty()) {
    // With -S sudo reads the password from standard input, where the line feed ends it; -k makes
    // it ignore cached credentials, so the password is asked for each time.
    command.command.args = {"-k", "-S", "-p", ""};
    command.command.stdinData = *password + "\n";
  } else {
    // Without a password, -n makes sudo fail rather than wait for an answer nobody can give.
    command.command.args = {"-n"};
  }
  command.command.args.emplace_back(action->program);
  for (std::string_view a : action->args) command.command.args.emplace_back(a);

  command.tracked = trackActiveProcess(processID, command.command);
  base::Defer untrack([&] { untrackActiveProcess(processID); });
  (void)conn->WriteJSON(WSMessage{.Type = "start",
                                  .Command = action->display(),
                                  .Message = "Command started",
                                  .Time = wsTimeOfDay(),
                                  .ProcessID = processID});
  // Used instead of executeWithPipes, which would send a "complete" of its own; the one below also
  // marks failure, so exit code 100 gives "Command failed with exit code 100" with the error flag.
  const int exitCode = runCommandStreaming(*conn, command, processID);
  (void)conn->WriteJSON(WSMessage{
      .Type = "complete",
      .Message = exitCode == 0 ? std::string("Command completed") : fmt::format("Command failed with exit code {}", exitCode),
      .Time = wsTimeOfDay(),
      .ProcessID = processID,
      .ExitCode = exitCode,
      .IsError = exitCode != 0});
}

void handleDashboardWebSocket(http::ResponseWriter& w, http::Request& r) {
  // Checked before the upgrade, while a plain HTTP 403 can still be sent. Reading is enough to
  // connect; write permission is checked for each action.
  SessionRef session = authenticateWebSocketWithPermission(r, "system:read");
  if (!session) {
    http::httpError(w, "Forbidden: System read access required", 403);
    return;
  }
  auto upgraded = wsUpgrader().upgrade(w, r);
  if (!upgraded) {
    base::log::printf("upgrade failed: {}", upgraded.error().message());
    return;
  }
  (*upgraded)->setReadLimit(kDashboardReadLimit);
  auto conn = std::make_shared<wsConn>(std::move(*upgraded));
  // Closes the network side even if a detached action still holds the connection object.
  base::Defer closeOnExit([&] { conn->closeNetwork(); });

  (void)conn->WriteJSON(
      WSMessage{.Type = "connected", .Message = "Dashboard stream connected.", .Time = wsTimeOfDay()});
  if (auto [availability, recorded] = cachedDashboardSudoAvailability(); recorded && !availability.Available) {
    (void)conn->WriteJSON(
        WSMessage{.Type = "notice", .Message = availability.UnavailableMessage(), .Time = wsTimeOfDay()});
  }

  // The metrics task: a snapshot at once, then one per period; a failed send
  // ends it (the read loop notices the closed connection by itself). Its
  // engine is stopped, and a collection in progress waited for, when the
  // handler returns.
  auto sendFailed = std::make_shared<std::atomic<bool>>(false);
  base::sched::PeriodicEngine metrics(
      "dashboard: metrics",
      kMetricsPeriod,
      [conn, sendFailed](const base::Context& ctx) {
        if (sendFailed->load() || ctx.done()) return;
        HardwareSnapshot snapshot = collectHardwareSnapshot();
        // Checked again because the stop may have come during the collection; the snapshot is then
        // dropped.
        if (ctx.done()) return;
        auto sent = conn->WriteJSON(WSMessage{
            .Type = "metrics", .Data = base::json::Raw(base::json::encode(snapshot)), .Time = wsTimeOfDay()});
        // Later ticks see the flag and return before collecting anything.
        if (!sent) sendFailed->store(true);
      },
      base::sched::PeriodicOptions{.runAtStart = true});
  metrics.start();

  while (true) {
    auto message = conn->conn().read();
    if (!message) {
      if (!isExpectedWSClose(&message.error())) {
        base::log::printf("dashboard websocket read error: {}", message.error().message());
      }
      break;
    }
    auto parsed = base::json::parseFirst(message->data);
    // Text that is not a JSON object ends the connection, whereas an unknown action below only
    // earns an "error" and the loop reads on.
    if (!parsed || !parsed->isObject()) {
      const base::Error err =
          parsed ? base::Error("json: a dashboard message must be an object, not " + std::string(parsed->typeName()))
                 : parsed.error();
      if (!isExpectedWSClose(&err)) base::log::printf("dashboard websocket read error: {}", err.message());
      break;
    }
    const base::json::Value* typeValue = parsed->find("type");
    auto typeText = typeValue != nullptr ? typeValue->asString() : std::nullopt;
    // A missing or non-string "type" becomes an empty name, which the table does not hold. The
    // owned string also lets the detached action keep its own copy after the parsed message is
    // gone.
    const std::string type = typeText ? std::string(*typeText) : std::string();
    if (findAction(type) == nullptr) {
      (void)conn->WriteJSON(errorMessage("Unsupported dashboard action"));
      continue;
    }
    if (!sessionMayWrite(*session)) {
      (void)conn->WriteJSON(errorMessage("System write access is required to run dashboard commands"));
      continue;
    }
    // An action outlives the connection that asked for it.
    if (auto started = base::sched::startDetached("dashboard: action",
                                                  [conn, type] { executeDashboardCommand(conn, type); });
        !started) {
      base::log::printf("{}", started.error().message());
    }
  }
  (void)metrics.stop(base::Context::background());
}

}  // namespace tolvane
