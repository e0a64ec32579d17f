// A console run in a temporary working directory with a clean environment
// that points every host-wide file the console reads at that directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/executable.h"

namespace tolvane::testing {

struct ConsoleRun {
  TempDir dir;
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir.path()},
      {"TOLVANE_SYSTEMD_ENV_PATH", dir.path() + "/service.env"},
      {"TOLVANE_SYSTEMD_UNIT_PATH", dir.path() + "/tolvane.service"},
  };

  RunResult run(std::vector<std::string> args, std::string stdinData = "") const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.dir = dir.path();
    o.stdinData = std::move(stdinData);
    return runExecutable(o);
  }

  // Runs the console in a private mount namespace after `setup` (shell
  // commands) has run there, so host-wide paths can be staged without
  // touching the host. Status 97 from `setup` means the namespace could not
  // be prepared.
  RunResult runInMountNamespace(const std::string& setup, std::vector<std::string> args) const {
    RunOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"-m", "--propagation", "private", "/bin/sh", "-c", setup + " || exit 97; exec \"$CONSOLE_BIN\" \"$@\"",
              "sh"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.env["CONSOLE_BIN"] = TOLVANE_EXECUTABLE;
    o.dir = dir.path();
    return runExecutable(o);
  }
};

// Lines of standard error without log time stamps.
inline std::vector<std::string> logLines(const RunResult& r) {
  std::vector<std::string> lines;
  std::string text = stripLogTimes(r.err);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

inline bool hasLine(const RunResult& r, const std::string& line) {
  for (const auto& l : logLines(r)) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace tolvane::testing
