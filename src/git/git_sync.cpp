/*
 * Brings a project's branch level with its remote, behind one route that fetches and reports the
 * status and one that repairs it. Both handlers decode the body, settle the intent, check access
 * and take the repository lock before git runs under a time limit. The repair commits or stashes
 * local changes, then hands the clean tree to a shared sequence of fetch, upstream set-up, pull
 * and push; a stash is popped afterwards. One result object is passed by reference through these
 * calls and collects the steps, so a failed reply can still list what ran.
 */
#include "git/git_sync.h"

#include "access/project_access.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_exec.h"
#include "git/git_remote_auth.h"
#include "server/api_request.h"
#include "server/operations_registry.h"

namespace tolvane {
namespace {

namespace text = base::text;
namespace http = base::http;

// Covers the preflight's fetch and status together, and starts counting once the repository lock
// is held.
constexpr std::chrono::seconds kPreflightTimeout{30};
// A separate allowance for the pop, counted from its own start and not from that of the request.
constexpr std::chrono::seconds kStashPopTimeout{30};

// One recorded step of a resolution: listed with its output whether it
// succeeds or not; the error is the step's own text, unclassified.
base::Result<> resolutionStep(const base::Context& ctx, std::string_view dir, ResolveGitPullResult& result,
                              std::string_view label, std::vector<std::string> args) {
  GitResolutionStepResult ran = runGitResolutionStep(ctx, dir, label, std::move(args));
  // Recorded before the error is looked at, so the output of the failing command is in the list
  // too.
  appendGitResolutionStep(result, ran.label, ran.output);
  if (ran.error) return base::fail(std::move(*ran.error));
  return {};
}

// Only the text of the inner error is kept. The resolve handler classifies failures by that text,
// so the original wording has to stay in the message.
base::Error wrapped(std::string_view prefix, const base::Error& err) {
  return base::Error(std::string(prefix) + err.message());
}

}  // namespace

struct GitSyncPreflightRequest {
  std::string ProjectRootPath;
  std::string Intent;
};

struct ResolveGitPullRequest {
  std::string ProjectRootPath;
  std::string Mode;
  // Absent and empty mean the same: the handler turns a missing value into "", which is normalised
  // to "pull".
  std::optional<std::string> Intent;
};

}  // namespace tolvane

// Has to stay ahead of the handlers, because an explicit specialisation must be declared before
// the first use that would instantiate the template.
template <>
struct tolvane::base::json::Fields<tolvane::GitSyncPreflightRequest> {
  using T = tolvane::GitSyncPreflightRequest;
  static constexpr auto list =
      std::make_tuple(field("project_root_path", &T::ProjectRootPath), field("intent", &T::Intent));
};

template <>
struct tolvane::base::json::Fields<tolvane::ResolveGitPullRequest> {
  using T = tolvane::ResolveGitPullRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath),
                                               field("mode", &T::Mode), field("intent", &T::Intent));
};

namespace tolvane {

// " PUSH " becomes "push", an empty or blank intent becomes "pull", and a word such as "merge" is
// an error. Later code compares with the lower-case forms, so callers pass the result on and not
// the raw text.
base::Result<std::string> normalizeGitSyncIntent(std::string_view intent) {
  std::string normalized = text::toLower(text::trimSpace(intent));
  if (normalized.empty()) return std::string("pull");
  if (normalized == "pull" || normalized == "push") return normalized;
  return base::fail("git sync intent must be pull or push");
}

base::Result<GitChangeStatus> refreshRemoteGitChangeStatus(const base::Context& ctx, std::string_view dir) {
  auto remote = primaryGitRemote(ctx, dir);
  if (!remote) return base::fail(wrapped("unable to identify the Git remote: ", remote.error()));
  // Ahead and behind are counted against the remote-tracking refs, which are as old as the last
  // fetch. Pruning also drops refs for branches deleted on the remote, so they are not taken for
  // live counterparts.
  auto fetched = runGitCommand(ctx, dir, {"fetch", "--prune", *remote});
  if (!fetched.ok()) return base::fail("git fetch failed: " + fetched.failureText());
  auto status = detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(std::move(status.error()));
  status->Remote = std::move(*remote);
  return status;
}

// Local commits are what a push is for, so a clean branch with an upstream, 2 ahead and 0 behind,
// passes for "push" but blocks "pull". With 0 ahead and 3 behind it is the other way round.
bool shouldBlockGitSync(std::string_view intent, const GitChangeStatus& status) {
  if (intent == "push") {
    return status.CommitRequired || status.Behind > 0 || (status.PushRequired && !status.HasUpstream);
  }
  return status.CommitRequired || status.PushRequired;
}

// The order of the tests matters: combined cases come first, or the single ones would hide half of
// the advice. Uncommitted changes with 3 commits behind must mention both, not just the working
// tree.
std::string gitSyncBlockedMessage(std::string_view intent, const GitChangeStatus& s) {
  if (s.CommitRequired && s.Behind > 0) {
    return fmt::format("Git {} paused: save or stash local changes, integrate {} remote commit(s), then push", intent,
                       s.Behind);
  }
  if (s.CommitRequired) {
    return fmt::format("Git {} paused: commit or stash the working tree before synchronization", intent);
  }
  if (s.Ahead > 0 && s.Behind > 0) {
    return fmt::format("Git {} paused: the branch is {} commit(s) ahead and {} behind; rebase before pushing", intent,
                       s.Ahead, s.Behind);
  }
  if (s.Behind > 0) {
    return fmt::format("Git {} paused: integrate {} newer remote commit(s) before pushing", intent, s.Behind);
  }
  if (s.PushRequired && !s.HasUpstream) {
    return fmt::format("Git {} paused: publish the current branch and configure its upstream", intent);
  }
  // Reached, for example, by a pull with a clean tree, an upstream, 1 commit ahead and 0 behind.
  return fmt::format("Git {} paused: synchronize the local and remote branch first", intent);
}

// There are three results: an error when the status cannot be read, an empty optional when the
// sync may go on, and the status itself when it is blocked. Without refreshRemote the answer is as
// old as the last fetch.
base::Result<std::optional<GitChangeStatus>> gitSyncBlockStatus(const base::Context& ctx, std::string_view dir,
                                                                std::string_view rawIntent, bool refreshRemote) {
  auto intent = normalizeGitSyncIntent(rawIntent);
  if (!intent) return base::fail(std::move(intent.error()));
  auto status = refreshRemote ? refreshRemoteGitChangeStatus(ctx, dir) : detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(std::move(status.error()));
  if (!shouldBlockGitSync(*intent, *status)) return std::optional<GitChangeStatus>();
  return std::optional<GitChangeStatus>(std::move(*status));
}

// symbolic-ref reads the name from HEAD itself, so a new branch without commits still has one
// here.
base::Result<std::string> currentGitBranchName(const base::Context& ctx, std::string_view dir) {
  auto out = runGitRawCombined(ctx, dir, {"symbolic-ref", "--short", "HEAD"});
  if (!out) return base::fail(std::move(out.error()));
  if (out->empty()) return base::fail("the repository is in detached HEAD state");
  return std::move(*out);
}

void appendGitResolutionStep(ResolveGitPullResult& result, std::string_view command, std::string_view output) {
  // Steps is optional, so the first step creates the list. The two resolve modes create it empty
  // up front, which gives an empty list when no step ran.
  if (!result.Steps) result.Steps.emplace();
  result.Steps->push_back({std::string(command), std::string(text::trimSpace(output))});
}

// Hands the status back unchanged when an upstream is set or no counterpart exists; the push then
// publishes the branch. For remote "origin" and branch "main" the ref looked for is
// refs/remotes/origin/main. A branch name is needed, so a detached HEAD ends in an error here.
base::Result<GitChangeStatus> ensureGitTrackingUpstream(const base::Context& ctx, std::string_view dir,
                                                        std::string_view remote, ResolveGitPullResult& result,
                                                        GitChangeStatus status) {
  if (status.HasUpstream) return status;
  auto branch = currentGitBranchName(ctx, dir);
  if (!branch) return base::fail(std::move(branch.error()));
  const std::string candidate = std::string(remote) + "/" + *branch;
  if (!gitRefExists(ctx, dir, "refs/remotes/" + candidate)) return status;
  // The "--" in the arguments keeps a branch name from being read as an option; the recorded label
  // leaves it out.
  if (auto set = resolutionStep(ctx, dir, result, fmt::format("git branch --set-upstream-to={} {}", candidate, *branch),
                                {"branch", "--set-upstream-to=" + candidate, "--", *branch});
      !set) {
    return base::fail(std::move(set.error()));
  }
  // Read again because the old status was taken without an upstream, and the caller chooses the
  // kind of pull from these counts.
  return detectGitChangeStatus(ctx, dir);
}

base::Result<> appendGitPushStep(const base::Context& ctx, std::string_view dir, ResolveGitPullResult& result,
                                 const GitChangeStatus& status) {
  if (status.HasUpstream) return resolutionStep(ctx, dir, result, "git push", {"push"});
  // HEAD pushes the branch under its own name and -u records the upstream, so the next run takes
  // the plain push.
  return resolutionStep(ctx, dir, result, "git push -u origin HEAD", {"push", "-u", "origin", "HEAD"});
}

// Expects a tree without local changes, since git refuses to rebase over them; both callers commit
// or stash first. On failure, outcome still tells which parts had finished.
base::Result<> synchronizeCleanGitWorktree(const base::Context& ctx, std::string_view dir,
                                           ResolveGitPullResult& result, GitSyncOutcome& outcome) {
  outcome = {};
  auto remote = primaryGitRemote(ctx, dir);
  if (!remote) return base::fail(std::move(remote.error()));
  if (auto fetched = resolutionStep(ctx, dir, result, "git fetch --prune " + *remote, {"fetch", "--prune", *remote});
      !fetched) {
    return fetched;
  }
  auto status = detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(wrapped("unable to inspect Git status after fetch: ", status.error()));
  auto tracked = ensureGitTrackingUpstream(ctx, dir, *remote, result, std::move(*status));
  if (!tracked) return base::fail(wrapped("unable to configure the branch upstream: ", tracked.error()));
  if (tracked->Behind > 0) {
    // With 2 ahead and 3 behind, the local commits are replayed on top of the remote ones. With 0
    // ahead a fast-forward is enough, and --ff-only makes git fail instead of creating a merge
    // commit.
    auto pulled = tracked->Ahead > 0 ? resolutionStep(ctx, dir, result, "git pull --rebase", {"pull", "--rebase"})
                                     : resolutionStep(ctx, dir, result, "git pull --ff-only", {"pull", "--ff-only"});
    if (!pulled) return pulled;
    outcome.pulled = true;
  }
  // The pull may have moved the branch, so the decision to push needs fresh counts.
  auto before = detectGitChangeStatus(ctx, dir);
  if (!before) return base::fail(wrapped("unable to refresh Git status before push: ", before.error()));
  if (before->PushRequired) {
    if (auto pushed = appendGitPushStep(ctx, dir, result, *before); !pushed) return pushed;
    outcome.pushed = true;
  }
  return {};
}

base::Result<bool> repositoryHasUnmergedPaths(const base::Context& ctx, std::string_view dir) {
  auto out = runGitRawCombined(ctx, dir, {"diff", "--name-only", "--diff-filter=U"});
  if (!out) return base::fail(std::move(out.error()));
  // This diff exits with 0 whether or not it lists files, so the answer lies in the output.
  return !out->empty();
}

// A missing ref is an ordinary answer here and gives "", as does a failed run. The stash mode
// compares two such results.
std::string optionalGitRef(const base::Context& ctx, std::string_view dir, std::string_view ref) {
  auto run = gitCommand(ctx, dir, {"rev-parse", "--verify", std::string(ref)}).run();
  if (!run || run->error) return "";
  return std::string(text::trimSpace(run->output));
}

base::Result<> resolveGitPullWithCommit(const base::Context& ctx, std::string_view dir, const GitChangeStatus& status,
                                        ResolveGitPullResult& result) {
  result.Mode = "commit";
  result.Steps.emplace();
  const bool committed = status.CommitRequired;
  if (committed) {
    // Takes in untracked files and deletions as well, so the tree is clean for the rebase that may
    // follow.
    if (auto added = resolutionStep(ctx, dir, result, "git add --all", {"add", "--all"}); !added) return added;
    const std::string message(kGitSyncCommitMessage);
    if (auto done = resolutionStep(ctx, dir, result, "git commit -m " + text::quote(message), {"commit", "-m", message});
        !done) {
      return done;
    }
  }
  GitSyncOutcome outcome;
  if (auto synced = synchronizeCleanGitWorktree(ctx, dir, result, outcome); !synced) return synced;
  // Tested first, so after a commit the text is the same whether or not commits were also pulled
  // or pushed.
  if (committed) {
    result.Message = "Local changes were committed and the branch was synchronized successfully.";
  } else if (outcome.pulled) {
    result.Message = outcome.pushed ? "Remote commits were rebased and local commits were pushed successfully."
                                    : "The branch was updated with the latest remote commits successfully.";
  } else {
    result.Message = outcome.pushed ? "Local commits were pushed successfully." : "The branch was already synchronized.";
  }
  return {};
}

base::Result<> resolveGitPullWithStash(const base::Context& ctx, std::string_view dir, const GitChangeStatus& status,
                                       ResolveGitPullResult& result) {
  result.Mode = "stash";
  result.Steps.emplace();
  bool stashed = false;
  if (status.CommitRequired) {
    // git stash push can succeed without making an entry. Comparing refs/stash before and after
    // shows whether one was made; without that, the pop below could bring back an older, unrelated
    // stash.
    const std::string before = optionalGitRef(ctx, dir, "refs/stash");
    const std::string message(kGitSyncStashMessage);
    // With -u untracked files are put away too; a pull would otherwise stop on one it had to
    // overwrite.
    if (auto pushed = resolutionStep(ctx, dir, result, "git stash push -u -m " + text::quote(message),
                                     {"stash", "push", "-u", "-m", message});
        !pushed) {
      return pushed;
    }
    const std::string after = optionalGitRef(ctx, dir, "refs/stash");
    stashed = !after.empty() && after != before;
    if (!stashed) {
      auto now = detectGitChangeStatus(ctx, dir);
      if (!now) return base::fail(wrapped("unable to verify the stash: ", now.error()));
      // No entry was made, yet changes remain, so the pull must not start. If the changes have
      // gone in the meantime, the sync goes on with nothing to pop.
      if (now->CommitRequired) return base::fail("git stash did not clear the local changes; pull was not started");
    }
  }
  GitSyncOutcome outcome;
  // A failure is held back and not returned at once, because the stashed work has to be restored
  // first.
  auto synced = synchronizeCleanGitWorktree(ctx, dir, result, outcome);
  if (stashed) {
    // The pop must run even when the request's own limit has run out or its
    // client went away, or the user's work would stay hidden in the stash;
    // it still acts for the same user.
    base::Context detached = base::Context::background();
    if (const operationsActor* actor = operationsActorFrom(ctx)) detached = withOperationsActor(detached, *actor);
    auto [popCtx, cancel] = base::withTimeout(detached, kStashPopTimeout);
    auto popped = resolutionStep(popCtx, dir, result, "git stash pop", {"stash", "pop"});
    cancel();
    // When a pop ends in conflicts, git keeps the stash entry, so the work is still there. If the
    // sync failed as well, both texts are joined so that neither is lost.
    if (!popped) {
      if (!synced) {
        return base::fail(synced.error().message() + "; local work also could not be restored: " +
                          popped.error().message());
      }
      return popped;
    }
  }
  if (!synced) return synced;
  if (!stashed) {
    result.Message = "The branch was synchronized successfully.";
  } else if (outcome.pulled) {
    result.Message = outcome.pushed ? "Remote commits were rebased, local commits were pushed, and your stashed work "
                                      "was restored successfully."
                                    : "The latest remote commits were integrated and your stashed work was restored "
                                      "successfully.";
  } else {
    result.Message = outcome.pushed
                         ? "Local commits were pushed and your stashed work was restored successfully."
                         : "The branch was already synchronized and your stashed work was restored successfully.";
  }
  return {};
}

base::Result<> resolveGitSync(const base::Context& ctx, std::string_view dir, std::string_view rawMode,
                              std::string_view intent, ResolveGitPullResult& result) {
  // The intent is only checked: pull and push run the same steps from here on.
  if (auto normalized = normalizeGitSyncIntent(intent); !normalized) return base::fail(std::move(normalized.error()));
  const std::string mode = text::toLower(text::trimSpace(rawMode));
  if (mode != "commit" && mode != "stash") return base::fail("resolution mode must be commit or stash");
  auto status = detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(wrapped("unable to verify the repository status: ", status.error()));
  // Must come before either mode, because git add --all would mark conflicted files as resolved
  // with the markers still in them.
  auto unmerged = repositoryHasUnmergedPaths(ctx, dir);
  if (!unmerged) return base::fail(wrapped("unable to check for merge conflicts: ", unmerged.error()));
  if (*unmerged) {
    return base::fail(
        "unresolved merge conflicts were found; resolve them manually before using an automatic Git action");
  }
  if (mode == "commit") return resolveGitPullWithCommit(ctx, dir, *status, result);
  return resolveGitPullWithStash(ctx, dir, *status, result);
}

// ---- the two routes -----------------------------------------------------------

void gitSyncPreflightHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitSyncPreflightRequest req;
  if (!decodeGitPlainRequest(w, r, req)) return;
  auto intent = normalizeGitSyncIntent(req.Intent);
  if (!intent) return writeAPIResponse(w, 200, APIResponse{.error = intent.error().message()});
  auto project = allowedGitProject(w, r, req.ProjectRootPath, *intent);
  if (!project) return;
  auto release = acquireGitRepositoryLock(project->root);
  if (!release) return writeGitFailure(w, release.error());
  base::Defer unlock(*release);
  auto [ctx, cancel] = base::withTimeout(operationsRequestContext(r), kPreflightTimeout);
  // Locals are destroyed in reverse order, so the timer is cancelled before the repository is
  // unlocked, on every return path below.
  base::Defer stop(cancel);
  auto status = refreshRemoteGitChangeStatus(ctx, project->root);
  if (!status) {
    return writeAPIResponse(
        w, 200, APIResponse{.error = "Unable to refresh the remote Git status: " + status.error().message()});
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*status)});
}

void resolveGitPullHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  ResolveGitPullRequest req;
  if (!decodeGitPlainRequest(w, r, req)) return;
  const std::string user(r.headers().get("X-Username"));
  auto project = getAllowedProject(user, text::trimSpace(req.ProjectRootPath));
  if (!project) return writeAPIResponse(w, 200, APIResponse{.error = "Project path is not allowed for this user"});
  auto intent = normalizeGitSyncIntent(req.Intent.value_or(""));
  if (!intent) return writeAPIResponse(w, 200, APIResponse{.error = intent.error().message()});
  // Needs both the resolved root and the normalised intent, hence its place after them. A refusal
  // here is a 403, while an unknown project or a bad intent is a 200 with an error text.
  if (auto allowed = authorizeGitProjectOperation(user, project->root, *intent); !allowed) {
    return writeAPIResponse(w, 403, APIResponse{.error = allowed.error().message()});
  }
  auto release = acquireGitRepositoryLock(project->root);
  if (!release) return writeGitFailure(w, release.error());
  base::Defer unlock(*release);
  const base::Context requestCtx = operationsRequestContext(r);
  // Looks for git's own lock files before the first step, so a live or stale one ends the request
  // with nothing changed.
  if (auto locks = gitLockPreflight(requestCtx, project->root); !locks) return writeGitFailure(w, locks.error());
  auto [ctx, cancel] = base::withTimeout(requestCtx, kGitStructuredTimeout);
  base::Defer stop(cancel);
  // Stays without steps when the mode is wrong or conflicts are found, since those checks come
  // before any recorded step.
  ResolveGitPullResult result;
  auto resolved = resolveGitSync(ctx, project->root, req.Mode, *intent, result);
  if (resolved) {
    return writeAPIResponse(
        w, 200, APIResponse{.success = true, .message = result.Message, .data = base::json::encode(result)});
  }
  // Text that matches a known kind of failure gets a coded reply, and the rest goes out as it
  // stands. The steps are sent in both cases.
  if (auto coded = classifyGitFailure(ctx, project->root, user, *intent, resolved.error().message())) {
    return writeGitFailure(w, *coded, base::json::encode(result));
  }
  writeAPIResponse(w, 200, APIResponse{.data = base::json::encode(result), .error = resolved.error().message()});
}

}  // namespace tolvane
