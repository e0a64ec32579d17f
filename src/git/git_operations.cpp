/*
 * Carries one git request from the access check to the reply. beginGitStructuredOperation finds
 * the project, checks the right, takes the repository's lock and hands back a
 * gitStructuredContext, on which the handler runs its preconditions, its steps and the final
 * reply. A step gets its text from runGitResolutionStep and, on failure, its code from
 * classifyGitFailure, while its output gathers in the context's result. The locks sit in one
 * process-wide registry and are held until finish runs, so the state for the reply has to be read
 * before that.
 */
#include "git/git_operations.h"

#include <mutex>
#include <unordered_map>

#include "access/project_access.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_credentials.h"
#include "git/git_exec.h"
#include "notify/operations_events.h"
#include "server/operations_registry.h"
#include "server/platform.h"

namespace tolvane {
namespace {

namespace text = base::text;

// The mutex guards the map only. Holding a repository is a separate atomic flag, so a long git run
// in one project does not delay lock lookups for another.
struct LockRegistry {
  std::mutex mu;
  // Entries are never removed, so a reference handed out stays valid.
  std::unordered_map<std::string, std::unique_ptr<GitRepositoryTryLock>> locks;
};

LockRegistry& lockRegistry() {
  static LockRegistry r;
  return r;
}

// Ends in "Original error: " because git's own text is appended to it directly.
constexpr std::string_view kIdentityAdvice =
    "Git commit author identity is not configured. Set TOLVANE_GIT_AUTHOR_NAME and TOLVANE_GIT_AUTHOR_EMAIL in the "
    "service environment. TOLVANE_GIT_USERNAME is the name fallback and TOLVANE_ADMIN_EMAIL is the email fallback; "
    "TOLVANE_GIT_PASSWORD authenticates remotes only and is never used as commit metadata. Original error: ";

}  // namespace

bool GitRepositoryTryLock::tryLock() noexcept {
  bool expected = false;
  // The strong form is needed: the weak one may fail although the lock is free, which would show
  // up as a false GIT_BUSY. Acquire pairs with the release store in unlock, so a new holder sees
  // what the previous one wrote.
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// Only the holder may call this, since the store clears the flag without checking who set it.
void GitRepositoryTryLock::unlock() noexcept { held_.store(false, std::memory_order_release); }

GitRepositoryTryLock& gitRepositoryLock(std::string_view path) {
  std::string key = base::path::clean(path);
  LockRegistry& r = lockRegistry();
  std::lock_guard lock(r.mu);
  // A new key gets a null pointer here, which the next line fills while the mutex is still held,
  // so no other thread can meet an empty slot.
  auto& slot = r.locks[std::move(key)];
  if (!slot) slot = std::make_unique<GitRepositoryTryLock>();
  return *slot;
}

base::Result<GitLockRelease> acquireGitRepositoryLock(std::string_view path) {
  GitRepositoryTryLock& lock = gitRepositoryLock(path);
  if (!lock.tryLock()) {
    return base::fail(makeGitFlowError(
        "GIT_BUSY", "another Git operation is already running for this project; wait for it to finish and retry"));
  }
  // A std::function can be copied, so the flag is shared by all copies and the exchange lets just
  // one call unlock. Without it, a late second call could free the lock after another request had
  // taken it.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return GitLockRelease([&lock, released] {
    if (!released->exchange(true)) lock.unlock();
  });
}

GitResolutionStepResult runGitResolutionStep(const base::Context& ctx, std::string_view dir, std::string_view label,
                                             std::vector<std::string> args) {
  GitRawRun raw = runGitCombinedOutputWithPermissionRepair(ctx, dir, args);
  GitResolutionStepResult out;
  out.label = std::string(label);
  out.output = std::string(text::trimSpace(raw.output));
  if (!raw.error) return out;
  // Git may fail without printing anything; then the run's own error is the only explanation left.
  std::string detail = !out.output.empty() ? out.output : raw.error->message();
  // Both checks read the text, not the exit status, and put their advice in front so that git's
  // words stay at the end.
  if (isMissingGitAuthorIdentity(detail)) detail = std::string(kIdentityAdvice) + detail;
  if (isGitObjectPermissionFailure(detail)) {
    detail = "Git cannot write this repository's .git/objects database. Repair repository metadata with: sudo " +
             executableInvocation() +
             " -repair-permissions. The app already attempted one scoped non-root repair. Original error: " + detail;
  }
  // The text reaches replies and events; git may echo a remote URL.
  out.error = base::Error(redactGitSecrets(fmt::format("{} failed: {}", label, detail)));
  return out;
}

std::optional<base::Error> classifyGitFailure(const base::Context& ctx, std::string_view dir,
                                              std::string_view username, std::string_view kind,
                                              std::string_view output) {
  // Lock collisions come first because the output alone proves them. Conflicts are read from the
  // repository, so ones left by an earlier command would otherwise hide the lock as the cause of
  // this failure.
  if (isGitLockFailure(output)) return gitLockedError(ctx, dir, nullptr, output);
  auto conflicts = listMergeConflicts(ctx, dir);
  // An unreadable conflict list is treated like an empty one: the failure may still be a
  // credential problem.
  if (!conflicts || conflicts->empty()) return classifyCredentialFailure(ctx, dir, username, output);
  GitOperationState op;
  // If the state cannot be read, op keeps its defaults and the name falls back to kind. With a
  // merge under way and kind "stash", the error says "git merge stopped".
  if (auto read = gitOperationState(ctx, dir)) op = std::move(*read);
  const std::string name = op.Type.empty() ? std::string(kind) : op.Type;
  std::map<std::string, base::json::Value> details;
  details.emplace("operation", name);
  details.emplace("conflicts", gitDetailValue(*conflicts));
  details.emplace("step", op.Step);
  details.emplace("total", op.Total);
  return makeGitFlowError(
      "GIT_MERGE_CONFLICT",
      fmt::format("git {} stopped with {} conflicted file(s); resolve them, then continue or abort", name,
                  conflicts->size()),
      std::move(details));
}

base::Error gitWorktreeNotCleanError(const GitChangeStatus& status, std::string message) {
  std::map<std::string, base::json::Value> details;
  // ChangedFiles includes the untracked files, so 5 changed with 2 untracked reports 3 modified.
  details.emplace("modified_files_count", status.ChangedFiles - status.UntrackedFiles);
  details.emplace("untracked_files_count", status.UntrackedFiles);
  return makeGitFlowError("GIT_WORKTREE_NOT_CLEAN", std::move(message), std::move(details));
}

bool gitRefExists(const base::Context& ctx, std::string_view dir, std::string_view ref) {
  base::exec::RunOptions options;
  options.outputLimit = 0;
  auto run = gitCommand(ctx, dir, {"show-ref", "--verify", "--quiet", std::string(ref)}).run(std::move(options));
  // False also when git could not be run at all, so a false result does not prove that the ref is
  // missing. The --verify option wants the full name, such as refs/heads/main.
  return run && run->ok();
}

base::Result<> validateRelativeRepoPath(std::string_view raw) {
  const std::string_view path = text::trimSpace(raw);
  if (auto guard = rejectFlagArg("path", path); !guard) return guard;
  // The length 3 is required: the literal begins with NUL, so without it the view would be empty
  // and match nothing.
  if (base::path::isAbs(path) || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::fail("path must be relative to the project");
  }
  std::string cleaned = base::path::clean(path);
  // Lets the split below find a ".." written with backslashes, as in "a\..\..\b". A plain "a/../b"
  // has already been cleaned to "b" and passes.
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  for (std::string_view part : text::split(cleaned, "/")) {
    if (part == "..") return base::fail("path must stay inside the project");
  }
  return {};
}

// ---- gitStructuredContext --------------------------------------------------------

gitStructuredContext::gitStructuredContext(std::string username_, std::string projectPath_, RepositoryConfig repo_,
                                           base::Context ctx_, base::CancelFunc cancel, GitLockRelease release)
    : username(std::move(username_)),
      projectPath(std::move(projectPath_)),
      repo(std::move(repo_)),
      ctx(std::move(ctx_)),
      cancel_(std::move(cancel)),
      release_(std::move(release)) {}

void gitStructuredContext::finish() {
  if (finished_) return;
  finished_ = true;
  // Cancelling comes before the release so that work under this context is told to stop before
  // another request can take the repository.
  cancel_();
  // Calling an empty std::function throws, and this also runs from the destructor, hence the test.
  if (release_) release_();
}

base::Result<> gitStructuredContext::step(std::string_view kind, std::string_view label,
                                          std::vector<std::string> args) {
  GitResolutionStepResult ran = runGitResolutionStep(ctx, projectPath, label, std::move(args));
  result.Steps.push_back({std::string(label), ran.output});
  if (!ran.error) return {};
  // Classification gets git's bare output; the labelled error, with any advice in it, is only the
  // fallback.
  return base::fail(classifyFailure(kind, ran.output, *ran.error));
}

base::Error gitStructuredContext::classifyFailure(std::string_view kind, std::string_view output,
                                                  const base::Error& error) {
  if (auto coded = classifyGitFailure(ctx, projectPath, username, kind, output)) return std::move(*coded);
  return error;
}

base::Result<> gitStructuredContext::requireCleanTree() {
  auto status = detectGitChangeStatus(ctx, projectPath);
  // A status that cannot be read is an error, not a clean tree, so the operation does not start on
  // a guess.
  if (!status) return base::fail(std::move(status.error()));
  if (!status->Dirty) return {};
  return base::fail(
      gitWorktreeNotCleanError(*status, "the working tree has local changes; commit or stash them first"));
}

base::Result<> gitStructuredContext::requireNoOperation() {
  auto op = gitOperationState(ctx, projectPath);
  if (!op) return base::fail(std::move(op.error()));
  if (!op->InProgress) return {};
  std::map<std::string, base::json::Value> details;
  details.emplace("operation", gitDetailValue(*op));
  return base::fail(makeGitFlowError("GIT_OPERATION_IN_PROGRESS",
                                     fmt::format("a git {} is in progress; finish it (continue) or abort it first",
                                                 op->Type),
                                     std::move(details)));
}

// The order decides which refusal the user sees. A conflicted merge also leaves local changes, and
// checking the operation first tells the user to continue or abort it instead of to commit or
// stash.
base::Result<> gitStructuredContext::preflight(bool requireClean) {
  if (auto locks = gitLockPreflight(ctx, projectPath); !locks) return locks;
  if (auto op = requireNoOperation(); !op) return op;
  if (requireClean) return requireCleanTree();
  return {};
}

void gitStructuredContext::recordEvent(std::string_view eventType, std::string_view status, std::string_view command,
                                       std::string_view detail) {
  OperationsEvent event;
  event.ResourceType = "project";
  event.ResourceID = repo.Permissions.ProjectID;
  event.ResourceName = repo.ProjectName;
  event.EventType = std::string(eventType);
  event.Status = std::string(status);
  event.TriggerType = "api";
  event.Actor = username;
  event.Command = std::string(command);
  event.Detail = std::string(detail);
  (void)recordOperationsEvent(ctx, event);
}

void gitStructuredContext::writeGitResult(base::http::ResponseWriter& w, const base::Error* error,
                                          std::string_view message) {
  // Inspection runs under ctx, so call this before finish, which cancels it. After a timeout the
  // inspection may fail too, and the reply then carries an empty state along with the steps.
  if (auto state = inspectGitRepositoryState(ctx, projectPath, username)) {
    result.State = std::move(*state);
  } else {
    result.State = GitRepositoryState{};
  }
  if (error == nullptr) {
    result.Message = std::string(message);
    writeAPIResponse(w, 200, APIResponse{.success = true, .message = result.Message, .data = base::json::encode(result)});
    return;
  }
  // Message is not set on this path, so it drops out of the encoded result while the recorded
  // steps remain.
  writeGitFailure(w, *error, base::json::encode(result));
}

std::optional<AllowedProject> allowedGitProject(base::http::ResponseWriter& w, const base::http::Request& r,
                                                std::string_view projectRootPath, std::string_view action) {
  const std::string user(r.headers().get("X-Username"));
  auto project = getAllowedProject(user, text::trimSpace(projectRootPath));
  if (!project) {
    writeAPIResponse(w, 200, APIResponse{.error = "Project path is not allowed for this user"});
    return std::nullopt;
  }
  // The right is checked against the root that the lookup returned, not against the path text in
  // the request.
  if (auto allowed = authorizeGitProjectOperation(user, project->root, action); !allowed) {
    writeAPIResponse(w, 403, APIResponse{.error = allowed.error().message()});
    return std::nullopt;
  }
  return project;
}

std::unique_ptr<gitStructuredContext> beginGitStructuredOperation(base::http::ResponseWriter& w,
                                                                  base::http::Request& r,
                                                                  std::string_view projectRootPath,
                                                                  std::string_view action) {
  std::string user(r.headers().get("X-Username"));
  auto project = getAllowedProject(user, text::trimSpace(projectRootPath));
  if (!project) {
    writeGitFailure(w, makeGitFlowError("GIT_INVALID_REQUEST", "Project path is not allowed for this user"));
    return nullptr;
  }
  if (auto allowed = authorizeGitProjectOperation(user, project->root, action); !allowed) {
    writeAPIResponse(w, 403, APIResponse{.error = allowed.error().message()});
    return nullptr;
  }
  // Keyed by the project's root, so requests that resolve to the same project compete for the same
  // lock. Destroying the release function does not run it: until the context below owns it, an
  // added early return would have to call it.
  auto release = acquireGitRepositoryLock(project->root);
  if (!release) {
    writeGitFailure(w, release.error());
    return nullptr;
  }
  // The time limit starts once the lock is held, so the checks above do not use it up.
  auto [ctx, cancel] = base::withTimeout(operationsRequestContext(r), kGitStructuredTimeout);
  return std::make_unique<gitStructuredContext>(std::move(user), project->root, project->repository, ctx, cancel,
                                                std::move(*release));
}

}  // namespace tolvane
