/*
 * Turns a project's service issues into a recovery plan and carries that plan out as Compose
 * commands. Planning filters the issues, puts each service in one list by state and level, and
 * then orders the lists. Execution runs the lists in a fixed sequence through one helper that adds
 * the names, applies the time limit and labels a failure. The plan is all that links the two
 * halves: names are checked only while planning, so a plan built by hand reaches the command line
 * as it is.
 */
#include "docker/compose_repair.h"

#include <fmt/core.h>

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_validation.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

// These names become command arguments, where a leading '-' as in "-rm" would be read as an
// option. The explicit ASCII ranges keep the result independent of the locale.
bool safeComposeServiceName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

bool composeRecoveryPlan::empty() const {
  // `Level` does not count: a level 1 plan whose issues were all filtered out is empty.
  return !FullProject && Start.empty() && Restart.empty() && Unpause.empty() && Recreate.empty();
}

std::vector<std::string> composeRecoveryPlan::services() const {
  std::vector<std::string> all;
  for (const auto* list : {&Start, &Restart, &Unpause, &Recreate}) all.insert(all.end(), list->begin(), list->end());
  all = uniqueSortedStrings(all);
  if (all.empty() && FullProject) return {"all services"};
  return all;
}

// Restarted and unpaused services are left out, as those commands act on containers that already
// exist.
std::set<std::string> composeRecoveryPlan::startedServices() const {
  std::set<std::string> out(Start.begin(), Start.end());
  out.insert(Recreate.begin(), Recreate.end());
  return out;
}

std::string composeRecoveryPlan::describe() const {
  if (FullProject) return "compose up -d (whole project)";
  // Recreate is tested first, so a level 2 plan that also unpauses a service still gets this
  // label. The restart label needs a plan that does nothing else.
  if (!Recreate.empty()) return "compose up -d --force-recreate";
  if (!Restart.empty() && Start.empty() && Unpause.empty()) return "compose restart";
  return "targeted repair";
}

std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& s : list) {
    std::string_view t = base::text::trimSpace(s);
    if (!t.empty()) out.emplace(t);
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> orderComposeServicesByDependency(const std::vector<std::string>& names,
                                                          const composeProjectConfig* config) {
  if (names.size() < 2 || config == nullptr || config->Services.empty()) return names;
  const std::set<std::string> wanted(names.begin(), names.end());
  // `placed` stops repeats and `visiting` holds the current path, which breaks cycles: with a and
  // b depending on each other, {a, b} gives b, a.
  std::set<std::string> placed, visiting;
  std::vector<std::string> out;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    if (placed.contains(name) || visiting.contains(name)) return;
    visiting.insert(name);
    if (auto it = config->Services.find(name); it != config->Services.end()) {
      for (const auto& dependency : it->second.DependsOn) {
        // A dependency that was not asked for is neither added nor followed, so an indirect link
        // through it has no effect on the order.
        if (wanted.contains(dependency)) visit(dependency);
      }
    }
    visiting.erase(name);
    placed.insert(name);
    out.push_back(name);
  };
  for (const auto& name : names) visit(name);
  return out;
}

composeRecoveryPlan planComposeServiceRepair(const std::vector<ProjectComposeServiceIssue>& issues, int level,
                                             const composeProjectConfig* config) {
  composeRecoveryPlan plan;
  plan.Level = level;
  // Returns before the filter, so level 3 acts on the whole project even when every issue is
  // collateral.
  if (level >= 3) {
    plan.FullProject = true;
    return plan;
  }
  std::vector<const ProjectComposeServiceIssue*> kept;
  for (const auto& issue : issues) {
    if (issue.collateral) continue;
    if (!safeComposeServiceName(issue.service)) {
      base::log::printf("compose watcher: refusing to act on unsafe Compose service name {}",
                        base::text::quote(issue.service));
      continue;
    }
    kept.push_back(&issue);
  }
  // Must precede the switches, or issues that were all filtered out could still bring up the whole
  // project.
  if (kept.empty()) return plan;
  const auto& tune = tuneConfig();
  if (!tune.projectServiceRecoveryEnabled) {
    plan.FullProject = tune.projectFullRecoveryEnabled;
    return plan;
  }
  for (const auto* issue : kept) {
    // The order of these tests sets priority. Paused services are unpaused at any level below 3,
    // and the health and state test further down is reached only at level 0 or lower, so an
    // unhealthy service is restarted at 0 but started at 1.
    if (issue->state == "paused") {
      plan.Unpause.push_back(issue->service);
    } else if (level == 2) {
      plan.Recreate.push_back(issue->service);
    } else if (level == 1 || issue->state == "detached") {
      plan.Start.push_back(issue->service);
    } else if (issue->health == "unhealthy" || issue->state == "restarting" || issue->state == "port_unreachable") {
      plan.Restart.push_back(issue->service);
    } else {
      plan.Start.push_back(issue->service);
    }
  }
  // Sorting first makes the result independent of issue order: web, api, db sorts to api, db, web
  // and then becomes db, api, web along the dependency chain.
  plan.Start = orderComposeServicesByDependency(uniqueSortedStrings(plan.Start), config);
  plan.Restart = orderComposeServicesByDependency(uniqueSortedStrings(plan.Restart), config);
  plan.Recreate = orderComposeServicesByDependency(uniqueSortedStrings(plan.Recreate), config);
  plan.Unpause = uniqueSortedStrings(plan.Unpause);
  return plan;
}

base::Result<void> repairComposeProjectServices(const base::Context& ctx, const validatedComposeModel& model,
                                                const composeRecoveryPlan& plan) {
  auto limit = tuneConfig().projectCommandTimeout;
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(180);
  // The limit applies to each command, so four steps at 180 seconds may take 720 in all.
  auto step = [&](std::vector<std::string> args, const std::vector<std::string>& names,
                  std::string_view label) -> base::Result<void> {
    args.insert(args.end(), names.begin(), names.end());
    auto run = runComposeModelCommand(ctx, model, limit, args);
    if (!run.error) return {};
    std::string prefix(label);
    if (!names.empty()) prefix += " " + joined(names, ",");
    return base::fail(base::Error::wrap(prefix + ": " + run.error->message(), *run.error));
  };
  if (plan.FullProject) return step({"up", "-d"}, {}, "compose up -d");
  // The emptiness checks matter: without service names, `up -d` or `restart` would act on the
  // whole project. A failure ends the sequence, but steps already run are not undone.
  if (!plan.Unpause.empty()) {
    if (auto r = step({"unpause"}, plan.Unpause, "compose unpause"); !r) return r;
  }
  if (!plan.Start.empty()) {
    if (auto r = step({"up", "-d"}, plan.Start, "compose up"); !r) return r;
  }
  if (!plan.Recreate.empty()) {
    if (auto r = step({"up", "-d", "--force-recreate"}, plan.Recreate, "compose up --force-recreate"); !r) return r;
  }
  if (!plan.Restart.empty()) {
    if (auto r = step({"restart"}, plan.Restart, "compose restart"); !r) return r;
  }
  return {};
}

}  // namespace tolvane
