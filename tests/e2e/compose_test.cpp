// Compose operations and confined git through the real executable, with
// the fake docker first on the console's PATH: an administrator brings a
// project up on its rendered model without the console's secrets, while a
// project user is refused at validation and in git with the sandbox's text.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <filesystem>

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

// Returns the cookie as a name=value pair ready for a Cookie header: "session=abc; Path=/" is cut
// at the first semicolon to "session=abc". A failed request or a reply without that cookie gives
// an empty string, so callers must assert that it is not empty.
std::string signInAs(HttpTestClient& client, const std::string& user, const std::string& password) {
  auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              json::encode(json::Value::object().set("username", user).set("password", password)));
  if (!login) return "";
  for (std::string_view c : login->headers.values("Set-Cookie")) {
    if (c.starts_with("session=")) return std::string(c.substr(0, c.find(';')));
  }
  return "";
}

// A failed request and an unparsable body both collapse to a default value, so callers check the
// reply and its status before they look anything up here.
json::Value bodyOf(const base::Result<HttpResponse>& r) {
  if (!r) return {};
  auto v = json::parse(r->body);
  return v ? *v : json::Value();
}

// A missing key and a value that is not a string both read as empty, so a comparison fails cleanly
// instead of dereferencing null.
std::string textOf(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->asString() ? std::string(*m->asString()) : std::string();
}

TEST(ComposeEndToEnd, AdministratorRunsProjectUserIsConfined) {
  // Declared before the git daemon, so it is destroyed after it and the served directory outlives
  // the server.
  TempDir remotes;
  makeBareRepository(remotes.path() + "/shop.git", {"main"});
  GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());
  FakeDocker docker;
  const std::string model = R"({"name":"shop","services":{"web":{"image":"nginx"}}})";
  // The first rule answers the render, whose command line ends in the config arguments; the second
  // answers the run, which takes its file from standard input ("-f -") and must end in "up -d".
  docker.on({.pattern = "config --format json$", .stdoutText = model});
  docker.on({.pattern = "^compose -f - .* up -d$", .stdoutText = "Started\n"});

  ConsoleRun c;
  const std::string root = c.dir.path() + "/projects";
  c.env["PATH"] = FakeDocker::path();
  c.env["TOLVANE_ROOT_PATH"] = root;
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  // Planted so that the environment check on the recorded docker calls below has a secret to look
  // for, next to the TOLVANE_ variables.
  c.env["SUDO_PASSWORD"] = "not for compose";
  // With the system file skipped and the global one empty, the host's git settings cannot
  // influence the clone.
  c.env["GIT_CONFIG_NOSYSTEM"] = "1";
  c.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  // A temporary directory of its own lets the test check at the end that the refused request left
  // nothing in it.
  c.env["TMPDIR"] = c.dir.path() + "/tmp";
  c.env["TOLVANE_OVERVIEW_INTERVAL"] = "1h";
  std::filesystem::create_directories(c.dir.path() + "/tmp");
  ASSERT_TRUE(base::fsx::mkdirAll(root, 0750));

  // A failed ASSERT in the lambda returns from the lambda only: runServing still sends SIGTERM and
  // waits, and the exit status is still checked. If the console never serves, the lambda does not
  // run at all.
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string adminCookie = signInAs(client, "admin", "correct horse");
    ASSERT_FALSE(adminCookie.empty());
    const HeaderList admin{{"Cookie", adminCookie}, {"Content-Type", "application/json"}};
    // Start-up filled the overview: reading it runs no docker command.
    docker.clearCalls();
    auto overview = client.request("GET", "/api/docker/overview", admin);
    ASSERT_TRUE(overview.has_value());
    EXPECT_EQ(overview->status, 200) << overview->body;
    EXPECT_TRUE(docker.calls().empty());
    // Doubled braces are literal ones for fmt. The repository placeholder has no quotes around it
    // because json::encode adds them.
    auto created = client.request(
        "POST", "/api/admin/projects", admin,
        fmt::format(R"({{"git_repo":{},"default_branch":"main","project_root_path":"shop","project_name":"shop"}})",
                    json::encode(daemon.url("shop.git"))));
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->status, 201) << created->body;
    // The lookups are dereferenced directly, which is why the 201 is asserted first. The id goes
    // into the user's permission entry below.
    const int64_t id = bodyOf(created).find("data")->find("id")->asInt64().value_or(0);
    const std::string file = root + "/shop/compose.yml";
    // The file on disk differs from the fake's model on purpose: when the run receives the model
    // on standard input, it got the rendered project and not this text.
    ASSERT_TRUE(base::fsx::writeFile(file, "services: {}\n"));
    // The user gets write access to both the terminal and the project, so the refusals further
    // down are not due to either grant being absent.
    auto user = client.request("POST", "/api/admin/users", admin,
                               fmt::format(R"({{"username":"dev","email":"dev@example.com","password":"12345678",)"
                                           R"("role":"developer","terminal_access":"write","project_permissions":[)"
                                           R"({{"project_id":{},"global_access":"write"}}]}})",
                                           id));
    ASSERT_TRUE(user.has_value());
    ASSERT_EQ(user->status, 201) << user->body;

    auto up = client.request("POST", "/api/docker/compose/up", admin, "{\"path\":" + json::encode(file) + "}");
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->status, 200);
    // The fake's newline comes back escaped inside the data string, while the last one is a real
    // newline that ends the body.
    EXPECT_EQ(up->body, "{\"success\":true,\"message\":\"Compose up completed\",\"data\":\"Started\\n\"}\n");
    auto ran = docker.lastCall("^compose -f - ");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdinData, model);
    EXPECT_EQ(ran->argv.back(), "-d");
    // The render and the run (start-up's availability probes are not
    // Compose's and keep the inherited environment).
    ASSERT_EQ(docker.calls("^compose -f ").size(), 2u);
    for (const auto& call : docker.calls("^compose -f ")) {
      for (const auto& name : call.envNames) {
        EXPECT_FALSE(name == "SUDO_PASSWORD" || name.starts_with("TOLVANE_")) << call.line() << ": " << name;
      }
    }

    HttpTestClient devClient(console.address());
    const std::string devCookie = signInAs(devClient, "dev", "12345678");
    ASSERT_FALSE(devCookie.empty());
    const HeaderList dev{{"Cookie", devCookie}, {"Content-Type", "application/json"}};
    // The reload forces an overview refresh: the new project is listed at
    // once, though the watcher's next tick is an hour away.
    EXPECT_EQ(devClient.request("POST", "/api/account/reload", dev)->status, 200);
    auto usage = devClient.request("GET", "/api/docker/project-usage", dev);
    ASSERT_TRUE(usage.has_value());
    EXPECT_NE(usage->body.find("\"project_name\":\"shop\""), std::string::npos) << usage->body;

    // The administrator's run left calls behind; clearing them makes the later emptiness check
    // speak for the refused request alone.
    docker.clearCalls();
    auto refused = devClient.request("POST", "/api/docker/compose/up", dev, "{\"path\":" + json::encode(file) + "}");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    // The part before the colon comes with the Compose refusal; the rest is the sandbox's text,
    // which the git request below must show as well.
    EXPECT_EQ(textOf(bodyOf(refused), "error"),
              "Compose file could not be read: Project terminal requires an OS sandbox; this platform is unsupported");
    EXPECT_TRUE(docker.calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(c.dir.path() + "/tmp"));

    // Git for the project user fails with the sandbox's text; the
    // administrator's runs.
    const std::string state = "/api/git/state?project_root_path=" + root + "/shop";
    // Only the text is checked here, not the status. The administrator then asks for the same
    // address and succeeds, which shows that the path and repository are fine and the user makes
    // the difference.
    auto devState = devClient.request("GET", state, dev);
    ASSERT_TRUE(devState.has_value());
    EXPECT_NE(devState->body.find("Project terminal requires an OS sandbox; this platform is unsupported"),
              std::string::npos)
        << devState->body;
    auto adminState = client.request("GET", state, admin);
    ASSERT_TRUE(adminState.has_value());
    EXPECT_EQ(adminState->status, 200) << adminState->body;
    EXPECT_EQ(bodyOf(adminState).find("success")->asBool(), true) << adminState->body;
  });
  // Zero means the console ended in an orderly way on the SIGTERM from runServing; otherwise its
  // log is printed.
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
