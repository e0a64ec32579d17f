/*
 * Decides whether a terminal request may run and rewrites it into the form a runner gets. The
 * request moves by value through prepareTerminalRequest, which resolves the directory first
 * because the git check, the project lookup and the sandbox all work on the resolved path. The
 * user's role then picks the way out: the git sync preflight for administrators, policy and
 * sandbox for others. Outer layers are reached through installed functions, each tested before its
 * call, so an absent one ends in a refusal or an empty result.
 */
#include "terminal/terminal_admission.h"

#include <cstdlib>

#include <fmt/core.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/context.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "server/operations_registry.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"
#include "terminal/terminal_services.h"

namespace tolvane {
namespace {

// How long the sync guard may take to refresh from the remote.
constexpr auto kSyncPreflightTimeout = std::chrono::seconds(30);

// Extends the plain refusal with a code, by which a client can tell a check that failed from one
// that blocked.
WSMessage syncRefusal(std::string message, std::string code, const std::string& intent) {
  WSMessage m = terminalRefusal(std::move(message));
  m.Code = std::move(code);
  m.GitIntent = intent;
  return m;
}

}  // namespace

WSMessage terminalRefusal(std::string message) {
  return WSMessage{.Type = "error", .Message = std::move(message), .Time = wsTimeOfDay(), .IsError = true};
}

std::pair<TerminalRequest, std::optional<WSMessage>> prepareTerminalRequest(std::string_view username,
                                                                            TerminalRequest request) {
  // Moves the request out, so a call to it must be the last use of `request`: return its result at
  // once.
  auto refuse = [&](std::string text) { return std::make_pair(std::move(request), terminalRefusal(std::move(text))); };
  request.generation = operationsGeneration(username);

  // An empty directory skips this step, since resolving it would yield none and refuse an
  // administrator who named no directory. A directory of blanks only is trimmed to "" and refused
  // here.
  if (!request.WorkDir.empty()) {
    auto dir = resolveTerminalWorkDir(username, base::text::trimSpace(request.WorkDir));
    if (!dir) return refuse("Project path is not allowed for this user");
    request.WorkDir = std::move(*dir);
  }

  std::shared_ptr<const User> user = getUser(username);
  // A disabled administrator fails this test and is refused by the next one. The program and
  // arguments of an enabled one stay as sent.
  if (user && user->Enabled && user->Role == "admin") {
    request.admin = true;
    std::optional<WSMessage> refusal = terminalGitSyncPreflight(request);
    return {std::move(request), std::move(refusal)};
  }
  if (!user || !user->Enabled) return refuse("User access is unavailable");

  // Only this exact shape leaves one line for the policy to judge; "-lc", "ls", "x" has three
  // arguments and is refused. The size test must precede the index.
  if (request.Command != "/bin/bash" || request.Args.size() != 2 || request.Args[0] != "-lc") {
    return refuse("Use the project terminal command interface");
  }
  const auto services = terminalServices();
  auto project = projectForContainedPath(username, request.WorkDir);
  // The second containment test follows links, so a directory that lies in the project by name but
  // leads out of it through a link is refused.
  if (!project || !services->verifyResolvedPathWithinRoot ||
      !services->verifyResolvedPathWithinRoot(project->root, request.WorkDir)) {
    return refuse("Working directory is outside an assigned project");
  }
  // From here the policy's returned line goes into the sandbox; the text as sent is kept for
  // display only.
  auto line = validateProjectTerminalLine(request.Args[1], *user);
  if (!line) return refuse(line.error().message());
  const bool write = userTerminalAccess(*user) != "read";
  if (!services->projectSandboxInvocation) return refuse("Project terminal sandbox is unavailable");
  auto invocation = services->projectSandboxInvocation(project->root, request.WorkDir, *line, write);
  if (!invocation) return refuse(invocation.error().message());

  auto resolvedRoot = base::fsx::evalSymlinks(project->root);
  request.sandboxRoot = resolvedRoot ? std::move(*resolvedRoot) : project->root;
  request.sandboxLine = std::move(*line);
  request.sandboxWrite = write;
  // Must run before Args is replaced below, which would put a sandbox argument in place of the
  // typed line.
  request.display = std::string(base::text::trimSpace(request.Args[1]));
  request.Command = std::move(invocation->program);
  request.Args = std::move(invocation->args);
  // Overwrites whatever the client asked for in `uses_pty`.
  request.UsesPty = write;
  return {std::move(request), std::nullopt};
}

std::optional<WSMessage> terminalGitSyncPreflight(const TerminalRequest& request) {
  const std::string intent = terminalRequestGitSyncIntent(request);
  if (intent.empty()) return std::nullopt;
  // Reachable for administrators, whose empty directory was passed through unresolved.
  if (base::text::trimSpace(request.WorkDir).empty()) {
    return syncRefusal(
        fmt::format("Git {} paused: a project working directory is required for the safety check", intent),
        "git_sync_preflight_failed", intent);
  }
  const auto services = terminalServices();
  // Built on the background context, so only the timeout or the release on return ends it, not a
  // closing connection.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kSyncPreflightTimeout);
  base::Defer release(cancel);
  // An absent guard is turned into an error, so it takes the same refusal path as a failed
  // refresh.
  base::Result<std::optional<GitSyncBlock>> blocked =
      services->gitSyncBlockStatus ? services->gitSyncBlockStatus(ctx, request.WorkDir, intent)
                                   : base::fail("the git sync guard is unavailable");
  if (!blocked) {
    return syncRefusal(fmt::format("Git {} paused: unable to refresh the repository status: {}", intent,
                                   blocked.error().message()),
                       "git_sync_preflight_failed", intent);
  }
  // Two layers: the outer result tells whether the check worked, the inner optional whether it
  // found a reason to wait.
  if (!blocked->has_value()) return std::nullopt;
  WSMessage m = syncRefusal(std::move((*blocked)->message), "git_sync_blocked", intent);
  m.GitStatus = std::move((*blocked)->status);
  return m;
}

std::optional<std::string> resolveTerminalWorkDir(std::string_view username, std::string_view requested) {
  if (requested.empty()) return std::nullopt;
  if (auto project = getAllowedProject(username, requested)) return project->root;
  const auto services = terminalServices();
  if (!services->scopedDirectory) return std::nullopt;
  return services->scopedDirectory(username, requested);
}

// Compares text only, so `directory` should already be resolved. The first match wins, not the
// deepest: with "/r" listed before "/r/app", "/r/app/x" yields the identifier of "/r".
std::optional<int64_t> projectIDForWorkDir(std::string_view directory, const User& user) {
  if (directory.empty()) return std::nullopt;
  for (const RepositoryConfig& repository : user.Repositories) {
    const std::string root = resolveRepositoryRootPath(repository);
    // Without this skip, an empty root would count as a prefix of every absolute path and match
    // it.
    if (root.empty()) continue;
    if (directory == root) return repository.Permissions.ProjectID;
    // The separator keeps "/r/app" from containing "/r/app2".
    const std::string_view prefix = root.ends_with('/') ? std::string_view(root) : std::string_view();
    // A root ending in a slash, such as "/", is a sufficient prefix by itself. Otherwise the
    // character after the root must be a slash: for "/r/app" that is index 6, which is '/' in
    // "/r/app/x" but '2' in "/r/app2". The size test keeps that index in range.
    if (!prefix.empty() ? directory.starts_with(prefix)
                        : directory.size() > root.size() && directory.starts_with(root) &&
                              directory[root.size()] == '/') {
      return repository.Permissions.ProjectID;
    }
  }
  return std::nullopt;
}

std::vector<std::string> adminTerminalCommandEnv() {
  const auto services = terminalServices();
  // Without the git engine's environment, nothing of the console's own is
  // passed on rather than everything.
  return services->adminCommandEnv ? services->adminCommandEnv() : std::vector<std::string>{};
}

std::pair<std::vector<std::string>, std::optional<std::string>> sudoPasswordStdin(std::string_view name,
                                                                                  std::vector<std::string> args) {
  // The name is compared whole, so "/usr/bin/sudo" gets no password.
  if (name != "sudo") return {std::move(args), std::nullopt};
  const char* password = std::getenv("SUDO_PASSWORD");
  if (password == nullptr || *password == '\0') return {std::move(args), std::nullopt};
  // With -S sudo reads the password from standard input. These options must come first, because
  // sudo takes what follows the command name as that command's own arguments.
  std::vector<std::string> withPrompt{"-S", "-p", ""};
  withPrompt.insert(withPrompt.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return {std::move(withPrompt), std::string(password) + "\n"};
}

}  // namespace tolvane
