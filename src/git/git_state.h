// Small probes of a work tree: is it one, where its git directory is, which
// branch it is on, whether an operation is unfinished or conflicts remain,
// and whether its origin is the configured remote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

// True only when `git rev-parse --is-inside-work-tree` succeeds with "true".
bool isGitWorktree(const base::Context& ctx, std::string_view dir);

// The git directory: `git rev-parse --git-dir`, joined to dir when relative,
// cleaned.
base::Result<std::string> gitDirPath(const base::Context& ctx, std::string_view dir);

// An unfinished merge, cherry-pick, revert or rebase, if any.
struct GitOperationProbe {
  std::string type;  // "merge", "cherry-pick", "revert", "rebase" or ""
  bool inProgress = false;
};

// The unfinished operation, judged by the first of MERGE_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD, rebase-merge and rebase-apply present in
// the git directory. Fails only when the git directory cannot be found.
base::Result<GitOperationProbe> gitOperationInProgress(const base::Context& ctx, std::string_view dir);

// The paths with unresolved conflicts (`git diff --name-only --diff-filter=U`).
base::Result<std::vector<std::string>> detectMergeConflicts(const base::Context& ctx, std::string_view dir);

// The checked-out branch, or a detached HEAD.
struct ActiveGitBranch {
  std::string name;  // empty when detached
  bool detached = false;
};

// `git branch --show-current`, run raw (no time limit of its own, no log
// line); a failure's text is git's trimmed output or the run error.
base::Result<ActiveGitBranch> detectActiveGitBranch(const base::Context& ctx, std::string_view dir);

// The comparable form of a remote: lower-case host, "/", and the path
// without surrounding "/" and one trailing ".git", so an HTTPS URL and the
// short SSH form of one repository compare equal. Scheme, user, port and
// query never count; a local path comes back cleaned.
std::string normalizeGitRemoteURL(std::string_view url);

// Fails with GIT_REMOTE_MISMATCH when the work tree has no "origin" or its
// URL differs from `configuredURL` once both are normalised.
base::Result<> verifyRepositoryRemote(const base::Context& ctx, std::string_view dir, std::string_view configuredURL);

}  // namespace tolvane
