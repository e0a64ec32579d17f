// Cloning a new project's repository into the managed root, and listing the
// branches of a remote for the project form. A clone is accepted only when
// the fresh work tree is exactly what was asked for (the right origin, the
// chosen branch checked out and tracking origin, nothing unfinished, no
// conflicts, a clean tree); anything else is removed again.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "git/git_exec.h"
#include "server/api_response.h"
#include "store/records.h"

namespace tolvane {

// The clone the project creation calls; `cloneProjectRepository` unless a
// test replaces it. Uses `GitRepo`, `DefaultBranch` and `ProjectRootPath`.
extern std::function<base::Result<>(const base::Context&, const RepositoryConfig&)> projectCloneHook;

// Clones `repository.GitRepo` at `DefaultBranch` into `ProjectRootPath`
// (absolute, inside the managed root) and verifies the result. Failures are
// coded (GIT_DESTINATION_NOT_EMPTY, GIT_BRANCH_NOT_FOUND, GIT_CLONE_FAILED,
// the verification codes) or plain ("... timed out or was cancelled: ..."
// when `ctx` ended, destination and root problems). Whatever the clone
// created is removed before a failure returns; an empty destination that
// existed before stays, emptied.
base::Result<> cloneProjectRepository(const base::Context& ctx, const RepositoryConfig& repository);

// The cleaned absolute destination for a requested project root path: a
// relative path is taken under the managed root; the result must lie
// strictly inside the root, judged on the text (links are resolved when the
// destination is prepared).
base::Result<std::string> normalizeProjectClonePath(std::string_view path);

// True when `path` is `root` or lies below it (lexically; an entry named
// "..x" counts as inside).
bool pathWithinRoot(std::string_view root, std::string_view path);

// The first project whose (non-blank) root path contains `path` or lies
// inside it, equality included; nullptr when none. Judged on the text.
const ProjectRecord* projectPathConflict(std::span<const ProjectRecord> projects, std::string_view path);

// The path itself or its nearest existing ancestor, which must be a real
// directory (a link counts as not a directory).
base::Result<std::string> nearestExistingDirectory(std::string_view path);

// Checks the destination (absent, or an empty real directory: then the
// result is true) and that its nearest existing parent, links resolved, lies
// inside the managed root, links resolved; creates the missing parents
// (mode 0750). The destination itself is left to git.
base::Result<bool> prepareProjectCloneDestination(std::string_view destination);

// The check repeated right before git runs: the deepest existing ancestor of
// the destination (the destination itself when it exists), links resolved,
// must still lie inside the managed root, links resolved.
base::Result<> verifyCloneDestinationInsideRoot(std::string_view destination);

// Removes what a failed clone left: the entries inside a directory that
// existed before (the directory stays), else the destination with
// everything below it. Failures are only logged.
void removeFailedCloneDestination(std::string_view destination, bool existedBefore);

// Fails with GIT_BRANCH_NOT_FOUND unless the remote lists
// refs/heads/<DefaultBranch>.
base::Result<> verifyRemoteBranchExists(const base::Context& ctx, const RepositoryConfig& repository);

// The three git command lines, each with `projectCloneEnvironment(url)`,
// run in the console's working directory.
base::Result<PreparedGitCommand> gitLsRemoteHeadsCommand(const base::Context& ctx, const RepositoryConfig& repository);
base::Result<PreparedGitCommand> projectCloneCommand(const base::Context& ctx, const RepositoryConfig& repository);
base::Result<PreparedGitCommand> gitLsRemoteSymrefCommand(const base::Context& ctx, std::string_view url);

// The environment of those commands: the process environment without the
// console's own variables, the network transports only, prompts off, and,
// for an https:// URL of the
// configured host, the credential's authorization header scoped to that
// host. Fails when the credential pair is half set.
base::Result<std::vector<std::string>> projectCloneEnvironment(std::string_view url);

// TOLVANE_GIT_CLONE_ALL_BRANCHES: true only for 1 t T true TRUE True.
bool gitCloneAllBranches();

// The checks of a fresh clone, in order: a work tree, the configured origin,
// nothing unfinished, the branch present locally (created from origin when
// only the remote has it), checked out, tracking origin/<branch>, no
// conflicts, a clean tree.
base::Result<> verifyClonedRepository(const base::Context& ctx, const RepositoryConfig& repository);

// "git <operation> failed: <output>" with the given code: the output trimmed,
// the credential (user name, password, Base64 header form) masked as
// "[redacted]", cut to its last 1200 bytes, or the run error's text when
// empty.
base::Error sanitizedRemoteGitError(std::string_view code, std::string_view operation, const base::Error& runError,
                                    std::string_view output);

// The body of POST /api/admin/git/remote-branches.
struct RemoteBranchesRequest {
  std::string GitRepo;
};

// A remote's branches in git's order (never null) and the branch its HEAD
// points to (left out when unknown).
struct RemoteBranchList {
  std::vector<std::string> Branches;
  std::string DefaultBranch;
  bool operator==(const RemoteBranchList&) const = default;
};

// Reads `git ls-remote --symref <url> HEAD refs/heads/*` output.
RemoteBranchList parseRemoteBranchList(std::string_view output);

// Lists the remote's branches. Failures: GIT_CLONE_FAILED with masked
// output, "git ls-remote timed out or was cancelled: ..." when `ctx` ended,
// and the half-set credential error.
base::Result<RemoteBranchList> fetchRemoteBranchList(const base::Context& ctx, std::string_view url);

// The reply of the remote-branch listing for a decoded request's `git_repo`:
// 400 with the URL guard's refusal; 200 with `apiErrorResponse` of a listing
// failure; 200 with the list as `data`. The listing is bounded by
// TOLVANE_COMMAND_TIMEOUT under `ctx`.
std::pair<int, APIResponse> remoteBranchesReply(const base::Context& ctx, std::string_view gitRepo);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::RemoteBranchesRequest> {
  using T = tolvane::RemoteBranchesRequest;
  static constexpr auto list = std::make_tuple(field("git_repo", &T::GitRepo));
};

template <>
struct tolvane::base::json::Fields<tolvane::RemoteBranchList> {
  using T = tolvane::RemoteBranchList;
  static constexpr auto list =
      std::make_tuple(field("branches", &T::Branches), field("default_branch", &T::DefaultBranch, omitEmpty));
};
