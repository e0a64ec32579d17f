/*
 * Describes a repository's current condition by running git commands, parsing their output and
 * looking for marker files in the git directory. The HTTP handler getGitRepositoryState checks the
 * project, sets a deadline and calls inspectGitRepositoryState, which combines the smaller probes.
 * Only the status run must succeed there; another probe that fails leaves its part of the state at
 * the default. Nothing is cached, so the parts of one state can stem from slightly different
 * moments. The only shared state is the auto-pull lookup, a function pointer that has to be set
 * before the handler can add that section.
 */
#include "git/git_state.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_exec.h"
#include "git/git_operations.h"
#include "git/remote_url.h"
#include "server/api_response.h"
#include "terminal/exec_timeout.h"

namespace tolvane {

namespace text = base::text;

// Returns the combined output trimmed at both ends. When git itself fails, that output becomes the
// error message, so the user reads git's own words; the run's error text is used only if git
// printed nothing.
base::Result<std::string> runGitRawCombined(const base::Context& ctx, std::string_view dir,
                                            std::vector<std::string> args) {
  base::exec::RunOptions options;
  options.combinedOutput = true;
  auto run = gitCommand(ctx, dir, std::move(args)).run(std::move(options));
  if (!run) return base::fail(std::move(run.error()));
  std::string out(text::trimSpace(run->output));
  if (run->error) return base::fail(out.empty() ? run->error->message() : std::move(out));
  return out;
}

namespace {

// The trimmed standard output of a raw run that succeeded.
std::optional<std::string> rawStdout(const base::Context& ctx, std::string_view dir, std::vector<std::string> args) {
  auto run = gitCommand(ctx, dir, std::move(args)).run();
  // A command that could not run and one that failed look the same to the caller. A success
  // without output stays distinct: it is an empty string, not nullopt.
  if (!run || run->error) return std::nullopt;
  return std::string(text::trimSpace(run->output));
}

// Text that is not a number from 0 to INT32_MAX counts as 0, which keeps the cast in range: "12"
// gives 12, while "", "-1" and "2147483648" give 0.
int parseCount(std::string_view s) {
  auto n = text::parseInt64(s);
  if (!n || *n < 0 || *n > INT32_MAX) return 0;
  return static_cast<int>(*n);
}

// A file of the git directory, trimmed; empty when unreadable.
std::string readGitFile(const std::string& gitDir, std::string_view name) {
  auto content = base::fsx::readFile(base::path::join({gitDir, name}));
  if (!content) return {};
  return std::string(text::trimSpace(*content));
}

// Falls back to the ref as given when git cannot shorten it, so the state shows a long name rather
// than none.
std::string abbreviateRef(const base::Context& ctx, std::string_view dir, const std::string& ref) {
  if (ref.empty()) return {};
  auto r = runGitCommand(ctx, dir, {"rev-parse", "--short", ref});
  if (r.ok() && !r.output.empty()) return r.output;
  return ref;
}

// The first letter stands for our side and the second for theirs, so "AU" was added by us and "UD"
// deleted by them. The fallback keeps a conflict with any other code in the list instead of
// dropping it.
std::string_view conflictKind(std::string_view xy) {
  if (xy == "UU") return "both-modified";
  if (xy == "AA") return "both-added";
  if (xy == "DD") return "both-deleted";
  if (xy == "AU") return "added-by-us";
  if (xy == "UA") return "added-by-them";
  if (xy == "DU") return "deleted-by-us";
  if (xy == "UD") return "deleted-by-them";
  return "unmerged";
}

// Atomic because the lookup can be set while requests are reading it; null means that no lookup is
// installed.
std::atomic<AutoPullRuntimeLookup> gAutoPullRuntime{nullptr};

}  // namespace

// Counts entries of the porcelain v2 format. "# branch.ab +2 -1" gives Ahead 2 and Behind 1. An
// entry "1 MM ..." is one changed file that counts as both staged and unstaged, whereas "1 .M ..."
// is only unstaged.
base::Result<GitChangeStatus> detectGitChangeStatus(const base::Context& ctx, std::string_view dir) {
  // In normal mode git reports a wholly untracked directory as one entry, so UntrackedFiles can be
  // lower than the number of files on disk.
  auto out = runGitRawCombined(ctx, dir, {"status", "--porcelain=v2", "--branch", "--untracked-files=normal"});
  if (!out) return base::fail(std::move(out.error()));
  GitChangeStatus st;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("# branch.upstream ")) {
      st.HasUpstream = !text::trimSpace(line.substr(18)).empty();
    } else if (line.starts_with("# branch.ab ")) {
      for (std::string_view f : text::fields(line.substr(12))) {
        if (f.starts_with('+')) st.Ahead = parseCount(f.substr(1));
        if (f.starts_with('-')) st.Behind = parseCount(f.substr(1));
      }
    } else if (line.starts_with("? ")) {
      ++st.ChangedFiles;
      ++st.UntrackedFiles;
    } else if (line.starts_with("1 ") || line.starts_with("2 ") || line.starts_with("u ")) {
      // The second field is the XY code; the path after it is never read.
      std::string_view codes = line.substr(2);
      codes = codes.substr(0, codes.find_first_of(" \t"));
      // An entry without a two-letter code is skipped before any counter moves, which also keeps
      // the two index accesses below in range.
      if (codes.size() < 2) continue;
      ++st.ChangedFiles;
      // Unmerged entries pass here as well: their codes hold no ".", so each conflict adds to the
      // staged and the unstaged count.
      if (codes[0] != '.') ++st.StagedFiles;
      if (codes[1] != '.') ++st.UnstagedFiles;
    }
  }
  st.Dirty = st.CommitRequired = st.ChangedFiles > 0;
  st.PushRequired = st.Ahead > 0;
  // Git prints no branch.ab line for a branch without upstream, so the counts are still 0 here.
  // They are taken instead from a remote branch of the same name, if there is one.
  if (!st.HasUpstream && st.Ahead == 0) {
    const UntrackedBranchPushState pub = detectUntrackedBranchPushState(ctx, dir);
    st.PushRequired = pub.pushRequired;
    st.Ahead = pub.ahead;
    st.Behind = pub.behind;
  }
  return st;
}

// Works out whether a branch without upstream needs a push. The default result, nothing to push,
// covers a detached HEAD, a repository without remotes, a branch without commits and a failing git
// command. A branch that no remote has yet gives {true, 0, 0}: a push is required although there
// is nothing to count against.
UntrackedBranchPushState detectUntrackedBranchPushState(const base::Context& ctx, std::string_view dir) {
  auto branch = rawStdout(ctx, dir, {"symbolic-ref", "--short", "HEAD"});
  if (!branch || branch->empty()) return {};
  auto remotes = rawStdout(ctx, dir, {"remote"});
  if (!remotes || remotes->empty()) return {};
  // A new branch has a name before it has a commit. Without this check it could reach the "no
  // remote has it" case and be reported as ready to push.
  if (!rawStdout(ctx, dir, {"rev-parse", "--verify", "HEAD"})) return {};
  auto refs = rawStdout(ctx, dir, {"for-each-ref", "--format=%(refname:short)", "refs/remotes"});
  if (!refs) return {};
  // The leading slash stops partial names: for "main", "origin/main" matches but "origin/domain"
  // does not.
  const std::string suffix = "/" + *branch;
  std::vector<std::string_view> kept;
  for (std::string_view ref : text::split(*refs, "\n")) {
    ref = text::trimSpace(ref);
    // The name becomes the first argument of rev-list: one that begins with
    // "-" would be read as an option.
    if (ref.ends_with(suffix) && !ref.starts_with('-')) kept.push_back(ref);
  }
  if (kept.empty()) return {true, 0, 0};
  // Moves origin's branch to the front and leaves the others in git's order, so backup/main
  // followed by origin/main compares against origin/main.
  std::stable_partition(kept.begin(), kept.end(), [](std::string_view r) { return r.starts_with("origin/"); });
  // With three dots, the left count is the commits only the remote branch has and the right count
  // those only HEAD has. Output "1 3" therefore means behind 1, ahead 3, and returns {true, 3, 1}.
  auto counts = rawStdout(ctx, dir, {"rev-list", "--left-right", "--count", std::string(kept.front()) + "...HEAD"});
  if (!counts) return {};
  const auto parts = text::fields(*counts);
  if (parts.size() != 2) return {};
  auto behind = text::parseInt64(parts[0]);
  auto ahead = text::parseInt64(parts[1]);
  if (!behind || !ahead) return {};
  return {*ahead > 0, static_cast<int>(*ahead), static_cast<int>(*behind)};
}

// The user name affects only the remote's credential verdict; the other probes do not depend on
// who asks.
base::Result<GitRepositoryState> inspectGitRepositoryState(const base::Context& ctx, std::string_view dir,
                                                           std::string_view username) {
  auto status = detectGitChangeStatus(ctx, dir);
  if (!status) return base::fail(std::move(status.error()));
  GitRepositoryState st;
  st.Ahead = status->Ahead;
  st.Behind = status->Behind;
  st.Dirty = status->Dirty;
  st.ChangedFiles = status->ChangedFiles;
  st.StagedFiles = status->StagedFiles;
  st.UnstagedFiles = status->UnstagedFiles;
  st.UntrackedFiles = status->UntrackedFiles;
  if (auto branch = detectActiveGitBranch(ctx, dir)) {
    st.Detached = branch->detached;
    st.Branch = std::move(branch->name);
  }
  // Asked only when status named an upstream. If the command fails, Upstream stays empty while the
  // counts from status are kept.
  if (status->HasUpstream) {
    auto up = runGitCommand(ctx, dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (up.ok()) st.Upstream = std::move(up.output);
  }
  if (auto op = gitOperationState(ctx, dir)) st.Operation = std::move(*op);
  if (auto conflicts = listMergeConflicts(ctx, dir)) st.Conflicts = std::move(*conflicts);
  if (auto stashes = listGitStashes(ctx, dir)) {
    st.StashCount = static_cast<int>(stashes->size());
    st.Stashes = std::move(*stashes);
  }
  if (auto locks = inspectGitLocks(ctx, dir); locks && !locks->empty()) st.Locks = std::move(*locks);
  // Any preflight error drops the whole remote section, even when the name had already been found.
  if (auto remote = gitRemoteAuthPreflight(ctx, dir, username); !remote.error) st.Remote = std::move(remote.state);
  return st;
}

base::Result<std::vector<GitConflictFile>> listMergeConflicts(const base::Context& ctx, std::string_view dir) {
  // NUL-separated records carry the names as they are: the line form
  // C-quotes a name holding quotes, backslashes or non-ASCII bytes.
  auto r = runGitCommand(ctx, dir, {"status", "--porcelain=v2", "-z", "--untracked-files=no"});
  if (!r.ok()) return base::fail(std::move(*r.error));
  std::vector<GitConflictFile> conflicts;
  std::string_view rest = r.output;
  // With -z, a rename or copy puts its original path in a record of its own. That record must be
  // skipped unread: a path beginning with "u " would otherwise be parsed as a conflict.
  bool skipNext = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (skipNext) {  // the original name of a rename or copy
      skipNext = false;
      continue;
    }
    if (record.starts_with("2 ")) {
      skipNext = true;
      continue;
    }
    if (!record.starts_with("u ")) continue;
    // "u XY sub m1 m2 m3 mW h1 h2 h3 path": ten fields, then the path,
    // spaces and all.
    std::string_view fieldsLeft = record;
    std::string_view xy;
    bool complete = true;
    // Each round cuts one field off the front, and round 1 keeps the code. After ten rounds "u UU
    // N... m1 m2 m3 mW h1 h2 h3 my file.txt" has left "my file.txt", with its space intact.
    for (int i = 0; i < 10; ++i) {
      const size_t sp = fieldsLeft.find(' ');
      if (sp == std::string_view::npos) {
        complete = false;
        break;
      }
      if (i == 1) xy = fieldsLeft.substr(0, sp);
      fieldsLeft.remove_prefix(sp + 1);
    }
    if (!complete) continue;
    conflicts.push_back({std::string(fieldsLeft), std::string(conflictKind(xy))});
  }
  return conflicts;
}

// Recognises an unfinished operation by the entries git keeps in its directory meanwhile. Having
// none of them is a normal result with InProgress at its default, not an error.
base::Result<GitOperationState> gitOperationState(const base::Context& ctx, std::string_view dir) {
  auto gitDir = gitDirPath(ctx, dir);
  if (!gitDir) return base::fail(std::move(gitDir.error()));
  auto present = [&](std::string_view name) { return base::fsx::lstat(base::path::join({*gitDir, name})).has_value(); };
  GitOperationState op;
  // The rebase directories are tested first, so a rebase is reported as one even if a *_HEAD file
  // exists at the same time.
  if (present("rebase-merge") || present("rebase-apply")) {
    const bool merge = present("rebase-merge");
    const std::string sub = merge ? "rebase-merge" : "rebase-apply";
    op.Type = "rebase";
    op.InProgress = true;
    op.Head = std::string(text::trimPrefix(readGitFile(*gitDir, sub + "/head-name"), "refs/heads/"));
    if (merge) op.Onto = abbreviateRef(ctx, dir, readGitFile(*gitDir, sub + "/onto"));
    // The two rebase directories name their counters differently: msgnum and end in one, next and
    // last in the other. Files holding "3" and "7" give step 3 of 7; an unreadable file gives 0.
    op.Step = parseCount(readGitFile(*gitDir, sub + (merge ? "/msgnum" : "/next")));
    op.Total = parseCount(readGitFile(*gitDir, sub + (merge ? "/end" : "/last")));
  } else if (present("MERGE_HEAD")) {
    op.Type = "merge";
    op.InProgress = true;
    op.Head = abbreviateRef(ctx, dir, "MERGE_HEAD");
    const std::string msg = readGitFile(*gitDir, "MERGE_MSG");
    // The first line of the prepared message, such as "Merge branch 'topic'", says more than a
    // short hash and replaces it. The hash remains when the file is empty or unreadable.
    if (const std::string_view first = std::string_view(msg).substr(0, msg.find('\n')); !first.empty()) {
      op.Head = std::string(first);
    }
  } else if (present("CHERRY_PICK_HEAD")) {
    op.Type = "cherry-pick";
    op.InProgress = true;
    op.Head = abbreviateRef(ctx, dir, "CHERRY_PICK_HEAD");
  } else if (present("REVERT_HEAD")) {
    op.Type = "revert";
    op.InProgress = true;
    op.Head = abbreviateRef(ctx, dir, "REVERT_HEAD");
  }
  return op;
}

// The format puts a tab between selector and subject: "stash@{2}", tab, "WIP on main" becomes
// index 2 with that text. Only the first tab splits, and lines without a tab or a numeric index
// are left out.
base::Result<std::vector<GitStashEntry>> listGitStashes(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"stash", "list", "--format=%gd%x09%s"});
  if (!r.ok()) return base::fail(std::move(*r.error));
  std::vector<GitStashEntry> entries;
  for (std::string_view line : text::split(r.output, "\n")) {
    line = text::trimSpace(line);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view ref = line.substr(0, tab);
    ref = text::trimPrefix(ref, "stash@{");
    if (ref.ends_with('}')) ref.remove_suffix(1);
    auto index = text::parseInt64(ref);
    if (!index || *index < INT32_MIN || *index > INT32_MAX) continue;
    entries.push_back({static_cast<int>(*index), std::string(line.substr(tab + 1))});
  }
  return entries;
}

void setAutoPullRuntimeLookup(AutoPullRuntimeLookup lookup) { gAutoPullRuntime.store(lookup); }

void getGitRepositoryState(base::http::ResponseWriter& w, base::http::Request& r) {
  auto project = allowedGitProject(w, r, r.query("project_root_path"), "status");
  if (!project) return;
  const std::string user(r.headers().get("X-Username"));
  auto [ctx, cancel] = commandDeadline(r.context());
  base::Defer release(cancel);
  auto state = inspectGitRepositoryState(ctx, project->root, user);
  if (!state) {
    // A failed inspection is still answered with status 200; the client has to look at the body to
    // tell it from a success.
    writeAPIResponse(w, 200, APIResponse{.error = state.error().message()});
    return;
  }
  // The pointer is loaded once, so the function tested for null is the one called, even if it is
  // replaced in between.
  if (AutoPullRuntimeLookup lookup = gAutoPullRuntime.load()) {
    if (auto runtime = lookup(project->root)) state->AutoPull = std::move(*runtime);
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*state)});
}

bool isGitWorktree(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
  // The exit status alone is not enough: inside the .git directory the command succeeds but prints
  // "false".
  return r.ok() && r.output == "true";
}

base::Result<std::string> gitDirPath(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"rev-parse", "--git-dir"});
  if (!r.ok()) return base::fail(std::move(*r.error));
  if (base::path::isAbs(r.output)) return base::path::clean(r.output);
  // Git may answer with a path relative to the directory it ran in, so ".git" for /srv/app becomes
  // /srv/app/.git. Without the join it would be looked up from this process's own working
  // directory.
  return base::path::join({dir, r.output});
}

// A lighter check than gitOperationState: it reads no progress or head from the files and returns
// at the first entry found, in table order.
base::Result<GitOperationProbe> gitOperationInProgress(const base::Context& ctx, std::string_view dir) {
  auto gitDir = gitDirPath(ctx, dir);
  if (!gitDir) return base::fail(std::move(gitDir.error()));
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"MERGE_HEAD", "merge"},    {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"},
      {"rebase-merge", "rebase"}, {"rebase-apply", "rebase"},
  };
  for (const auto& [entry, type] : kMarkers) {
    if (base::fsx::lstat(base::path::join({*gitDir, entry}))) return GitOperationProbe{std::string(type), true};
  }
  return GitOperationProbe{};
}

base::Result<std::vector<std::string>> detectMergeConflicts(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"diff", "--name-only", "--diff-filter=U"});
  if (!r.ok()) return base::fail(std::move(*r.error));
  std::vector<std::string> files;
  for (std::string_view line : text::split(r.output, "\n")) {
    line = text::trimSpace(line);
    // Splitting empty output can yield an empty line; dropping it keeps "no conflicts" an empty
    // list.
    if (!line.empty()) files.emplace_back(line);
  }
  return files;
}

base::Result<ActiveGitBranch> detectActiveGitBranch(const base::Context& ctx, std::string_view dir) {
  auto out = runGitRawCombined(ctx, dir, {"branch", "--show-current"});
  if (!out) return base::fail(std::move(out.error()));
  // On a detached HEAD `git branch --show-current` succeeds and prints nothing, so empty output
  // means detached rather than failed.
  if (out->empty()) return ActiveGitBranch{"", true};
  return ActiveGitBranch{std::move(*out), false};
}

std::string normalizeGitRemoteURL(std::string_view raw) {
  const std::string_view url = text::trimSpace(raw);
  if (url.empty()) return {};
  std::string host;
  std::string_view pathPart;
  // Owns the text that pathPart points into for a parsed URL, so it has to be declared outside the
  // branch that fills it.
  std::string decodedPath;
  const std::string lower = text::toLower(url);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("git://") ||
      lower.starts_with("ssh://")) {
    auto parsed = parseRemoteURL(url);
    // A URL that cannot be parsed, or has no host, is returned as trimmed and so matches only the
    // same text.
    if (!parsed || parsed->host.empty()) return std::string(url);
    host = std::move(parsed->hostname);
    decodedPath = std::move(parsed->path);
    pathPart = decodedPath;
  } else {
    const size_t at = url.find('@');
    // Without both "@" and ":" the text is taken for a local path, which is only cleaned; a
    // trailing ".git" stays.
    if (at == std::string_view::npos || url.find(':') == std::string_view::npos) return base::path::clean(url);
    const size_t colon = url.find(':', at + 1);
    if (colon == std::string_view::npos) return std::string(url);
    host = std::string(url.substr(at + 1, colon - at - 1));
    pathPart = url.substr(colon + 1);
  }
  while (pathPart.starts_with('/')) pathPart.remove_prefix(1);
  while (pathPart.ends_with('/')) pathPart.remove_suffix(1);
  // Comes after the slashes are stripped, so "app.git/" is also reduced to "app".
  if (pathPart.ends_with(".git")) pathPart.remove_suffix(4);
  return text::toLower(host) + "/" + std::string(pathPart);
}

// Looks at "origin" only, whatever other remotes exist. Both sides are normalised, so an SSH
// origin satisfies an HTTPS setting for the same host and path. A failing get-url carries the same
// code as a different URL, and only the message tells them apart.
base::Result<> verifyRepositoryRemote(const base::Context& ctx, std::string_view dir, std::string_view configuredURL) {
  auto r = runGitCommand(ctx, dir, {"remote", "get-url", "origin"});
  if (!r.ok()) return base::fail(makeGitFlowError("GIT_REMOTE_MISMATCH", "repository has no origin remote"));
  if (normalizeGitRemoteURL(r.output) != normalizeGitRemoteURL(configuredURL)) {
    return base::fail(
        makeGitFlowError("GIT_REMOTE_MISMATCH", "repository origin does not match the configured repository URL"));
  }
  return {};
}

}  // namespace tolvane
