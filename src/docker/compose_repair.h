// What the Compose supervisor does about failing services: a plan that
// grows stronger with the project's escalation level (unpause, restart or
// start single services; start all failing ones; recreate them; bring up the
// whole project), its services ordered so that dependencies come first, and
// the Compose commands that carry it out, fed the validated model.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "docker/compose_inspection.h"

namespace tolvane {

struct validatedComposeModel;

// One repair.
struct composeRecoveryPlan {
  int Level = 0;  // 0 to 3
  std::vector<std::string> Start;
  std::vector<std::string> Restart;
  std::vector<std::string> Unpause;
  std::vector<std::string> Recreate;
  bool FullProject = false;

  // Nothing to do.
  bool empty() const;
  // Every named service once, sorted; "all services" for a whole-project
  // plan without names.
  std::vector<std::string> services() const;
  // The services the plan starts or recreates.
  std::set<std::string> startedServices() const;
  // The action's label: "compose up -d (whole project)", "compose up -d
  // --force-recreate", "compose restart" or "targeted repair".
  std::string describe() const;
};

// The plan for `issues` at `level`: level 3 and above the whole project;
// below, collateral issues and unsafe service names (logged) are left out,
// TOLVANE_PROJECT_SERVICE_RECOVERY_ENABLED off gives the whole project when
// TOLVANE_PROJECT_FULL_RECOVERY_ENABLED is on (else nothing), and each
// service goes to one list by its state and the level.
composeRecoveryPlan planComposeServiceRepair(const std::vector<ProjectComposeServiceIssue>& issues, int level,
                                             const composeProjectConfig* config);

// `names` with each service after the given services it depends on
// (directly or through given names); otherwise in the given order.
std::vector<std::string> orderComposeServicesByDependency(const std::vector<std::string>& names,
                                                          const composeProjectConfig* config);

// Trimmed, without empty entries and repeats, in byte order.
std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& list);

// Runs the plan through `runComposeModelCommand` with `model` on standard
// input, each command limited by TOLVANE_PROJECT_COMMAND_TIMEOUT: unpause,
// up -d, up -d --force-recreate, restart (each when it names services), or
// up -d alone for the whole project. Stops at the first failure: "compose
// unpause %s: %w", "compose up %s: %w", "compose up --force-recreate %s:
// %w", "compose restart %s: %w", "compose up -d: %w". The caller holds the
// Compose lock.
base::Result<void> repairComposeProjectServices(const base::Context& ctx, const validatedComposeModel& model,
                                                const composeRecoveryPlan& plan);

}  // namespace tolvane
