/*
 * Runs a fixed set of git commands for the console, through an HTTP handler that answers once with
 * git's output and a terminal handler that sends messages as the command proceeds. Both take the
 * same path: check rights, resolve the directory, lock the repository for operations that change
 * it, guard pull and push, build the arguments, run under a deadline, then classify a failure. The
 * order matters, because the lock is taken before the pull and push guard reads the repository and
 * is given up before the final outcome is sent. The clone base is the one piece of state kept here
 * between requests, and a mutex guards it.
 */
#include "git/git_generic_operations.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "access/project_access.h"
#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/context.h"
#include "base/fsx/fsx.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_exec.h"
#include "git/git_operations.h"
#include "git/git_state.h"
#include "git/git_sync.h"
#include "server/api_response.h"
#include "server/operations_registry.h"
#include "server/tune_config.h"
#include "server/ws_message.h"
#include "terminal/active_processes.h"
#include "terminal/command_log.h"
#include "terminal/command_stream.h"
#include "terminal/exec_timeout.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

// `path` is read and replaced under `mu`, since request handlers may ask for it from several
// threads.
struct CloneBase {
  std::mutex mu;
  std::string path = "/root/repos";
};

// The first call creates the object, and C++ makes that initialisation of a local static
// thread-safe, so no caller needs to set it up.
CloneBase& cloneBase() {
  static CloneBase* b = new CloneBase;  // never destroyed: handlers may outlive main
  return *b;
}

bool isPullOrPush(std::string_view operation) { return operation == "pull" || operation == "push"; }

// The limit commandDeadline applies, as the time-out texts name it.
std::string commandLimitText() {
  // A setting of zero or below means ten minutes, not "no limit": 0 gives 10 minutes, 30 seconds
  // stays 30 seconds. Change this together with `commandDeadline`, or the time-out text will name
  // the wrong limit.
  auto limit = tuneConfig().commandTimeout;
  if (limit <= base::Duration::zero()) limit = std::chrono::minutes(10);
  return text::formatDuration(limit);
}

// Holds the repository's try-lock until it goes out of scope.
struct HeldLock {
  // Empty when no lock was taken, as for clones and reading operations, and again once the lock
  // was given up early.
  GitLockRelease release;
  ~HeldLock() {
    if (release) release();
  }
};

}  // namespace

std::string gitGenericCloneBase() {
  // The return value is copied out while the lock is held, so the caller's string is unaffected by
  // a later replacement.
  std::lock_guard lock(cloneBase().mu);
  return cloneBase().path;
}

std::string setGitGenericCloneBase(std::string path) {
  std::lock_guard lock(cloneBase().mu);
  // Swapping in one step under the lock means the returned value is exactly the one that was
  // replaced, so it can be put back afterwards.
  return std::exchange(cloneBase().path, std::move(path));
}

base::Result<std::string> CreateDirIfNotExists(std::string_view path) {
  const std::string dir(path);
  auto info = base::fsx::stat(dir);
  if (!info) {
    // Only "not found" leads on to creation. Any other look-up error, such as a denied parent
    // directory, stops here instead of being taken for a missing path.
    if (!base::isNotExist(info.error())) {
      return base::fail(fmt::format("error checking directory: {}", info.error().message()));
    }
    if (auto made = base::fsx::mkdirAll(dir, 0755); !made) {
      return base::fail(fmt::format("failed to create directory: {}", made.error().message()));
    }
    return dir;
  }
  // Meant for the operator watching the console's output, not the log.
  fmt::print(stdout, "Directory already exists: {}\n", dir);
  // Standard output is usually block-buffered when it is not a terminal, so without the flush the
  // line could show up much later.
  std::fflush(stdout);
  return dir;
}

// Unknown names give false, so they are treated as changing operations: they need "git:write" and
// go through the locking steps before the missing argument list can refuse them.
bool isReadingGitOperation(std::string_view operation) {
  return operation == "status" || operation == "log" || operation == "branches";
}

std::optional<std::vector<std::string>> genericGitArguments(std::string_view operation, std::string_view branch,
                                                            std::string_view url, std::string_view destination) {
  using Args = std::vector<std::string>;
  if (operation == "status") return Args{"status"};
  if (operation == "log") return Args{"log", "--oneline", "-10"};
  if (operation == "branches") return Args{"branch", "-a"};
  if (operation == "fetch") return Args{"fetch"};
  if (operation == "pull") return Args{"pull"};
  if (operation == "push") return Args{"push"};
  // The trailing "--" keeps a branch from ever being read as a path.
  if (operation == "checkout") return Args{"checkout", std::string(branch), "--"};
  // Here "--" comes before both values, so a URL that begins with a dash is taken as an operand
  // and not as an option.
  if (operation == "clone") return Args{"clone", "--", std::string(url), std::string(destination)};
  // Both handlers turn this empty result into "Invalid git operation", so a new operation needs an
  // entry here before it can run.
  return std::nullopt;
}

// Refusals return early, and `held` then releases a lock already taken. Bad input is answered with
// status 200 and the reason in `error`, while missing rights give 403, so a client has to read the
// body and not just the status.
void gitOperation(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  const std::string operation(r.pathVar("operation"));
  const std::string username(r.headers().get("X-Username"));
  const bool clone = operation == "clone";

  // For example, "log" asks for "git:read", while "fetch" asks for "git:write" because it is not
  // among the reading operations.
  const std::string permission = isReadingGitOperation(operation) ? "git:read" : "git:write";
  if (!hasPermission(username, permission)) {
    return writeAPIResponse(w, 403, APIResponse{.error = "Required permission: " + permission});
  }
  GitRequest req;
  if (!decodeGitPlainRequest(w, r, req)) return;

  const std::string url(text::trimSpace(req.URL));
  std::string repoName;
  if (clone) {
    if (auto ok = validateGitURL(url); !ok) return writeAPIResponse(w, 200, APIResponse{.error = ok.error().message()});
    // A URL ending in "", "." or ".." would clone into the base itself or
    // its parent: refused before any directory is made.
    auto name = ExtractRepoName(url);
    if (!name) return writeAPIResponse(w, 200, APIResponse{.error = name.error().message()});
    repoName = std::move(*name);
  }
  if (operation == "checkout") {
    // The "--" in the checkout arguments follows the branch, so it cannot keep a name such as "-f"
    // from being read as an option. The branch needs this check of its own.
    if (auto ok = rejectFlagArg("branch", req.Command); !ok) {
      return writeAPIResponse(w, 200, APIResponse{.error = ok.error().message()});
    }
  }

  const base::Context requestCtx = operationsRequestContext(r);
  std::string dir;  // where git runs (the project root), or the clone's destination
  // Declared outside the branches below so that the lock lasts through the guard, the run and the
  // classification.
  HeldLock held;
  if (clone) {
    auto user = getUser(username);
    // An unknown user gets the same refusal as one with another role. This comes on top of the
    // "git:write" check, and the role is compared without regard to case.
    if (!user || !text::equalFold(user->Role, "admin")) {
      return writeAPIResponse(w, 403, APIResponse{.error = "Only administrators can clone unassigned projects"});
    }
    auto base = CreateDirIfNotExists(gitGenericCloneBase());
    if (!base) return writeAPIResponse(w, 200, APIResponse{.error = base.error().message()});
    // With the default base and a repository named "app" this gives "/root/repos/app", which git
    // is to create itself. No repository lock is taken for it.
    dir = *base + "/" + repoName;
  } else {
    auto project = allowedGitProject(w, r, req.Directory, operation);
    if (!project) return;
    dir = project->root;
    if (!isReadingGitOperation(operation)) {
      auto release = acquireGitRepositoryLock(dir);
      if (!release) return writeGitFailure(w, release.error());
      // Stored before the preflight runs, so a failed preflight also releases the lock on return.
      held.release = std::move(*release);
      if (auto clear = gitLockPreflight(requestCtx, dir); !clear) return writeGitFailure(w, clear.error());
    }
  }

  if (isPullOrPush(operation)) {
    // There are three outcomes: an error means the status could not be determined, a value means
    // the operation is blocked and carries the status to show, and an empty optional lets it go
    // ahead. Both of the first two stop the operation.
    auto blocked = gitSyncBlockStatus(requestCtx, dir, operation, true);
    if (!blocked) {
      return writeAPIResponse(
          w, 200,
          APIResponse{.error = redactGitSecrets(fmt::format("Git {} paused: unable to refresh the repository status: {}",
                                                            operation, blocked.error().message()))});
    }
    if (blocked->has_value()) {
      return writeAPIResponse(w, 200,
                              APIResponse{.data = base::json::encode(**blocked),
                                          .error = gitSyncBlockedMessage(operation, **blocked),
                                          .code = "git_sync_blocked"});
    }
  }

  // The request's acting user stays on the context, so a non-administrator's
  // git goes to the project sandbox.
  auto [limit, cancel] = commandDeadline(requestCtx);
  base::Defer stop(cancel);

  auto args = genericGitArguments(operation, req.Command, url, dir);
  if (!args) return writeAPIResponse(w, 200, APIResponse{.error = "Invalid git operation"});
  // A clone gets an empty working directory because its destination need not exist yet; the full
  // path is among its arguments instead.
  PreparedGitCommand prepared = gitCommand(limit, clone ? std::string_view() : std::string_view(dir), *args);

  const std::string processID = operationID(fmt::format("git_{}_", operation));
  // Registered before the start, so the entry already exists when `onStart` reports the process to
  // it.
  ActiveProcessRef tracked = trackActiveProcess(processID, prepared.command);

  base::exec::RunOptions options;
  options.combinedOutput = true;
  options.onStart = [tracked](const base::exec::ProcessRef& p) { tracked->started(p); };
  const auto started = std::chrono::steady_clock::now();
  auto ran = prepared.run(options);
  const auto duration = std::chrono::steady_clock::now() - started;
  untrackActiveProcess(processID);

  std::string output;
  int exitCode = 0;
  std::optional<base::Error> runError;
  // Failure can arrive in two ways: the run yields a result that carries an error, or no result at
  // all. In the second case `exitCode` stays 0 and `output` empty, which is why success below is
  // judged by `runError` and not by the exit code.
  if (ran) {
    output = std::move(ran->output);
    exitCode = ran->exitCode;
    runError = std::move(ran->error);
  } else {
    runError = std::move(ran.error());
  }
  // Read once, so the log and the reply agree on whether the time ran out. A command that finished
  // without error still counts as timed out if the limit had passed by now.
  const bool ended = limit.done();
  const std::string trimmed(text::trimSpace(output));
  // Just the operation name stands for the command in the log and the error text; the branch and
  // URL are not passed on.
  const std::vector<std::string> logged{operation};
  logCommand("git", dir, logged, runError ? &*runError : nullptr, trimmed, exitCode, duration, ended);

  const std::string completed = fmt::format("Git {} completed", operation);
  int status = 200;
  APIResponse reply{.message = completed};
  if (!runError && !ended) {
    reply.success = true;
  } else if (ended) {
    reply.error = fmt::format("git {} timed out after {} and was terminated", operation, commandLimitText());
  } else {
    std::optional<base::Error> failure;
    // A clone is not classified, as its directory is a destination and not an existing repository.
    // Without a classification the status stays 200 and the error is built from the output and
    // exit code.
    if (!clone) failure = classifyGitFailure(limit, dir, username, operation, trimmed);
    if (failure) {
      reply = apiErrorResponse(*failure);
      status = gitFailureStatus(reply.code);
    } else {
      reply.error =
          gitCommandError(logged, trimmed, exitCode, duration, ended, runError ? &*runError : nullptr).message();
    }
    // Covers both the classified and the general error, since either may quote git's output.
    reply.error = redactGitSecrets(reply.error);
  }
  // Set last because a classified failure replaces the whole reply, which would discard data
  // stored earlier.
  reply.data = base::json::encode(redactGitSecrets(output));
  // The repository is free again before the client hears the outcome, so
  // its next operation never meets this one's lock.
  if (held.release) std::exchange(held.release, nullptr)();
  writeAPIResponse(w, status, reply);
}

void gitOperationStream(const std::shared_ptr<wsConn>& conn, const std::string& username,
                        const GitOperationMessage& message) {
  const std::string& operation = message.operation;
  const std::string processID = operationID(fmt::format("git_{}_", operation));
  (void)conn->WriteJSON(
      WSMessage{.Type = "start", .Command = "git " + operation, .Time = wsTimeOfDay(), .ProcessID = processID});
  // Fills in the fields common to every refusal, so callers set just the text and any code or
  // data. Masking here means no caller has to remember it.
  auto refuse = [&](WSMessage m) {
    m.Type = "error";
    m.Message = redactGitSecrets(m.Message);
    m.Time = wsTimeOfDay();
    m.ProcessID = processID;
    m.IsError = true;
    (void)conn->WriteJSON(m);
  };
  auto refuseText = [&](std::string text) { refuse(WSMessage{.Message = std::move(text)}); };

  const bool clone = operation == "clone";
  // For a clone the directory is the destination, and it must resolve to an allowed project. The
  // HTTP form instead derives the destination from the URL.
  auto project = getAllowedProject(username, text::trimSpace(message.directory));
  if (!clone && !project) return refuseText("directory is outside your allowed project paths");
  if (clone) {
    if (auto ok = validateGitURL(message.url); !ok) return refuseText(ok.error().message());
    if (!project) return refuseText("clone destination is outside your allowed project paths");
  }
  // Safe to dereference: a missing project has been refused above for clones and for all other
  // operations alike.
  const std::string root = project->root;
  if (auto allowed = authorizeGitProjectOperation(username, root, operation); !allowed) {
    return refuseText(allowed.error().message());
  }

  // The checks and the run have contexts of their own: a dropped connection
  // stops neither, and the command time limit bounds both.
  auto [checks, cancelChecks] = commandDeadline();
  base::Defer stopChecks(cancelChecks);

  HeldLock held;
  // As in the HTTP handler, the lock comes before the preflight and the guard, and each refusal
  // below releases it through `held`.
  if (!clone && !isReadingGitOperation(operation)) {
    auto release = acquireGitRepositoryLock(root);
    if (!release) return refuse(WSMessage{.Message = release.error().message(), .Code = "GIT_BUSY"});
    held.release = std::move(*release);
    if (auto clear = gitLockPreflight(checks, root); !clear) {
      APIResponse failure = apiErrorResponse(clear.error());
      return refuse(WSMessage{
          .Message = std::move(failure.error), .Data = base::json::Raw(std::move(failure.details)), .Code = failure.code});
    }
  }
  if (isPullOrPush(operation)) {
    auto blocked = gitSyncBlockStatus(checks, root, operation, true);
    if (!blocked) {
      return refuseText(fmt::format("Git {} paused: unable to refresh the repository status: {}", operation,
                                    blocked.error().message()));
    }
    if (blocked->has_value()) {
      return refuse(WSMessage{.Message = gitSyncBlockedMessage(operation, **blocked),
                              .Code = "git_sync_blocked",
                              .GitStatus = base::json::Raw(base::json::encode(**blocked)),
                              .GitIntent = operation});
    }
  }

  // No acting user on this context: the command runs as the console itself.
  auto [limit, cancel] = commandDeadline();
  // This second deadline starts after the checks, so time spent on them is not taken from the
  // command's own limit.
  base::Defer stop(cancel);

  if (operation == "checkout") {
    if (auto ok = rejectFlagArg("branch", message.command); !ok) return refuseText(ok.error().message());
  }
  auto args = genericGitArguments(operation, message.command, text::trimSpace(message.url), root);
  if (!args) return refuseText("Invalid git operation");
  PreparedGitCommand prepared = gitCommand(limit, clone ? std::string_view() : std::string_view(root), *args);

  StreamCommand command;
  command.command = std::move(prepared.command);
  command.ctx = limit;
  command.pipeWait = kGitPipeWait;
  // Streamed output does not pass through `refuse`, so the masking function travels with the
  // command.
  command.redact = &redactGitSecrets;
  // Uses `command.command` because `prepared.command` has been moved from by now.
  command.tracked = trackActiveProcess(processID, command.command);
  // Stays 1 when git could not be started. The client then gets the error text followed by
  // "complete" with exit code 1.
  int exitCode = 1;
  {
    // The inner block exists to end the registration on both paths before the lock is released and
    // "complete" is sent.
    base::Defer untrack([&processID] { untrackActiveProcess(processID); });
    if (prepared.startFailure) {
      refuseText(fmt::format("Failed to start command: {}", prepared.startFailure->message()));
    } else {
      exitCode = runCommandStreaming(*conn, command, processID);
    }
  }
  // The command is gone: its entry and the try-lock go before "complete", so
  // a client that answers "complete" with its next operation finds the
  // repository free. What follows only reads.
  if (held.release) std::exchange(held.release, nullptr)();
  (void)conn->WriteJSON(WSMessage{.Type = "complete",
                                  .Message = "Command completed",
                                  .Time = wsTimeOfDay(),
                                  .ProcessID = processID,
                                  .ExitCode = exitCode});
  // A time-out is the final report: a command cut short is not examined for conflicts.
  if (reportIfTimedOut(limit, *conn, processID, "git " + operation)) return;
  if (clone || exitCode == 0) return;
  // Nothing of the output was kept, so only unresolved conflicts can be
  // found: the report the client opens its conflict dialog on.
  auto [inspect, cancelInspect] = commandDeadline();
  // The command may have used up most of its own limit, so the inspection gets a fresh one.
  base::Defer stopInspect(cancelInspect);
  // The empty text stands in for git's output, so the result has to come from the repository
  // itself. When nothing is found, "complete" remains the last message.
  if (auto failure = classifyGitFailure(inspect, root, username, operation, "")) {
    APIResponse reply = apiErrorResponse(*failure);
    (void)conn->WriteJSON(WSMessage{.Type = "git_state",
                                    .Message = redactGitSecrets(reply.error),
                                    .Data = base::json::Raw(std::move(reply.details)),
                                    .Code = std::move(reply.code),
                                    .Time = wsTimeOfDay(),
                                    .ProcessID = processID,
                                    .IsError = true});
  }
}

}  // namespace tolvane
