// The one message shape of every console WebSocket stream (the command
// terminal and its watchers, the interactive shell, the dashboard, the audit
// stream, and the git, Compose and image streams that run inside the
// terminal), and the time of day every message carries.
#pragma once

#include <string>

#include "base/json/json.h"

namespace tolvane {

// One JSON text message from the console to a browser. Members are written
// in this order; `type`, `time` and `exit_code` always, the others only when
// set. `Time` is the local time of day ("15:04:05") at which the message was
// built, and stays empty in the fixed refusals.
struct WSMessage {
  std::string Type;
  std::string Command;
  std::string Message;
  base::json::Raw Data;
  std::string Error;
  std::string Code;
  // The encoded change status of a git work tree (a `GitChangeStatus`).
  base::json::Raw GitStatus;
  std::string GitIntent;
  std::string Time;
  std::string ProcessID;
  int ExitCode = 0;
  bool IsError = false;
  bool UsesPty = false;
};

// The local time of day as "HH:MM:SS" (24-hour clock). Cheap: the text is
// rebuilt at most once per second.
std::string wsTimeOfDay();

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::WSMessage> {
  using T = tolvane::WSMessage;
  static constexpr auto list = std::make_tuple(
      field("type", &T::Type), field("command", &T::Command, omitEmpty), field("message", &T::Message, omitEmpty),
      field("data", &T::Data, omitEmpty), field("error", &T::Error, omitEmpty), field("code", &T::Code, omitEmpty),
      field("git_status", &T::GitStatus, omitEmpty), field("git_intent", &T::GitIntent, omitEmpty),
      field("time", &T::Time), field("process_id", &T::ProcessID, omitEmpty), field("exit_code", &T::ExitCode),
      field("is_error", &T::IsError, omitEmpty), field("uses_pty", &T::UsesPty, omitEmpty));
};
