/*
 * Decides how a git command started under an operations actor may run: unchanged (nullopt),
 * refused as a command that fails to start, or rewritten to run in the project's sandbox with a
 * lease of its own. The user, the terminal access, the project and the command rules are checked
 * before the lease is made, so those refusals have nothing to undo. A confined command runs under
 * a child context, and a detached task waits for that context to end before it closes the lease.
 * The function takes part only once it has been installed as the scoped git command function.
 */
#include "sandbox/scoped_git_command.h"

#include <atomic>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/sched/detached.h"
#include "sandbox/compose_validation.h"
#include "sandbox/project_terminal.h"
#include "sandbox/project_terminal_lease.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/operations_registry.h"
#include "server/platform.h"
#include "server/roles.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"

namespace tolvane {
namespace {

// A command for "git" that carries `why` as its start failure: the git
// engine reports it like any failure of git, and nothing runs.
PreparedGitCommand refused(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                           base::Error why) {
  // Arguments and directory are filled in although nothing will start, so that a report of the
  // failure can still show the command that was asked for.
  PreparedGitCommand confined{ctx, {}, std::move(why)};
  confined.command.path = "git";
  confined.command.args = args;
  if (!dir.empty()) confined.command.dir = std::string(dir);
  return confined;
}

// The operations registry's name for one confined git command, unique in
// the process.
std::string operationsGitCommandID() {
  // The atomic increment keeps names distinct when several threads ask at once; the first is
  // "git_sandboxed_1".
  static std::atomic<uint64_t> next{0};
  return "git_sandboxed_" + std::to_string(++next);
}

}  // namespace

base::Error projectSandboxUnsupportedError() {
  return unsupportedPlatformError(std::string(kProjectSandboxUnsupportedMessage));
}

std::string operationsGitShellLine(const std::vector<std::string>& args, bool harden) {
  std::vector<std::string> words = {"git"};
  if (harden) {
    // Git takes these options only before the subcommand, and they override the repository's own
    // configuration: no hooks are found under /dev/null, and no configured file monitor program is
    // started.
    words.insert(words.end(), {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c",
                               "credential.helper="});
  }
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line.push_back(' ');
    // A shell parses this line again, so each word is quoted by itself; an argument such as "a
    // b;c" stays one argument and does not start a second command.
    line += shellQuote(w);
  }
  return line;
}

std::optional<PreparedGitCommand> scopedOperationsGitCommand(const base::Context& ctx, std::string_view dir,
                                                             const std::vector<std::string>& args) {
  const operationsActor* actor = operationsActorFrom(ctx);
  if (actor == nullptr) return std::nullopt;
  auto user = getUser(actor->username);
  // Exactly "admin": an administrator's role written otherwise stays
  // confined, though it is treated as full terminal access below.
  if (user != nullptr && user->Enabled && user->Role == "admin" && !actor->forceSandbox) return std::nullopt;
  // A disabled administrator fails the test above and ends here, refused rather than run
  // unconfined.
  if (user == nullptr || !user->Enabled) return refused(ctx, dir, args, base::Error("User access is unavailable"));

  const std::string access = userTerminalAccess(*user);
  if (access == "none") return refused(ctx, dir, args, base::Error("Terminal access is unavailable"));
  auto project = projectForContainedPath(actor->username, dir);
  if (!project) return refused(ctx, dir, args, base::Error("Git path is outside an assigned project"));

  // Only "write" access is held to the command rules. They are matched against the caller's words,
  // before hardening adds its options, so a rule for "git push" still sees "git push".
  if (access == "write") {
    std::vector<std::string> words = {"git"};
    words.insert(words.end(), args.begin(), args.end());
    const terminalCommandRules& global = globalTerminalCommandRules();
    // A user's own list replaces the global one and is not merged with it; allow and deny are
    // chosen separately.
    const auto& allow = user->TerminalCmdAllow ? *user->TerminalCmdAllow : global.Allow;
    const auto& deny = user->TerminalCmdDeny ? *user->TerminalCmdDeny : global.Deny;
    // A command must pass both lists, so a deny match refuses even what the allow list admits.
    if (!projectTerminalRuleAllowed(words, allow, {}) || commandLineDenied(words, {}, deny)) {
      return refused(ctx, dir, args, base::Error("Git command is not permitted by this user's terminal rules"));
    }
  }
  const std::string line = operationsGitShellLine(args, actor->hardenGitConfig);
  auto made = newProjectTerminalLease(actor->username, project->root, actor->generation);
  if (!made) return refused(ctx, dir, args, std::move(made.error()));
  std::shared_ptr<projectTerminalLease> lease = std::move(*made);
  auto invocation = projectSandboxInvocation(project->root, dir, line, access != "read", &lease->runtime());
  if (!invocation) {
    // No task looks after the lease yet, so this path has to close it itself.
    lease->Close();
    return refused(ctx, dir, args, std::move(invocation.error()));
  }

  // The lease belongs to the caller's context, not to git: a request that
  // runs several git commands keeps every one of their leases until it ends.
  auto derived = base::withCancel(ctx);
  const base::Context child = derived.first;
  const base::CancelFunc cancel = derived.second;
  // The command carries the child context, so cancelling through the operations registry reaches
  // git without ending the caller's context.
  PreparedGitCommand confined{child, {}, std::nullopt};
  confined.command.path = std::move(invocation->program);
  confined.command.args = std::move(invocation->args);
  confined.command.env = projectTerminalEnv(project->root, &lease->runtime());
  confined.command.dir = std::string(dir);

  auto unregister = registerProjectTerminalLease(lease, false);
  // A stale generation cancels the child here, before git can start.
  auto releaseOwnership = ownOperationsCommand(actor->username, operationsGitCommandID(), cancel, actor->generation);
  // The captured copy of the lease keeps it alive after this function returns. The wait ends when
  // the caller's context ends or the registry cancels the child.
  auto waiter = base::sched::startDetached("git lease", [child, cancel, releaseOwnership, unregister, lease] {
    child.wait();
    releaseOwnership();
    cancel();
    unregister();
    lease->Close();
  });
  // With no task waiting, nothing else would clean up, so the same steps run here in the same
  // order.
  if (!waiter) {
    releaseOwnership();
    cancel();
    unregister();
    lease->Close();
    return refused(ctx, dir, args, std::move(waiter.error()));
  }
  return confined;
}

void installScopedOperationsGitCommand() { setScopedGitCommandFunc(&scopedOperationsGitCommand); }

}  // namespace tolvane
