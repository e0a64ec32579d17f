// POST /api/shell/execute: one command line run to completion in a project
// root, its output answered as a whole.
#include <fmt/core.h>

#include <chrono>
#include <optional>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/operations_registry.h"
#include "server/tune_config.h"
#include "terminal/active_processes.h"
#include "terminal/command_policy.h"
#include "terminal/exec_timeout.h"
#include "terminal/shell_presets.h"
#include "terminal/terminal_admission.h"
#include "terminal/terminal_services.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

// Both values arrive as the client sent them; the handler trims surrounding blanks before it uses
// them.
struct ShellExecRequest {
  std::string Command;
  std::string ProjectRootPath;
};

// `Command` returns the trimmed line that was run. `Output` holds all standard output followed by
// all error output, so the order in which the two were interleaved is lost.
struct ShellExecResult {
  std::string Command;
  std::string Output;
};

}  // namespace
}  // namespace tolvane

// A specialization can't be written inside the unnamed namespace in `tolvane`, so that namespace
// is closed above and reopened below. It must come before the handler's first decode of this type.
template <>
struct tolvane::base::json::Fields<tolvane::ShellExecRequest> {
  using T = tolvane::ShellExecRequest;
  static constexpr auto list =
      std::make_tuple(field("command", &T::Command), field("project_root_path", &T::ProjectRootPath));
};

// Has to be visible before the handler encodes a result.
template <>
struct tolvane::base::json::Fields<tolvane::ShellExecResult> {
  using T = tolvane::ShellExecResult;
  static constexpr auto list = std::make_tuple(field("command", &T::Command), field("output", &T::Output));
};

namespace tolvane {
namespace {

// "/bin/bash", or "/bin/sh" where bash is not installed.
std::string shellProgram() {
  // Only a missing bash leads to sh. After any other stat error bash is still chosen, so the
  // problem shows up when the command is run.
  auto info = base::fsx::stat("/bin/bash");
  if (!info && base::isNotExist(info.error())) return "/bin/sh";
  return "/bin/bash";
}

}  // namespace

// Checks the request, then the project, then the command, and only then starts anything. Most
// refusals are sent with status 200 and an error in the body; a refused or unavailable sandbox
// gives 403 or 503. The cleanups run in reverse order on each return: untrack, give up ownership,
// release the lease, cancel the deadline.
void executeShellCommand(http::ResponseWriter& w, http::Request& r) {
  const std::string username(r.headers().get("X-Username"));
  auto body = readAdminJSONValue(r);
  ShellExecRequest request;
  if (!body || !base::json::decodeValue(*body, request)) {
    writeAPIError(w, 200, "Invalid request body");
    return;
  }
  // Read before the access checks and handed on to the sandbox and the ownership call, so a
  // generation that moves on during those checks can still be noticed there. Reading it later
  // would hide that change.
  const uint64_t generation = operationsGeneration(username);

  auto project = getAllowedProject(username, text::trimSpace(request.ProjectRootPath));
  if (!project) {
    writeAPIError(w, 200, "Project path is not allowed for this user");
    return;
  }
  // From here on the root found by the project lookup is used, not the path in the request.
  const std::string root = project->root;
  const std::string line(text::trimSpace(request.Command));
  if (line.empty()) {
    writeAPIError(w, 200, "Command is required");
    return;
  }

  std::shared_ptr<const User> user = getUser(username);
  // A user who is missing or disabled counts as a non-administrator and so takes the sandbox path.
  const bool admin = user && user->Enabled && user->Role == "admin";
  const auto services = terminalServices();

  if (admin) {
    if (const std::string intent = commandGitSyncIntent(line); !intent.empty()) {
      // There are three outcomes: an error stops the command, a filled value stops it with the
      // reason, and an empty value lets it go on. A guard that isn't set counts as an error.
      auto blocked = services->gitSyncBlockStatus ? services->gitSyncBlockStatus(r.context(), root, intent)
                                                  : base::fail("the git sync guard is unavailable");
      if (!blocked) {
        writeAPIError(w, 200,
                      fmt::format("Git {} paused: unable to refresh the repository status: {}", intent,
                                  blocked.error().message()));
        return;
      }
      if (blocked->has_value()) {
        writeAPIResponse(w, 200,
                         APIResponse{.success = false,
                                     .data = (*blocked)->status.text,
                                     .error = (*blocked)->message,
                                     .code = "git_sync_blocked"});
        return;
      }
    }
  }

  // Derived from the request's context, so the command also ends when that context does.
  auto [ctx, cancel] = commandDeadline(r.context());
  base::Defer cancelOnExit(cancel);

  base::exec::Command command;
  // A sandboxed command's output gets its own, shorter wait.
  std::optional<std::chrono::nanoseconds> pipeWait;
  // Stays empty for administrators, who hold no lease. It is declared outside the branch so that
  // the lease lasts until the run is over, and its cleanup is registered before any lease can
  // exist.
  std::function<void()> releaseLease;
  base::Defer releaseLeaseOnExit([&] {
    if (releaseLease) releaseLease();
  });
  if (admin) {
    command.path = shellProgram();
    // The whole line is one argument, so the shell does the splitting and quoting. -l makes it a
    // login shell, which reads the profile files first.
    command.args = {"-lc", line};
    // Only what an administrator's command needs of the console's
    // environment: never its settings or secrets.
    command.env = services->oneShotCommandEnv ? services->oneShotCommandEnv() : std::vector<std::string>{};
  } else {
    TerminalRequest terminal;
    terminal.Command = "/bin/bash";
    terminal.Args = {"-lc", line};
    terminal.WorkDir = root;
    auto [prepared, refusal] = prepareTerminalRequest(username, std::move(terminal));
    if (refusal) {
      writeAPIError(w, 403, refusal->Message);
      return;
    }
    // Checks the prepared request itself: without both a sandbox root and a sandbox line, a
    // non-administrator's command is logged and refused.
    if (!prepared.admin && (prepared.sandboxRoot.empty() || prepared.sandboxLine.empty())) {
      base::log::printf("terminal: SECURITY refused unsandboxed preset for {}: {}", username,
                        "the request carries no project sandbox");
      writeAPIError(w, 403,
                    "internal error: a non-administrator command reached the runner without a project sandbox and "
                    "was blocked");
      return;
    }
    // With no sandbox service the answer is 503; the command is never run without one instead.
    base::Result<ProjectTerminalCommand> sandboxed =
        services->projectTerminalCommand
            ? services->projectTerminalCommand(ctx, username, prepared.sandboxRoot, root, prepared.sandboxWrite,
                                               prepared.sandboxLine, generation, false)
            : base::fail("Project terminal sandbox is unavailable");
    if (!sandboxed) {
      writeAPIError(w, 503, sandboxed.error().message());
      return;
    }
    command = std::move(sandboxed->command.command);
    pipeWait = sandboxed->command.pipeWait;
    // Moved to the outer variable because `sandboxed` ends with this block, before the command
    // starts.
    releaseLease = std::move(sandboxed->release);
  }

  // The same id goes into both the ownership and the active-process registry; the kill action
  // looks a command up in both by this id.
  const std::string processID = operationID("shell_exec_");
  // The deadline's cancel is what the running-operations list and a moved-on
  // generation use; the run kills the process group when it fires.
  auto releaseOwnership = ownOperationsCommand(username, processID, cancel, generation);
  base::Defer releaseOwnershipOnExit(releaseOwnership);
  command.dir = root;
  // Registered before the start, once path, arguments and directory are set. The process itself is
  // filled in by `onStart`.
  ActiveProcessRef tracked = trackActiveProcess(processID, command);
  base::Defer untrack([&] { untrackActiveProcess(processID); });

  base::exec::RunOptions options;
  options.onStart = [tracked](const base::exec::ProcessRef& p) { tracked->started(p); };
  if (pipeWait) options.pipeWait = *pipeWait;
  auto ran = base::exec::run(ctx, command, options);

  // Tested before the run's own result, because a command killed by the context may also report an
  // error. Output gathered up to then isn't sent.
  if (ctx.done()) {
    writeAPIError(w, 200,
                  fmt::format("command timed out after {} and was terminated",
                              text::formatDuration(tuneConfig().commandTimeout)));
    return;
  }
  APIResponse reply{.message = "Shell command executed"};
  ShellExecResult result{.Command = line};
  // Without a result there is only an error and the output stays empty. A command that ran and
  // failed still returns its output beside the error.
  if (!ran) {
    reply.error = ran.error().message();
  } else {
    result.Output = ran->output + ran->errorOutput;
    reply.success = !ran->error;
    if (ran->error) reply.error = ran->error->message();
  }
  reply.data = base::json::encode(result);
  writeAPIResponse(w, 200, reply);
}

}  // namespace tolvane
