// The docker and docker-compose programs as tests see them: the
// `fake-docker` test program, copied into one folder per test binary that a
// GoogleTest environment puts first on PATH before the first test runs.
// A `FakeDocker` object gives the current test its own scenario (the rules
// that answer calls) and call log, and empties both again when it goes.
// One FakeDocker at a time per test binary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

// One rule of a scenario. It matches a call when every part given matches:
// the program name ("docker", "docker-compose"; empty matches both), the
// whole argument list (`exact`), its first arguments (`prefix`) and an RE2
// pattern searched in the arguments joined by blanks (`pattern`). Rules are
// tried in the order added; the first that matches answers.
struct FakeDockerRule {
  std::string program;
  std::optional<std::vector<std::string>> exact;
  std::optional<std::vector<std::string>> prefix;
  std::string pattern;

  // The answer: after `delay` seconds, standard output (`stdoutText`, then
  // the contents of `stdoutFile`, then standard input when `echoStdin`),
  // standard error, then the exit code. `holdPipe` leaves a grandchild
  // outside the process group that keeps standard output open that many
  // seconds (its pid in `FakeDocker::holderPid`); `signal` ends the program
  // with that signal instead of an exit.
  std::string stdoutText;
  std::string stdoutFile;
  std::string stderrText;
  int exitCode = 0;
  double delay = 0;
  bool echoStdin = false;
  double holdPipe = 0;
  int signal = 0;
};

// One call as the program saw it.
struct FakeDockerCall {
  std::string program;
  std::vector<std::string> argv;  // without the program name
  std::string dir;                // working directory
  std::string stdinData;
  std::vector<std::string> envNames;  // every variable's name, in order
  // DOCKER_HOST, DOCKER_CONFIG, BUILDX_CONFIG and PATH, when set.
  std::map<std::string, std::string> env;

  // The arguments joined by blanks.
  std::string line() const;
  bool hasEnv(std::string_view name) const;
};

class FakeDocker {
 public:
  // Starts the test with no rules (every call exits 0 silently) and an
  // empty call log.
  FakeDocker();
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  // Adds a rule after those already there.
  FakeDocker& on(FakeDockerRule rule);
  // Shorthands: a rule matching `pattern` that prints `out` (exit `code`).
  FakeDocker& answer(std::string pattern, std::string out, int code = 0);
  // Drops every rule.
  void clearRules();

  // The calls so far, in order; those whose joined arguments contain a
  // match of the RE2 `pattern`; the last of them; how many.
  std::vector<FakeDockerCall> calls() const;
  std::vector<FakeDockerCall> calls(std::string_view pattern) const;
  std::optional<FakeDockerCall> lastCall(std::string_view pattern) const;
  int countCalls(std::string_view pattern) const;
  void clearCalls();

  // The folder holding the programs (first on PATH).
  static std::string binDir();
  // The test process's PATH (the programs' folder first), for consoles
  // started as child processes.
  static std::string path();
  // The pid of the last `holdPipe` grandchild; -1 when none.
  int holderPid() const;

 private:
  void writeScenario() const;
  std::vector<FakeDockerRule> rules_;
};

}  // namespace tolvane::testing
