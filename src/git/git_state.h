// Everything the console knows about a work tree: the change and sync
// summary, the active branch, the full inspection the web UI shows (branch,
// upstream, counts, an unfinished operation with its progress, conflicts,
// stashes, lock files, the primary remote with its credential verdict), the
// lock files with their staleness, and the small probes used when a clone is
// verified or a branch is switched.
//
// Nothing is cached: every call reads git and the file system afresh, and
// none takes the repository's try-lock, so an inspection may run beside an
// operation (and then report that operation's lock files as live).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "git/git_remote_auth.h"

namespace tolvane {

// A work tree's change and synchronisation summary.
struct GitChangeStatus {
  bool Dirty = false;
  bool CommitRequired = false;  // same as Dirty
  bool PushRequired = false;    // local commits not yet on the remote
  int ChangedFiles = 0;         // tracked changes, unmerged paths and untracked files
  int StagedFiles = 0;
  int UnstagedFiles = 0;
  int UntrackedFiles = 0;
  int Ahead = 0;
  int Behind = 0;
  bool HasUpstream = false;
  // The remote fetched from, when the status was refreshed against it;
  // empty for a local status.
  std::string Remote;
};

// `git status --porcelain=v2 --branch --untracked-files=normal`, run raw (no
// time limit of its own, no log line). A branch without upstream with
// nothing counted ahead takes push_required, ahead and behind from
// `detectUntrackedBranchPushState`. Fails with git's trimmed output (or the
// run error's text) when git fails, e.g. outside a work tree.
base::Result<GitChangeStatus> detectGitChangeStatus(const base::Context& ctx, std::string_view dir);

// The publication state of a branch that has no upstream.
struct UntrackedBranchPushState {
  bool pushRequired = false;
  int ahead = 0;
  int behind = 0;
};

// Compares HEAD with the remote-tracking branch of the same name (an
// "origin/" one first): ahead and behind from that comparison, or push
// required with no counts when no remote holds the branch. Anything unmet
// (detached or unborn HEAD, no remote, a failing command) gives all false
// and 0. Remote-tracking names that begin with "-" are never used.
UntrackedBranchPushState detectUntrackedBranchPushState(const base::Context& ctx, std::string_view dir);

// An unfinished merge, rebase, cherry-pick or revert with its progress.
struct GitOperationState {
  std::string Type;  // "rebase", "merge", "cherry-pick", "revert" or ""
  bool InProgress = false;
  std::string Head;  // see gitOperationState
  std::string Onto;  // rebase (merge back end): the abbreviated commit rebased onto
  int Step = 0;      // rebase: the current step
  int Total = 0;     // rebase: the number of steps
};

// One unmerged path: its real name and the kind of conflict
// ("both-modified", "both-added", "both-deleted", "added-by-us",
// "added-by-them", "deleted-by-us", "deleted-by-them" or "unmerged").
struct GitConflictFile {
  std::string Path;
  std::string Kind;
};

// One stash entry: the number of "stash@{n}" and its subject.
struct GitStashEntry {
  int Index = 0;
  std::string Message;
};

// One lock file of a repository.
struct gitLockInfo {
  std::string Path;        // relative to the git directory, "/"-separated
  int64_t AgeSeconds = 0;  // since its last modification, truncated
  bool Stale = false;      // older than the threshold and held by no known process
  int HolderPID = 0;       // never known on this platform (always 0)
};

// The full inspection of a repository.
struct GitRepositoryState {
  std::string Branch;  // empty when detached or unknown
  bool Detached = false;
  std::string Upstream;  // short name, e.g. "origin/main"
  int Ahead = 0;
  int Behind = 0;
  bool Dirty = false;
  int ChangedFiles = 0;
  int StagedFiles = 0;
  int UnstagedFiles = 0;
  int UntrackedFiles = 0;
  GitOperationState Operation;
  std::vector<GitConflictFile> Conflicts;  // always written, [] when none
  int StashCount = 0;
  std::vector<gitLockInfo> Locks;  // always written, [] when none
  std::optional<GitRemoteState> Remote;
  std::vector<GitStashEntry> Stashes;
  base::json::Raw AutoPull;  // the auto-pull engine's record; set only by the state endpoint
};

// The whole state, about ten git commands one after another under `ctx`.
// Only the change status can fail it (its error is returned); every later
// part that fails is left empty. `username` decides the credential verdict.
base::Result<GitRepositoryState> inspectGitRepositoryState(const base::Context& ctx, std::string_view dir,
                                                           std::string_view username);

// The unmerged paths of `git status --porcelain=v2 -z`, with their real
// names (git's C-quoting never reaches the caller). Empty when none.
base::Result<std::vector<GitConflictFile>> listMergeConflicts(const base::Context& ctx, std::string_view dir);

// The unfinished operation, judged by the first of rebase-merge,
// rebase-apply, MERGE_HEAD, CHERRY_PICK_HEAD and REVERT_HEAD in the git
// directory. Head: the rebased branch (without "refs/heads/"); for a merge
// the first line of MERGE_MSG, else the abbreviated merged commit; for a
// cherry-pick or revert the abbreviated commit. Unreadable progress files
// count as 0. Fails only when the git directory cannot be found.
base::Result<GitOperationState> gitOperationState(const base::Context& ctx, std::string_view dir);

// `git stash list`: each entry's index and subject, newest first.
base::Result<std::vector<GitStashEntry>> listGitStashes(const base::Context& ctx, std::string_view dir);

// The lock files of the repository: eight fixed names in the git directory,
// then every "*.lock" below refs/ and logs/ (links never followed, a link
// named like a lock skipped), sorted by path. A lock is stale when older
// than TOLVANE_GIT_LOCK_STALE_AFTER (default 10 minutes; read at every
// call). Fails only when the git directory cannot be found.
base::Result<std::vector<gitLockInfo>> inspectGitLocks(const base::Context& ctx, std::string_view dir);

// The stale lock files removed, in sorted order, and the error that stopped
// the removal ("remove stale lock <path>: <cause>", the cause kept).
struct ClearedGitLocks {
  std::vector<std::string> removed;  // relative paths; an already missing file counts
  std::optional<base::Error> error;
};

// Removes the stale lock files (never a live one, never a path outside the
// git directory).
ClearedGitLocks clearStaleGitLocks(const base::Context& ctx, std::string_view dir);

// GIT_INDEX_LOCKED for the repository's lock files (`locks`, or inspected
// now when null): "a stale Git lock file is blocking the repository (no git
// process holds it); clear stale locks and retry" when every lock is stale,
// "Git reported a lock collision: <output>" when there is no lock but git
// complained, else "another Git process is using this repository; wait for
// it to finish". Details: `locks` (null when none), `stale` and, with an
// output, `original_error`.
base::Error gitLockedError(const base::Context& ctx, std::string_view dir, const std::vector<gitLockInfo>* locks,
                           std::string_view output);

// The check every changing git operation makes before it starts: any lock
// file, live or stale, refuses with `gitLockedError`. An inspection that
// fails does not refuse.
base::Result<> gitLockPreflight(const base::Context& ctx, std::string_view dir);

// The auto-pull runtime of a project (JSON), as the auto-pull engine answers
// it; the engine lies above the git engine, so the wiring installs it at
// start-up. Until then the state carries none.
using AutoPullRuntimeLookup = std::optional<base::json::Raw> (*)(std::string_view rootPath);
void setAutoPullRuntimeLookup(AutoPullRuntimeLookup lookup);

// GET /api/git/state?project_root_path=<root>: the project must be the
// user's ("Project path is not allowed for this user", 200) and allow git
// status (403 with the refusal); the inspection runs under the command time
// limit and its failure answers 200 with success false; otherwise the state
// with the project's auto-pull runtime.
void getGitRepositoryState(base::http::ResponseWriter& w, base::http::Request& r);

// Runs git once through `gitCommand` with no time limit of its own (the
// caller's context bounds it) and no log line: the trimmed combined output,
// or as the error git's trimmed output, else the run error's text.
base::Result<std::string> runGitRawCombined(const base::Context& ctx, std::string_view dir,
                                            std::vector<std::string> args);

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

template <>
struct tolvane::base::json::Fields<tolvane::GitChangeStatus> {
  using T = tolvane::GitChangeStatus;
  static constexpr auto list = std::make_tuple(
      field("dirty", &T::Dirty), field("commit_required", &T::CommitRequired), field("push_required", &T::PushRequired),
      field("changed_files", &T::ChangedFiles), field("staged_files", &T::StagedFiles),
      field("unstaged_files", &T::UnstagedFiles), field("untracked_files", &T::UntrackedFiles),
      field("ahead", &T::Ahead), field("behind", &T::Behind), field("has_upstream", &T::HasUpstream),
      field("remote", &T::Remote, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitOperationState> {
  using T = tolvane::GitOperationState;
  static constexpr auto list = std::make_tuple(
      field("type", &T::Type, omitEmpty), field("in_progress", &T::InProgress), field("head", &T::Head, omitEmpty),
      field("onto", &T::Onto, omitEmpty), field("step", &T::Step, omitEmpty), field("total", &T::Total, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitConflictFile> {
  using T = tolvane::GitConflictFile;
  static constexpr auto list = std::make_tuple(field("path", &T::Path), field("kind", &T::Kind));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitStashEntry> {
  using T = tolvane::GitStashEntry;
  static constexpr auto list = std::make_tuple(field("index", &T::Index), field("message", &T::Message));
};

template <>
struct tolvane::base::json::Fields<tolvane::gitLockInfo> {
  using T = tolvane::gitLockInfo;
  static constexpr auto list =
      std::make_tuple(field("path", &T::Path), field("age_seconds", &T::AgeSeconds), field("stale", &T::Stale),
                      field("holder_pid", &T::HolderPID, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitRepositoryState> {
  using T = tolvane::GitRepositoryState;
  static constexpr auto list = std::make_tuple(
      field("branch", &T::Branch), field("detached", &T::Detached), field("upstream", &T::Upstream, omitEmpty),
      field("ahead", &T::Ahead), field("behind", &T::Behind), field("dirty", &T::Dirty),
      field("changed_files", &T::ChangedFiles), field("staged_files", &T::StagedFiles),
      field("unstaged_files", &T::UnstagedFiles), field("untracked_files", &T::UntrackedFiles),
      field("operation", &T::Operation), field("conflicts", &T::Conflicts), field("stash_count", &T::StashCount),
      field("locks", &T::Locks), field("remote", &T::Remote, omitEmpty), field("stashes", &T::Stashes, omitEmpty),
      field("auto_pull", &T::AutoPull, omitEmpty));
};
