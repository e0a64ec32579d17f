// One run of one project: whether it may run, the git steps of an attempt
// (fetch, then fast-forward only), the hand-over of a new commit to the
// deployment, and the bookkeeping that follows every run (failures and
// back-off, the runtime view, alerts and their mail, the events).
#include <fmt/core.h>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "autopull/autodeploy_incident.h"
#include "autopull/autodeploy_policy.h"
#include "autopull/git_autopull_engine.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_exec.h"
#include "git/git_remote_auth.h"
#include "git/git_state.h"
#include "notify/operations_events.h"
#include "server/operations_registry.h"
#include "store/permissions.h"

namespace tolvane {

namespace text = base::text;
using std::chrono::nanoseconds;

namespace {

// "1 commit", "2 commits".
std::string countPhrase(int n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular, so 0 gives "0 commits".
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Shortens a full hash for messages. A shorter or empty text comes back whole, so an unread HEAD
// shows as nothing rather than throwing.
std::string first10(std::string_view commit) { return std::string(commit.substr(0, std::min<size_t>(10, commit.size()))); }

// For runs that end outside the body of an attempt. Branch, commits, steps and deployment keep
// their defaults, and `finish` relies on `attempted` or on the unset `Deployment` to leave the
// matching runtime fields alone.
autoPullRun exitRun(std::string outcome, std::string status, std::string code, std::string message) {
  autoPullRun run;
  run.Outcome = std::move(outcome);
  run.Status = std::move(status);
  run.Code = std::move(code);
  run.Message = std::move(message);
  return run;
}

}  // namespace

// Serves two kinds of question. `{"HEAD"}` becomes `rev-parse --abbrev-ref HEAD` and yields a name
// such as "main", or the word "HEAD" when detached; `{"--verify", "HEAD"}` is passed on as it is
// and yields the full hash.
base::Result<std::string> gitRevParseAbbrev(const base::Context& ctx, std::string_view dir,
                                            std::vector<std::string> args) {
  std::vector<std::string> full = {"rev-parse"};
  // A first argument with a dash means the caller chose its own mode. Adding `--abbrev-ref` there
  // would turn the hash wanted by `--verify` into a branch name.
  if (args.empty() || !args[0].starts_with("-")) full.push_back("--abbrev-ref");
  full.insert(full.end(), args.begin(), args.end());
  auto out = runGitRawCombined(ctx, dir, std::move(full));
  if (!out) return base::fail(std::string(text::trimSpace(out.error().message())));
  return std::string(text::trimSpace(*out));
}

// Leading blank lines are trimmed before the cut, so "\nfatal: x\nhint" gives "fatal: x". Output
// without a line break is taken whole, because `substr` accepts `npos` as a length.
std::string autoPullFirstLine(std::string_view output, std::string_view fallback) {
  std::string_view trimmed = text::trimSpace(output);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// Returns the first reason against a run, or an empty text and true. It is asked again on every
// run, so an account that was disabled or lost a right stops the project at its next run.
// `runProject` calls it with `mu` held.
std::pair<std::string, bool> gitAutoPullEngine::eligibility(const ProjectRecord& project) const {
  if (!enabled) return {"Auto-Pull is disabled on this Manager (TOLVANE_AUTOPULL_ENABLED=false)", false};
  if (!project.AutoPull) return {"Auto-Pull is off for this project", false};
  const std::string name(text::trimSpace(project.AutoPullEnabledBy));
  if (name.empty()) return {"no enabling account is recorded; turn Auto-Pull off and on again", false};
  // The lookup may find nothing, so the null test has to precede every use of `user` below.
  auto user = getUser(name);
  if (user == nullptr) return {fmt::format("the account that enabled Auto-Pull ({}) no longer exists", name), false};
  if (!user->Enabled) return {fmt::format("the account that enabled Auto-Pull ({}) is disabled", name), false};
  if (userAutopullAccess(*user) != "enabled") {
    return {fmt::format("the account that enabled Auto-Pull ({}) no longer holds the Auto-Pull capability", name),
            false};
  }
  // The capability above belongs to the account as a whole; this asks about the one project's
  // path, and a refusal passes its cause on in the message.
  if (auto ok = authorizeGitProjectOperation(name, project.ProjectRootPath, "pull"); !ok) {
    return {fmt::format("the account that enabled Auto-Pull ({}) may no longer pull this project: {}", name,
                        ok.error().message()),
            false};
  }
  return {"", true};
}

// Decides under `mu` whether to run, makes the attempt without the lock, and hands the result to
// `finish`. Busy and back-off results return directly and leave the stored state untouched; every
// other result goes through `finish`, including a paused one that never touched git.
autoPullRun gitAutoPullEngine::runProject(const base::Context& ctx, std::string_view trigger, std::string_view actor,
                                          const ProjectRecord& listed) {
  // Taken before waiting for `mu`, so the recorded time and the duration of the event include that
  // wait.
  const TimePoint start = now();
  std::unique_lock lock(mu);
  std::shared_ptr<autoPullState> st = state(listed);
  // A copy, because the run goes on without the lock while `st->project` may change. The state's
  // record is used rather than `listed`, since `finish` stores the last deployed commit there.
  const ProjectRecord project = st->project;
  if (st->running) {
    // Must not go through `finish`, which clears `running`: that would take the mark from the run
    // still in progress and let another start beside it.
    return exitRun("busy", "SKIPPED", "", "an Auto-Pull run is already in progress for this project");
  }
  autoPullRun run;
  bool attempted = false;
  auto [reason, eligible] = eligibility(project);
  if (!eligible) {
    // `finish` locks `mu` itself, so the lock has to be released first on this path as well.
    lock.unlock();
    run = exitRun("paused", "SKIPPED", "", reason);
  } else {
    // `finish` stored the fingerprint at the time of the rejection. The same value now means the
    // same credentials would be tried, so the wait stays in force.
    if (st->lastOutcome == "auth_rejected" && credentialFingerprint() != st->fingerprint) {
      // New credentials deserve a try at once, whatever the back-off says.
      st->failures = 0;
      // The default time point is the clock's epoch, which lies before any `start`, so it stands
      // for "no wait".
      st->retryAfter = TimePoint{};
    }
    // A manual run ignores the wait. The others return without `finish`, because its branch for
    // skipped runs would reset `retryAfter` and so end the very wait that was just reported.
    if (trigger != "manual" && start < st->retryAfter) {
      return exitRun("backoff", "SKIPPED", "", "waiting for the failure backoff to elapse");
    }
    // Set before the lock is released; a second caller that gets `mu` during the attempt then sees
    // it and leaves as busy.
    st->running = true;
    lock.unlock();
    run = safeAttempt(ctx, project);
    attempted = true;
  }
  finish(st, trigger, actor, start, project, run, attempted);
  return run;
}

// Turns an exception into an ordinary failed run. Without this, `finish` would not be reached,
// `running` would stay set and the project would report busy from then on. The failure counts
// towards the back-off like any other.
autoPullRun gitAutoPullEngine::safeAttempt(const base::Context& ctx, const ProjectRecord& project) {
  std::string failure;
  try {
    return attemptRun(ctx, project);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  base::log::printf("auto-pull: recovered from panic for {}: {}", project.ProjectName, failure);
  return exitRun("error", "FAILED", "", "internal error: " + failure);
}

// Checks run from local state to remote identity before anything is fetched, and each one that
// fails ends the attempt with its own outcome and code. After the fetch there are three ways on:
// nothing new, fast-forward, or diverged. The first two end in `deployPendingCommit`.
autoPullRun gitAutoPullEngine::attempt(const base::Context& ctx, const ProjectRecord& project) {
  const std::string dir = project.ProjectRootPath;
  auto release = acquireGitRepositoryLock(dir);
  if (!release) return exitRun("busy", "SKIPPED", "GIT_BUSY", "another Git operation is running for this project");
  // Released on every return and on an exception. The deployment is called from this function too,
  // so the repository stays locked until it has ended.
  base::Defer unlock([&] { (*release)(); });

  // The attempt's own context: the enabling account as actor, the sandbox
  // forced and git's configuration hardened, the engine's time limit, and
  // ended early when the caller's context ends.
  const std::string enabledBy = project.AutoPullEnabledBy;
  operationsActor actor{enabledBy, operationsGeneration(enabledBy), true, true};
  // Derived from the background context and not from `ctx`; the end of the caller reaches it only
  // through the callback registered below.
  auto [actx, acancel] = base::withTimeout(withOperationsActor(base::Context::background(), actor), timeout);
  base::Defer endAttempt(acancel);
  base::DoneRegistration link = ctx.onDone([cancelAttempt = acancel] { cancelAttempt(); });

  autoPullRun run;
  // An empty list says that an attempt was made but ran no step, unlike the unset value of
  // `exitRun`. It also has to exist before steps are appended through `->`.
  run.Steps = std::vector<GitCommandStep>{};
  // Fills the shared `run` and returns a copy. The two successful paths ignore the copy and go on
  // with `run`, which by then holds outcome and message.
  auto exit = [&](std::string outcome, std::string status, std::string code, std::string message) {
    run.Outcome = std::move(outcome);
    run.Status = std::move(status);
    run.Code = std::move(code);
    run.Message = std::move(message);
    return run;
  };

  if (auto locked = gitLockPreflight(actx, dir); !locked) {
    const gitFlowError* flow = findGitFlowError(locked.error());
    return exit("locked", "FAILED", flow ? flow->Code : "GIT_INDEX_LOCKED", locked.error().message());
  }
  // If the state cannot be read, the attempt goes on; the same holds for the conflict list below.
  // The change status after them is the read that must succeed.
  if (auto op = gitOperationState(actx, dir); op && op->InProgress) {
    return exit("in_progress", "SKIPPED", "GIT_OPERATION_IN_PROGRESS",
                fmt::format("a git {} is in progress; finish or abort it first", op->Type));
  }
  // Comes before the check for local changes, so that conflicted files are reported as conflicts
  // with their own code and not merely as a dirty tree.
  if (auto conflicts = listMergeConflicts(actx, dir); conflicts && !conflicts->empty()) {
    return exit("in_progress", "SKIPPED", "GIT_MERGE_CONFLICT",
                fmt::format("{} unresolved; resolve them first",
                            countPhrase(static_cast<int>(conflicts->size()), "conflicted file", "conflicted files")));
  }
  auto status = detectGitChangeStatus(actx, dir);
  if (!status) return exit("error", "FAILED", "", redactGitSecrets(status.error().message()));
  if (status->Dirty) {
    return exit("dirty", "SKIPPED", "GIT_WORKTREE_NOT_CLEAN",
                fmt::format("the working tree has {}; commit or stash before Auto-Pull can update it",
                            countPhrase(status->ChangedFiles, "local change", "local changes")));
  }
  auto branch = gitRevParseAbbrev(actx, dir, {"HEAD"});
  // "HEAD" is what git prints for a detached head. A failed or empty answer is treated alike, as
  // there is no branch to update either way.
  if (!branch || branch->empty() || *branch == "HEAD") {
    return exit("no_upstream", "SKIPPED", "GIT_DETACHED_HEAD", "HEAD is detached; check out a branch first");
  }
  run.Branch = *branch;
  auto upstream = gitRevParseAbbrev(actx, dir, {"@{upstream}"});
  if (!upstream || upstream->empty() || !status->HasUpstream) {
    return exit("no_upstream", "SKIPPED", "GIT_UPSTREAM_MISSING",
                fmt::format("branch {} tracks no upstream; push it with --set-upstream first", run.Branch));
  }
  // The remote is read from the branch's configuration and not cut from a name like "origin/main",
  // because remote names may contain slashes themselves.
  GitRunResult remoteRun = runGitCommand(actx, dir, {"config", "--get", "branch." + run.Branch + ".remote"});
  const std::string remote(text::trimSpace(remoteRun.output));
  // Git uses "." for a branch that tracks another local branch, so there is nothing to fetch from.
  if (!remoteRun.ok() || remote.empty() || remote == ".") {
    return exit("no_upstream", "SKIPPED", "GIT_UPSTREAM_MISSING",
                fmt::format("branch {} has no fetchable upstream remote", run.Branch));
  }
  // Both names are later passed to `fetch` and `merge` as plain arguments, where one read as an
  // option would change the command. They are therefore checked before the first use.
  if (!rejectFlagArg("remote", remote) || !rejectFlagArg("upstream", *upstream)) {
    return exit("remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
                "the tracked remote or upstream name is unsafe; Auto-Pull refused to use it");
  }
  GitRunResult urlRun = runGitCommand(actx, dir, {"config", "--get", "remote." + remote + ".url"});
  const std::string url(text::trimSpace(urlRun.output));
  if (!urlRun.ok() || url.empty()) {
    return exit("remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
                "the tracked remote has no configured URL; restore the project's configured repository remote");
  }
  const std::string configured(text::trimSpace(project.GitRepo));
  const std::string want = configured.empty() ? std::string() : normalizeGitRemoteURL(configured);
  // Both sides are compared in normalized form. A project without a configured repository gives an
  // empty `want` and is refused, whatever the remote's URL is.
  if (want.empty() || want != normalizeGitRemoteURL(url)) {
    return exit("remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
                "the tracked remote does not match the project's configured repository URL; Auto-Pull refused to "
                "use it");
  }
  // Follows the comparison, so a remote that differs from the configuration is reported as a
  // mismatch even if its scheme is "ssh" or "git".
  if (const auto scheme = classifyGitRemoteURL(url).first; scheme == "ssh" || scheme == "git") {
    return exit("remote_mismatch", "SKIPPED", "GIT_AUTH_UNSUPPORTED",
                "Auto-Pull requires an HTTPS remote so credentials can stay inside the project proxy");
  }
  auto head = gitRevParseAbbrev(actx, dir, {"--verify", "HEAD"});
  // Read before the fetch and the merge. It may stay empty when git gives no answer;
  // `deployPendingCommit` then does not use it as the previous commit.
  run.Before = head ? *head : std::string();

  // A failed fetch or merge: rejected credentials, a lock, or git's first line.
  auto stepFailure = [&](const GitResolutionStepResult& step, bool fetch) {
    // Only the fetch talks to the remote, so the output of the local merge is never searched for
    // credential errors. The order matters: a recognized cause gets its own code, and the general
    // error comes last.
    if (fetch) {
      if (auto cred = classifyCredentialFailure(actx, dir, enabledBy, step.output)) {
        const gitFlowError* flow = findGitFlowError(*cred);
        return exit("auth_rejected", "FAILED", flow ? flow->Code : "GIT_AUTH_REJECTED",
                    redactGitSecrets(cred->message()));
      }
    }
    if (isGitLockFailure(step.output)) {
      return exit("locked", "FAILED", "GIT_INDEX_LOCKED", redactGitSecrets(step.output));
    }
    // Git may fail without printing anything; the step's own error then supplies the message.
    return exit("error", "FAILED", "",
                redactGitSecrets(autoPullFirstLine(step.output, step.error ? step.error->message() : "")));
  };

  const std::string fetchLabel = "git fetch --prune " + remote;
  GitResolutionStepResult fetch = runGitResolutionStep(actx, dir, fetchLabel, {"fetch", "--prune", remote});
  // Recorded before the error is checked, so the output of a failed fetch is still shown with the
  // run.
  run.Steps->push_back(GitCommandStep{fetchLabel, redactGitSecrets(fetch.output)});
  run.command = fetchLabel;
  if (fetch.error) return stepFailure(fetch, true);

  // The counts read earlier compare against the old tracking branch. Only a new read after the
  // fetch shows how far the remote has moved.
  auto after = detectGitChangeStatus(actx, dir);
  if (!after) return exit("error", "FAILED", "", redactGitSecrets(after.error().message()));
  // Covers both an equal branch and one with unpushed commits; with 2 of those the message ends in
  // "(2 commits ahead, not pushed)".
  if (after->Behind == 0) {
    std::string message = fmt::format("{} is up to date with {}", run.Branch, *upstream);
    if (after->Ahead >= 1) message += fmt::format(" ({} ahead, not pushed)", countPhrase(after->Ahead, "commit", "commits"));
    exit("up_to_date", "SUCCESS", "", std::move(message));
    run.After = run.Before;
    // `run` is moved from in the same call that takes these commits by reference. Passing
    // `run.Before` directly could leave the callee reading an emptied string.
    const std::string before = run.Before;
    // Called although nothing was pulled: the present commit may still await deployment, because
    // an earlier one failed or because deployment was switched on later.
    return deployPendingCommit(actx, ctx, before, before, project, std::move(run));
  }
  // Behind but not ahead, so the branch can simply move forward. `--ff-only` makes git fail rather
  // than create a merge commit should that no longer hold.
  if (after->Ahead == 0) {
    const std::string mergeLabel = "git merge --ff-only " + *upstream;
    GitResolutionStepResult merge = runGitResolutionStep(actx, dir, mergeLabel, {"merge", "--ff-only", *upstream});
    run.Steps->push_back(GitCommandStep{mergeLabel, redactGitSecrets(merge.output)});
    run.command = mergeLabel;
    if (merge.error) return stepFailure(merge, false);
    auto newHead = gitRevParseAbbrev(actx, dir, {"--verify", "HEAD"});
    run.After = newHead ? *newHead : std::string();
    run.Commits = after->Behind;
    exit("updated", "SUCCESS", "",
         fmt::format("{} fast-forwarded {} \u2192 {} ({})", run.Branch, first10(run.Before), first10(run.After),
                     countPhrase(after->Behind, "commit", "commits")));
    const std::string before = run.Before, updated = run.After;
    return deployPendingCommit(actx, ctx, before, updated, project, std::move(run));
  }
  // Commits on both sides need a decision, so nothing is merged or deployed. The skip still raises
  // an alert in `finish`.
  return exit("diverged", "SKIPPED", "",
              fmt::format("{} has diverged from {} ({} ahead, {} behind); reconcile it with the sync assistant",
                          run.Branch, *upstream, countPhrase(after->Ahead, "commit", "commits"),
                          countPhrase(after->Behind, "commit", "commits")));
}

// Returns the run unchanged, with `Deployment` unset, when deployment is off, the commit is
// unknown or it is already deployed. Otherwise it deploys and folds the result into the run:
// success only extends the message, failure replaces outcome, status and code.
autoPullRun gitAutoPullEngine::deployPendingCommit(const base::Context& attemptCtx, const base::Context& callerCtx,
                                                   const std::string& before, const std::string& after,
                                                   const ProjectRecord& project, autoPullRun run) {
  const std::string commit(text::trimSpace(after));
  const std::string lastDeployed(text::trimSpace(project.AutoDeployLastCommit));
  if (!project.AutoDeploy || commit.empty() || lastDeployed == commit) return run;
  std::string previous;
  // The last deployed commit goes first because several pulls may lie in between. With A deployed
  // and B failed, a pull to C compares A with C. Without one, a pull from B to C compares B with
  // C, and a run that pulled nothing passes a blank value, which lists every file.
  if (!lastDeployed.empty()) {
    previous = lastDeployed;
  } else if (!before.empty() && before != after) {
    previous = before;
  }
  // The actor stays; the attempt's deadline and cancellation do not. The
  // caller's end (the engine stopping) still ends the deployment.
  auto [dctx, dcancel] = base::withTimeout(base::withoutCancel(attemptCtx), deployTimeout);
  base::Defer endDeploy(dcancel);
  base::DoneRegistration link = callerCtx.onDone([cancelDeploy = dcancel] { cancelDeploy(); });
  autoDeployResult result = deployRun(dctx, project, previous, commit);
  if (result.Status == "SUCCESS") {
    run.Message += "; " + result.Message;
  } else {
    run.Outcome = "deploy_failed";
    // The pull itself has succeeded and stays in place. The failed status makes `finish` count a
    // failure, so the same commit is tried again after the back-off.
    run.Status = "FAILED";
    run.Code = "AUTO_DEPLOY_FAILED";
    run.Message += "; deployment failed: " + result.Message;
  }
  run.Deployment = std::move(result);
  return run;
}

// Doubles from `interval` up to `backoffMax`. With 5 minutes and 1 hour, failures 1 to 5 wait 5,
// 10, 20, 40 and 60 minutes.
nanoseconds gitAutoPullEngine::backoffDelay(int failures) const {
  nanoseconds delay = interval;
  for (int i = 1; i < failures && delay < backoffMax; ++i) {
    // Comparing with half the maximum avoids a doubling beyond it: 40 is more than 30, so the
    // result is 60 and not 80. This also keeps the value from overflowing.
    delay = delay > backoffMax / 2 ? backoffMax : delay * 2;
  }
  // Matters when `interval` itself exceeds the maximum, since the loop then never runs.
  return std::min(delay, backoffMax);
}

// Works in two parts. Under `mu` it updates the state and decides what is to be reported; after
// releasing it, it sends the mail and records the events, so slow work does not hold up other
// projects. The caller must not hold `mu`.
void gitAutoPullEngine::finish(const std::shared_ptr<autoPullState>& stp, std::string_view trigger,
                               std::string_view actor, TimePoint start, const ProjectRecord& project,
                               const autoPullRun& run, bool attempted) {
  bool mailIncident = false;
  bool mailRecovery = false;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    autoPullState& st = *stp;
    st.running = false;
    if (run.Status == "FAILED") {
      st.failures += 1;
      st.retryAfter = now() + backoffDelay(st.failures);
    } else if (run.Status == "SUCCESS") {
      st.failures = 0;
      st.retryAfter = TimePoint{};
    } else {
      // A skipped run ends the wait but keeps the count: after 3 failures and a skip, the next
      // failure is the fourth and waits accordingly.
      st.retryAfter = TimePoint{};
    }
    // Remembers which credentials were refused, so that `runProject` can notice when they have
    // been replaced.
    if (run.Outcome == "auth_rejected") st.fingerprint = credentialFingerprint();
    // Copied before they are overwritten below; `changed` compares them with this run at the end.
    const std::string prevOutcome = st.lastOutcome, prevCode = st.lastCode, prevReason = st.lastReason;
    st.lastOutcome = run.Outcome;
    st.lastCode = run.Code;
    st.lastReason = run.Message;

    GitAutoPullRuntime& rt = st.runtime;
    rt.last_run_at = text::formatRFC3339(start);
    rt.last_outcome = run.Outcome;
    rt.last_status = run.Status;
    rt.last_message = run.Message;
    rt.last_code = run.Code;
    // A paused run never looked at the repository, so the branch and commits of the last real
    // attempt stay visible.
    if (attempted) {
      rt.last_branch = run.Branch;
      rt.last_before = run.Before;
      rt.last_after = run.After;
    }
    GitAutoDeployRuntime& dep = rt.auto_deploy;
    const AutoDeployPolicy policy = autoDeployPolicy(project);
    dep.enabled = policy.enabled;
    dep.mode = policy.mode;
    dep.custom_command_count = static_cast<int>(policy.commands.size());
    dep.running = false;
    dep.notification_recipients = autoDeployNotificationRecipientCount(project);
    // Only fills a blank value. Later updates come from successful deployments, and `project` is
    // the copy from the start of the run.
    if (dep.last_deployed_commit.empty()) dep.last_deployed_commit = project.AutoDeployLastCommit;
    if (run.Deployment) {
      const autoDeployResult& result = *run.Deployment;
      dep.last_run_at = text::formatRFC3339(start);
      dep.last_status = result.Status;
      dep.last_message = result.Message;
      dep.detected_stack = result.DetectedStack;
      dep.repair_attempted = result.RepairAttempted;
      dep.changed_files = result.ChangedFiles;
      dep.dependency_changes = result.DependencyChanges;
      if (result.Status == "SUCCESS") {
        // The next run copies its project from here. Without this it would find the old commit and
        // deploy the same one again.
        st.project.AutoDeployLastCommit = result.Commit;
        dep.last_deployed_commit = result.Commit;
        dep.pending_commit.clear();
        // A successful deployment clears only its own alert; one raised through
        // `externalDeployAlert` stays on.
        dep.alert = st.externalDeployAlert;
      } else {
        dep.pending_commit = result.Commit;
        dep.alert = true;
      }
    }
    // Skips such as a dirty tree or a diverged branch need someone to act, so they count like
    // failures. Busy and back-off pass by themselves and do not.
    const bool alertWorthy = project.AutoPull && (run.Status == "FAILED" || (run.Status == "SKIPPED" &&
                                                                              run.Outcome != "busy" &&
                                                                              run.Outcome != "backoff"));
    if (alertWorthy) {
      std::string key = run.Outcome;
      for (const std::string* part : {&run.Code, &run.Message, &run.After}) {
        // The separator keeps the parts apart: "ab" with "c" must not give the same key as "a"
        // with "bc".
        key.push_back('\0');
        key += *part;
      }
      // The same problem on the same commit is mailed once, however often it recurs. A different
      // message or a new `After` makes a new key and a new mail.
      if (key != st.alertFingerprint) {
        st.alertFingerprint = std::move(key);
        mailIncident = true;
      }
      st.alertOpen = true;
      dep.alert = true;
      if (!run.Deployment) {
        // Without a deployment the view would still show the result of an older one, although new
        // commits are not getting through.
        dep.last_status = "FAILED";
        dep.last_message = "Pull stopped before deployment: " + run.Message;
      }
    } else if (project.AutoPull && st.alertOpen) {
      // Closing the alert makes the recovery mail go out once. Clearing the key lets the same
      // problem be mailed again if it returns.
      st.alertOpen = false;
      st.alertFingerprint.clear();
      dep.alert = st.externalDeployAlert;
      mailRecovery = true;
    }
    // A new message alone does not count, except for a paused run: its outcome and code are the
    // same for every cause, and only the message tells them apart.
    changed = run.Outcome != prevOutcome || run.Code != prevCode ||
              (run.Outcome == "paused" && run.Message != prevReason);
  }

  if (mailIncident) notifyAutoDeployIncident("FAILED", run.Message, run.After, false, trigger, project, actor);
  if (mailRecovery) notifyAutoDeployIncident("SUCCESS", run.Message, run.After, true, trigger, project, actor);
  if (run.Deployment) recordAutoDeployResult(trigger, actor, project, *run.Deployment);
  // A project that stays up to date would otherwise add an identical event on each run. Only
  // changes and real updates are recorded unless `logEveryRun` is set.
  if (logEveryRun || changed || run.Outcome == "updated") {
    OperationsEvent event;
    event.ResourceType = "project";
    event.ResourceID = project.ID;
    event.ResourceName = project.ProjectName;
    event.EventType = "git.autopull";
    event.Status = run.Status;
    event.TriggerType = std::string(trigger);
    event.Actor = std::string(actor);
    event.Command = run.command;
    event.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    std::string detail = run.Outcome + ": " + run.Message;
    // A pull whose deployment failed has the outcome "deploy_failed" by now, so it gets no commit
    // range here; its message already contains it.
    if (run.Outcome == "updated" && !run.Branch.empty()) {
      detail += fmt::format(" \u00b7 {} {}\u2192{}", run.Branch, first10(run.Before), first10(run.After));
    }
    if (!project.AutoPullEnabledBy.empty()) detail += " \u00b7 enabled by " + project.AutoPullEnabledBy;
    // Applied to the finished text, so that every part joined above is covered, including messages
    // that come from git or a deployment.
    event.Detail = redactGitSecrets(detail);
    (void)recordOperationsEvent(base::Context::background(), event);
  }
}

}  // namespace tolvane
