// Repair plans by level and state, dependency order, and the commands a
// plan runs with the model on standard input.
#include "docker/compose_repair.h"

#include <gtest/gtest.h>

#include "docker/docker_test_support.h"
#include "sandbox/compose_validation.h"
#include "support/fake_docker.h"

namespace tolvane {
namespace {

using Issue = ProjectComposeServiceIssue;
using Names = std::vector<std::string>;

// The 0 and "r" are fillers for fields the planner does not read; only service, state, health and
// the collateral flag steer it.
Issue issue(std::string service, std::string state, std::string health = "", bool collateral = false) {
  return Issue{std::move(service), std::move(state), std::move(health), 0, "r", collateral};
}

// Holds a straight chain, web on api on db, and a cycle between a and b, so ordering and cycle
// handling share one configuration.
composeProjectConfig chain() {
  composeProjectConfig c;
  c.Services["web"] = {.Name = "web", .DependsOn = {"api"}};
  c.Services["api"] = {.Name = "api", .DependsOn = {"db"}};
  c.Services["db"] = {.Name = "db"};
  c.Services["a"] = {.Name = "a", .DependsOn = {"b"}};
  c.Services["b"] = {.Name = "b", .DependsOn = {"a"}};
  return c;
}

TEST(ComposeRepairPlan, ListsByLevelAndState) {
  const auto config = chain();
  // One issue for each branch of the planner. "side" is collateral and must appear in no list; at
  // level 0 "gone" takes the final fallback to Start. None of these names is in the configuration,
  // so the lists stay in byte order.
  const std::vector<Issue> issues = {issue("paused", "paused"), issue("sick", "running", "unhealthy"),
                                     issue("gone", "exited"), issue("cut", "detached"),
                                     issue("loop", "restarting"), issue("deaf", "port_unreachable"),
                                     issue("side", "running", "unhealthy", true)};
  // Levels 3 and 7 expect the same plan, as everything from 3 up means the whole project, while
  // `Level` keeps the number passed in.
  struct Case {
    int level;
    Names start, restart, unpause, recreate;
    bool full;
    std::string label;
  } cases[] = {
      {0, {"cut", "gone"}, {"deaf", "loop", "sick"}, {"paused"}, {}, false, "targeted repair"},
      {1, {"cut", "deaf", "gone", "loop", "sick"}, {}, {"paused"}, {}, false, "targeted repair"},
      {2, {}, {}, {"paused"}, {"cut", "deaf", "gone", "loop", "sick"}, false, "compose up -d --force-recreate"},
      {3, {}, {}, {}, {}, true, "compose up -d (whole project)"},
      {7, {}, {}, {}, {}, true, "compose up -d (whole project)"},
  };
  for (const auto& c : cases) {
    auto plan = planComposeServiceRepair(issues, c.level, &config);
    EXPECT_EQ(plan.Level, c.level);
    EXPECT_EQ(plan.Start, c.start) << c.level;
    EXPECT_EQ(plan.Restart, c.restart) << c.level;
    EXPECT_EQ(plan.Unpause, c.unpause) << c.level;
    EXPECT_EQ(plan.Recreate, c.recreate) << c.level;
    EXPECT_EQ(plan.FullProject, c.full) << c.level;
    EXPECT_EQ(plan.describe(), c.label) << c.level;
  }
  // The level 0 row above mixes lists and so gets the general label; a lone unhealthy service
  // leaves only Restart filled.
  EXPECT_EQ(planComposeServiceRepair({issue("sick", "running", "unhealthy")}, 0, &config).describe(),
            "compose restart");
  // The same collateral issue gives a whole-project plan at level 3 and an empty one at level 0,
  // because the filter runs only below 3.
  auto whole = planComposeServiceRepair({issue("x", "exited", "", true)}, 3, &config);
  EXPECT_EQ(whole.services(), Names{"all services"});
  EXPECT_TRUE(planComposeServiceRepair({issue("x", "exited", "", true)}, 0, &config).empty());
  EXPECT_EQ(planComposeServiceRepair(issues, 0, &config).startedServices(), (std::set<std::string>{"cut", "gone"}));
}

TEST(ComposeRepairPlan, UnsafeNamesAreLoggedAndLeftOut) {
  LogCapture log;
  // Each refused name breaks a different rule: a leading dash, a forbidden character, and 129
  // characters where 128 is the limit.
  auto plan = planComposeServiceRepair(
      {issue("-rm", "exited"), issue("a;b", "exited"), issue(std::string(129, 'x'), "exited"), issue("ok", "exited")},
      0, nullptr);
  EXPECT_EQ(plan.Start, Names{"ok"});
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "compose watcher: refusing to act on unsafe Compose service name \"-rm\"");
  EXPECT_EQ(log.lines[1], "compose watcher: refusing to act on unsafe Compose service name \"a;b\"");
}

TEST(ComposeRepairPlan, SwitchesForServiceAndFullRecovery) {
  struct Case {
    std::string service, full;
    bool wantFull, wantEmpty;
  } cases[] = {{"false", "true", true, false}, {"false", "false", false, true}};
  // The issue used is neither collateral nor badly named, so an empty plan here can only come from
  // the two switches.
  for (const auto& c : cases) {
    ScopedTune tune{{"TOLVANE_PROJECT_SERVICE_RECOVERY_ENABLED", c.service},
                    {"TOLVANE_PROJECT_FULL_RECOVERY_ENABLED", c.full}};
    auto plan = planComposeServiceRepair({issue("web", "exited")}, 0, nullptr);
    EXPECT_EQ(plan.FullProject, c.wantFull);
    EXPECT_EQ(plan.empty(), c.wantEmpty);
    EXPECT_TRUE(plan.Start.empty());
  }
}

TEST(ComposeRepairPlan, DependencyOrderAndUniqueNames) {
  const auto config = chain();
  EXPECT_EQ(orderComposeServicesByDependency({"web", "db", "api"}, &config), (Names{"db", "api", "web"}));
  // Here api is not among the names, so the link from web to db through it is not seen and the
  // given order stays.
  EXPECT_EQ(orderComposeServicesByDependency({"db", "web"}, &config), (Names{"db", "web"}));
  // Visiting a goes on to b, whose way back to a is cut, so b is placed first.
  EXPECT_EQ(orderComposeServicesByDependency({"a", "b"}, &config), (Names{"b", "a"}));
  EXPECT_EQ(orderComposeServicesByDependency({"web", "db"}, nullptr), (Names{"web", "db"}));
  EXPECT_EQ(uniqueSortedStrings({" web", "web", "", "  ", "api"}), (Names{"api", "web"}));
  auto plan = planComposeServiceRepair({issue("web", "exited"), issue("api", "exited"), issue("db", "exited")}, 0,
                                       &config);
  EXPECT_EQ(plan.Start, (Names{"db", "api", "web"}));
}

// The streamed message is evaluated only when the check fails, so `error()` is not called on a
// valid model.
validatedComposeModel shopModel(const std::string& dir) {
  auto model = validateResolvedComposeModel(R"({"name":"shop","services":{"web":{"image":"nginx"}}})", dir, "");
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return *model;
}

TEST(ComposeRepair, RunsTheStepsInOrderWithTheModel) {
  testing::FakeDocker docker;
  testing::TempDir dir;
  const auto model = shopModel(dir.path());
  // The planner would not fill all four lists at once; the plan is built by hand to show the whole
  // sequence in one run.
  composeRecoveryPlan plan;
  plan.Unpause = {"p"};
  plan.Start = {"db", "web"};
  plan.Recreate = {"r"};
  plan.Restart = {"worker", "x"};
  ASSERT_TRUE(repairComposeProjectServices(base::Context::background(), model, plan).has_value());
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);
  // "-f -" makes Compose read the file from standard input, and "shop" is the name inside the
  // model.
  const std::string prefix = "compose -f - --project-directory " + dir.path() + " -p shop ";
  EXPECT_EQ(calls[0].line(), prefix + "unpause p");
  EXPECT_EQ(calls[1].line(), prefix + "up -d db web");
  EXPECT_EQ(calls[2].line(), prefix + "up -d --force-recreate r");
  EXPECT_EQ(calls[3].line(), prefix + "restart worker x");
  // Each command is a run of its own and must be given the full model again.
  for (const auto& c : calls) EXPECT_EQ(c.stdinData, model.Model);

  docker.clearCalls();
  docker.on({.pattern = "unpause", .stderrText = "no such service", .exitCode = 1});
  auto failed = repairComposeProjectServices(base::Context::background(), model, plan);
  ASSERT_FALSE(failed.has_value());
  // The label and service name come from the step helper, the rest from the failed run.
  EXPECT_EQ(failed.error().message(), "compose unpause p: exit 1: no such service");
  ASSERT_NE(failed.error().cause(), nullptr);
  // A single call shows that the start, recreate and restart steps were not tried after unpause
  // failed.
  EXPECT_EQ(docker.countCalls("."), 1);

  // Clearing the calls keeps `at(0)` below on the new run, and clearing the rules removes the
  // unpause failure.
  docker.clearRules();
  docker.clearCalls();
  composeRecoveryPlan whole;
  whole.FullProject = true;
  ASSERT_TRUE(repairComposeProjectServices(base::Context::background(), model, whole).has_value());
  EXPECT_EQ(docker.calls().at(0).line(), prefix + "up -d");
  // The "$" ties the rule to the command without service names, as used for a whole project.
  docker.on({.pattern = "up -d$", .stderrText = "x", .exitCode = 2});
  EXPECT_EQ(repairComposeProjectServices(base::Context::background(), model, whole).error().message(),
            "compose up -d: exit 2: x");
}

}  // namespace
}  // namespace tolvane
