// Docker and Compose through the console's route table and guards: POST
// /api/docker/compose/{operation} and the terminal's "compose_operation",
// the administrators' container, image and system routes and the image
// stream, with every docker call answered by the fake-docker program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "access/audit_log.h"
#include "app/admin_api_test_support.h"
#include "access/account.h"
#include "app/app_test_support.h"
#include "app/terminal_wiring.h"
#include "docker/docker_overview.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "server/roles.h"
#include "server/server_test_support.h"
#include "support/fake_docker.h"
#include "terminal/active_processes.h"
#include "terminal/terminal_test_support.h"

namespace tolvane::test {
namespace {

using base::json::Value;
using app_testing::str;

// Sends Docker requests over HTTP and over the terminal's WebSocket, while a fake docker program
// matches its arguments against scripted rules and logs each call. The tests set rules, send a
// request and compare both the reply and the logged calls, so a refusal is shown by an empty log.
// A Compose request takes two calls: one renders the file to a JSON model, the next runs the
// operation with that model on standard input. Roles, tuning and the overview snapshot outlive a
// request, so tests that change them restore them.
constexpr std::string_view kModel = R"({"name":"shop","services":{"web":{"image":"nginx"}}})";
// The two models differ in the project name, which ends up as the -p argument and lets rules and
// counts tell the projects apart.
constexpr std::string_view kBlogModel = R"({"name":"blog","services":{"web":{"image":"nginx"}}})";

// Fixture with two projects, "shop" and "blog", and a fake docker that can already render both. A
// docker call that matches no rule succeeds with empty output, so tests script only the answers
// they look at.
class DockerAPITest : public AdminAPITest {
 protected:
  void SetUp() override {
    AdminAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installTerminalServices();
    for (const char* name : {"shop", "blog"}) {
      const std::string dir = managedRoot.path() + "/" + name;
      // The "sub" directory lies inside a project without being its root, which the image build
      // test needs for a refusal.
      ASSERT_TRUE(base::fsx::mkdirAll(dir + "/sub").has_value());
      // The file only has to exist: what the operations work with is the model from the render
      // rules below.
      managedRoot.write(std::string(name) + "/compose.yml", "services: {}\n");
      auto id = store->CreateProject(ctx, RepositoryConfig{"", "main", dir, name, {}});
      ASSERT_TRUE(id) << id.error().message();
      (name == std::string("shop") ? shopID : blogID) = *id;
    }
    shop = managedRoot.path() + "/shop/compose.yml";
    blog = managedRoot.path() + "/blog/compose.yml";
    // A link inside the project to its own compose file, so the refusal in the table is for being
    // a link and not for where it points.
    ASSERT_EQ(::symlink(shop.c_str(), (managedRoot.path() + "/shop/link.yml").c_str()), 0);
    ASSERT_TRUE(reloadUsersFromStore().has_value());
    // The render names the file after -f, whereas the later run has "-f -". Tests that call
    // clearRules lose these two rules and have to script the render again.
    docker.on({.pattern = "^compose -f .*/shop/compose.yml config --format json$", .stdoutText = std::string(kModel)});
    docker.on({.pattern = "^compose -f .*/blog/compose.yml config --format json$",
               .stdoutText = std::string(kBlogModel)});
  }

  // An account of `role` with `docker` access to the shop, signed in.
  std::string projectUser(const std::string& name, const std::string& docker, const std::string& role = "developer",
                          const std::string& volume = "") {
    // Terminal and file access are the same for every account made here, so tests vary only the
    // role, the Docker access and the volume capability.
    UserWrite u = account(name, role);
    u.TerminalAccess = "write";
    u.FilesAccess = "write";
    u.VolumeAccess = volume;
    u.ProjectIDs = {shopID};
    u.ProjectPermissions = {ProjectPermissions{shopID, "read", "write", "none", docker}};
    createUser(u);
    // The account was written to the store; the running console has to load it before the session
    // is used.
    EXPECT_TRUE(reloadUsersFromStore().has_value());
    return cookieOf(createSession(name));
  }

  // The path is JSON-encoded, but `more` is appended as it stands and must begin with its own
  // comma, as in ",\"rebuild\":true".
  static std::string body(const std::string& path, const std::string& more = "") {
    return "{\"path\":" + base::json::encode(path) + more + "}";
  }

  // Calls that run an operation on a rendered model. Renders are left out, because they name the
  // file where these have "-".
  std::vector<testing::FakeDockerCall> runs() const { return docker.calls("^compose -f - "); }

  // The messages of one terminal stream: "start" and the refusal when
  // `runs` is false, else everything up to "complete" (and the time-out
  // message after it when one is expected).
  std::vector<Value> stream(const std::string& message, bool runs = true) {
    // Connects as the administrator with a fresh socket for each call; project users open their
    // own in the tests.
    auto c = testing::WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", rootCookie}});
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    EXPECT_TRUE((*c)->read().has_value());  // the greeting
    EXPECT_TRUE((*c)->writeText(message).has_value());
    std::vector<Value> out;
    // The bound keeps a stream that never completes from looping for ever. A failed read also ends
    // the loop, and the caller gets the messages received so far.
    for (int i = 0; i < 10000; ++i) {
      auto m = (*c)->read();
      if (!m) break;
      auto v = base::json::parse(m->data);
      EXPECT_TRUE(v.has_value()) << m->data;
      if (!v) break;
      out.push_back(*v);
      const std::string type = str(*v, "type");
      if (!runs && out.size() == 2) break;
      // A timed-out command sends "complete" first and its explanation afterwards, so with
      // timeoutExpected set the reading goes on until the "timed out after" error.
      if (type == "complete" && !timeoutExpected) break;
      if (type == "error" && timeoutExpected && str(*v, "message").find("timed out after") != std::string::npos) break;
    }
    return out;
  }

  // Builds the terminal's message for a Compose operation; `more` follows the same rule as in
  // body().
  static std::string composeMessage(const std::string& op, const std::string& path, const std::string& more = "") {
    return "{\"type\":\"compose_operation\",\"operation\":" + base::json::encode(op) +
           ",\"path\":" + base::json::encode(path) + more + "}";
  }

  testing::FakeDocker docker;
  // Serves as TMPDIR, so a test can look for temporary files left behind. It must be declared
  // before env, which takes its path, and it is destroyed after it.
  testing::TempDir tmp;
  // The last three stand for values of the server's environment that must not be passed on to
  // docker.
  ScopedEnv env{{"TMPDIR", tmp.path()}, {"SUDO_PASSWORD", "pw"}, {"TOLVANE_TEST_SECRET", "x"}, {"QUENDRILL_OLD", "y"}};
  int64_t shopID = 0, blogID = 0;
  std::string shop, blog;
  // Tells stream() to read past "complete". It stays set for the rest of the test, so streams that
  // end normally have to come first.
  bool timeoutExpected = false;
};

TEST_P(DockerAPITest, AdministratorsRunEveryOperationOnTheRenderedModel) {
  // The server runs in the test's own process, so this is also the directory from which it starts
  // the operation.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  docker.on({.pattern = "^compose -f - .* logs$", .stdoutText = "web-1 | ready\n"});
  docker.on({.pattern = "^compose -f - .* ps$", .stdoutText = ""});
  // Sends standard input back as output, so the reply to "validate" shows the model that docker
  // really received.
  docker.on({.pattern = "^compose -f - .* config$", .echoStdin = true});
  // Both flags are sent with up and with down to show that each counts for one operation: rebuild
  // adds --build to up, remove_volumes adds -v to down, and the other is ignored.
  struct Case {
    std::string op, more;
    std::vector<std::string> args;
    std::string data;
  } cases[] = {
      {"up", "", {"up", "-d"}, ""},
      {"up", ",\"rebuild\":true,\"remove_volumes\":true", {"up", "-d", "--build"}, ""},
      {"down", "", {"down"}, ""},
      {"down", ",\"remove_volumes\":true,\"rebuild\":true", {"down", "-v"}, ""},
      {"status", "", {"ps"}, ""},
      {"logs", "", {"logs"}, "web-1 | ready\n"},
      {"validate", "", {"config"}, std::string(kModel)},
  };
  for (const auto& c : cases) {
    docker.clearCalls();
    auto r = call("POST", "/api/docker/compose/" + c.op, body(shop, c.more));
    ASSERT_EQ(r.status, 200) << c.op << ": " << r.raw;
    // Compares the whole reply as text, which also fixes the order of its members, the absence of
    // an error member and the final line break.
    EXPECT_EQ(r.raw, "{\"success\":true,\"message\":\"Compose " + c.op + " completed\",\"data\":" +
                         base::json::encode(c.data) + "}\n");
    auto render = docker.lastCall("config --format json$");
    ASSERT_TRUE(render) << c.op;
    // The render runs in the project's directory.
    EXPECT_EQ(render->dir, managedRoot.path() + "/shop");
    auto list = runs();
    ASSERT_EQ(list.size(), 1u) << c.op;
    // With the model on standard input docker has no file path to derive the project from, so its
    // directory and name are passed explicitly.
    std::vector<std::string> want = {"compose", "-f", "-", "--project-directory", managedRoot.path() + "/shop", "-p",
                                     "shop"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(list[0].argv, want);
    // The run gets the very model that was rendered, so the compose file is not read a second time
    // in between.
    EXPECT_EQ(list[0].stdinData, kModel);
    EXPECT_EQ(list[0].dir, cwd);
    for (const auto& call : {*render, list[0]}) {
      for (const char* secret : {"SUDO_PASSWORD", "TOLVANE_TEST_SECRET", "QUENDRILL_OLD"}) {
        EXPECT_FALSE(call.hasEnv(secret)) << c.op << " " << secret;
      }
      // Shows that the environment was filtered and not just emptied.
      EXPECT_TRUE(call.hasEnv("HOME")) << c.op;
    }
  }

  // A command that fails still answers 200 with the usual "completed" message. The failure shows
  // in success and error, where the exit status is joined with stderr, while stdout stays in data.
  docker.on({.pattern = "^compose -f - .* up -d$", .stdoutText = "partial\n", .stderrText = "port is taken", .exitCode = 1});
  auto failed = call("POST", "/api/docker/compose/up", body(shop));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.raw,
            "{\"success\":false,\"message\":\"Compose up completed\",\"data\":\"partial\\n\","
            "\"error\":\"exit status 1: port is taken\"}\n");
}

// Goes through the reasons for turning a Compose request down and checks at the end that no
// operation was run.
TEST_P(DockerAPITest, RefusalsAnswerBeforeAnythingRuns) {
  // The reader role lacks index:write here, which gives the table an account with Docker write
  // access but without the permission for changes.
  ScopedEnv roles{{"TOLVANE_ROLES_JSON",
                   R"({"admin":{"name":"Administrator","permissions":["index:read","index:write"]},)"
                   R"("reader":{"name":"Reader","permissions":["index:read"]},)"
                   R"("developer":{"name":"Developer","permissions":["index:read","index:write"]}})"}};
  ASSERT_TRUE(loadRoleSettings().has_value());
  // Destroyed before `roles`, so it clears the variable and loads the roles without it, and only
  // then is the earlier environment restored.
  base::Defer restoreRoles([] {
    ::unsetenv("TOLVANE_ROLES_JSON");
    (void)loadRoleSettings();
  });
  const std::string reader = projectUser("reader", "write", "reader");
  const std::string dev = projectUser("dev", "write");
  const std::string remover = projectUser("remover", "write", "developer", "remove");
  ASSERT_TRUE(base::fsx::mkdirAll(managedRoot.path() + "/shop/dir.yml").has_value());
  // The two rows with missing.yml show the order of the checks: dev is stopped for lack of the
  // capability before the file is looked at, while remover gets past that and is refused for the
  // file. Refusals of the request itself come with 200, missing rights with 403.
  struct Case {
    std::string name, op, body, cookie;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "up", "not json", rootCookie, 200, "Invalid request body"},
      {"blank path", "up", body("  "), rootCookie, 200, "compose file path is required"},
      {"outside", "up", body(managedRoot.path() + "/compose.yml"), rootCookie, 200,
       "compose file is outside your allowed project paths"},
      {"a link", "up", body(managedRoot.path() + "/shop/link.yml"), rootCookie, 200,
       "compose file must not be a symlink"},
      {"a directory", "up", body(managedRoot.path() + "/shop/dir.yml"), rootCookie, 200,
       "compose file must be a regular file"},
      {"restart", "restart", body(shop), rootCookie, 200, "Invalid operation"},
      {"ps", "ps", body(shop), rootCookie, 200, "Invalid operation"},
      {"no index:write", "up", body(shop), reader, 403, "Required permission: index:write"},
      {"no volume capability", "down", body(managedRoot.path() + "/missing.yml", ",\"remove_volumes\":true"), dev, 403,
       "Removing Docker volume data requires the Volume Removal capability"},
      {"capability, then a file refused", "down", body(managedRoot.path() + "/missing.yml", ",\"remove_volumes\":true"),
       remover, 200, "compose file is outside your allowed project paths"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/docker/compose/" + c.op, c.body, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("error"), c.error) << c.name;
    EXPECT_EQ(r.text("message"), "") << c.name;
  }
  // Looks at operations only; a render would not show up in this list.
  EXPECT_TRUE(runs().empty());
  // The reader may still look.
  docker.on({.pattern = "^compose -f - .* ps$", .stdoutText = "x\n"});
  EXPECT_EQ(call("POST", "/api/docker/compose/status", body(shop), reader).status, 403)
      << "a project user's render needs the sandbox";

  auto audit = listAuditLog(ctx, *store, AuditLogFilter{.ResourceType = "compose"});
  ASSERT_TRUE(audit.has_value()) << audit.error().message();
  // One row, from remover: the authorisation is audited as soon as the capability is granted,
  // although the file was then refused. The request dev made without the capability is not listed.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Actor, "remover");
  EXPECT_EQ((*audit)[0].ActorRole, "developer");
  EXPECT_EQ((*audit)[0].Action, "docker.volume.remove");
  EXPECT_EQ((*audit)[0].ResourceID, managedRoot.path() + "/missing.yml");
  EXPECT_EQ((*audit)[0].Detail, "authorised compose down -v");
}

TEST_P(DockerAPITest, RenderFailuresAndProjectUsers) {
  // Drops the fixture's render rules, so the failing one below is what answers.
  docker.clearRules();
  docker.on({.pattern = "config --format json$", .stderrText = "DB_PASSWORD=hunter2 is not valid", .exitCode = 1});
  auto r = call("POST", "/api/docker/compose/up", body(shop));
  // A file that cannot be rendered gives 403, unlike a failed run, which gives 200.
  EXPECT_EQ(r.status, 403);
  // Compose may quote secrets in its errors. The text after "DB_PASSWORD=" is replaced, here
  // "hunter2 is not valid", so the value does not reach the reply.
  EXPECT_EQ(r.text("error"), "Compose file could not be read: exit status 1: DB_PASSWORD= [redacted]");

  docker.clearCalls();
  const std::string dev = projectUser("dev", "write");
  auto confined = call("POST", "/api/docker/compose/up", body(shop), dev);
  EXPECT_EQ(confined.status, 403);
  // For a project user the render itself needs the sandbox, so the request ends before docker is
  // called even once.
  EXPECT_EQ(confined.text("error"),
            "Compose file could not be read: Project terminal requires an OS sandbox; this platform is unsupported");
  EXPECT_EQ(docker.countCalls("."), 0);
  // Neither the failed render nor the refused one may leave an entry starting with "tolv-" in the
  // temporary directory.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tolv-")) << e.path();
  }
}

TEST_P(DockerAPITest, OneMutatingRunPerFile) {
  // The delay keeps the first run going while the other requests are made; the pattern names the
  // shop, so blog's run is not slowed.
  docker.on({.pattern = "^compose -f - .*-p shop up -d$", .stdoutText = "slow up\n", .delay = 3});
  auto first = std::async(std::launch::async, [&] {
    // Uses its own client, as the fixture's client is busy with the competing requests. -1 stands
    // for a request that got no reply and fails the later comparison with 200.
    testing::HttpTestClient other(server->address());
    auto r = other.request("POST", "/api/docker/compose/up", {{"Cookie", rootCookie}}, body(shop));
    return r ? r->status : -1;
  });
  // Wait until the slow run has started (its call is logged first).
  for (int i = 0; i < 2000 && docker.countCalls("-p shop up -d$") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Fails here if the wait of about ten seconds ran out, since without a run in progress the 409
  // below would prove nothing.
  ASSERT_EQ(docker.countCalls("-p shop up -d$"), 1);
  auto busy = call("POST", "/api/docker/compose/up", body(shop));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text("error"), "A compose operation is already running for this project; please wait for it to finish.");
  // A different operation on the same file is refused as well, so up and down share one lock.
  auto busyDown = call("POST", "/api/docker/compose/down", body(shop));
  EXPECT_EQ(busyDown.status, 409);
  // Reading and another project go ahead meanwhile.
  EXPECT_EQ(call("POST", "/api/docker/compose/status", body(shop)).status, 200);
  // The lock belongs to the file, so another project can be started while the shop is busy.
  EXPECT_EQ(call("POST", "/api/docker/compose/up", body(blog)).status, 200);
  EXPECT_EQ(first.get(), 200);
  // The slow run has ended with first.get(), and the same down that was refused before now goes
  // through.
  EXPECT_EQ(call("POST", "/api/docker/compose/down", body(shop)).status, 200);
  // The refused second up never reached docker.
  EXPECT_EQ(docker.countCalls("-p shop up -d$"), 1);
}

TEST_P(DockerAPITest, TimeLimit) {
  // Limits commands to one second for this test; the rule below takes longer than that.
  terminal_testing::ScopedTuning tuning{{"TOLVANE_COMMAND_TIMEOUT", "1s"}};
  docker.on({.pattern = "^compose -f - .* up -d$", .stdoutText = "starting\n", .delay = 5});
  auto r = call("POST", "/api/docker/compose/up", body(shop));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text("error"), "command timed out after 1s");
  EXPECT_EQ(r.body.find("success")->asBool(), false);

  // Set before the stream is read, or reading would stop at "complete" and miss the explanation
  // after it.
  timeoutExpected = true;
  auto messages = stream(composeMessage("up", shop));
  std::vector<std::string> types;
  for (const auto& m : messages) types.push_back(str(m, "type"));
  // At least the start, the completion and the time-out text. Output may come in between, so the
  // last two are found by counting from the end.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(str(messages.front(), "command"), "docker compose up");
  EXPECT_EQ(types[types.size() - 2], "complete");
  // A command ended by the time limit has no exit code of its own and is reported with -1.
  EXPECT_EQ(messages[types.size() - 2].find("exit_code")->asInt64(), -1);
  EXPECT_EQ(str(messages.back(), "message"),
            "docker compose up timed out after 1s and was terminated. If this is expected for your workload, raise "
            "TOLVANE_COMMAND_TIMEOUT.");
  const std::string id = str(messages.front(), "process_id");
  EXPECT_TRUE(id.starts_with("compose_up_")) << id;
  // The id from the first message is repeated in all the others, which lets a client match them to
  // one operation.
  for (const auto& m : messages) EXPECT_EQ(str(m, "process_id"), id);

  // A process the command left behind holding its output does not hold the
  // answer: the reply comes while it still runs.
  docker.clearRules();
  // clearRules removed the fixture's rule, and without a rendered model the run below would not
  // start.
  docker.on({.pattern = "config --format json$", .stdoutText = std::string(kModel)});
  // The fake exits at once but leaves a child that keeps the output pipe open, so waiting for the
  // end of the output would last as long as that child.
  docker.on({.pattern = "^compose -f - .* up -d$", .stdoutText = "detached\n", .holdPipe = 120});
  auto held = call("POST", "/api/docker/compose/up", body(shop));
  EXPECT_EQ(held.status, 200) << held.raw;
  const int holder = docker.holderPid();
  ASSERT_GT(holder, 0);
  // Signal 0 only asks whether the process exists. That it does proves the reply was sent before
  // the pipe was closed.
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder was gone before the reply";
  ::kill(holder, SIGKILL);
}

TEST_P(DockerAPITest, TerminalStream) {
  docker.on({.pattern = "^compose -f - .* logs$", .stdoutText = "line one\nline two\n", .stderrText = "warn\n"});
  auto ran = stream(composeMessage("logs", shop));
  std::vector<std::string> seen;
  // Joins type and message into one string; a message without text gives "start:".
  for (const auto& m : ran) seen.push_back(str(m, "type") + ":" + str(m, "message"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "start:");
  EXPECT_EQ(seen.back(), "complete:Command completed");
  // stdout and stderr come through separate pipes, so their relative order is not fixed and the
  // lines are searched for, not compared by position.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "output:line one"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "output:line two"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "error:warn"), seen.end());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].stdinData, kModel);

  struct Case {
    std::string name, message, error;
  } refusals[] = {
      {"unknown operation", composeMessage("restart", shop), "Invalid compose operation"},
      {"blank path", composeMessage("up", " "), "compose file path is required"},
  };
  for (const auto& c : refusals) {
    docker.clearCalls();
    // With false, reading stops after two messages, since a refused operation is not followed by
    // "complete".
    auto got = stream(c.message, false);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(str(got[0], "type"), "start");
    EXPECT_EQ(str(got[1], "type"), "error");
    EXPECT_EQ(str(got[1], "message"), c.error) << c.name;
    EXPECT_TRUE(runs().empty()) << c.name;
  }

  // down -v over the stream is audited with its own detail.
  docker.clearCalls();
  auto down = stream(composeMessage("down", shop, ",\"remove_volumes\":true"));
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(str(down.back(), "type"), "complete");
  ASSERT_EQ(runs().size(), 1u);
  // The volume flag is the last argument here too, as with the HTTP route.
  EXPECT_EQ(runs()[0].argv.back(), "-v");
  auto audit = listAuditLog(ctx, *store, AuditLogFilter{.ResourceType = "compose"});
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->size(), 1u);
  // The suffix "(stream)" tells this entry from one made through the HTTP route.
  EXPECT_EQ((*audit)[0].Detail, "authorised compose down -v (stream)");

  // A project user's terminal never gets the Compose stream.
  const std::string dev = projectUser("dev", "write");
  auto c = testing::WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", dev}});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->read().has_value());
  ASSERT_TRUE((*c)->writeText(composeMessage("up", shop)).has_value());
  // The refusal is the first message after the greeting: no "start" is sent, because the account
  // is turned away before the operation is considered.
  auto refusal = (*c)->read();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->data.find("Use the sandboxed project terminal for this account"), std::string::npos)
      << refusal->data;
}

TEST_P(DockerAPITest, Containers) {
  // Sample lines with the irregular cases: an unknown member, an empty line between records,
  // blanks around a name and states in mixed case.
  docker.on({.pattern = "^container ls --all --format json$",
             .stdoutText = R"({"ID":"b2","Names":"web","Image":"nginx","Status":"Up 2 hours","Ports":"80/tcp","State":"Running","Extra":1})"
                           "\n\n"
                           R"({"ID":"a1","Names":" db ","Image":"pg","Status":"Exited (0) 3 days ago","Ports":"","State":"Exited"})"
                           "\n"
                           R"({"ID":"c3","Names":"new","Image":"x","Status":"Created","Ports":"","State":"created"})"
                           "\n"
                           R"({"ID":"d4","Names":"gone","Image":"x","Status":"Dead","Ports":"","State":"dead"})"
                           "\n"});
  auto listed = call("GET", "/api/docker/containers");
  EXPECT_EQ(listed.status, 200);
  // The order is docker's own, the name is trimmed and the extra member is dropped. "Running"
  // becomes "running", while exited, created and dead are all reported as "stopped".
  EXPECT_EQ(listed.raw,
            R"({"success":true,"message":"","data":[)"
            R"({"id":"b2","name":"web","image":"nginx","status":"Up 2 hours","ports":"80/tcp","state":"running"},)"
            R"({"id":"a1","name":"db","image":"pg","status":"Exited (0) 3 days ago","ports":"","state":"stopped"},)"
            R"({"id":"c3","name":"new","image":"x","status":"Created","ports":"","state":"stopped"},)"
            R"({"id":"d4","name":"gone","image":"x","status":"Dead","ports":"","state":"stopped"}]})"
            "\n");

  docker.clearRules();
  // With no rule the fake prints nothing, and the list must then be an empty array rather than
  // null.
  EXPECT_EQ(call("GET", "/api/docker/containers").raw, "{\"success\":true,\"message\":\"\",\"data\":[]}\n");
  // One line that is not JSON fails the whole list, although the line before it is valid.
  docker.answer("^container ls", "{\"ID\":\"x\"}\nnot json\n");
  auto broken = call("GET", "/api/docker/containers");
  EXPECT_EQ(broken.body.find("success")->asBool(), false);
  EXPECT_TRUE(broken.text("error").starts_with("decode Docker container list: ")) << broken.raw;

  docker.clearRules();
  docker.clearCalls();
  // Most names are passed on as they are; "remove" becomes docker's rm, and logs are limited to
  // the last 100 lines.
  struct Case {
    std::string op;
    std::vector<std::string> args;
  } ops[] = {{"logs", {"logs", "--tail", "100", "web"}}, {"start", {"start", "web"}}, {"stop", {"stop", "web"}},
             {"restart", {"restart", "web"}},            {"inspect", {"inspect", "web"}}, {"remove", {"rm", "web"}}};
  for (const auto& c : ops) {
    auto r = call("POST", "/api/docker/containers/web/" + c.op);
    EXPECT_EQ(r.raw, "{\"success\":true,\"message\":\"Container web " + c.op + "\",\"data\":\"\"}\n");
    auto ran = docker.lastCall(".");
    ASSERT_TRUE(ran) << c.op;
    EXPECT_EQ(ran->argv, c.args);
  }
  docker.clearCalls();
  // Docker would take a name that begins with "-" as an option. The second row shows that the name
  // is decoded and trimmed before this is checked, so a leading blank does not hide the hyphen.
  struct Refusal {
    std::string target, error;
  } refusals[] = {
      {"/api/docker/containers/--all/stop", "container name must not start with '-'"},
      {"/api/docker/containers/%20-f/stop", "container name must not start with '-'"},
      {"/api/docker/containers/web/explode", "Invalid operation"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.text("error"), c.error) << c.target;
  }
  // The calls were cleared before the refusals, so an empty log shows that none of them got
  // through.
  EXPECT_TRUE(docker.calls().empty());

  docker.on({.pattern = "^stop web$", .stdoutText = "partial\n", .stderrText = "no such container", .exitCode = 1});
  auto failed = call("POST", "/api/docker/containers/web/stop");
  EXPECT_EQ(failed.raw,
            "{\"success\":false,\"message\":\"Container web stop\",\"data\":\"partial\\n\","
            "\"error\":\"exit status 1: no such container\"}\n");

  // Docker write access to a project does not open these routes: reading the list, stopping,
  // pulling and system information are all for administrators.
  const std::string dev = projectUser("dev", "write");
  for (auto [method, target] : {std::pair{"GET", "/api/docker/containers"}, {"POST", "/api/docker/containers/web/stop"},
                                {"POST", "/api/docker/images/pull?name=x"}, {"POST", "/api/docker/system/info"}}) {
    auto r = call(method, target, {}, dev);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.text("error"), "Administrator access is required") << target;
  }
}

TEST_P(DockerAPITest, Images) {
  docker.on({.pattern = "^image ls --format json$",
             .stdoutText = R"({"ID":"sha","Repository":"nginx","Tag":"1.25","Digest":"<none>","CreatedSince":"2 weeks ago","Size":"187MB"})"
                           "\n"});
  auto listed = call("GET", "/api/docker/images/list");
  EXPECT_EQ(listed.raw, R"({"success":true,"message":"Images listed","data":[{"id":"sha","repository":"nginx",)"
                        R"("tag":"1.25","digest":"\u003cnone\u003e","created_since":"2 weeks ago","size":"187MB"}]})"
                        "\n");
  const std::string shopRoot = managedRoot.path() + "/shop";
  // A row without args is a refusal and must not call docker. A build without a name gets
  // myapp:latest, but a name of blanks is refused and not replaced by that default. A directory
  // below the project root is not accepted as a build context.
  struct Case {
    std::string target, message, error;
    std::vector<std::string> args;
  } cases[] = {
      {"/api/docker/images/pull?name=nginx", "Image nginx pulled", "", {"pull", "nginx"}},
      {"/api/docker/images/remove?name=nginx", "Image nginx removed", "", {"rmi", "nginx"}},
      {"/api/docker/images/build?path=" + shopRoot, "Image myapp:latest built", "",
       {"build", "-t", "myapp:latest", shopRoot}},
      {"/api/docker/images/build?name=shop:1&path=" + shopRoot, "Image shop:1 built", "",
       {"build", "-t", "shop:1", shopRoot}},
      {"/api/docker/images/pull", "", "image name is required", {}},
      {"/api/docker/images/remove?name=-f", "", "image name must not start with '-'", {}},
      {"/api/docker/images/build?name=%20%20%20&path=" + shopRoot, "", "image name is required", {}},
      {"/api/docker/images/build?path=" + shopRoot + "/sub", "", "build context must be an assigned project root", {}},
      {"/api/docker/images/explode", "", "Invalid image operation", {}},
  };
  for (const auto& c : cases) {
    docker.clearCalls();
    auto r = call("POST", c.target);
    EXPECT_EQ(r.status, 200) << c.target << ": " << r.raw;
    EXPECT_EQ(r.text("message"), c.message) << c.target;
    EXPECT_EQ(r.text("error"), c.error) << c.target;
    auto ran = docker.calls();
    if (c.args.empty()) {
      EXPECT_TRUE(ran.empty()) << c.target;
    } else {
      // Guards the access to ran[0] and shows that no further command was run.
      ASSERT_EQ(ran.size(), 1u) << c.target;
      EXPECT_EQ(ran[0].argv, c.args);
    }
  }

  // Changes only by POST: a GET is refused before anything runs.
  docker.clearCalls();
  for (const char* op : {"pull", "build", "remove"}) {
    auto r = client->request("GET", std::string("/api/docker/images/") + op + "?name=nginx&path=" + shopRoot,
                             {{"Cookie", rootCookie}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 405) << op;
    // A 405 reply has to name the allowed method in its Allow header.
    EXPECT_EQ(r->headers.get("Allow"), "POST") << op;
    EXPECT_NE(r->body.find("Use POST to pull, build or remove images"), std::string::npos) << r->body;
  }
  EXPECT_TRUE(docker.calls().empty());
  docker.on({.pattern = "^rmi nginx$", .stderrText = "image is in use", .exitCode = 1});
  auto failed = call("POST", "/api/docker/images/remove?name=nginx");
  EXPECT_EQ(failed.status, 200);
  // The message has the same wording as after a success, so only success and error tell that the
  // removal failed.
  EXPECT_EQ(failed.text("message"), "Image nginx removed");
  EXPECT_EQ(failed.text("error"), "exit status 1: image is in use");
}

TEST_P(DockerAPITest, SystemOperationsNeedTheirPermission) {
  // The administrator role is left with system:read only, which separates the operations that read
  // from those that change something.
  ScopedEnv roles{{"TOLVANE_ROLES_JSON",
                   R"({"admin":{"name":"Administrator","permissions":["index:read","system:read"]},)"
                   R"("admin2":{"name":"Full","permissions":["system:read","system:write"]}})"}};
  ASSERT_TRUE(loadRoleSettings().has_value());
  base::Defer restoreRoles([] {
    ::unsetenv("TOLVANE_ROLES_JSON");
    (void)loadRoleSettings();
  });
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  docker.on({.pattern = "^info$", .stdoutText = "Server Version: 24\n"});
  // An unknown operation is held to the write permission like prune, so without that permission it
  // is answered with 403 before its name is questioned.
  struct Case {
    std::string op;
    int status;
    std::string error;
  } cases[] = {
      {"info", 200, ""},
      {"prune", 403, "Required permission: system:write"},
      {"bogus", 403, "Required permission: system:write"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/docker/system/" + c.op);
    EXPECT_EQ(r.status, c.status) << c.op << ": " << r.raw;
    EXPECT_EQ(r.text("error"), c.error) << c.op;
  }
  EXPECT_EQ(call("POST", "/api/docker/system/info").text("message"), "System info completed");
  // The refused prune did not run.
  EXPECT_EQ(docker.countCalls("prune"), 0);
}

TEST_P(DockerAPITest, SystemOperationsTable) {
  // The prunes pass -f, as nobody is there to answer docker's confirmation. The general one also
  // has -a, which extends it to all unused images.
  struct Case {
    std::string op;
    std::vector<std::string> args;
  } cases[] = {{"df", {"system", "df"}},
               {"version", {"version"}},
               {"prune", {"system", "prune", "-a", "-f"}},
               {"prune-images", {"image", "prune", "-f"}},
               {"prune-volumes", {"volume", "prune", "-f"}},
               {"prune-networks", {"network", "prune", "-f"}},
               {"prune-containers", {"container", "prune", "-f"}}};
  for (const auto& c : cases) {
    docker.clearCalls();
    auto r = call("POST", "/api/docker/system/" + c.op);
    EXPECT_EQ(r.raw, "{\"success\":true,\"message\":\"System " + c.op + " completed\",\"data\":\"\"}\n");
    ASSERT_EQ(docker.calls().size(), 1u) << c.op;
    EXPECT_EQ(docker.calls()[0].argv, c.args);
  }
  // With the permission in place the unknown name itself is the problem, and it gives 400, unlike
  // an unknown container or image operation, which gives 200.
  auto bogus = call("POST", "/api/docker/system/bogus");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(bogus.text("error"), "Invalid system operation");
}

TEST_P(DockerAPITest, ImageStream) {
  // A build without a path uses the server's working directory, which is also the test's.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A number as operation counts as an empty one, hence the command "docker " with nothing after
  // it. When name and tag are both bad, the name is reported, so it is checked first.
  struct Refusal {
    std::string message, command, error;
  } refusals[] = {
      {R"({"type":"image_operation","operation":"list"})", "docker list", "Invalid image operation"},
      {R"({"type":"image_operation","operation":7})", "docker ", "Invalid image operation"},
      {R"({"type":"image_operation","operation":"tag","name":"-x","tag":"-y"})", "docker tag",
       "image name must not start with '-'"},
      {R"({"type":"image_operation","operation":"tag","name":"app","tag":"-y"})", "docker tag",
       "target tag must not start with '-'"},
      {R"({"type":"image_operation","operation":"pull","name":"  "})", "docker pull", "image name is required"},
  };
  for (const auto& c : refusals) {
    auto got = stream(c.message, false);
    ASSERT_EQ(got.size(), 2u) << c.message;
    EXPECT_EQ(str(got[0], "type"), "start");
    EXPECT_EQ(str(got[0], "command"), c.command);
    EXPECT_EQ(str(got[1], "type"), "error");
    EXPECT_EQ(str(got[1], "message"), c.error) << c.message;
  }
  // Even for the refused operations a "start" message was sent, but no command was run.
  EXPECT_TRUE(docker.calls().empty());

  docker.on({.pattern = "^build ", .stdoutText = "#1 done\n"});
  auto built = stream(R"({"type":"image_operation","operation":"build"})");
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(str(built.back(), "type"), "complete");
  auto ran = docker.lastCall("^build ");
  ASSERT_TRUE(ran);
  // The streamed build adds --progress plain, so docker writes its progress as separate lines
  // instead of redrawing the screen.
  EXPECT_EQ(ran->argv, (std::vector<std::string>{"build", "-t", "myapp:latest", "--progress", "plain", cwd}));
  EXPECT_TRUE(str(built.front(), "process_id").starts_with("image_build_"));

  terminal_testing::ScopedTuning tuning{{"TOLVANE_COMMAND_TIMEOUT", "1s"}};
  docker.on({.pattern = "^pull slow$", .delay = 5});
  // Switched on only now, because the build stream above ends with "complete" and reading past it
  // would wait for a message that does not come.
  timeoutExpected = true;
  auto pulled = stream(R"({"type":"image_operation","operation":"pull","name":"slow"})");
  ASSERT_GE(pulled.size(), 3u);
  EXPECT_EQ(str(pulled[pulled.size() - 2], "type"), "complete");
  // The time-out text says "docker image pull", while the start message of a pull says "docker
  // pull".
  EXPECT_EQ(str(pulled.back(), "message"),
            "docker image pull timed out after 1s and was terminated. If this is expected for your workload, raise "
            "TOLVANE_COMMAND_TIMEOUT.");

  // A project user's terminal has no image stream.
  const std::string dev = projectUser("dev", "write");
  auto c = testing::WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", dev}});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->read().has_value());
  ASSERT_TRUE((*c)->writeText(R"({"type":"image_operation","operation":"pull","name":"nginx"})").has_value());
  auto refusal = (*c)->read();
  ASSERT_TRUE(refusal.has_value());
  // As with Compose, the refusal comes straight after the greeting and without a "start".
  EXPECT_NE(refusal->data.find("Use the sandboxed project terminal for this account"), std::string::npos);
}

TEST_P(DockerAPITest, ClosingTheTerminalLeavesTheImageCommandRunning) {
  // Long enough for the command to be running still when the socket is dropped, and it is ended by
  // hand below.
  docker.on({.pattern = "^pull nginx$", .delay = 120});
  auto c = testing::WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", rootCookie}});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->read().has_value());
  ASSERT_TRUE((*c)->writeText(R"({"type":"image_operation","operation":"pull","name":"nginx"})").has_value());
  auto start = (*c)->read();
  ASSERT_TRUE(start.has_value());
  // The first message carries the id under which the running command is registered.
  const std::string id = str(*base::json::parse(start->data), "process_id");
  for (int i = 0; i < 2000 && docker.countCalls("^pull nginx$") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The command must really have started before the connection is dropped, otherwise the test
  // would not show that it survives.
  ASSERT_EQ(docker.countCalls("^pull nginx$"), 1);
  (*c)->drop();
  // Once the server has seen the connection go, the command still runs.
  auto probe = testing::WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", rootCookie}});
  ASSERT_TRUE(probe.has_value());
  auto entry = lookupActiveProcess(id);
  // The entry outlived the connection that created it.
  ASSERT_NE(entry, nullptr);
  // The pid is negative until the process is known. It must not be used before that, as kill()
  // takes -1 as all processes and the check would succeed without proving anything.
  for (int i = 0; i < 2000 && entry->pid() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(::kill(entry->pid(), 0), 0);
  // Ended by the administrator's kill, as the running-operations list does.
  (void)entry->process().kill();
  for (int i = 0; i < 2000 && lookupActiveProcess(id) != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The entry goes away once the killed command has ended; if the wait above ran out, this is
  // where it shows.
  EXPECT_EQ(lookupActiveProcess(id), nullptr);
}

TEST_P(DockerAPITest, OverviewAndProjectUsage) {
  // The overview counts lines of output: two running containers, three in total, four images. The
  // disk usage is taken from the end of the Total line.
  docker.answer("^ps -q$", "a\nb\n");
  docker.answer("^ps -a -q$", "a\nb\nc\n");
  docker.answer("^images -q$", "1\n2\n3\n4\n");
  docker.answer("^system df --format table$", "TYPE TOTAL\nTotal 9 2.5GB\n");
  docker.answer("/shop/compose.yml ps -q$", "c1\n");
  docker.answer("^stats ", "1.50%|100MiB / 1GiB\n");
  // The snapshot is shared by the whole process, so it is cleared before the test and, through the
  // guard below, after it.
  clearOverviewSnapshot();
  base::Defer forget([] { clearOverviewSnapshot(); });

  auto overview = call("GET", "/api/docker/overview");
  EXPECT_EQ(overview.raw,
            R"({"success":true,"message":"","data":{"running_containers":2,"total_containers":3,"total_images":4,)"
            R"("disk_usage":"2.5GB"}})"
            "\n");

  // The developer has Docker read on the shop and none on the blog.
  UserWrite u = account("dev", "developer");
  u.TerminalAccess = "write";
  u.ProjectIDs = {shopID, blogID};
  u.ProjectPermissions = {ProjectPermissions{shopID, "read", "read", "none", "read"},
                          ProjectPermissions{blogID, "read", "read", "none", "none"}};
  createUser(u);
  // Assigned to the blog without any explicit project permissions, which leaves this account with
  // no Docker access anywhere.
  UserWrite n = account("nodocker", "developer");
  n.ProjectIDs = {blogID};
  createUser(n);
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  // Forces a refresh now that the accounts are loaded, so the answers below come from a snapshot
  // taken with the rules of this test.
  refreshOverviewCache(true);
  const std::string dev = cookieOf(createSession("dev"));
  auto usage = call("GET", "/api/docker/project-usage", {}, dev);
  // The blog is left out, since dev has no Docker access to it. 100MiB becomes 100 * 1024 * 1024 =
  // 104857600 bytes and is shown as "100.0 MB".
  EXPECT_EQ(usage.raw,
            R"({"success":true,"message":"","data":[{"project_name":"shop","cpu_usage":"1.50%",)"
            R"("memory_usage":"100.0 MB","cpu_percent":1.5,"memory_bytes":104857600,"container_count":1,)"
            R"("status":"Running"}]})"
            "\n");
  auto admins = call("GET", "/api/docker/project-usage");
  ASSERT_TRUE(admins.data().isArray());
  // The administrator sees both projects.
  EXPECT_EQ(admins.data().size(), 2u);

  const std::string noDocker = cookieOf(createSession("nodocker"));
  auto refused = call("GET", "/api/docker/overview", {}, noDocker);
  // Without Docker access the overview is refused, but the usage list answers 200 with nothing in
  // it.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.text("error"), "Docker access is not enabled for any assigned project");
  EXPECT_EQ(call("GET", "/api/docker/project-usage", {}, noDocker).raw,
            "{\"success\":true,\"message\":\"\",\"data\":[]}\n");

  // Reading the cache runs nothing.
  docker.clearCalls();
  EXPECT_EQ(call("GET", "/api/docker/overview").status, 200);
  EXPECT_TRUE(docker.calls().empty());
}

TEST_P(DockerAPITest, ProjectUsageNeedsIndexOrShellRead) {
  // The auditor role has neither of the two permissions that the usage route accepts.
  ScopedEnv roles{{"TOLVANE_ROLES_JSON",
                   R"({"admin":{"name":"Administrator","permissions":["index:read"]},)"
                   R"("auditor":{"name":"Auditor","permissions":["reports:read"]}})"}};
  ASSERT_TRUE(loadRoleSettings().has_value());
  base::Defer restoreRoles([] {
    ::unsetenv("TOLVANE_ROLES_JSON");
    (void)loadRoleSettings();
  });
  UserWrite auditor = account("auditor", "auditor");
  auditor.TerminalAccess = "none";  // else the terminal access grants shell:read
  createUser(auditor);
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  auto r = call("GET", "/api/docker/project-usage", {}, cookieOf(createSession("auditor")));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.text("error"), "Required permission: index:read or shell:read");
}

TEST_P(DockerAPITest, AccountReloadRefreshesTheUsage) {
  // No watcher runs here: only the reload's forced refresh can bring it.
  setAccountOverviewRefresh([] { refreshOverviewCache(true); });
  // The refresh hook is shared by the process; it is removed together with the snapshot so that
  // later tests do not run it.
  base::Defer unset([] {
    setAccountOverviewRefresh({});
    clearOverviewSnapshot();
  });
  UserWrite u = account("dev", "developer");
  u.TerminalAccess = "write";
  // The id is kept, because the account is changed in the store later.
  const int64_t devID = createUser(u);
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  // Takes a snapshot from before the assignment, which gives the empty list that the reload must
  // replace.
  refreshOverviewCache(true);
  const std::string dev = cookieOf(createSession("dev"));
  EXPECT_EQ(call("GET", "/api/docker/project-usage", {}, dev).data().size(), 0u);
  // An administrator assigns the shop; the user reloads their projects.
  u.ProjectIDs = {shopID};
  u.ProjectPermissions = {ProjectPermissions{shopID, "read", "read", "none", "write"}};
  // Changes the store only; the running console learns of the shop through the reload that
  // follows.
  ASSERT_TRUE(store->UpdateUser(ctx, devID, u).has_value());
  // Reloads the account and runs the hook set above, which rebuilds the snapshot.
  EXPECT_EQ(call("POST", "/api/account/reload", "", dev).status, 200);
  auto usage = call("GET", "/api/docker/project-usage", {}, dev);
  // The list must have an element before the next line takes its first one.
  ASSERT_EQ(usage.data().size(), 1u) << usage.raw;
  EXPECT_EQ(str(usage.data().items()[0], "project_name"), "shop");
}

// Names the SQLite driver alone, so each of these tests runs once.
INSTANTIATE_TEST_SUITE_P(SQLite, DockerAPITest, ::testing::Values(base::sql::Driver::SQLite), driverParamName);

}  // namespace
}  // namespace tolvane::test
