// The frame every structured git operation shares (commit, merge, rebase,
// stash, continue or abort, conflict resolution, lock clearing, and the
// synchronisation): the per-repository try-lock, who acts on which project
// with which right, a 120 s limit, the recorded steps, the classification of
// a failed step into lock, conflict and credential failures, and the reply
// that always carries the repository state as it is afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/project_access.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "git/git_common.h"
#include "git/git_state.h"
#include "server/api_request.h"
#include "store/records.h"

namespace tolvane {

// One recorded git step: the command as the user sees it and git's output.
struct GitCommandStep {
  std::string Command;
  std::string Output;  // trimmed; left out of JSON when empty
};

// The `data` of every structured reply, failures included.
struct GitOperationResult {
  std::vector<GitCommandStep> Steps;  // in the order they ran; [] when none
  std::string Message;                // the success message; left out when empty
  GitRepositoryState State;           // re-inspected just before the reply
};

// ---- the repository try-lock -------------------------------------------------

// One repository's lock. `tryLock` never waits and never fails spuriously:
// it fails only while another holder has it.
class GitRepositoryTryLock {
 public:
  bool tryLock() noexcept;
  void unlock() noexcept;

 private:
  std::atomic<bool> held_{false};
};

// The lock of the cleaned `path`, made on first use and kept for the life of
// the process (the registry only grows: one entry per project path ever
// used). Safe from any thread; takes the registry's mutex briefly.
GitRepositoryTryLock& gitRepositoryLock(std::string_view path);

// Releases a taken repository lock; running it again does nothing.
using GitLockRelease = std::function<void()>;

// Takes the lock of `path` without waiting. Held by someone else: GIT_BUSY
// "another Git operation is already running for this project; wait for it
// to finish and retry" (no details). Not re-entrant.
base::Result<GitLockRelease> acquireGitRepositoryLock(std::string_view path);

// ---- steps and their failures ------------------------------------------------

// The outcome of one git command run for a recorded step.
struct GitResolutionStepResult {
  std::string label;
  std::string output;  // combined output, trimmed
  std::optional<base::Error> error;  // "<label> failed: <output or run error>"
};

// Runs git once in `dir` for a recorded step: the controlled environment,
// the object-database repair with one re-run, no time limit of its own (the
// caller's context bounds it) and no log line. A missing commit identity and
// an unwritable object database get their operator advice in the error.
GitResolutionStepResult runGitResolutionStep(const base::Context& ctx, std::string_view dir, std::string_view label,
                                             std::vector<std::string> args);

// The coded failure behind a failed step's `output`, or none: GIT_INDEX_LOCKED
// for a lock collision; GIT_MERGE_CONFLICT "git <operation> stopped with <n>
// conflicted file(s); resolve them, then continue or abort" (details
// operation, conflicts, step, total) while conflicts exist, naming the
// unfinished operation or else `kind`; otherwise the credential failures of
// `classifyCredentialFailure`.
std::optional<base::Error> classifyGitFailure(const base::Context& ctx, std::string_view dir,
                                              std::string_view username, std::string_view kind,
                                              std::string_view output);

// GIT_WORKTREE_NOT_CLEAN with `message` and the counts of `status`
// (modified_files_count, untracked_files_count).
base::Error gitWorktreeNotCleanError(const GitChangeStatus& status, std::string message);

// True when `git show-ref --verify --quiet <ref>` exits 0.
bool gitRefExists(const base::Context& ctx, std::string_view dir, std::string_view ref);

// A path relative to the project that stays inside it: refuses a blank one
// ("path is required"), one beginning with "-" ("path must not start with
// '-'"), an absolute one or one holding NUL, CR or LF ("path must be
// relative to the project"), and one whose cleaned form climbs out ("path
// must stay inside the project"). The caller keeps its own value.
base::Result<> validateRelativeRepoPath(std::string_view path);

// ---- one structured request --------------------------------------------------

// The frame of one structured request, owned by its handler. Destroying it
// runs `finish`, so the lock is released on every way out.
class gitStructuredContext {
 public:
  gitStructuredContext(std::string username, std::string projectPath, RepositoryConfig repo, base::Context ctx,
                       base::CancelFunc cancel, GitLockRelease release);
  gitStructuredContext(const gitStructuredContext&) = delete;
  gitStructuredContext& operator=(const gitStructuredContext&) = delete;
  ~gitStructuredContext() { finish(); }

  // Ends the context, then releases the lock. Running it again does nothing.
  void finish();

  // Runs one recorded step (listed with its output whether it succeeds or
  // not); a failure comes back classified (`classifyFailure`).
  base::Result<> step(std::string_view kind, std::string_view label, std::vector<std::string> args);
  // The coded failure of `classifyGitFailure`, else `error` itself.
  base::Error classifyFailure(std::string_view kind, std::string_view output, const base::Error& error);

  // GIT_WORKTREE_NOT_CLEAN "the working tree has local changes; commit or
  // stash them first" with modified_files_count and untracked_files_count.
  base::Result<> requireCleanTree();
  // GIT_OPERATION_IN_PROGRESS "a git <type> is in progress; finish it
  // (continue) or abort it first" with the operation.
  base::Result<> requireNoOperation();
  // Lock files, then an unfinished operation, then (when asked) local changes.
  base::Result<> preflight(bool requireClean);

  // Records an operations event about the project (resource "project",
  // trigger "api", the acting user). Never fails the request.
  void recordEvent(std::string_view eventType, std::string_view status, std::string_view command,
                   std::string_view detail);

  // The final reply: the state re-inspected (left empty when that fails),
  // then success with `message`, or `error` with the status of its code;
  // `data` is the result either way.
  void writeGitResult(base::http::ResponseWriter& w, const base::Error* error, std::string_view message);
  void writeGitResult(base::http::ResponseWriter& w, const base::Result<>& outcome, std::string_view message) {
    writeGitResult(w, outcome ? nullptr : &outcome.error(), message);
  }

  const std::string username;
  const std::string projectPath;
  const RepositoryConfig repo;
  const base::Context ctx;
  GitOperationResult result;

 private:
  base::CancelFunc cancel_;
  GitLockRelease release_;
  bool finished_ = false;
};

// The longest a structured operation may run.
inline constexpr std::chrono::seconds kGitStructuredTimeout{120};

// Starts the frame for the project at `projectRootPath` (trimmed): the
// user's project (400 GIT_INVALID_REQUEST "Project path is not allowed for
// this user"), the git right `action` (403 with the refusal's text), the
// repository's try-lock (409 GIT_BUSY), then the request's operations
// context limited to 120 s. Null after a refusal, which has been written
// (without `data`); a refusal never touches the lock.
std::unique_ptr<gitStructuredContext> beginGitStructuredOperation(base::http::ResponseWriter& w,
                                                                  base::http::Request& r,
                                                                  std::string_view projectRootPath,
                                                                  std::string_view action);

// The common start of the plain git routes (state, branches, sync
// preflight): the user's project (200 "Project path is not allowed for this
// user") and the git right `action` (403 with the refusal's text), with
// `projectRootPath` trimmed. None after the refusal has been written.
std::optional<AllowedProject> allowedGitProject(base::http::ResponseWriter& w, const base::http::Request& r,
                                                std::string_view projectRootPath, std::string_view action);

// Reads the body (at most 1 MiB, its first JSON value only, unknown members
// refused) into `target`. On failure writes 400 GIT_INVALID_REQUEST "Invalid
// request body: <reader's text>" and returns false.
template <class T>
bool decodeGitRequest(base::http::ResponseWriter& w, base::http::Request& r, T& target) {
  auto value = readAdminJSONValue(r);
  base::Result<> decoded = value ? base::json::decodeValue(*value, target, {.refuseUnknown = true})
                                 : base::Result<>(base::fail(std::move(value.error())));
  if (decoded) return true;
  writeGitFailure(w, makeGitFlowError("GIT_INVALID_REQUEST", "Invalid request body: " + decoded.error().message()));
  return false;
}

// Reads a POST body of the sync and branch routes: at most 1 MiB, the first
// JSON value, unknown members ignored. On failure answers 200 "Invalid
// request body" and returns false.
template <class T>
bool decodeGitPlainRequest(base::http::ResponseWriter& w, base::http::Request& r, T& target) {
  auto value = readAdminJSONValue(r);
  if (value && base::json::decodeValue(*value, target)) return true;
  writeAPIResponse(w, 200, APIResponse{.error = "Invalid request body"});
  return false;
}

// ---- the structured endpoints ------------------------------------------------

// How the conflict resolution writes a file's resolved content: as the
// acting user, through that user's confined file root, replacing the file
// as a whole (its executable mode kept). The file manager lies above the
// git engine, so the wiring installs it at start-up; until then every
// content resolution fails.
using GitResolvedContentWriter = base::Result<> (*)(std::string_view username, std::string_view path,
                                                    std::string_view content);
void setGitResolvedContentWriter(GitResolvedContentWriter writer);

// POST /api/git/commit, /merge, /rebase, /stash, /operation,
// /conflicts/resolve and /locks/clear ("shell:write"): each decodes and
// checks its body (400 GIT_INVALID_REQUEST), starts the frame, runs its
// preconditions and recorded steps, records its operations events and
// answers with `GitOperationResult` in `data` (also on failure).
void gitCommitHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitMergeHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitRebaseHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitStashHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitOperationControlHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitConflictResolveHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitClearLocksHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::GitCommandStep> {
  using T = tolvane::GitCommandStep;
  static constexpr auto list = std::make_tuple(field("command", &T::Command), field("output", &T::Output, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitOperationResult> {
  using T = tolvane::GitOperationResult;
  static constexpr auto list = std::make_tuple(field("steps", &T::Steps), field("message", &T::Message, omitEmpty),
                                               field("state", &T::State));
};
