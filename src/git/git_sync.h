// Pull and push synchronisation: the guard that keeps a pull or push from
// running against a repository whose local and remote states have drifted
// apart (used by the terminal, one-shot commands and the generic git
// routes), the sync preflight that reports the refreshed status, and the
// resolution that saves local work (commit or stash), fetches, pulls,
// pushes and restores the stash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "git/git_operations.h"
#include "git/git_state.h"

namespace tolvane {

// The message of the commit that saves local work before a sync.
inline constexpr std::string_view kGitSyncCommitMessage = "chore: save local changes before git sync";
// The message of the stash that saves local work before a sync.
inline constexpr std::string_view kGitSyncStashMessage = "before git sync";

// What a resolution did: its mode, the success message ("" on failure) and
// the steps in the order they ran, failed ones included. `Steps` is null
// when the resolution never started (a bad intent or mode, unmerged paths,
// an unreadable status).
struct ResolveGitPullResult {
  std::string Mode;
  std::string Message;
  std::optional<std::vector<GitCommandStep>> Steps;
};

// "pull" for a blank intent, "pull" or "push" (trimmed, any case), else
// "git sync intent must be pull or push".
base::Result<std::string> normalizeGitSyncIntent(std::string_view intent);

// Fetches the primary remote (`git fetch --prune <remote>`), then reads the
// local status and names the remote in it. Failures: "unable to identify the
// Git remote: <err>", "git fetch failed: <git's output or run error>", or
// the status read's own error. Costs a network round trip.
base::Result<GitChangeStatus> refreshRemoteGitChangeStatus(const base::Context& ctx, std::string_view dir);

// True when `intent` ("pull" or "push") must not run on `status`: a pull
// with local changes or unpushed commits; a push with local changes, newer
// remote commits, or commits on a branch without upstream.
bool shouldBlockGitSync(std::string_view intent, const GitChangeStatus& status);

// Why `intent` is blocked on `status`, as shown to the user ("Git pull
// paused: ...").
std::string gitSyncBlockedMessage(std::string_view intent, const GitChangeStatus& status);

// The status when `intent` is blocked, or none. Reads the status with a
// fetch first when `refreshRemote` is set (network), else locally. Fails
// with the intent's error or the status read's.
base::Result<std::optional<GitChangeStatus>> gitSyncBlockStatus(const base::Context& ctx, std::string_view dir,
                                                                std::string_view intent, bool refreshRemote);

// `git symbolic-ref --short HEAD`: the branch, git's output as the error, or
// "the repository is in detached HEAD state".
base::Result<std::string> currentGitBranchName(const base::Context& ctx, std::string_view dir);

// Appends one step to `result.Steps`.
void appendGitResolutionStep(ResolveGitPullResult& result, std::string_view command, std::string_view output);

// Gives a branch without upstream the remote's branch of the same name as
// its upstream when that remote-tracking ref exists (a recorded step), and
// returns the status read afresh; otherwise `status` unchanged.
base::Result<GitChangeStatus> ensureGitTrackingUpstream(const base::Context& ctx, std::string_view dir,
                                                        std::string_view remote, ResolveGitPullResult& result,
                                                        GitChangeStatus status);

// The recorded push: `git push` with an upstream, else `git push -u origin
// HEAD`, which publishes the branch (always to "origin").
base::Result<> appendGitPushStep(const base::Context& ctx, std::string_view dir, ResolveGitPullResult& result,
                                 const GitChangeStatus& status);

// What a clean-tree synchronisation did.
struct GitSyncOutcome {
  bool pulled = false;
  bool pushed = false;
};

// On a clean work tree: fetch the primary remote, set a missing upstream,
// pull when behind (rebase when also ahead, else fast-forward only), push
// when commits are unpublished. Every git step is recorded in `result`; a
// failure stops at once. `outcome` tells what ran, also on failure.
base::Result<> synchronizeCleanGitWorktree(const base::Context& ctx, std::string_view dir,
                                           ResolveGitPullResult& result, GitSyncOutcome& outcome);

// True when `git diff --name-only --diff-filter=U` lists a path.
base::Result<bool> repositoryHasUnmergedPaths(const base::Context& ctx, std::string_view dir);

// The commit `ref` names (`git rev-parse --verify`), or "" when it names none.
std::string optionalGitRef(const base::Context& ctx, std::string_view dir, std::string_view ref);

// Commits every local change (when there is any), then synchronises.
base::Result<> resolveGitPullWithCommit(const base::Context& ctx, std::string_view dir, const GitChangeStatus& status,
                                        ResolveGitPullResult& result);

// Stashes every local change, untracked files included (when there is
// any), synchronises, and pops the stash whatever the synchronisation did.
// The pop runs on its own 30 s context, detached from `ctx`'s deadline and
// cancellation but acting for the same user, so local work comes back even
// after the request's limit ran out.
base::Result<> resolveGitPullWithStash(const base::Context& ctx, std::string_view dir, const GitChangeStatus& status,
                                       ResolveGitPullResult& result);

// The resolution of a blocked pull or push by `mode` ("commit" or "stash",
// any case): checks the intent, the mode, the status and that no path is
// unmerged, then resolves. The result is filled as far as the work went.
base::Result<> resolveGitSync(const base::Context& ctx, std::string_view dir, std::string_view mode,
                              std::string_view intent, ResolveGitPullResult& result);

// POST /api/git/sync-preflight ("shell:write"): the try-lock, then the
// refreshed status under a 30 s limit, in `data`. Applies no block rule and
// ignores lock files.
void gitSyncPreflightHandler(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/git/resolve-pull ("shell:write"): the try-lock, the lock-file
// check, then `resolveGitSync` under a 120 s limit; failures are classified
// (lock, conflict, credentials). `data` is the result.
void resolveGitPullHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ResolveGitPullResult> {
  using T = tolvane::ResolveGitPullResult;
  static constexpr auto list =
      std::make_tuple(field("mode", &T::Mode), field("message", &T::Message), field("steps", &T::Steps));
};
