// One automatic deployment of a project's new commit: the sandboxed steps
// that run custom command lines and build-plan commands as the account that
// enabled Auto-Pull, and the bounded, redacted form of their output. The
// deployment itself (`runAutoDeploy`) and its Compose repair
// (`autoDeployRepair`) are methods of `gitAutoPullEngine`.
//
// Every step runs on the caller's thread and keeps nothing once it
// returns; any number of deployments of different projects may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "autopull/autodeploy_result.h"
#include "base/context.h"
#include "base/error.h"
#include "store/records.h"

namespace tolvane {

class projectTerminalLease;

// Runs one custom command line of the project as its enabling account
// (`auto_pull_enabled_by`). The step's command is `line` as entered. Fails
// (status "FAILED", the reason as output) with "the account that enabled
// Auto-Pull is unavailable" when the account is missing or disabled, and
// with "command is no longer allowed: <why>" when the line no longer passes
// the account's terminal rights; otherwise runs the checked form of the
// line through `runAutoDeployValidatedLine`.
AutoDeployStep runAutoDeploySandboxLine(const base::Context& ctx, const std::string& name, const std::string& line,
                                        const ProjectRecord& project);

// Runs one fixed command of a build plan: the command shown is the words
// joined by blanks, the line run is every word single-quoted (a quote inside
// written '\''). The words are trusted: no rights are checked.
AutoDeployStep runAutoDeploySandboxCommand(const base::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& words, const ProjectRecord& project);

// The sandboxed run behind both: opens a project terminal lease for the
// enabling account at its current operations generation (closed again on
// every way out), asks the sandbox for the invocation of `line` with write
// access in the project root, and runs it there with exactly the sandbox's
// environment, output and error captured together. When `ctx` ends the
// process group is killed and its pipes get at most 3 s more. The step's
// output is `summarizeDeployOutput` of what the command printed, or the
// failure text when that is empty; `Duration` counts from `start`.
AutoDeployStep runAutoDeployValidatedLine(const base::Context& ctx, const std::string& line,
                                          std::chrono::steady_clock::time_point start, const ProjectRecord& project,
                                          AutoDeployStep step);

// Git credentials masked, white space trimmed, then the last 20 lines and at
// most the last 2048 bytes ("…" and a line feed in front when cut); empty
// stays empty.
std::string summarizeDeployOutput(std::string_view text);

namespace autopull_internal {

// How a deployment step opens its lease; `newProjectTerminalLease` unless a
// test put a stand-in in place (and puts it back).
using LeaseOpener = std::function<base::Result<std::shared_ptr<projectTerminalLease>>(
    std::string_view username, std::string_view root, uint64_t generation)>;
extern LeaseOpener autoDeployLeaseOpener;

// How a deployment wakes the Compose supervisor: a signal into its wake
// queue when one runs, never waiting. Tests count the signals.
extern std::function<void()> autoDeployComposeWake;

}  // namespace autopull_internal

}  // namespace tolvane
