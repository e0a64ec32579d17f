#include "terminal/processes_api.h"

#include <unistd.h>

#include <fmt/core.h>

#include "access/request_auth.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/operations_registry.h"
#include "terminal/active_processes.h"

namespace tolvane {

namespace http = base::http;

std::vector<ProcessInfo> listProcessInfos() {
  std::vector<ProcessInfo> out;
  out.push_back(ProcessInfo{.ID = "tolvane-service",
                            .Command = "Tolvane Manager service",
                            .PID = static_cast<int>(::getpid()),
                            .Kind = "service",
                            .CanKill = false});
  // The registry hands its entries over in id order under its read lock.
  for (const auto& [id, entry] : listActiveProcesses()) {
    std::string command;
    for (const std::string& word : entry->argv()) {
      if (!command.empty()) command.push_back(' ');
      command += word;
    }
    const int pid = entry->pid();
    out.push_back(ProcessInfo{.ID = id, .Command = std::move(command), .PID = pid, .Kind = "operation",
                              .CanKill = pid > 0});
  }
  return out;
}

void listProcesses(http::ResponseWriter& w, http::Request&) {
  writeAdminData(w, 200, "", listProcessInfos());
}

void killProcess(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.pathVar("id"));
  ActiveProcessRef entry = lookupActiveProcess(id);
  if (!entry) {
    writeAPIError(w, 200, "Process not found");
    return;
  }
  // Looked up after the registry's lock is released: the two locks are
  // never held together.
  std::function<void()> ownCancel = lookupOperationsCommand(r.headers().get("X-Username"), id);
  if (!isAdminRequest(r)) {
    if (!ownCancel) {
      http::httpError(w, "Forbidden: this process belongs to another user", 403);
      return;
    }
    ownCancel();
  } else if (ownCancel) {
    ownCancel();
  } else if (const base::exec::ProcessRef process = entry->process(); process.pid() > 0) {
    // A process that has just ended is still listed until its owner untracks
    // it; killing it then does nothing.
    (void)process.kill();
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .message = fmt::format("Process {} killed", id)});
}

}  // namespace tolvane
