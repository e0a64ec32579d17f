#include "git/git_state.h"

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_exec.h"
#include "git/remote_url.h"

namespace tolvane {

namespace text = base::text;

bool isGitWorktree(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
  return r.ok() && r.output == "true";
}

base::Result<std::string> gitDirPath(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"rev-parse", "--git-dir"});
  if (!r.ok()) return base::fail(std::move(*r.error));
  if (base::path::isAbs(r.output)) return base::path::clean(r.output);
  return base::path::join({dir, r.output});
}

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
    if (!line.empty()) files.emplace_back(line);
  }
  return files;
}

base::Result<ActiveGitBranch> detectActiveGitBranch(const base::Context& ctx, std::string_view dir) {
  base::exec::RunOptions options;
  options.combinedOutput = true;
  auto run = gitCommand(ctx, dir, {"branch", "--show-current"}).run(std::move(options));
  if (!run) return base::fail(std::move(run.error()));
  const std::string_view out = text::trimSpace(run->output);
  if (run->error) return base::fail(out.empty() ? run->error->message() : std::string(out));
  if (out.empty()) return ActiveGitBranch{"", true};
  return ActiveGitBranch{std::string(out), false};
}

std::string normalizeGitRemoteURL(std::string_view raw) {
  const std::string_view url = text::trimSpace(raw);
  if (url.empty()) return {};
  std::string host;
  std::string_view pathPart;
  std::string decodedPath;
  const std::string lower = text::toLower(url);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("git://") ||
      lower.starts_with("ssh://")) {
    auto parsed = parseRemoteURL(url);
    if (!parsed || parsed->host.empty()) return std::string(url);
    host = std::move(parsed->hostname);
    decodedPath = std::move(parsed->path);
    pathPart = decodedPath;
  } else {
    const size_t at = url.find('@');
    if (at == std::string_view::npos || url.find(':') == std::string_view::npos) return base::path::clean(url);
    const size_t colon = url.find(':', at + 1);
    if (colon == std::string_view::npos) return std::string(url);
    host = std::string(url.substr(at + 1, colon - at - 1));
    pathPart = url.substr(colon + 1);
  }
  while (pathPart.starts_with('/')) pathPart.remove_prefix(1);
  while (pathPart.ends_with('/')) pathPart.remove_suffix(1);
  if (pathPart.ends_with(".git")) pathPart.remove_suffix(4);
  return text::toLower(host) + "/" + std::string(pathPart);
}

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
