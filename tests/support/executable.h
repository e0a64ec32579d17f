// Runs the real console executable (or another program) as a child process
// for end-to-end tests: a working directory and environment the test
// chooses, standard input from memory, standard output and error captured,
// and a time limit after which the child's process group is killed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tolvane::testing {

struct RunOptions {
  std::vector<std::string> args;                  // without the program name
  std::map<std::string, std::string> env;         // the whole environment
  std::string dir;                                // working directory ("" = current)
  std::string stdinData;
  std::chrono::milliseconds timeout{20000};
  std::string program = TOLVANE_EXECUTABLE;        // what to run (absolute path)
};

struct RunResult {
  int status = -1;         // exit status; -1 after a signal
  bool timedOut = false;   // killed at the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs the program and waits for it; never throws.
RunResult runExecutable(const RunOptions& options);

// Standard error without the "2006/01/02 15:04:05 " prefix of log lines, so
// tests can compare whole lines.
std::string stripLogTimes(const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything below it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `path()/name` (creating nothing else).
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace tolvane::testing
