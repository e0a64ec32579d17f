#include "git/git_exec.h"

#include <unistd.h>

#include <cstdint>

#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_credentials.h"
#include "git/git_identity.h"
#include "server/env.h"
#include "server/platform.h"
#include "server/runtime_identity.h"
#include "server/tune_config.h"

extern char** environ;

namespace tolvane {
namespace {

namespace text = base::text;
using base::Error;

std::string_view entryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// An entry is for `name` when it begins with the name followed by "=", so
// GIT_CONFIG_KEY_1 never matches GIT_CONFIG_KEY_10.
bool isEntryFor(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

std::string joinArgs(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

std::string absolutePath(std::string_view p) {
  if (base::path::isAbs(p)) return base::path::clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return base::path::join({buf, p});
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

GitRawRun runOnce(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  base::exec::RunOptions options;
  options.combinedOutput = true;
  auto run = gitCommand(ctx, dir, args).run(std::move(options));
  GitRawRun out;
  if (!run) {
    out.error = std::move(run.error());
    return out;
  }
  out.output = std::move(run->output);
  out.exitCode = run->exitCode;
  out.error = std::move(run->error);
  return out;
}

}  // namespace

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void disableGitPrompts(std::vector<std::string>& env) {
  setGitEnvEntry(env, "GIT_TERMINAL_PROMPT", "0");
  setGitEnvEntry(env, "GIT_ASKPASS", "");
  setGitEnvEntry(env, "SSH_ASKPASS_REQUIRE", "never");
}

bool isSensitiveGitEnv(std::string_view entry) {
  const std::string_view name = entryName(entry);
  return name == "SUDO_PASSWORD" || name.starts_with(kAppEnvPrefix) || name.starts_with(kLegacyEnvPrefix);
}

std::vector<std::string> stripSensitiveGitEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return isSensitiveGitEnv(e); });
  return env;
}

void setGitEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [name](const std::string& e) { return isEntryFor(e, name); });
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  env.push_back(std::move(entry));
}

std::vector<std::string> appendGitConfigEnv(std::vector<std::string> env, std::span<const gitConfigEntry> entries) {
  if (entries.empty()) return env;
  uint64_t start = 0;
  for (const auto& e : env) {
    if (!isEntryFor(e, "GIT_CONFIG_COUNT")) continue;
    auto n =
        text::parseInt64(text::trimSpace(std::string_view(e).substr(std::string_view("GIT_CONFIG_COUNT=").size())));
    if (n && *n > 0) start = static_cast<uint64_t>(*n);
    break;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t n = start + i;
    setGitEnvEntry(env, fmt::format("GIT_CONFIG_KEY_{}", n), entries[i].Key);
    setGitEnvEntry(env, fmt::format("GIT_CONFIG_VALUE_{}", n), entries[i].Value);
  }
  setGitEnvEntry(env, "GIT_CONFIG_COUNT", std::to_string(start + entries.size()));
  return env;
}

std::vector<std::string> restrictGitTransports(std::vector<std::string> env) {
  static constexpr std::string_view kAllowed[] = {"https", "http", "ssh", "git"};
  std::string list;
  std::vector<gitConfigEntry> entries{{"protocol.allow", "never"}};
  for (std::string_view name : kAllowed) {
    if (!list.empty()) list.push_back(':');
    list.append(name);
    entries.push_back({fmt::format("protocol.{}.allow", name), "always"});
  }
  setGitEnvEntry(env, "GIT_ALLOW_PROTOCOL", list);
  setGitEnvEntry(env, "GIT_PROTOCOL_FROM_USER", "0");
  return appendGitConfigEnv(std::move(env), entries);
}

std::vector<gitConfigEntry> safeDirectoryEntries(std::string_view dir) {
  if (dir.empty()) return {};
  std::string abs = absolutePath(dir);
  if (abs.empty()) return {};
  std::vector<gitConfigEntry> entries;
  std::string gitDir = base::path::join({abs, ".git"});
  entries.push_back({"safe.directory", std::move(abs)});
  if (auto st = base::fsx::lstat(gitDir); st && st->isDir()) entries.push_back({"safe.directory", std::move(gitDir)});
  return entries;
}

std::vector<gitConfigEntry> gitSharedRepositoryEntries() {
  std::string value = currentFilePolicy().sharedRepositoryValue();
  if (value.empty()) return {};
  return {gitConfigEntry{"core.sharedRepository", std::move(value)}};
}

std::vector<std::string> gitEnvironment(std::string_view dir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!isSensitiveGitEnv(*e)) env.emplace_back(*e);
  }
  disableGitPrompts(env);
  setGitEnvEntry(env, "GIT_MERGE_AUTOEDIT", "no");
  setGitEnvEntry(env, "GIT_EDITOR", "true");

  std::vector<gitConfigEntry> entries = safeDirectoryEntries(dir);
  for (auto& e : gitCommitIdentityEntries()) entries.push_back(std::move(e));
  // A half-set credential only means no header; git's own refusal explains it.
  if (auto auth = gitHTTPAuthEntries()) {
    for (auto& e : *auth) entries.push_back(std::move(e));
  }
  for (auto& e : gitSharedRepositoryEntries()) entries.push_back(std::move(e));
  return restrictGitTransports(appendGitConfigEnv(std::move(env), entries));
}

base::Result<base::exec::RunResult> PreparedGitCommand::run(base::exec::RunOptions options) const {
  options.terminateFirst = false;
  options.pipeWait = kGitPipeWait;
  return base::exec::run(ctx, command, options);
}

PreparedGitCommand gitCommand(const base::Context& ctx, std::string_view dir, std::vector<std::string> args) {
  PreparedGitCommand cmd{ctx, {}};
  cmd.command.path = "git";
  if (!dir.empty()) {
    args.insert(args.begin(), {"-C", std::string(dir)});
  }
  cmd.command.args = std::move(args);
  cmd.command.env = gitEnvironment(dir);
  return cmd;
}

base::Result<std::vector<std::string>> repairGitObjectDatabase(std::string_view dir, const runtimeIdentity&) {
  std::vector<std::string> repairs;
  auto walked = base::fsx::walk(
      base::path::join({base::path::clean(dir), ".git"}),
      [](const std::string& p, const base::fsx::DirEntry*, const Error* err) -> base::Result<base::fsx::WalkAction> {
        if (err != nullptr) return base::fail(*err);
        if (auto info = base::fsx::lstat(p); !info) return base::fail(std::move(info.error()));
        return base::fsx::WalkAction::proceed;
      });
  if (!walked) return base::fail(std::move(walked.error()));
  return repairs;
}

GitRawRun runGitCombinedOutputWithPermissionRepair(const base::Context& ctx, std::string_view dir,
                                                   const std::vector<std::string>& args) {
  GitRawRun first = runOnce(ctx, dir, args);
  if (!first.error || dir.empty() || !isGitObjectPermissionFailure(first.output)) return first;
  auto [identity, known] = currentRuntimeIdentity();
  if (!known) return first;
  auto repairs = repairGitObjectDatabase(dir, identity);
  if (!repairs) {
    base::log::printf("permissions: Git object database repair for {} failed: {}", text::quote(dir),
                      repairs.error().message());
    return first;
  }
  if (repairs->empty()) return first;
  for (const auto& r : *repairs) base::log::printf("permissions: {}", r);
  return runOnce(ctx, dir, args);
}

GitRunResult runGitCommand(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  base::Context limited = ctx;
  base::CancelFunc cancel;
  if (!ctx.deadline()) std::tie(limited, cancel) = base::withTimeout(ctx, tuneConfig().commandTimeout);
  base::Defer release([&cancel] { cancel(); });

  const auto started = std::chrono::steady_clock::now();
  GitRawRun raw = runGitCombinedOutputWithPermissionRepair(limited, dir, args);
  GitRunResult res;
  res.output = std::string(text::trimSpace(raw.output));
  res.exitCode = raw.exitCode.value_or(0);
  res.duration = std::chrono::steady_clock::now() - started;

  if (limited.done()) {
    const Error ended = limited.err().value_or(Error("context canceled"));
    logCommand("git", dir, args, &ended, res.output, res.exitCode, res.duration, true);
    res.timedOut = true;
    res.error = Error::wrap(fmt::format("git {} timed out", joinArgs(args)), ended);
    return res;
  }
  const Error* runError = raw.error ? &*raw.error : nullptr;
  logCommand("git", dir, args, runError, res.output, res.exitCode, res.duration, false);
  if (runError != nullptr) {
    res.error = gitCommandError(args, res.output, res.exitCode, res.duration, false, runError);
  }
  return res;
}

bool isMissingGitAuthorIdentity(std::string_view output) {
  const std::string lower = text::toLower(output);
  return contains(lower, "author identity unknown") || contains(lower, "unable to auto-detect email address");
}

bool isGitObjectPermissionFailure(std::string_view output) {
  const std::string lower = text::toLower(output);
  return contains(lower, "insufficient permission for adding an object") ||
         (contains(lower, "permission denied") && contains(lower, ".git/objects"));
}

bool isGitLockFailure(std::string_view output) {
  const std::string lower = text::toLower(output);
  return contains(lower, ".lock': file exists") || (contains(lower, "unable to create") && contains(lower, ".lock")) ||
         (contains(lower, "index.lock") && contains(lower, "exists"));
}

std::string credentialPromptFailureMessage(std::string_view detail) {
  std::string host = appEnv("TOLVANE_GIT_HOST");
  if (host.empty()) host = std::string(kDefaultGitHost);
  auto pair = gitHTTPCloneCredentials();
  if (pair && pair->configured) {
    return fmt::format(
        "this command needs to authenticate but the remote's host does not match TOLVANE_GIT_HOST={} (the only host "
        "the configured TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are scoped to). If this remote is on a different "
        "host, set TOLVANE_GIT_HOST to match it. Original error: {}",
        host, detail);
  }
  return fmt::format(
      "this command needs to authenticate to {} but TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are not configured (set "
      "both in the service environment; a provider access token is the password). Original error: {}",
      host, detail);
}

Error gitCommandError(std::span<const std::string> args, std::string_view output, int, std::chrono::nanoseconds, bool,
                      const Error* runError) {
  const std::string joined = joinArgs(args);
  const std::string_view detail =
      !output.empty() ? output : (runError != nullptr ? std::string_view(runError->message()) : std::string_view());
  std::string message;
  if (contains(output, "dubious ownership")) {
    message = fmt::format(
        "git {} failed: the repository is owned by a different user than the one running this service.\nRepair "
        "ownership with: sudo {} -repair-permissions\nOriginal error: {}",
        joined, executableInvocation(), detail);
  } else if (isMissingGitAuthorIdentity(output)) {
    message = fmt::format(
        "git {} failed: Git commit author identity is not configured. Set TOLVANE_GIT_AUTHOR_NAME and "
        "TOLVANE_GIT_AUTHOR_EMAIL in the service environment. TOLVANE_GIT_USERNAME is the name fallback and "
        "TOLVANE_ADMIN_EMAIL is the email fallback; TOLVANE_GIT_PASSWORD authenticates remotes only and is never used "
        "as commit metadata. Original error: {}",
        joined, detail);
  } else if (isGitObjectPermissionFailure(output)) {
    message = fmt::format(
        "git {} failed: Git cannot write this repository's .git/objects database. Repair repository metadata with: "
        "sudo {} -repair-permissions. The app already attempted one scoped non-root repair. Original error: {}",
        joined, executableInvocation(), detail);
  } else if (isGitCredentialPromptFailure(output)) {
    message = fmt::format("git {} failed: {}", joined, credentialPromptFailureMessage(detail));
  } else if (isGitLockFailure(output)) {
    message = fmt::format(
        "git {} failed: another Git process holds a lock on this repository, or a crashed one left a stale lock file "
        "behind. Wait for it to finish, or clear stale locks (POST /api/git/locks/clear). Original error: {}",
        joined, detail);
  } else {
    message = fmt::format("git {} failed: {}", joined, detail);
  }
  // The text reaches replies and stored records; git may echo a remote URL.
  return Error(redactGitSecrets(message));
}

void logCommand(std::string_view name, std::string_view dir, std::span<const std::string> args,
                const base::Error* error, std::string_view /*output: never logged*/, int exitCode,
                std::chrono::nanoseconds duration, bool timedOut) {
  const std::string_view status = timedOut ? "timeout" : (error != nullptr ? "error" : "ok");
  using std::chrono::milliseconds;
  const std::chrono::nanoseconds half(500'000);
  const auto rounded =
      std::chrono::duration_cast<milliseconds>(duration.count() < 0 ? duration - half : duration + half);
  base::log::printf("exec: {} {} dir={} status={} exit={} duration={}", name, joinArgs(args),
                    dir.empty() ? std::string_view("-") : dir, status, exitCode, text::formatDuration(rounded));
}

}  // namespace tolvane
