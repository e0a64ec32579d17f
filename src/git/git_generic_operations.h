// The generic git endpoint: eight fixed operations (status, log, branches,
// fetch, pull, push, checkout, clone) run on request, either answered with
// git's whole output over HTTP or streamed line by line into a command
// terminal. Both forms resolve the project, check the caller's rights, take
// the repository's try-lock for operations that change it, apply the pull
// and push guard, register the running command in `activeProcesses`, and
// classify a failure into the git engine's codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "server/ws_conn.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The body of POST /api/git/{operation}.
struct GitRequest {
  std::string URL;        // the remote (clone only)
  std::string Directory;  // the project's root path as the client knows it
  std::string Command;    // the branch (checkout only)
};

// Where the HTTP clone puts its repositories: "/root/repos" unless a test
// replaced it.
std::string gitGenericCloneBase();
// Replaces the clone base and returns the previous one (tests only).
std::string setGitGenericCloneBase(std::string path);

// Creates `path` with its missing parents (mode 0755) when nothing is
// there; when it exists, prints "Directory already exists: <path>" on the
// process's standard output (not the log). Returns `path`. Failures: "failed
// to create directory: <err>", "error checking directory: <err>" when the
// look-up itself fails.
base::Result<std::string> CreateDirIfNotExists(std::string_view path);

// True for the operations that only read (status, log, branches): they need
// "git:read" and take no try-lock.
bool isReadingGitOperation(std::string_view operation);

// The git arguments of `operation`: "status"; "log --oneline -10"; "branch
// -a"; "fetch"; "pull"; "push"; "checkout <branch> --"; "clone -- <url>
// <destination>". None for any other name.
std::optional<std::vector<std::string>> genericGitArguments(std::string_view operation, std::string_view branch,
                                                            std::string_view url, std::string_view destination);

// POST /api/git/{operation} (`requireAuth`; the handler checks "git:read" or
// "git:write" itself). Answers with `data` = git's whole output (credentials
// masked) once the command has ended; refusals and failures as the git
// engine's envelope. The body is capped at 1 MiB.
void gitOperation(base::http::ResponseWriter& w, base::http::Request& r);

// Runs one streamed operation for `username` on a terminal connection:
// "start", then either one refusal "error" or git's lines, "complete" with
// the exit code, and after it a time-out notice or a "git_state" conflict
// report. Runs as the console itself (the terminal passes these messages on
// for administrators only) under the command time limit, independent of the
// connection. Returns when done.
void gitOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                        const GitOperationMessage& message);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::GitRequest> {
  using T = tolvane::GitRequest;
  static constexpr auto list = std::make_tuple(field("url", &T::URL), field("directory", &T::Directory),
                                               field("command", &T::Command, omitEmpty));
};
