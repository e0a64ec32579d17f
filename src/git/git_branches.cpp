/*
 * Lists, switches and fetches the branches of a project's Git working tree, and answers the HTTP
 * routes for them. The handlers first have the project checked by allowedGitProject and then run
 * git in its root. Those that change the repository also hold its lock until they return, while
 * the reading ones take none. A switch checks the state of the tree, fetches, lists the branches
 * afresh, runs git and then inspects the result before reporting success. The checkout route
 * finally records the new branch in the user store.
 */
#include "git/git_branches.h"

#include <algorithm>

#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_exec.h"
#include "git/git_operations.h"
#include "git/git_remote_auth.h"
#include "server/api_request.h"
#include "server/operations_registry.h"
#include "store/user_store.h"
#include "terminal/exec_timeout.h"

namespace tolvane {

// Name is in the form listGitBranches returns: "main" for a local branch, "origin/main" with
// Remote set for a remote one.
struct CheckoutGitBranchRequest {
  std::string ProjectRootPath;
  std::string Name;
  bool Remote = false;
};

struct FetchAllBranchesRequest {
  std::string ProjectRootPath;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::CheckoutGitBranchRequest> {
  using T = tolvane::CheckoutGitBranchRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath),
                                               field("name", &T::Name), field("remote", &T::Remote));
};

template <>
struct tolvane::base::json::Fields<tolvane::FetchAllBranchesRequest> {
  using T = tolvane::FetchAllBranchesRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath));
};

namespace tolvane {
namespace {

namespace text = base::text;
namespace http = base::http;

// Compared with the message of primaryGitRemote's error, so the two texts must stay identical; if
// they differ, a repository without a remote can no longer switch even between local branches.
constexpr std::string_view kNoRemote = "repository has no configured remote";

}  // namespace

// Reads local and remote-tracking refs in one git call, adds the active branch if it has no ref,
// and sorts the result. It contacts no remote, so remote entries are as fresh as the last fetch.
base::Result<std::vector<GitBranchOption>> listGitBranches(const base::Context& ctx, std::string_view dir) {
  // Each line is the full ref name, a tab (%09) and the target of a symbolic ref, which is empty
  // for an ordinary branch.
  auto out =
      runGitRawCombined(ctx, dir, {"for-each-ref", "--format=%(refname)%09%(symref)", "refs/heads", "refs/remotes"});
  if (!out) return base::fail(std::move(out.error()));
  std::vector<GitBranchOption> branches;
  for (std::string_view line : text::split(*out, "\n")) {
    if (text::trimSpace(line).empty()) continue;
    const size_t tab = line.find('\t');
    // Without a tab the position is npos, and substr then takes the whole line as the ref.
    const std::string_view ref = text::trimSpace(line.substr(0, tab));
    if (ref.empty()) continue;
    // Typically "refs/remotes/origin/HEAD", which points at another branch already in the list and
    // would otherwise be offered as a branch called "origin/HEAD".
    if (tab != std::string_view::npos && !text::trimSpace(line.substr(tab + 1)).empty()) continue;  // symbolic
    if (ref.starts_with("refs/heads/")) {
      // 11 is the length of "refs/heads/", so "refs/heads/feature/x" becomes "feature/x".
      branches.push_back({std::string(ref.substr(11)), false});
    } else if (ref.starts_with("refs/remotes/")) {
      // 13 is the length of "refs/remotes/"; the remote's name stays, as in "origin/main", and
      // switchGitBranch relies on it being there.
      branches.push_back({std::string(ref.substr(13)), true});
    }
  }
  auto active = detectActiveGitBranch(ctx, dir);
  if (!active) return base::fail(std::move(active.error()));
  if (!active->name.empty() && std::none_of(branches.begin(), branches.end(), [&](const GitBranchOption& b) {
        return !b.Remote && b.Name == active->name;
      })) {
    branches.push_back({active->name, false});  // an unborn branch has no ref yet
  }
  // Local branches come first, then names without regard to case. Two names that differ only in
  // case compare equal, and std::sort promises no order between them.
  std::sort(branches.begin(), branches.end(), [](const GitBranchOption& a, const GitBranchOption& b) {
    if (a.Remote != b.Remote) return !a.Remote;
    return text::toLower(a.Name) < text::toLower(b.Name);
  });
  return branches;
}

// Switches to a branch from the list and returns the branch that is active afterwards. It takes no
// lock itself; checkoutGitBranch holds the repository lock around it. Failures after the git
// command leave the repository as the switch left it, since nothing is rolled back.
base::Result<ActiveGitBranch> switchGitBranch(const base::Context& ctx, std::string_view dir, std::string_view name,
                                              bool remote) {
  // Comes before any git command, so a refused name never reaches a command line.
  if (auto ok = rejectFlagArg("branch", name); !ok) return base::fail(std::move(ok.error()));
  if (!isGitWorktree(ctx, dir)) {
    return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED", "project directory is not a Git working tree"));
  }
  auto op = gitOperationInProgress(ctx, dir);
  if (!op) {
    return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED", "inspect repository state: " + op.error().message()));
  }
  if (op->inProgress) {
    return base::fail(makeGitFlowError(
        "GIT_OPERATION_IN_PROGRESS",
        fmt::format("a git {} operation is in progress; finish or abort it before switching branches", op->type)));
  }
  auto status = detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(std::move(status.error()));
  // Git itself would carry changes that do not collide over to the other branch; here a dirty tree
  // is refused before anything is fetched or switched.
  if (status->Dirty) {
    return base::fail(gitWorktreeNotCleanError(
        *status, "The active project has local changes. Commit, discard, or resolve them before switching branches."));
  }
  // A failed fetch is only remembered, because a local branch can be switched to without the
  // remote. It becomes an error further down when a remote branch was asked for.
  std::optional<std::string> fetchError;
  auto primary = primaryGitRemote(ctx, dir);
  if (primary) {
    // Pruning drops tracking refs whose branch is gone from the remote, so the listing below no
    // longer finds them.
    auto fetched = runGitCommand(ctx, dir, {"fetch", "--prune", *primary});
    if (!fetched.ok()) fetchError = fetched.error->message();
  } else if (primary.error().message() != kNoRemote) {
    // A remote git cannot be asked about (a name read as an option, a
    // broken configuration) is never fetched from nor switched around.
    return base::fail(std::move(primary.error()));
  }
  auto branches = listGitBranches(ctx, dir);
  if (!branches) return base::fail(std::move(branches.error()));
  // The kind has to match as well as the name, since a local branch may also be called
  // "origin/main".
  auto found = std::find_if(branches->begin(), branches->end(),
                            [&](const GitBranchOption& b) { return b.Name == name && b.Remote == remote; });
  // Tested before the remembered fetch error, so an unknown remote name is reported as not found
  // even when the fetch failed.
  if (found == branches->end()) {
    return base::fail(
        makeGitFlowError("GIT_BRANCH_NOT_FOUND", fmt::format("branch {} is no longer available", text::quote(name))));
  }
  // The tracking ref exists but may be out of date, so it is not checked out on the strength of an
  // old fetch.
  if (remote && fetchError) {
    return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED",
                                       fmt::format("could not refresh remote branches before checking out {}: {}",
                                                   text::quote(name), *fetchError)));
  }
  std::vector<std::string> args;
  std::string expected;
  if (!remote) {
    // The "--" ends git's options, so the name can only be read as a branch.
    args = {"switch", "--", std::string(name)};
    expected = std::string(name);
  } else {
    // Cuts at the first slash only: "origin/feature/x" gives "feature/x". A name without a slash,
    // or with nothing after it, leaves an empty part and is refused below.
    const size_t slash = name.find('/');
    const std::string_view branchPart = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (text::trimSpace(branchPart).empty()) {
      return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED",
                                         fmt::format("remote branch {} has an invalid name", text::quote(name))));
    }
    expected = std::string(branchPart);
    // With a local "main" present, "switch --track" on "origin/main" would fail because it has to
    // create that name. The local branch is used instead, at its own commit, and is not moved to
    // the remote's.
    const bool localTwin = std::any_of(branches->begin(), branches->end(),
                                       [&](const GitBranchOption& b) { return !b.Remote && b.Name == expected; });
    args = localTwin ? std::vector<std::string>{"switch", "--", expected}
                     : std::vector<std::string>{"switch", "--track", "--", std::string(name)};
  }
  if (auto switched = runGitRawCombined(ctx, dir, std::move(args)); !switched) {
    return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED", switched.error().message()));
  }
  // The outcome is read back from the repository, so success means that the expected branch really
  // is active and not just that git exited without an error.
  auto active = detectActiveGitBranch(ctx, dir);
  if (!active) return base::fail(std::move(active.error()));
  if (active->detached || active->name.empty()) {
    return base::fail(
        makeGitFlowError("GIT_DETACHED_HEAD", "repository ended up in a detached HEAD state after the switch"));
  }
  // For a remote request the comparison is with the local name: asking for "origin/main" must end
  // on "main".
  if (active->name != expected) {
    return base::fail(makeGitFlowError("GIT_CHECKOUT_FAILED",
                                       fmt::format("active branch {} does not match the requested branch {}",
                                                   text::quote(active->name), text::quote(expected))));
  }
  auto conflicts = detectMergeConflicts(ctx, dir);
  if (!conflicts) {
    return base::fail(
        makeGitFlowError("GIT_CHECKOUT_FAILED", "inspect merge state after the switch: " + conflicts.error().message()));
  }
  if (!conflicts->empty()) {
    return base::fail(makeGitFlowError(
        "GIT_MERGE_CONFLICT", fmt::format("the switch left {} files with unresolved conflicts", conflicts->size())));
  }
  return ActiveGitBranch{active->name, false};
}

// `output` is emptied first and receives the text of the fetch, whether that succeeds or fails. It
// stays empty when there is no usable remote or the tracking step fails.
base::Result<> fetchAllRemoteBranches(const base::Context& ctx, std::string_view dir, std::string& output) {
  output.clear();
  auto remote = primaryGitRemote(ctx, dir);
  if (!remote) return base::fail(std::move(remote.error()));
  // Replaces the remote's configured fetch list with all branches, which matters for a clone
  // limited to one branch. It has to precede the fetch, which reads that setting, and it stays in
  // the repository's configuration even if the fetch fails.
  auto tracked = runGitCommand(ctx, dir, {"remote", "set-branches", *remote, "*"});
  if (!tracked.ok()) return base::fail("could not track all branches: " + tracked.failureText());
  auto fetched = runGitCommand(ctx, dir, {"fetch", "--prune", *remote});
  output = fetched.output;
  if (!fetched.ok()) return base::fail("fetch failed: " + fetched.failureText());
  return {};
}

// ---- routes ---------------------------------------------------------------------

void getActiveGitBranch(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto project = allowedGitProject(w, r, r.query("project_root_path"), "branches");
  // Without a project the handler adds nothing; the reply is left to allowedGitProject, which was
  // given the writer.
  if (!project) return;
  auto active = detectActiveGitBranch(operationsRequestContext(r), project->root);
  // A git failure is sent with status 200 and an error text, so callers must look at the body and
  // not at the status.
  if (!active) return writeAPIResponse(w, 200, APIResponse{.error = active.error().message()});
  ActiveGitBranchReply reply;
  // On a detached HEAD the name keeps its default and the Detached field carries the answer.
  if (!active->detached && !active->name.empty()) reply.Name = active->name;
  reply.Detached = active->detached;
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(reply)});
}

void getGitChangeStatus(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto project = allowedGitProject(w, r, r.query("project_root_path"), "status");
  if (!project) return;
  auto status = detectGitChangeStatus(operationsRequestContext(r), project->root);
  if (!status) return writeAPIResponse(w, 200, APIResponse{.error = status.error().message()});
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*status)});
}

void getGitBranches(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto project = allowedGitProject(w, r, r.query("project_root_path"), "branches");
  if (!project) return;
  auto branches = listGitBranches(operationsRequestContext(r), project->root);
  if (!branches) return writeAPIResponse(w, 200, APIResponse{.error = branches.error().message()});
  writeAPIResponse(w, 200,
                   APIResponse{.success = true, .data = base::json::encode(GitBranchList{std::move(*branches)})});
}

void checkoutGitBranch(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  CheckoutGitBranchRequest req;
  if (!decodeGitPlainRequest(w, r, req)) return;
  auto project = allowedGitProject(w, r, req.ProjectRootPath, "checkout");
  if (!project) return;
  // Taken after the access check, so a refused request never holds the lock. It covers the switch
  // and the recording of its result, and the deferred release runs on every return below.
  auto release = acquireGitRepositoryLock(project->root);
  if (!release) return writeGitFailure(w, release.error());
  base::Defer unlock(*release);
  const base::Context ctx = operationsRequestContext(r);
  if (auto locks = gitLockPreflight(ctx, project->root); !locks) return writeGitFailure(w, locks.error());
  // Trimmed here because switchGitBranch compares names exactly: " main" would not be found.
  auto switched = switchGitBranch(ctx, project->root, text::trimSpace(req.Name), req.Remote);
  if (!switched) return writeAPIResponse(w, 200, apiErrorResponse(switched.error()));
  // The working tree has already changed at this point, so a missing store or a failed update does
  // not turn the reply into an error; failures are only logged.
  if (const SQLUserStore* store = userStore()) {
    std::string path(text::trimSpace(project->repository.ProjectRootPath));
    // The project's own configured path is preferred for finding its row; the root serves only
    // when that path is blank.
    if (path.empty()) path = project->root;
    auto recorded = store->UpdateProjectActiveBranch(ctx, path, switched->name);
    if (!recorded) {
      base::log::printf("checkout: record active branch for {}: {}", text::quote(path), recorded.error().message());
    } else if (!*recorded) {
      base::log::printf("checkout: no project row matched {}; active branch not recorded", text::quote(path));
    }
  }
  writeAPIResponse(w, 200,
                   APIResponse{.success = true,
                               .message = "Git branch switched",
                               .data = base::json::encode(ActiveGitBranchReply{switched->name, false})});
}

void fetchAllBranchesHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  FetchAllBranchesRequest req;
  if (!decodeGitPlainRequest(w, r, req)) return;
  auto project = allowedGitProject(w, r, req.ProjectRootPath, "fetch");
  if (!project) return;
  auto release = acquireGitRepositoryLock(project->root);
  if (!release) return writeGitFailure(w, release.error());
  base::Defer unlock(*release);
  // The deadline is created once the lock is held and covers both git commands of the fetch.
  // Destruction runs in reverse order, so the deadline is cancelled before the lock is released.
  auto [ctx, cancel] = commandDeadline(operationsRequestContext(r));
  base::Defer stop(cancel);
  std::string output;
  auto fetched = fetchAllRemoteBranches(ctx, project->root, output);
  // Encoded before the result is checked, because both replies carry git's output; an empty output
  // becomes the JSON string "".
  const std::string data = base::json::encode(output);
  if (!fetched) return writeAPIResponse(w, 200, APIResponse{.data = data, .error = fetched.error().message()});
  writeAPIResponse(
      w, 200, APIResponse{.success = true, .message = "All remote branches are now tracked and fetched", .data = data});
}

}  // namespace tolvane
