// A project's branches: the local and remote-tracking list, the switch to
// another branch behind its guards (nothing unfinished, a clean tree, a
// fresh fetch, a branch that still exists, checks afterwards), and tracking
// and fetching every branch of the primary remote.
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
#include "git/git_state.h"

namespace tolvane {

// One branch: a local one by its name, a remote-tracking one as
// "<remote>/<branch>".
struct GitBranchOption {
  std::string Name;
  bool Remote = false;
};

// The branches of a repository; [] when there are none.
struct GitBranchList {
  std::vector<GitBranchOption> Branches;
};

// The active branch as the API shows it: `name` null when detached.
struct ActiveGitBranchReply {
  std::optional<std::string> Name;
  bool Detached = false;
};

// `git for-each-ref` over refs/heads and refs/remotes (symbolic refs such as
// origin/HEAD left out), plus the current branch when it has no commit yet;
// local before remote, each by name ignoring case. Bound only to `ctx`.
// Fails with git's output (else the run error's text).
base::Result<std::vector<GitBranchOption>> listGitBranches(const base::Context& ctx, std::string_view dir);

// Switches the work tree to the local branch `name`, or (with `remote`) to
// the local twin of the remote-tracking branch `name`, created tracking it
// when missing. Refuses a blank or "-"-led name (plain error), a directory
// that is no work tree, an unfinished operation, local changes (with both
// counts), a branch no longer listed after a fetch of the primary remote,
// and a remote branch whose refresh failed; checks afterwards that the
// expected branch is active and left no conflicts. Errors other than the
// name check and errors of the called reads carry a git flow code. Runs one
// fetch (network).
base::Result<ActiveGitBranch> switchGitBranch(const base::Context& ctx, std::string_view dir, std::string_view name,
                                              bool remote);

// Makes the primary remote track every branch (`git remote set-branches
// <remote> *`) and fetches it. `output` receives the fetch's output, also
// when the fetch fails ("fetch failed: ..."); failures before the fetch
// leave it empty.
base::Result<> fetchAllRemoteBranches(const base::Context& ctx, std::string_view dir, std::string& output);

// GET /api/git/active-branch ("shell:read"), /api/git/change-status
// ("file:read" or "shell:read", local status only) and /api/git/branches
// ("shell:read"), each with `project_root_path` in the query.
void getActiveGitBranch(base::http::ResponseWriter& w, base::http::Request& r);
void getGitChangeStatus(base::http::ResponseWriter& w, base::http::Request& r);
void getGitBranches(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/git/checkout-branch ("shell:write"): the try-lock, the lock-file
// check, the switch (every failure answered 200 with its code), then the new
// branch recorded on the project's row (a failure there is only logged).
void checkoutGitBranch(base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/git/fetch-all-branches ("shell:write"): the try-lock, then
// `fetchAllRemoteBranches` under the configured command time-out; `data` is
// the fetch output.
void fetchAllBranchesHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::GitBranchOption> {
  using T = tolvane::GitBranchOption;
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("remote", &T::Remote));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitBranchList> {
  using T = tolvane::GitBranchList;
  static constexpr auto list = std::make_tuple(field("branches", &T::Branches));
};

template <>
struct tolvane::base::json::Fields<tolvane::ActiveGitBranchReply> {
  using T = tolvane::ActiveGitBranchReply;
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("detached", &T::Detached));
};
