// The Compose supervisor in the real executable, with the fake docker first
// on the console's PATH: a failing project with automatic start/restart is
// detected, every repair is refused at its confined validation (this build
// has no project sandbox), and after four refused repairs it waits for
// manual intervention; no Compose command that changes anything ever runs.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <filesystem>

#include "base/context.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "e2e/e2e_support.h"
#include "support/fake_docker.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

// Runs the supervisor against scripted docker answers and follows it through the project's JSON
// view. The administrator signs in, registers a project, adds a Compose file and turns automatic
// start on; the test then polls until the state asks for manual intervention, and finally switches
// the setting off and on to see recovery begin afresh. The helpers turn failures into plain values
// that the expectations can reject: this one returns the "session=..." pair, cut before the first
// semicolon and ready for a Cookie header, or an empty string when no such cookie came back.
std::string signInAs(HttpTestClient& client, const std::string& user, const std::string& password) {
  auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              json::encode(json::Value::object().set("username", user).set("password", password)));
  if (!login) return "";
  for (std::string_view c : login->headers.values("Set-Cookie")) {
    if (c.starts_with("session=")) return std::string(c.substr(0, c.find(';')));
  }
  return "";
}

// A failed request, a body that is not JSON and a reply without `data` all give the same default
// value. The member is returned by value because the parsed document ends with this function.
json::Value dataOf(const base::Result<HttpResponse>& r) {
  if (!r) return {};
  auto v = json::parse(r->body);
  if (!v || v->find("data") == nullptr) return {};
  return *v->find("data");
}

std::string text(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->asString() ? std::string(*m->asString()) : std::string();
}

// A missing or non-integer member gives -1, so the checks for 0 below cannot pass on a counter
// that is absent.
int64_t number(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->asInt64().value_or(-1) : -1;
}

TEST(ComposeSupervisorEndToEnd, RefusedRepairsReachManualIntervention) {
  TempDir remotes;
  makeBareRepository(remotes.path() + "/shop.git", {"main"});
  GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());
  FakeDocker docker;
  // The two answers together make the failure: the configuration declares a service named web,
  // while the container list is empty, so web counts as missing.
  docker.on({.pattern = "config --format json$", .stdoutText = R"({"name":"shop","services":{"web":{}}})"});
  docker.on({.pattern = "ps --all --format json$", .stdoutText = ""});

  ConsoleRun c;
  const std::string root = c.dir.path() + "/projects";
  c.env["PATH"] = FakeDocker::path();
  c.env["TOLVANE_ROOT_PATH"] = root;
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  c.env["GIT_CONFIG_NOSYSTEM"] = "1";
  c.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  c.env["TOLVANE_OVERVIEW_INTERVAL"] = "1h";
  c.env["TOLVANE_PROJECT_WATCH_INTERVAL"] = "200ms";
  // Both delays are shorter than the 200ms between checks, so a refused repair does not hold back
  // the next one for long and four attempts fit well within the 120-second wait.
  c.env["TOLVANE_PROJECT_RECOVERY_COOLDOWN"] = "1ms";
  c.env["TOLVANE_PROJECT_RECOVERY_BACKOFF_MAX"] = "1ms";
  ASSERT_TRUE(base::fsx::mkdirAll(root, 0750));

  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string cookie = signInAs(client, "admin", "correct horse");
    ASSERT_FALSE(cookie.empty());
    const HeaderList admin{{"Cookie", cookie}, {"Content-Type", "application/json"}};
    // Doubled braces are literal ones to fmt. The single pair takes the encoded URL, which already
    // has its quotes.
    auto created = client.request(
        "POST", "/api/admin/projects", admin,
        fmt::format(R"({{"git_repo":{},"default_branch":"main","project_root_path":"shop","project_name":"shop"}})",
                    json::encode(daemon.url("shop.git"))));
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->status, 201) << created->body;
    // Written before automatic start is turned on, so the supervisor has a Compose file to find
    // from its first check.
    ASSERT_TRUE(base::fsx::writeFile(root + "/shop/compose.yml", "services:\n  web:\n    image: nginx\n"));

    const std::string shop = json::encode(root + "/shop");
    auto on = client.request("PUT", "/api/docker/project-auto-start", admin,
                             R"({"project_root_path":)" + shop + R"(,"enabled":true})");
    ASSERT_TRUE(on.has_value());
    ASSERT_EQ(on->status, 200) << on->body;

    // Poll the project's view until the supervisor gives up (a bound, not a
    // timing assertion: each check takes a few fake-docker calls).
    json::Value view;
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(120));
    while (!ctx.done()) {
      // The pointer from find refers into the temporary that dataOf returns, which lives until the
      // end of this statement; the assignment copies the value out in time.
      view = *dataOf(client.request("GET", "/api/docker/project-services?project_root_path=" + root + "/shop", admin))
                  .find("runtime");
      if (text(view, "state") == "manual_intervention_required") break;
      (void)ctx.waitFor(std::chrono::milliseconds(100));
    }
    cancel();
    // The loop also ends at the deadline, so the state is checked again to tell the two exits
    // apart.
    ASSERT_EQ(text(view, "state"), "manual_intervention_required") << json::encode(view);
    // The escalating check's text, or the paused one of any check after it.
    const std::string error = text(view, "error");
    EXPECT_TRUE(error == "Automatic recovery stopped after 4 attempts without a lasting fix." ||
                error.starts_with("Automatic recovery is paused after repeated failures."))
        << error;
    EXPECT_EQ(text(view, "last_recovery_result"),
              "failed: Compose file could not be read: Project terminal requires an OS sandbox; this platform is "
              "unsupported");
    EXPECT_EQ(text(view, "compose_file"), "compose.yml");
    EXPECT_EQ(number(view, "recovery_attempts"), 4);
    // The pattern wants a space or the end after "up", so it matches "compose up -d" but not
    // "compose update".
    EXPECT_TRUE(docker.calls(" up( |$)").empty());
    EXPECT_TRUE(docker.calls("^compose -f - ").empty());

    auto off = client.request("PUT", "/api/docker/project-auto-start", admin,
                              R"({"project_root_path":)" + shop + R"(,"enabled":false})");
    ASSERT_TRUE(off.has_value());
    // Turning the setting off does not clear the escalation; only turning it on again below resets
    // the counters and returns the project to recovering.
    EXPECT_EQ(text(dataOf(off), "state"), "manual_intervention_required");
    auto again = client.request("PUT", "/api/docker/project-auto-start", admin,
                                R"({"project_root_path":)" + shop + R"(,"enabled":true})");
    ASSERT_TRUE(again.has_value());
    const json::Value resumed = dataOf(again);
    EXPECT_EQ(text(resumed, "state"), "recovering") << again->body;
    EXPECT_EQ(number(resumed, "consecutive_failures"), 0);
    EXPECT_EQ(number(resumed, "recovery_attempts"), 0);
    EXPECT_EQ(number(resumed, "recovery_level"), 0);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // Read after the console has exited. The service named here is the one the empty container list
  // left without a container.
  EXPECT_NE(run.err.find("compose watcher: project=\"shop\" compose=compose.yml ESCALATED to manual intervention "
                         "after 4 attempts; services=web: container missing"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing
