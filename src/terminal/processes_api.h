// The running-operations list and its kill action: administrators see every
// registered command beside the console's own process; a user stops the
// commands he started (an administrator any command).
#pragma once

#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// One entry of the list.
struct ProcessInfo {
  std::string ID;
  // The program as given, then its arguments, joined with blanks.
  std::string Command;
  // The process id; -1 until the command has started.
  int PID = -1;
  // "service" for the console itself, "operation" for registered commands.
  std::string Kind;
  // The process id is above 0 (never for the console itself).
  bool CanKill = false;
};

// The console's own entry first, then every registered operation in
// ascending byte order of its id. Holds the registry's read lock while it
// reads the entries.
std::vector<ProcessInfo> listProcessInfos();

// GET /api/processes (behind the administrator guard): always 200 with the
// list as `data`.
void listProcesses(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/processes/{id}/kill (behind "shell:read"): 200 "Process not
// found" (`success` false) for an unknown id; plain 403 "Forbidden: this
// process belongs to another user" for a non-administrator who did not
// start it; else runs the caller's own cancel action or, for an
// administrator without one, kills the process group directly, and answers
// "Process <id> killed" without waiting for the process to end.
void killProcess(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ProcessInfo> {
  using T = tolvane::ProcessInfo;
  static constexpr auto list = std::make_tuple(field("id", &T::ID), field("command", &T::Command),
                                               field("pid", &T::PID), field("kind", &T::Kind),
                                               field("can_kill", &T::CanKill));
};
