/*
 * Deploys one commit of a project and reports the outcome as an autoDeployResult. The run lists
 * the changed files, reads the project's policy and then takes one of three ways: custom lines, a
 * rebuild with Compose, or the detected build plan. Custom lines pass a rights check before they
 * reach the shared sandboxed run, while Compose commands work on a validated model under a lock
 * for that file. A deployment counts as successful once its commit is stored. A failed custom line
 * or rebuild instead tries to start the existing containers, and the commit stays unrecorded.
 */
#include "autopull/autodeploy_run.h"

#include <deque>

#include "access/user_snapshot.h"
#include "autopull/autodeploy_policy.h"
#include "autopull/autodeploy_stack.h"
#include "autopull/build_plans.h"
#include "autopull/git_autopull_engine.h"
#include "base/exec/exec.h"
#include "base/text/strings.h"
#include "docker/compose_discovery.h"
#include "docker/compose_lock.h"
#include "docker/project_compose_watcher.h"
#include "git/git_credentials.h"
#include "notify/notifications.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_validation.h"
#include "sandbox/project_terminal_lease.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/operations_registry.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {

namespace text = base::text;
using std::chrono::nanoseconds;

namespace autopull_internal {

LeaseOpener autoDeployLeaseOpener = [](std::string_view username, std::string_view root, uint64_t generation) {
  return newProjectTerminalLease(username, root, generation);
};

// With no active watcher this does nothing, so callers need no check of their own.
std::function<void()> autoDeployComposeWake = [] {
  if (projectComposeWatcher* watcher = activeComposeWatcher()) watcher->wake();
};

}  // namespace autopull_internal

namespace {

// The commit write is cut loose from the deployment's deadline, so it needs this limit of its own
// to be bounded at all.
constexpr auto kRecordCommitTimeout = std::chrono::seconds(5);
// Used by the repair when the configured command timeout is zero or negative.
constexpr auto kDefaultRepairTimeout = std::chrono::seconds(180);
constexpr auto kOutputPipeWait = std::chrono::seconds(3);
// How much of a step's latest output is held while it runs: far more than
// the 20 lines and 2048 bytes a step keeps, so that the masking of
// credentials sees whole lines.
constexpr std::size_t kStepOutputWindow = 64 * 1024;
constexpr std::size_t kSummaryLines = 20;
constexpr std::size_t kSummaryBytes = 2048;

// Measured on the steady clock, so a change of the system time cannot distort it. Fractions are
// dropped: 1999 microseconds give 1.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The step of one Compose command: output and error joined, summarised, and
// the failure text when a failed command printed nothing.
AutoDeployStep composeStep(std::string name, std::string command, const ComposeCommandResult& run,
                           std::chrono::steady_clock::time_point start) {
  AutoDeployStep step;
  step.Name = std::move(name);
  step.Command = std::move(command);
  step.Status = run.error ? "FAILED" : "SUCCESS";
  // The line feed keeps the last line of output apart from the first line of error. When either is
  // empty, the trim removes it again.
  step.Output = summarizeDeployOutput(text::trimSpace(run.stdoutText + "\n" + run.stderrText));
  // A successful command that printed nothing keeps an empty output, which the JSON form then
  // leaves out.
  if (step.Output.empty() && run.error) step.Output = run.error->message();
  step.Duration = millisSince(start);
  return step;
}

}  // namespace

std::string summarizeDeployOutput(std::string_view raw) {
  // Masking comes before the cut. Cutting first could split a credential and leave a piece that no
  // longer matches.
  const std::string redacted = redactGitSecrets(raw);
  const std::string_view trimmed = text::trimSpace(redacted);
  if (trimmed.empty()) return {};
  return outputTail(trimmed, kSummaryLines, kSummaryBytes);
}

AutoDeployStep runAutoDeploySandboxLine(const base::Context& ctx, const std::string& name, const std::string& line,
                                        const ProjectRecord& project) {
  // Taken before the account lookup and handed on below, so a step's duration includes its checks,
  // and a refused step has one too.
  const auto start = std::chrono::steady_clock::now();
  AutoDeployStep step{.Name = name, .Command = line, .Status = "FAILED"};
  // Ends the step early. The status stays at the "FAILED" set above, so callers pass just the
  // reason.
  const auto done = [&](std::string output) {
    step.Output = std::move(output);
    step.Duration = millisSince(start);
    return step;
  };
  // The account's rights are read now, not when the script was saved.
  std::shared_ptr<const User> user = getUser(project.AutoPullEnabledBy);
  if (!user || !user->Enabled) return done("the account that enabled Auto-Pull is unavailable");
  auto checked = validateAutoDeployLineForUser(line, *user);
  if (!checked) return done("command is no longer allowed: " + checked.error().message());
  return runAutoDeployValidatedLine(ctx, *checked, start, project, std::move(step));
}

AutoDeployStep runAutoDeploySandboxCommand(const base::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& words, const ProjectRecord& project) {
  const auto start = std::chrono::steady_clock::now();
  // For display only: the blanks do not show where a word ends. The words "echo" and "a b" show as
  // echo a b, while shellJoin keeps "a b" one argument.
  std::string shown;
  for (const std::string& word : words) {
    if (!shown.empty()) shown.push_back(' ');
    shown += word;
  }
  AutoDeployStep step{.Name = name, .Command = shown, .Status = "FAILED"};
  return runAutoDeployValidatedLine(ctx, shellJoin(words), start, project, std::move(step));
}

AutoDeployStep runAutoDeployValidatedLine(const base::Context& ctx, const std::string& line,
                                          std::chrono::steady_clock::time_point start, const ProjectRecord& project,
                                          AutoDeployStep step) {
  // Set here again so that each early return below reports a failure, whatever status the caller
  // passed in.
  step.Status = "FAILED";
  const auto done = [&](std::string output) {
    step.Output = std::move(output);
    step.Duration = millisSince(start);
    return step;
  };
  const std::string& root = project.ProjectRootPath;
  const std::string& username = project.AutoPullEnabledBy;
  const uint64_t generation = operationsGeneration(username);
  auto lease = autopull_internal::autoDeployLeaseOpener(username, root, generation);
  if (!lease) return done(lease.error().message());
  std::shared_ptr<projectTerminalLease> held = std::move(*lease);
  // Declared after `held`, so it runs first on the way out: the lease is closed while the object
  // still exists, and `runtime` stays valid for the whole run.
  base::Defer closeLease([&held] { held->Close(); });
  const projectTerminalRuntime& runtime = held->runtime();

  auto invocation = projectSandboxInvocation(root, root, line, true, &runtime);
  if (!invocation) return done(invocation.error().message());

  base::exec::Command command;
  command.path = invocation->program;
  command.args = invocation->args;
  command.env = projectTerminalEnv(root, &runtime);
  command.dir = root;
  // Only the latest output matters; the window keeps the tail of a long run
  // without holding all of it.
  std::string window;
  base::exec::RunOptions options;
  options.combinedOutput = true;
  options.outputLimit = 0;
  options.pipeWait = kOutputPipeWait;
  // Error output arrives here as well, because the two streams are combined.
  options.onStdout = [&window](std::string_view chunk) {
    window.append(chunk);
    // Cutting only past twice the window keeps the erasing rare: at 131073 bytes the oldest 65537
    // go and 65536 stay, and the next cut waits for another 64 KiB.
    if (window.size() > 2 * kStepOutputWindow) window.erase(0, window.size() - kStepOutputWindow);
  };
  auto ran = base::exec::run(ctx, command, options);
  // No result at all means that the run itself failed. A command that ran and ended badly comes
  // back with `ran->error` set, and its output is kept below.
  if (!ran) return done(ran.error().message());
  step.Output = summarizeDeployOutput(window);
  if (ran->error) {
    if (step.Output.empty()) step.Output = ran->error->message();
  } else {
    step.Status = "SUCCESS";
  }
  step.Duration = millisSince(start);
  return step;
}

autoDeployResult gitAutoPullEngine::runAutoDeploy(const base::Context& ctx, const ProjectRecord& project,
                                                  const std::string& previous, const std::string& commit) {
  autoDeployResult result;
  result.Status = "FAILED";
  result.Commit = commit;
  const std::string& root = project.ProjectRootPath;
  // Detected before the commits are compared, so a result that fails at the comparison still names
  // the stack.
  result.DetectedStack = detectAutoDeployStack(root);

  auto changes = collectAutoDeployChanges(ctx, root, previous, commit);
  if (!changes) {
    result.Message = changes.error().message();
    return result;
  }
  result.ChangedFiles = std::move(*changes);
  result.DependencyChanges = dependencyChanges(result.ChangedFiles);

  const AutoDeployPolicy policy = autoDeployPolicy(project);
  std::string composeFile;
  // Without a found file the path stays empty, and everything below then treats the project as one
  // without Compose.
  if (auto found = discoverProjectComposeFile(root); found) composeFile = found->path;
  const bool hasComposeFile = !composeFile.empty();

  if (policy.mode == "compose" && !hasComposeFile) {
    result.Message = "Compose mode is enabled but no Compose file was found";
    return result;
  }

  if (policy.mode == "custom") {
    if (policy.commands.empty()) {
      result.Message = "custom mode has no commands";
      return result;
    }
    // The lines run in order and the first failure ends the script, so a later line can rely on
    // the earlier ones.
    for (std::size_t i = 0; i < policy.commands.size(); ++i) {
      const std::string name = "custom step " + std::to_string(i + 1);
      result.Steps.push_back(runAutoDeploySandboxLine(ctx, name, policy.commands[i], project));
      if (result.Steps.back().Status != "SUCCESS") {
        result.Message = name + " failed";
        // The repair appends its outcome to the message, so the message has to be set first.
        autoDeployRepair(ctx, composeFile, hasComposeFile, result, project);
        return result;
      }
    }
    recordAutoDeploySuccess(ctx, result, project, hasComposeFile);
    return result;
  }

  // Compose mode has a file by now, so this branch serves it and every other non-custom mode whose
  // project has one. A Compose file thus wins over a detected build.
  if (hasComposeFile) {
    auto model = validateComposeProject(composeFile, root);
    if (!model) {
      result.Message = "Compose rebuild refused by project policy: " + model.error().message();
      return result;
    }
    // Nothing has been run yet, so a held lock ends the deployment without a step or a repair.
    if (!tryAcquireComposeLock(composeFile)) {
      result.Message = "another Compose operation is already running; deployment remains pending";
      return result;
    }
    const auto start = std::chrono::steady_clock::now();
    ComposeCommandResult up;
    {
      // The inner scope frees the lock as soon as the command ends. The repair below takes the
      // same lock and would find it held otherwise.
      base::Defer release([&composeFile] { releaseComposeLock(composeFile); });
      up = runComposeModelCommand(ctx, *model, deployTimeout, {"up", "-d", "--build", "--remove-orphans"});
    }
    result.Steps.push_back(composeStep("validated Compose rebuild", "docker compose up -d --build --remove-orphans",
                                       up, start));
    if (up.error) {
      result.Message = "validated Compose rebuild failed";
      autoDeployRepair(ctx, composeFile, true, result, project);
      return result;
    }
    recordAutoDeploySuccess(ctx, result, project, true);
    return result;
  }

  // No Compose file exists on this path, so a failed build gets no container repair and a success
  // wakes no supervisor.
  if (runDetectedBuild(ctx, result, project)) recordAutoDeploySuccess(ctx, result, project, false);
  return result;
}

void gitAutoPullEngine::recordAutoDeploySuccess(const base::Context& ctx, autoDeployResult& result,
                                                const ProjectRecord& project, bool hasComposeFile) {
  // Both early returns here leave the status at "FAILED" although the steps succeeded.
  if (store == nullptr) {
    result.Message = "deployment succeeded but its durable cursor could not be saved";
    return;
  }
  {
    // A deployment that ended just before its deadline still records its
    // commit: the write keeps the scope's values but not its end.
    auto [wctx, wcancel] = base::withTimeout(base::withoutCancel(ctx), kRecordCommitTimeout);
    base::Defer endWrite(wcancel);
    if (auto saved = store->UpdateProjectAutoDeployLastCommit(wctx, project.ID, result.Commit); !saved) {
      result.Message = "deployment succeeded but saving its commit failed: " + saved.error().message();
      return;
    }
  }
  result.Status = "SUCCESS";
  // At most ten characters of the commit are shown: 3f9a0c1d2e4b becomes 3f9a0c1d2e. The store
  // receives the full value.
  result.Message = result.DetectedStack + " deployed at " + result.Commit.substr(0, 10);
  if (!result.DependencyChanges.empty()) {
    result.Message += "; refreshed ";
    for (std::size_t i = 0; i < result.DependencyChanges.size(); ++i) {
      if (i > 0) result.Message += ", ";
      result.Message += result.DependencyChanges[i];
    }
  }
  if (hasComposeFile) autopull_internal::autoDeployComposeWake();
}

// Starts the project's existing containers after a failed deployment, without building anything.
// It changes neither the status nor the stored commit, even when the start succeeds.
void gitAutoPullEngine::autoDeployRepair(const base::Context& ctx, const std::string& composeFile,
                                         bool hasComposeFile, autoDeployResult& result, const ProjectRecord& project) {
  if (!hasComposeFile) return;
  // Set before the checks, so a refused model or a held lock also counts as an attempt.
  result.RepairAttempted = true;
  // Validated afresh: in custom mode this run has not checked the file yet, and the lines before
  // may have changed it.
  auto model = validateComposeProject(composeFile, project.ProjectRootPath);
  if (!model) {
    result.Message += "; automatic repair was refused: " + model.error().message();
    return;
  }
  if (!tryAcquireComposeLock(composeFile)) {
    result.Message += "; health watcher will retry after the active Compose operation";
    return;
  }
  nanoseconds limit = tuneConfig().projectCommandTimeout;
  if (limit < nanoseconds(1)) limit = kDefaultRepairTimeout;
  const auto start = std::chrono::steady_clock::now();
  ComposeCommandResult started;
  {
    base::Defer release([&composeFile] { releaseComposeLock(composeFile); });
    started = runComposeModelCommand(ctx, *model, limit, {"start"});
  }
  result.Steps.push_back(composeStep("start existing Compose containers", "docker compose start", started, start));
  if (started.error) {
    result.Message += "; automatic repair also failed";
  } else {
    result.Message += "; existing containers were left running or restarted while this commit remains pending";
  }
  // Reached after a failed start as well as a good one, but not when the repair was refused or
  // found the lock held.
  autopull_internal::autoDeployComposeWake();
}

}  // namespace tolvane
