#include "git/project_clone.h"

#include <unistd.h>

#include "base/crypto/crypto.h"
#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_state.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/tune_config.h"

namespace tolvane {

namespace text = base::text;
namespace fsx = base::fsx;
namespace path = base::path;
using base::Error;

std::function<base::Result<>(const base::Context&, const RepositoryConfig&)> projectCloneHook = cloneProjectRepository;

namespace {

constexpr size_t kMaxRemoteErrorBytes = 1200;

base::Result<std::string> absolutePath(std::string_view p) {
  if (path::isAbs(p)) return path::clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::fail(Error::lastErrno("getwd"));
  return path::join({buf, p});
}

base::Result<std::string> managedRootAbsolute() {
  auto root = absolutePath(text::trimSpace(appConfig().RootPath));
  if (!root) return base::fail("TOLVANE_ROOT_PATH is invalid");
  return root;
}

Error wrapf(std::string_view prefix, Error cause) {
  std::string message = fmt::format("{}: {}", prefix, cause.message());
  return Error::wrap(std::move(message), std::move(cause));
}

Error endedError(std::string_view what, const base::Context& ctx) {
  return wrapf(what, ctx.err().value_or(Error("context canceled")));
}

bool runFailed(const base::Result<base::exec::RunResult>& run) { return !run || run->error.has_value(); }

// The error of a failed run and the output it produced, for the messages.
std::pair<Error, std::string_view> failureOf(const base::Result<base::exec::RunResult>& run) {
  if (!run) return {run.error(), std::string_view()};
  return {*run->error, run->output};
}

base::Result<PreparedGitCommand> remoteCommand(const base::Context& ctx, std::string_view url,
                                               std::vector<std::string> args) {
  auto env = projectCloneEnvironment(url);
  if (!env) return base::fail(std::move(env.error()));
  PreparedGitCommand cmd{ctx, {}};
  cmd.command.path = "git";
  cmd.command.args = std::move(args);
  cmd.command.env = std::move(*env);
  return cmd;
}

base::Result<base::exec::RunResult> runCombined(const PreparedGitCommand& cmd) {
  base::exec::RunOptions options;
  options.combinedOutput = true;
  return cmd.run(std::move(options));
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

bool pathWithinRoot(std::string_view root, std::string_view p) {
  auto rel = path::rel(root, p);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

base::Result<std::string> normalizeProjectClonePath(std::string_view requested) {
  const std::string_view trimmed = text::trimSpace(requested);
  if (trimmed.empty()) return base::fail("project root path is required");
  const std::string_view rootText = text::trimSpace(appConfig().RootPath);
  if (rootText.empty()) return base::fail("TOLVANE_ROOT_PATH is not configured");
  auto root = absolutePath(rootText);
  if (!root) return base::fail("TOLVANE_ROOT_PATH is invalid");
  std::string candidate = path::isAbs(trimmed) ? std::string(trimmed) : path::join({*root, trimmed});
  auto abs = absolutePath(candidate);
  if (!abs) return base::fail("project root path is invalid");
  const std::string cleanRoot = path::clean(*root);
  std::string cleanPath = path::clean(*abs);
  if (cleanPath == cleanRoot || !pathWithinRoot(cleanRoot, cleanPath)) {
    return base::fail("project root path must be a child of TOLVANE_ROOT_PATH");
  }
  return cleanPath;
}

const ProjectRecord* projectPathConflict(std::span<const ProjectRecord> projects, std::string_view p) {
  const std::string wanted = path::clean(p);
  for (const ProjectRecord& project : projects) {
    const std::string_view root = text::trimSpace(project.ProjectRootPath);
    if (root.empty()) continue;
    const std::string existing = path::clean(root);
    if (pathWithinRoot(existing, wanted) || pathWithinRoot(wanted, existing)) return &project;
  }
  return nullptr;
}

base::Result<std::string> nearestExistingDirectory(std::string_view start) {
  std::string p = path::clean(start);
  for (;;) {
    auto info = fsx::lstat(p);
    if (info) {
      if (!info->isDir()) return base::fail("clone destination parent is not a directory");
      return p;
    }
    if (!base::isNotExist(info.error())) return base::fail(std::move(info.error()));
    std::string parent = path::dir(p);
    if (parent == p) return base::fail("clone destination has no accessible parent directory");
    p = std::move(parent);
  }
}

base::Result<bool> prepareProjectCloneDestination(std::string_view destination) {
  const std::string dest(destination);
  bool existed = false;
  if (auto info = fsx::lstat(dest); !info) {
    if (!base::isNotExist(info.error())) return base::fail(wrapf("inspect clone destination", info.error()));
  } else if (!info->isDir()) {
    return base::fail(gitFlowErrorf("GIT_DESTINATION_NOT_EMPTY",
                                    "clone destination already exists and is not a directory: {}", dest));
  } else {
    auto entries = fsx::readDir(dest);
    if (!entries) return base::fail(wrapf("inspect clone destination", entries.error()));
    if (!entries->empty()) {
      return base::fail(gitFlowErrorf("GIT_DESTINATION_NOT_EMPTY",
                                      "clone destination already exists and is not empty; choose another project "
                                      "name: {}",
                                      dest));
    }
    existed = true;
  }

  auto root = managedRootAbsolute();
  if (!root) return base::fail(std::move(root.error()));
  if (auto made = fsx::mkdirAll(*root, 0750); !made) return base::fail(wrapf("create project root", made.error()));
  const std::string parent = path::dir(dest);
  auto nearest = nearestExistingDirectory(parent);
  if (!nearest) return base::fail(std::move(nearest.error()));
  auto resolvedRoot = fsx::evalSymlinks(*root);
  if (!resolvedRoot) return base::fail(wrapf("resolve project root", resolvedRoot.error()));
  auto resolvedParent = fsx::evalSymlinks(*nearest);
  if (!resolvedParent) return base::fail(wrapf("resolve clone destination parent", resolvedParent.error()));
  if (!pathWithinRoot(*resolvedRoot, *resolvedParent)) {
    return base::fail("clone destination resolves outside TOLVANE_ROOT_PATH");
  }
  if (auto made = fsx::mkdirAll(parent, 0750); !made) {
    return base::fail(wrapf("create clone destination parent", made.error()));
  }
  return existed;
}

base::Result<> verifyCloneDestinationInsideRoot(std::string_view destination) {
  auto root = managedRootAbsolute();
  if (!root) return base::fail(std::move(root.error()));
  auto resolvedRoot = fsx::evalSymlinks(*root);
  if (!resolvedRoot) return base::fail(wrapf("resolve project root", resolvedRoot.error()));
  std::string p = path::clean(destination);
  for (;;) {
    auto info = fsx::lstat(p);
    if (info) break;
    if (!base::isNotExist(info.error())) return base::fail(wrapf("inspect clone destination", info.error()));
    std::string parent = path::dir(p);
    if (parent == p) return base::fail("clone destination has no accessible parent directory");
    p = std::move(parent);
  }
  auto resolved = fsx::evalSymlinks(p);
  if (!resolved) return base::fail(wrapf("resolve clone destination parent", resolved.error()));
  if (!pathWithinRoot(*resolvedRoot, *resolved))
    return base::fail("clone destination resolves outside TOLVANE_ROOT_PATH");
  return {};
}

void removeFailedCloneDestination(std::string_view destination, bool existedBefore) {
  const std::string dest(destination);
  if (!existedBefore) {
    if (auto removed = fsx::removeAll(dest); !removed) {
      base::log::printf("clone cleanup: remove {} failed: {}", text::quote(dest), removed.error().message());
    }
    return;
  }
  auto entries = fsx::readDir(dest);
  if (!entries) {
    base::log::printf("clone cleanup: inspect {} failed: {}", text::quote(dest), entries.error().message());
    return;
  }
  for (const auto& entry : *entries) {
    const std::string p = path::join({dest, entry.name});
    if (auto removed = fsx::removeAll(p); !removed) {
      base::log::printf("clone cleanup: remove {} failed: {}", text::quote(p), removed.error().message());
    }
  }
}

bool gitCloneAllBranches() {
  const std::string v = envString("TOLVANE_GIT_CLONE_ALL_BRANCHES", "");
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

base::Result<std::vector<std::string>> projectCloneEnvironment(std::string_view url) {
  std::vector<std::string> env = stripSensitiveGitEnv(processEnvironment());
  disableGitPrompts(env);
  auto pair = gitHTTPCloneCredentials();
  if (!pair) return base::fail(std::move(pair.error()));
  // The header goes only to the configured host and only over TLS, under a
  // key git matches against https://<host>/, so a redirect elsewhere or a
  // plain-HTTP remote never receives it.
  if (pair->configured && text::toLower(text::trimSpace(url)).starts_with("https://")) {
    auto credential = resolveGitCredential(classifyGitRemoteURL(url).second);
    if (!credential) return base::fail(std::move(credential.error()));
    if (*credential) env = appendGitConfigEnv(std::move(env), (*credential)->configEntries());
  }
  return restrictGitTransports(std::move(env));
}

base::Result<PreparedGitCommand> gitLsRemoteHeadsCommand(const base::Context& ctx, const RepositoryConfig& repository) {
  return remoteCommand(ctx, repository.GitRepo,
                       {"ls-remote", "--heads", "--", repository.GitRepo, "refs/heads/" + repository.DefaultBranch});
}

base::Result<PreparedGitCommand> projectCloneCommand(const base::Context& ctx, const RepositoryConfig& repository) {
  std::vector<std::string> args{"clone", "--branch", repository.DefaultBranch};
  if (!gitCloneAllBranches()) args.emplace_back("--single-branch");
  args.insert(args.end(), {"--", repository.GitRepo, repository.ProjectRootPath});
  return remoteCommand(ctx, repository.GitRepo, std::move(args));
}

base::Result<PreparedGitCommand> gitLsRemoteSymrefCommand(const base::Context& ctx, std::string_view url) {
  return remoteCommand(ctx, url, {"ls-remote", "--symref", "--", std::string(url), "HEAD", "refs/heads/*"});
}

Error sanitizedRemoteGitError(std::string_view code, std::string_view operation, const Error& runError,
                              std::string_view output) {
  std::string detail(text::trimSpace(output));
  if (auto pair = gitHTTPCloneCredentials(); pair && pair->configured) {
    // The header form first: it could contain the user name by chance.
    replaceAll(detail, base::crypto::base64Encode(pair->username + ":" + pair->password), "[redacted]");
    replaceAll(detail, pair->username, "[redacted]");
    replaceAll(detail, pair->password, "[redacted]");
  }
  if (detail.size() > kMaxRemoteErrorBytes) detail.erase(0, detail.size() - kMaxRemoteErrorBytes);
  if (detail.empty()) detail = runError.message();
  return makeGitFlowError(std::string(code), fmt::format("git {} failed: {}", operation, detail));
}

base::Result<> verifyRemoteBranchExists(const base::Context& ctx, const RepositoryConfig& repository) {
  auto cmd = gitLsRemoteHeadsCommand(ctx, repository);
  if (!cmd) return base::fail(std::move(cmd.error()));
  auto run = runCombined(*cmd);
  if (runFailed(run)) {
    if (ctx.done()) return base::fail(endedError("git ls-remote timed out or was cancelled", ctx));
    auto [err, output] = failureOf(run);
    return base::fail(sanitizedRemoteGitError("GIT_CLONE_FAILED", "ls-remote", err, output));
  }
  const std::string wanted = "refs/heads/" + repository.DefaultBranch;
  for (std::string_view line : text::split(text::trimSpace(run->output), "\n")) {
    auto fields = text::fields(line);
    if (fields.size() == 2 && fields[1] == wanted) return {};
  }
  return base::fail(gitFlowErrorf("GIT_BRANCH_NOT_FOUND", "branch {} does not exist in the remote repository",
                                  text::quote(repository.DefaultBranch)));
}

base::Result<> cloneProjectRepository(const base::Context& ctx, const RepositoryConfig& repository) {
  const std::string& destination = repository.ProjectRootPath;
  auto existed = prepareProjectCloneDestination(destination);
  if (!existed) return base::fail(std::move(existed.error()));
  if (auto found = verifyRemoteBranchExists(ctx, repository); !found) return found;
  auto cmd = projectCloneCommand(ctx, repository);
  if (!cmd) return base::fail(std::move(cmd.error()));
  // The branch check may have taken a while: a link swapped in meanwhile
  // must not lead the clone out of the managed root.
  if (auto inside = verifyCloneDestinationInsideRoot(destination); !inside) return inside;

  auto run = runCombined(*cmd);
  if (runFailed(run)) {
    removeFailedCloneDestination(destination, *existed);
    if (ctx.done()) return base::fail(endedError("git clone timed out or was cancelled", ctx));
    auto [err, output] = failureOf(run);
    return base::fail(sanitizedRemoteGitError("GIT_CLONE_FAILED", "clone", err, output));
  }
  if (auto verified = verifyClonedRepository(ctx, repository); !verified) {
    removeFailedCloneDestination(destination, *existed);
    return verified;
  }
  return {};
}

base::Result<> verifyClonedRepository(const base::Context& ctx, const RepositoryConfig& repository) {
  const std::string& dir = repository.ProjectRootPath;
  const std::string& branch = repository.DefaultBranch;
  const std::string quotedBranch = text::quote(branch);
  auto git = [&](std::vector<std::string> args) { return runGitCommand(ctx, dir, args); };

  if (!isGitWorktree(ctx, dir)) {
    return base::fail(
        makeGitFlowError("GIT_POST_CLONE_VERIFICATION_FAILED", "clone destination is not a Git working tree"));
  }
  if (auto remote = verifyRepositoryRemote(ctx, dir, repository.GitRepo); !remote) return remote;
  auto op = gitOperationInProgress(ctx, dir);
  if (!op) {
    return base::fail(
        gitFlowErrorf("GIT_POST_CLONE_VERIFICATION_FAILED", "inspect repository state: {}", op.error().message()));
  }
  if (op->inProgress) {
    return base::fail(gitFlowErrorf("GIT_OPERATION_IN_PROGRESS",
                                    "an unfinished git {} operation exists in the fresh clone", op->type));
  }
  if (!git({"rev-parse", "--verify", "refs/heads/" + branch}).ok()) {
    if (!git({"rev-parse", "--verify", "refs/remotes/origin/" + branch}).ok()) {
      return base::fail(gitFlowErrorf("GIT_BRANCH_NOT_FOUND",
                                      "branch {} exists neither locally nor on origin after the clone", quotedBranch));
    }
    if (auto created = git({"checkout", "-b", branch, "--track", "origin/" + branch}); !created.ok()) {
      return base::fail(gitFlowErrorf("GIT_CHECKOUT_FAILED", "create local branch {} from origin: {}", quotedBranch,
                                      created.error->message()));
    }
  }
  auto active = detectActiveGitBranch(ctx, dir);
  if (!active) {
    return base::fail(
        gitFlowErrorf("GIT_POST_CLONE_VERIFICATION_FAILED", "detect active branch: {}", active.error().message()));
  }
  if (active->detached) {
    const bool switched = git({"checkout", branch}).ok();
    if (switched) active = detectActiveGitBranch(ctx, dir);
    if (!switched || !active || active->detached) {
      return base::fail(makeGitFlowError("GIT_DETACHED_HEAD", "repository is in a detached HEAD state after clone"));
    }
  }
  if (active->name != branch) {
    return base::fail(gitFlowErrorf("GIT_CHECKOUT_FAILED", "active branch {} does not match the selected branch {}",
                                    text::quote(active->name), quotedBranch));
  }
  auto upstream = git({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream.ok()) {
    return base::fail(gitFlowErrorf("GIT_UPSTREAM_MISSING", "branch {} has no upstream tracking branch", quotedBranch));
  }
  if (const std::string expected = "origin/" + branch; upstream.output != expected) {
    return base::fail(gitFlowErrorf("GIT_UPSTREAM_MISSING", "branch {} tracks {} instead of {}", quotedBranch,
                                    text::quote(upstream.output), text::quote(expected)));
  }
  auto conflicts = detectMergeConflicts(ctx, dir);
  if (!conflicts) {
    return base::fail(
        gitFlowErrorf("GIT_POST_CLONE_VERIFICATION_FAILED", "inspect merge state: {}", conflicts.error().message()));
  }
  if (!conflicts->empty()) {
    return base::fail(gitFlowErrorf("GIT_MERGE_CONFLICT", "{} files have unresolved merge conflicts after the clone",
                                    conflicts->size()));
  }
  auto status = git({"status", "--porcelain"});
  if (!status.ok()) {
    return base::fail(
        gitFlowErrorf("GIT_POST_CLONE_VERIFICATION_FAILED", "inspect working tree: {}", status.error->message()));
  }
  if (!status.output.empty()) {
    return base::fail(
        makeGitFlowError("GIT_WORKTREE_NOT_CLEAN", "working tree is not clean immediately after the clone"));
  }
  return {};
}

RemoteBranchList parseRemoteBranchList(std::string_view output) {
  RemoteBranchList list;
  for (std::string_view line : text::split(output, "\n")) {
    line = text::trimSpace(line);
    const size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    const std::string_view left = line.substr(0, tab);
    const std::string_view right = line.substr(tab + 1);
    if (right == "HEAD" && left.starts_with("ref: ")) {
      list.DefaultBranch = std::string(text::trimPrefix(text::trimSpace(left.substr(5)), "refs/heads/"));
    } else if (right.starts_with("refs/heads/")) {
      list.Branches.emplace_back(right.substr(11));
    }
  }
  return list;
}

base::Result<RemoteBranchList> fetchRemoteBranchList(const base::Context& ctx, std::string_view url) {
  auto cmd = gitLsRemoteSymrefCommand(ctx, url);
  if (!cmd) return base::fail(std::move(cmd.error()));
  auto run = runCombined(*cmd);
  if (runFailed(run)) {
    if (ctx.done()) return base::fail(endedError("git ls-remote timed out or was cancelled", ctx));
    auto [err, output] = failureOf(run);
    return base::fail(sanitizedRemoteGitError("GIT_CLONE_FAILED", "ls-remote", err, output));
  }
  return parseRemoteBranchList(run->output);
}

std::pair<int, APIResponse> remoteBranchesReply(const base::Context& ctx, std::string_view gitRepo) {
  const std::string_view url = text::trimSpace(gitRepo);
  if (auto valid = validateGitURL(url); !valid) {
    APIResponse refused;
    refused.error = valid.error().message();
    return {400, std::move(refused)};
  }
  auto [limited, cancel] = base::withTimeout(ctx, tuneConfig().commandTimeout);
  base::Defer release(cancel);
  auto list = fetchRemoteBranchList(limited, url);
  if (!list) return {200, apiErrorResponse(list.error())};
  APIResponse ok;
  ok.success = true;
  ok.data = base::json::encode(*list);
  return {200, std::move(ok)};
}

}  // namespace tolvane
