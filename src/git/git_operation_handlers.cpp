// The seven structured endpoints: commit, merge, rebase, stash, continue or
// abort, conflict resolution and lock clearing, each inside the frame of
// git_operations.h.
#include <algorithm>
#include <atomic>

#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "git/git_operations.h"
#include "server/file_ops_repair.h"

namespace tolvane {

// The request types hold the body as decoded, untrimmed and unchecked; each handler validates its
// own fields.
struct GitCommitRequest {
  std::string ProjectRootPath;
  std::string Message;
  bool All = false;
  // Absent and empty mean the same to the handler: no paths selected.
  std::optional<std::vector<std::string>> Paths;
};
struct GitMergeRequest {
  std::string ProjectRootPath;
  std::string Branch;
  bool NoFF = false;
};
struct GitRebaseRequest {
  std::string ProjectRootPath;
  std::string Onto;
};
struct GitStashRequest {
  std::string ProjectRootPath;
  std::string Action;
  std::optional<std::string> Message;
  bool IncludeUntracked = false;
  // Read by pop, apply and drop; absent means entry 0, the newest stash.
  std::optional<int> Index;
};
struct GitOperationRequest {
  std::string ProjectRootPath;
  std::string Action;
};
struct GitConflictResolveRequest {
  std::string ProjectRootPath;
  std::string Path;
  std::string Strategy;
  // Read only by the "content" strategy, which hands an absent value to the writer as empty text.
  std::optional<std::string> Content;
};
struct GitProjectRequest {
  std::string ProjectRootPath;
};

}  // namespace tolvane

// These tables tie JSON keys to members, so a member can be renamed without changing the request
// format. Each one needs its request type complete and has to come before the handler that decodes
// that type, because a template may not be specialised after its first implicit use.
template <>
struct tolvane::base::json::Fields<tolvane::GitCommitRequest> {
  using T = tolvane::GitCommitRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath),
                                               field("message", &T::Message), field("all", &T::All),
                                               field("paths", &T::Paths));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitMergeRequest> {
  using T = tolvane::GitMergeRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath),
                                               field("branch", &T::Branch), field("no_ff", &T::NoFF));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitRebaseRequest> {
  using T = tolvane::GitRebaseRequest;
  static constexpr auto list =
      std::make_tuple(field("project_root_path", &T::ProjectRootPath), field("onto", &T::Onto));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitStashRequest> {
  using T = tolvane::GitStashRequest;
  static constexpr auto list = std::make_tuple(
      field("project_root_path", &T::ProjectRootPath), field("action", &T::Action), field("message", &T::Message),
      field("include_untracked", &T::IncludeUntracked), field("index", &T::Index));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitOperationRequest> {
  using T = tolvane::GitOperationRequest;
  static constexpr auto list =
      std::make_tuple(field("project_root_path", &T::ProjectRootPath), field("action", &T::Action));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitConflictResolveRequest> {
  using T = tolvane::GitConflictResolveRequest;
  static constexpr auto list =
      std::make_tuple(field("project_root_path", &T::ProjectRootPath), field("path", &T::Path),
                      field("strategy", &T::Strategy), field("content", &T::Content));
};
template <>
struct tolvane::base::json::Fields<tolvane::GitProjectRequest> {
  using T = tolvane::GitProjectRequest;
  static constexpr auto list = std::make_tuple(field("project_root_path", &T::ProjectRootPath));
};

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

// Compared with size(), which counts bytes, so text outside ASCII reaches the limit with fewer
// characters.
constexpr size_t kMessageLimit = 4096;

// Null until setGitResolvedContentWriter is called; conflict resolution then answers that file
// writes are not available. Atomic because it is one global shared by all requests.
std::atomic<GitResolvedContentWriter> gContentWriter{nullptr};

// Used for refusals caused by the request itself, so they share one error code.
base::Error invalid(std::string message) { return makeGitFlowError("GIT_INVALID_REQUEST", std::move(message)); }

std::string lowerTrimmed(std::string_view s) { return text::toLower(text::trimSpace(s)); }

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The separator is added only once something has been written: {"a", "b"} with ", " gives "a, b",
// and an empty list gives "".
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The one-line summary of an unfinished operation, as the details carry it.
std::map<std::string, base::json::Value> operationDetail(const GitOperationState& op) {
  std::map<std::string, base::json::Value> details;
  details.emplace("operation", gitDetailValue(op));
  return details;
}

}  // namespace

// A request that has already loaded the previous pointer finishes with that one, so a replaced
// writer must stay callable.
void setGitResolvedContentWriter(GitResolvedContentWriter writer) { gContentWriter.store(writer); }

// Shows the shape the other handlers share: decode and check the request, begin the operation, run
// the work in a lambda, then write its outcome. When decoding or beginning fails, the handler
// returns without writing anything itself.
void gitCommitHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitCommitRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string message(text::trimSpace(req.Message));
  // Trimming comes first, so a message of blanks counts as empty. NUL is refused because a program
  // argument ends at the first NUL, which would cut the message short.
  if (message.empty() || message.size() > kMessageLimit || holdsNul(message)) {
    return writeGitFailure(w, invalid("a commit message of at most 4096 characters is required"));
  }
  const std::vector<std::string> paths = req.Paths.value_or(std::vector<std::string>{});
  // `all` wins when both are given: the paths are still validated below but not used for staging.
  if (!req.All && paths.empty()) return writeGitFailure(w, invalid("select paths to commit or set all"));
  for (const auto& p : paths) {
    if (auto ok = validateRelativeRepoPath(p); !ok) return writeGitFailure(w, invalid(ok.error().message()));
  }
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, "commit");
  if (!g) return;
  // The lambda is called on the spot, so each early return inside it ends the work but still
  // reaches writeGitResult below.
  auto outcome = [&]() -> base::Result<> {
    if (auto locks = gitLockPreflight(g->ctx, g->projectPath); !locks) return locks;
    // A merge is let through because a commit is how a resolved merge is concluded; a rebase, for
    // example, is refused and pointed to continue or abort.
    if (auto op = gitOperationState(g->ctx, g->projectPath); op && op->InProgress && op->Type != "merge") {
      return base::fail(makeGitFlowError("GIT_OPERATION_IN_PROGRESS",
                                         fmt::format("a git {} is in progress; use continue or abort", op->Type),
                                         operationDetail(*op)));
    }
    // Must come before staging: git add on a conflicted file marks it resolved, so files still
    // holding conflict markers would slip into the commit.
    if (auto conflicts = listMergeConflicts(g->ctx, g->projectPath); conflicts && !conflicts->empty()) {
      std::map<std::string, base::json::Value> details;
      details.emplace("conflicts", gitDetailValue(*conflicts));
      return base::fail(makeGitFlowError("GIT_MERGE_CONFLICT", "resolve every conflicted file before committing",
                                         std::move(details)));
    }
    if (req.All) {
      if (auto staged = g->step("commit", "git add --all", {"add", "--all"}); !staged) return staged;
    } else {
      // The "--" ends the options, so a path starting with a dash is still taken as a path.
      std::vector<std::string> args{"add", "--"};
      args.insert(args.end(), paths.begin(), paths.end());
      if (auto staged = g->step("commit", "git add -- " + joinWith(paths, " "), std::move(args)); !staged) {
        return staged;
      }
    }
    // No paths are passed here, so git commits the whole index, including changes staged before
    // this request.
    auto committed = g->step("commit", "git commit -m " + text::quote(message), {"commit", "-m", message});
    if (!committed) {
      // Relies on the failed step being the last entry in Steps, so no other step may run between
      // the commit and this read. An empty commit is recognised by git's English wording, compared
      // in lower case.
      const std::string lower = text::toLower(g->result.Steps.back().Output);
      if (lower.find("nothing to commit") != std::string::npos ||
          lower.find("no changes added") != std::string::npos) {
        return base::fail(makeGitFlowError("GIT_NOTHING_TO_COMMIT", "there is nothing to commit"));
      }
      return committed;
    }
    g->recordEvent("git.operation", "success", "git commit", message);
    return {};
  }();
  g->writeGitResult(w, outcome, "Changes committed");
}

// Merges one revision into the current branch. The target is looked up before the merge starts, so
// a mistyped name gets its own error code instead of a failed merge step.
void gitMergeHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitMergeRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string branch(text::trimSpace(req.Branch));
  // The rev-parse call below takes the name without a "--" before it, so a value that reads as an
  // option has to be turned away here.
  if (auto ok = rejectFlagArg("branch", branch); !ok) return writeGitFailure(w, invalid(ok.error().message()));
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, "merge");
  if (!g) return;
  // The label is what steps and events show; the arguments actually run are built separately
  // below, so a new option has to be added in both places.
  const std::string label = "git merge --no-edit" + std::string(req.NoFF ? " --no-ff" : "") + " -- " + branch;
  auto outcome = [&]() -> base::Result<> {
    if (auto ready = g->preflight(true); !ready) return ready;
    // Tried from narrow to wide: "topic" as a local branch, "origin/topic" as a remote one, then
    // whatever rev-parse can resolve, such as a tag or a commit hash. The "^{commit}" suffix
    // follows an annotated tag to its commit and refuses a tree or a blob.
    if (!gitRefExists(g->ctx, g->projectPath, "refs/heads/" + branch) &&
        !gitRefExists(g->ctx, g->projectPath, "refs/remotes/" + branch)) {
      auto found = runGitCommand(g->ctx, g->projectPath, {"rev-parse", "--verify", "--quiet", branch + "^{commit}"});
      if (!found.ok()) {
        return base::fail(makeGitFlowError("GIT_BRANCH_NOT_FOUND",
                                           fmt::format("branch {} was not found", text::quote(branch))));
      }
    }
    // Without --no-edit git may open an editor for the merge message, which nobody could answer in
    // a request.
    std::vector<std::string> args{"merge", "--no-edit"};
    if (req.NoFF) args.push_back("--no-ff");
    args.insert(args.end(), {"--", branch});
    if (auto merged = g->step("merge", label, std::move(args)); !merged) {
      // The outcome word is the same whatever stopped the merge; the error's detail, passed along,
      // carries the actual cause.
      g->recordEvent("git.operation", "conflict", label, errorDetail(merged.error()));
      return merged;
    }
    g->recordEvent("git.operation", "success", label, "");
    return {};
  }();
  g->writeGitResult(w, outcome, "Merged " + branch);
}

// Follows the merge handler, but resolves the target with rev-parse alone, since any commit can
// serve as the new base.
void gitRebaseHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitRebaseRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string onto(text::trimSpace(req.Onto));
  if (auto ok = rejectFlagArg("onto", onto); !ok) return writeGitFailure(w, invalid(ok.error().message()));
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, "rebase");
  if (!g) return;
  const std::string label = "git rebase -- " + onto;
  auto outcome = [&]() -> base::Result<> {
    if (auto ready = g->preflight(true); !ready) return ready;
    // --quiet with --verify makes a missing target a plain failure status, and only that status is
    // looked at here.
    auto found = runGitCommand(g->ctx, g->projectPath, {"rev-parse", "--verify", "--quiet", onto + "^{commit}"});
    if (!found.ok()) {
      return base::fail(makeGitFlowError("GIT_BRANCH_NOT_FOUND",
                                         fmt::format("rebase target {} was not found", text::quote(onto))));
    }
    if (auto rebased = g->step("rebase", label, {"rebase", "--", onto}); !rebased) {
      g->recordEvent("git.operation", "conflict", label, errorDetail(rebased.error()));
      return rebased;
    }
    g->recordEvent("git.operation", "success", label, "");
    return {};
  }();
  g->writeGitResult(w, outcome, "Rebased onto " + onto);
}

// Serves five actions. The action name is checked last, inside the lambda, so an unknown one still
// begins the operation as "stash" before it is refused.
void gitStashHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitStashRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string action = lowerTrimmed(req.Action);
  // Listing changes nothing, so it begins as "status" rather than "stash".
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, action == "list" ? "status" : "stash");
  if (!g) return;
  // Lives outside the lambda because writeGitResult needs it afterwards; each successful branch
  // fills it, and it stays empty on failure.
  std::string message;
  auto outcome = [&]() -> base::Result<> {
    if (action == "list") {
      auto entries = listGitStashes(g->ctx, g->projectPath);
      if (!entries) return base::fail(std::move(entries.error()));
      // Gives "1 stash entry", but "0 stash entries" and "2 stash entries".
      message = fmt::format("{} stash entr{}", entries->size(), entries->size() == 1 ? "y" : "ies");
      return {};
    }
    if (action == "push") {
      if (auto locks = gitLockPreflight(g->ctx, g->projectPath); !locks) return locks;
      if (auto op = g->requireNoOperation(); !op) return op;
      auto status = detectGitChangeStatus(g->ctx, g->projectPath);
      if (!status) return base::fail(std::move(status.error()));
      // Git ends successfully when there is nothing to stash, so without this test a request on an
      // unchanged tree would be reported as stashed.
      if (!status->Dirty) {
        return base::fail(makeGitFlowError("GIT_NOTHING_TO_COMMIT", "there are no local changes to stash"));
      }
      const std::string stashMessage(text::trimSpace(req.Message.value_or("")));
      // The message is optional, so an empty one passes here and the -m option is left out below.
      if (!stashMessage.empty() && (stashMessage.size() > kMessageLimit || holdsNul(stashMessage))) {
        return base::fail(invalid("stash message is too long"));
      }
      std::vector<std::string> args{"stash", "push"};
      std::string label = "git stash push";
      if (req.IncludeUntracked) {
        args.push_back("--include-untracked");
        label += " --include-untracked";
      }
      if (!stashMessage.empty()) {
        // The message travels as one argument and needs no quoting; the quoted form in the label
        // is for display.
        args.insert(args.end(), {"-m", stashMessage});
        label += " -m " + text::quote(stashMessage);
      }
      if (auto pushed = g->step("stash", label, std::move(args)); !pushed) return pushed;
      g->recordEvent("git.operation", "success", label, "");
      message = "Local changes stashed";
      return {};
    }
    if (action == "pop" || action == "apply" || action == "drop") {
      if (auto locks = gitLockPreflight(g->ctx, g->projectPath); !locks) return locks;
      auto entries = listGitStashes(g->ctx, g->projectPath);
      if (!entries) return base::fail(std::move(entries.error()));
      const int index = req.Index.value_or(0);
      // With two entries, 0 and 1 are accepted. With no entries even the default 0 is refused,
      // before git is run.
      if (index < 0 || static_cast<size_t>(index) >= entries->size()) {
        return base::fail(
            invalid(fmt::format("stash index {} does not exist ({} entries)", index, entries->size())));
      }
      // Dropping an entry does not touch the working tree, so it is allowed with local changes or
      // during an unfinished operation; pop and apply write files and are not.
      if (action != "drop") {
        if (auto op = g->requireNoOperation(); !op) return op;
        if (auto clean = g->requireCleanTree(); !clean) return clean;
      }
      // Doubled braces stand for literal ones in the format string, so index 2 gives "stash@{2}".
      const std::string ref = fmt::format("stash@{{{}}}", index);
      const std::string label = "git stash " + action + " " + ref;
      if (auto done = g->step("stash", label, {"stash", action, ref}); !done) {
        g->recordEvent("git.operation", "conflict", label, errorDetail(done.error()));
        return done;
      }
      g->recordEvent("git.operation", "success", label, "");
      message = fmt::format("Stash {} {}", ref,
                            action == "pop" ? "applied and dropped" : (action == "apply" ? "applied" : "dropped"));
      return {};
    }
    return base::fail(invalid("stash action must be list, push, pop, apply or drop"));
  }();
  g->writeGitResult(w, outcome, message);
}

// Continues or aborts whatever operation is under way. The caller names only the action; the kind
// of operation is read from the repository.
void gitOperationControlHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitOperationRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string action = lowerTrimmed(req.Action);
  if (action != "continue" && action != "abort") return writeGitFailure(w, invalid("action must be continue or abort"));
  // The action has been narrowed to two known words by now, so it can serve as the operation's
  // name.
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, action);
  if (!g) return;
  std::string message;
  auto outcome = [&]() -> base::Result<> {
    if (auto locks = gitLockPreflight(g->ctx, g->projectPath); !locks) return locks;
    auto op = gitOperationState(g->ctx, g->projectPath);
    if (!op) return base::fail(std::move(op.error()));
    if (!op->InProgress) {
      return base::fail(
          makeGitFlowError("GIT_NO_OPERATION", "no merge, rebase, cherry-pick or revert is in progress"));
    }
    // Only continue needs the files resolved; abort is the way out of a conflict and must work
    // while conflicts remain.
    if (action == "continue") {
      if (auto conflicts = listMergeConflicts(g->ctx, g->projectPath); conflicts && !conflicts->empty()) {
        std::map<std::string, base::json::Value> details;
        // Here "operation" holds just the type as text, whereas operationDetail puts the whole
        // state under the same key.
        details.emplace("operation", op->Type);
        details.emplace("conflicts", gitDetailValue(*conflicts));
        return base::fail(makeGitFlowError(
            "GIT_MERGE_CONFLICT",
            fmt::format("{} file(s) are still conflicted; resolve them before continuing", conflicts->size()),
            std::move(details)));
      }
    }
    // Type doubles as the git subcommand: a rebase with "abort" runs git rebase --abort. A new
    // type therefore has to be a subcommand that accepts both --continue and --abort.
    const std::string label = "git " + op->Type + " --" + action;
    if (auto done = g->step(op->Type, label, {op->Type, "--" + action}); !done) {
      g->recordEvent("git.operation", "conflict", label, errorDetail(done.error()));
      return done;
    }
    g->recordEvent("git.operation", "success", label, "");
    message = action == "abort" ? fmt::format("The {} was aborted and the working tree restored", op->Type)
                                : fmt::format("The {} was completed", op->Type);
    return {};
  }();
  g->writeGitResult(w, outcome, message);
}

// Settles one conflicted file by taking a side or by writing the given text, then stages the
// result, which is what clears the conflict in git's index. The operation itself stays unfinished
// until it is continued or committed.
void gitConflictResolveHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitConflictResolveRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  const std::string strategy = lowerTrimmed(req.Strategy);
  if (strategy != "ours" && strategy != "theirs" && strategy != "content") {
    return writeGitFailure(w, invalid("strategy must be ours, theirs or content"));
  }
  const std::string requested(text::trimSpace(req.Path));
  if (auto ok = validateRelativeRepoPath(requested); !ok) return writeGitFailure(w, invalid(ok.error().message()));
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, "resolve");
  if (!g) return;
  std::string message;
  auto outcome = [&]() -> base::Result<> {
    if (auto locks = gitLockPreflight(g->ctx, g->projectPath); !locks) return locks;
    auto conflicts = listMergeConflicts(g->ctx, g->projectPath);
    if (!conflicts) return base::fail(std::move(conflicts.error()));
    std::string wanted = base::path::clean(requested);
    // Git lists paths with forward slashes and the match below is exact, so "dir\file.txt" has to
    // become "dir/file.txt" first.
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    auto file = std::find_if(conflicts->begin(), conflicts->end(),
                             [&](const GitConflictFile& c) { return c.Path == wanted; });
    // Only files in the current conflict list can be changed here. The refusal carries that list,
    // so a caller can see which paths would match.
    if (file == conflicts->end()) {
      std::map<std::string, base::json::Value> details;
      details.emplace("conflicts", gitDetailValue(*conflicts));
      return base::fail(makeGitFlowError("GIT_INVALID_REQUEST",
                                         fmt::format("{} is not a conflicted file", text::quote(requested)),
                                         std::move(details)));
    }
    // From here on the path as listed is used, not the one the caller typed.
    const std::string path = file->Path;
    const std::string& kind = file->Kind;
    const std::string addLabel = "git add -- " + path;
    // The chosen side has no version of the file, so there is nothing to check out and taking that
    // side means removing it. For "deleted-by-us", "ours" runs git rm, while "theirs" goes on to
    // the checkout branch and keeps the file.
    if ((strategy == "ours" && (kind == "deleted-by-us" || kind == "both-deleted")) ||
        (strategy == "theirs" && (kind == "deleted-by-them" || kind == "both-deleted"))) {
      if (auto removed = g->step("resolve", "git rm --quiet -- " + path, {"rm", "--quiet", "--", path}); !removed) {
        return removed;
      }
    } else if (strategy == "ours" || strategy == "theirs") {
      // Git's meaning of the sides is passed through unchanged: during a rebase, "ours" is the
      // branch being rebased onto and "theirs" the commit being replayed.
      if (auto out = g->step("resolve", "git checkout --" + strategy + " -- " + path,
                             {"checkout", "--" + strategy, "--", path});
          !out) {
        return out;
      }
      // Checking out a side changes only the working file; the index lists the conflict until the
      // file is added.
      if (auto added = g->step("resolve", addLabel, {"add", "--", path}); !added) return added;
    } else {
      const std::string target = base::path::join({g->projectPath, path});
      // Loaded once, so the null test and the call inside the lambda see the same pointer even if
      // the writer is replaced meanwhile.
      GitResolvedContentWriter writer = gContentWriter.load();
      auto written = repairingMutation(target, [&]() -> base::Result<> {
        if (writer == nullptr) return base::fail("file writes are not available");
        return writer(g->username, target, req.Content.value_or(""));
      });
      if (!written) {
        return base::fail(base::Error::wrap("write resolved content: " + written.error().message(), written.error()));
      }
      // The write is not a git command and so does not go through step(); its entry is added by
      // hand, after success, to keep it in the result.
      g->result.Steps.push_back({"write " + path, ""});
      if (auto added = g->step("resolve", addLabel, {"add", "--", path}); !added) return added;
    }
    g->recordEvent("git.operation", "success", "resolve " + strategy + " " + path, "");
    message = fmt::format("Resolved {} ({})", path, strategy);
    return {};
  }();
  g->writeGitResult(w, outcome, message);
}

// Removes stale locks and reports on what is left. There is no lock preflight here, as it would
// refuse because of the very files this request is meant to clear.
void gitClearLocksHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  GitProjectRequest req;
  if (!decodeGitRequest(w, r, req)) return;
  auto g = beginGitStructuredOperation(w, r, req.ProjectRootPath, "locks");
  if (!g) return;
  std::string message;
  auto outcome = [&]() -> base::Result<> {
    ClearedGitLocks cleared = clearStaleGitLocks(g->ctx, g->projectPath);
    if (cleared.error) return base::fail(std::move(*cleared.error));
    const std::string removed = joinWith(cleared.removed, ", ");
    if (!cleared.removed.empty()) {
      // Recorded only when something was removed, with names joined as in "HEAD.lock, index.lock".
      g->recordEvent("git.lock.cleared", "success", "clear stale git locks", removed);
      g->result.Steps.push_back({"removed " + removed, ""});
    }
    // Removing even one lock counts as success, so live locks that remain are not mentioned in
    // that case; the inspection below runs only when nothing was removed.
    if (!cleared.removed.empty()) {
      message = fmt::format("Removed {} stale lock file(s)", cleared.removed.size());
      return {};
    }
    std::vector<gitLockInfo> remaining;
    if (auto locks = inspectGitLocks(g->ctx, g->projectPath)) remaining = std::move(*locks);
    if (remaining.empty()) {
      message = "No lock files were present";
      return {};
    }
    std::map<std::string, base::json::Value> details;
    details.emplace("locks", gitDetailValue(remaining));
    return base::fail(makeGitFlowError(
        "GIT_INDEX_LOCKED", "the remaining lock files are live (a git process still holds them) and were not removed",
        std::move(details)));
  }();
  g->writeGitResult(w, outcome, message);
}

}  // namespace tolvane
