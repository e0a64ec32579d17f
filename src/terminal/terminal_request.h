// One command for a terminal to run: what the client sent, and what the
// admission added to it. The admission's fields have no JSON name, so no
// client can set them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace tolvane {

struct TerminalRequest {
  // Program and arguments (the admission may replace them).
  std::string Command;
  std::vector<std::string> Args;
  // The requested working directory; the admission replaces it by the
  // resolved one.
  std::string WorkDir;
  bool UsesPty = false;
  // The user-interface control that sent the command; never used here.
  std::string Source;

  // ---- set by the admission only ----
  // The line as typed, trimmed (non-administrators only).
  std::string display;
  // An enabled administrator's request: unsandboxed, administrator
  // environment.
  bool admin = false;
  // The project root with links resolved, and the validated line, for the
  // project terminal sandbox.
  std::string sandboxRoot;
  std::string sandboxLine;
  bool sandboxWrite = false;
  // The user's operations generation at admission.
  uint64_t generation = 0;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::TerminalRequest> {
  using T = tolvane::TerminalRequest;
  static constexpr auto list =
      std::make_tuple(field("command", &T::Command), field("args", &T::Args), field("workdir", &T::WorkDir, omitEmpty),
                      field("uses_pty", &T::UsesPty, omitEmpty), field("source", &T::Source, omitEmpty));
};
