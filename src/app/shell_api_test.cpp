// The shell page's API through the console's own route table on a loopback
// server: the running-operations list and kill, presets, one-shot commands
// and AI suggestions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "app/app_test_support.h"
#include "app/middleware.h"
#include "app/routes.h"
#include "app/terminal_wiring.h"
#include "base/embed/embed.h"
#include "base/fsx/fsx.h"
#include "base/json/value.h"
#include "server/config_env.h"
#include "store/account_test_support.h"
#include "support/git_fixtures.h"
#include "support/loopback_http_server.h"
#include "terminal/active_processes.h"
#include "terminal/shell_presets.h"
#include "terminal/terminal_test_support.h"

namespace tolvane {
namespace {

using account_testing::account;
using base::json::Value;
using terminal_testing::ScopedTuning;
using terminal_testing::ThreadSafeLog;
using terminal_testing::waitUntil;
using testing::HttpTestClient;
using testing::TempDir;
using testing::WsTestClient;
using app_testing::str;

struct Reply {
  int status = 0;
  std::string raw;
  Value body;
  std::string error() const { return str(body, "error"); }
  bool success() const {
    const Value* s = body.find("success");
    return s != nullptr && s->asBool().value_or(false);
  }
  const Value& data() const {
    static const Value none;
    const Value* d = body.find("data");
    return d != nullptr ? *d : none;
  }
};

class ShellAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_testing::loadDefaultRoles();
    setManagedRootPath(root.path());
    for (const char* dir : {"app", "web", "other"}) {
      ASSERT_TRUE(base::fsx::mkdirAll(root.path() + "/" + dir).has_value());
    }
    User admin = account("root", "admin");
    admin.Repositories = {repo("app", 7, "write"), repo("web", 9, "write"), repo("other", 11, "write")};
    User boss = account("boss", "Admin");
    boss.Repositories = {repo("app", 7, "write")};
    User dev = account("dev", "developer");
    dev.TerminalAccess = "write";
    dev.Repositories = {repo("app", 7, "read"), repo("web", 9, "read")};
    replaceUserSnapshot({admin, boss, dev});
    rootCookie = "session=" + createSession("root")->ID;
    bossCookie = "session=" + createSession("boss")->ID;
    devCookie = "session=" + createSession("dev")->ID;
    installTerminalServices();
    server = std::make_unique<testing::TestServer>(buildMiddlewareChain(buildRouter(webTree())));
  }
  void TearDown() override {
    server.reset();
    replaceUserSnapshot({});
    setManagedRootPath("");
  }

  RepositoryConfig repo(const std::string& name, int64_t id, const std::string& access) {
    RepositoryConfig r;
    r.ProjectName = name;
    r.ProjectRootPath = root.path() + "/" + name;
    r.Permissions = {id, access, access, "none", "none"};
    return r;
  }

  Reply call(std::string_view method, const std::string& target, const std::string& cookie,
             std::string_view body = {}) {
    HttpTestClient http(server->address());
    auto r = http.request(method, target, {{"Cookie", cookie}}, body);
    EXPECT_TRUE(r.has_value()) << target;
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    if (auto parsed = base::json::parse(r->body)) out.body = std::move(*parsed);
    return out;
  }
  Reply execute(const std::string& command, const std::string& project, const std::string& cookie) {
    Value b = Value::object();
    b.set("command", command).set("project_root_path", project);
    return call("POST", "/api/shell/execute", cookie, base::json::encode(b));
  }
  // The registered operations (the service entry left out).
  std::vector<Value> operations() {
    Reply r = call("GET", "/api/processes", rootCookie);
    EXPECT_EQ(r.status, 200);
    std::vector<Value> out;
    for (const Value& p : r.data().items()) {
      if (str(p, "kind") == "operation") out.push_back(p);
    }
    return out;
  }
  // The first operation whose id starts with `prefix` once its process runs.
  std::string runningOperation(const std::string& prefix) {
    std::string id;
    EXPECT_TRUE(waitUntil([&] {
      for (const Value& p : operations()) {
        if (str(p, "id").starts_with(prefix) && p.find("pid")->asInt64().value_or(-1) > 0) {
          id = str(p, "id");
          return true;
        }
      }
      return false;
    })) << prefix;
    return id;
  }

  static std::shared_ptr<const base::embed::EmbeddedTree> webTree() { return app_testing::loginOnlyWebTree(); }

  TempDir root;
  // One-shot commands run in a login shell: a home of their own keeps the
  // machine user's profile (and whatever it starts) out of them.
  TempDir home;
  ScopedEnv homeEnv{{"HOME", home.path()}};
  // A login shell on a busy machine may take a while to start.
  ScopedTuning tuning{{"TOLVANE_COMMAND_TIMEOUT", "30s"}};
  std::string rootCookie, bossCookie, devCookie;
  std::unique_ptr<testing::TestServer> server;
};

TEST_F(ShellAPITest, ProcessesListHoldsTheServiceAndUnstartedCommands) {
  Reply idle = call("GET", "/api/processes", rootCookie);
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.raw, "{\"success\":true,\"message\":\"\",\"data\":[{\"id\":\"tolvane-service\",\"command\":"
                      "\"Tolvane Manager service\",\"pid\":" +
                          std::to_string(::getpid()) + ",\"kind\":\"service\",\"can_kill\":false}]}\n");
  EXPECT_EQ(call("GET", "/api/processes", devCookie).status, 403);

  trackActiveProcess("zz_unstarted", base::exec::Command{.path = "sleep", .args = {"9"}});
  base::Defer untrack([] { untrackActiveProcess("zz_unstarted"); });
  EXPECT_EQ(operations().size(), 1u);
  EXPECT_NE(call("GET", "/api/processes", rootCookie)
                .raw.find(R"({"id":"zz_unstarted","command":"sleep 9","pid":-1,"kind":"operation","can_kill":false})"),
            std::string::npos);

  struct Case {
    const char* name;
    std::string id;
    std::string cookie;
    int status;
    std::string body;
  } cases[] = {
      {"administrator, not started", "zz_unstarted", rootCookie, 200,
       "{\"success\":true,\"message\":\"Process zz_unstarted killed\"}\n"},
      {"another user's command", "zz_unstarted", devCookie, 403, "Forbidden: this process belongs to another user\n"},
      {"unknown id", "nothing_here", rootCookie, 200,
       "{\"success\":false,\"message\":\"\",\"error\":\"Process not found\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/processes/" + c.id + "/kill", c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.raw, c.body) << c.name;
  }
  EXPECT_EQ(operations().size(), 1u) << "a kill never removes the entry itself";
}

TEST_F(ShellAPITest, KillStopsRunningCommandsWithoutWaiting) {
  // A terminal command of the administrator, killed by another
  // administrator (role "Admin") who has no registration of his own for it.
  auto term = WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", rootCookie}});
  ASSERT_TRUE(term.has_value());
  ASSERT_TRUE((*term)->read().has_value());  // connected
  ScopedTuning longer{{"TOLVANE_COMMAND_TIMEOUT", "60s"}};
  ASSERT_TRUE((*term)->writeText(R"({"type":"execute","command":"/bin/bash","args":["-lc","sleep 30"]})").has_value());
  const std::string id = runningOperation("proc_");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("POST", "/api/processes/" + id + "/kill", devCookie).status, 403);
  Reply killed = call("POST", "/api/processes/" + id + "/kill", bossCookie);
  EXPECT_EQ(killed.raw, "{\"success\":true,\"message\":\"Process " + id + " killed\"}\n");
  std::string complete;
  for (int i = 0; i < 20 && complete.empty(); ++i) {
    auto m = (*term)->read();
    ASSERT_TRUE(m.has_value());
    if (m->data.find("\"type\":\"complete\"") != std::string::npos) complete = m->data;
  }
  EXPECT_NE(complete.find("\"exit_code\":-1"), std::string::npos) << complete;
  EXPECT_TRUE(waitUntil([&] { return operations().empty(); }));

  // A one-shot command killed by its owner answers its time-out text.
  auto pending = std::async(std::launch::async, [&] { return execute("sleep 30", root.path() + "/app", rootCookie); });
  const std::string shellID = runningOperation("shell_exec_");
  ASSERT_TRUE(std::regex_match(shellID, std::regex("shell_exec_[0-9]{16,}"))) << shellID;
  for (const Value& p : operations()) {
    if (str(p, "id") == shellID) {
      EXPECT_EQ(str(p, "command"), "/bin/bash -lc sleep 30");
    }
  }
  EXPECT_TRUE(call("POST", "/api/processes/" + shellID + "/kill", rootCookie).success());
  Reply answered = pending.get();
  EXPECT_EQ(answered.error(), "command timed out after 1m0s and was terminated");
  EXPECT_TRUE(operations().empty());
}

TEST_F(ShellAPITest, Presets) {
  Reply none = call("GET", "/api/shell/presets", devCookie);
  EXPECT_EQ(none.raw, "{\"success\":true,\"message\":\"\",\"data\":{\"git_presets\":[],\"button_presets\":[],"
                      "\"presets_source\":\"\",\"ai_enabled\":false}}\n");
  Reply foreign = call("GET", "/api/shell/presets?project_root_path=" + root.path() + "/other", devCookie);
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.error(), "Project path is not allowed for this user");

  // A non-administrator's visit writes nothing.
  Reply devApp = call("GET", "/api/shell/presets?project_root_path=" + root.path() + "/app", devCookie);
  EXPECT_TRUE(devApp.success());
  EXPECT_EQ(devApp.data().find("button_presets")->size(), 0u);
  EXPECT_EQ(::access((root.path() + "/app/commands.md").c_str(), F_OK), -1);

  // An administrator's visit writes the default.
  Reply adminApp = call("GET", "/api/shell/presets?project_root_path=%20" + root.path() + "/app%20", rootCookie);
  ASSERT_TRUE(adminApp.success()) << adminApp.raw;
  EXPECT_EQ(str(adminApp.data(), "presets_source"), "commands.md");
  const auto& presets = adminApp.data().find("button_presets")->items();
  ASSERT_EQ(presets.size(), 6u);
  EXPECT_NE(adminApp.raw.find(R"("button_presets":[{"group":"Git","label":"git status","command":"git status",)"
                             R"("purpose":"Show the working tree status"},)"),
            std::string::npos)
      << adminApp.raw;
  auto written = base::fsx::readFile(root.path() + "/app/commands.md");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 504u);

  // Read through the user's file scope: the member sees the file now, but
  // not one that a link leads outside the project.
  Reply devAgain = call("GET", "/api/shell/presets?project_root_path=" + root.path() + "/app", devCookie);
  EXPECT_EQ(devAgain.data().find("button_presets")->size(), 6u);
  TempDir outside;
  outside.write("leak.md", "```bash\ncat secret\n```\n");
  ASSERT_EQ(::symlink((outside.path() + "/leak.md").c_str(), (root.path() + "/web/git-commands.md").c_str()), 0);
  Reply devWeb = call("GET", "/api/shell/presets?project_root_path=" + root.path() + "/web", devCookie);
  EXPECT_EQ(devWeb.data().find("button_presets")->size(), 0u) << devWeb.raw;
}

TEST_F(ShellAPITest, ExecuteReplies) {
  const std::string app = root.path() + "/app";
  struct Case {
    const char* name;
    std::string body;
    std::string cookie;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", rootCookie, 200, "Invalid request body"},
      {"empty body", "", rootCookie, 200, "Invalid request body"},
      {"not a project of the user", R"({"command":"ls","project_root_path":"/etc"})", rootCookie, 200,
       "Project path is not allowed for this user"},
      {"no command", R"({"command":"  ","project_root_path":")" + app + R"(","extra":1})", rootCookie, 200,
       "Command is required"},
      {"over the body cap", R"({"command":")" + std::string(1 << 20, 'x') + "\"}", rootCookie, 200,
       "Invalid request body"},
      {"member refused by the policy", R"({"command":"rm -rf / ; ls","project_root_path":")" + app + "\"}",
       devCookie, 403, ""},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/shell/execute", c.cookie, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_FALSE(r.success()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
  // A member's line the policy accepts still needs the sandbox this build
  // does not have.
  Reply sandboxed = execute("ls", app, devCookie);
  EXPECT_EQ(sandboxed.status, 403) << sandboxed.raw;
  EXPECT_EQ(sandboxed.error(), "Project terminal requires an OS sandbox; this platform is unsupported");

  Reply failed = execute("echo out; echo err >&2; exit 1", app, rootCookie);
  EXPECT_EQ(failed.raw, "{\"success\":false,\"message\":\"Shell command executed\",\"data\":{\"command\":\"echo out; "
                        "echo err \\u003e\\u00262; exit 1\",\"output\":\"out\\nerr\\n\"},\"error\":\"exit status 1\"}\n");
  Reply ok = execute(" pwd ", app, rootCookie);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(str(ok.data(), "output"), app + "\n");
  EXPECT_EQ(str(ok.data(), "command"), "pwd");

  ScopedTuning shortLimit{{"TOLVANE_COMMAND_TIMEOUT", "1s"}};
  Reply limited = execute("sleep 5", app, rootCookie);
  EXPECT_EQ(limited.raw, "{\"success\":false,\"message\":\"\",\"error\":\"command timed out after 1s and was "
                         "terminated\"}\n");
}

TEST_F(ShellAPITest, ExecuteEnvironmentKeepsTheConsolesSecrets) {
  ScopedEnv env{{"TOLVANE_SECRET_THING", "s3cret-value"},
                {"QUENDRILL_OLD_SETTING", "old-value"},
                {"SUDO_PASSWORD", "sudo-pass"},
                {"BUILDKIT_PROGRESS", "tty"},
                {"ANTHROPIC_API_KEY", std::nullopt}};
  Reply r = execute("env", root.path() + "/app", rootCookie);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string out = str(r.data(), "output");
  EXPECT_NE(out.find("BUILDKIT_PROGRESS=plain\n"), std::string::npos) << out;
  for (const char* hidden : {"TOLVANE_", "QUENDRILL_", "SUDO_PASSWORD", "s3cret-value", "sudo-pass"}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ShellAPITest, ExecutePullOfADirtyWorkTreeIsBlocked) {
  TempDir remotes;
  testing::makeBareRepository(remotes.path() + "/app.git", {"main"});
  testing::GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());
  const std::string app = root.path() + "/app";
  ASSERT_TRUE(base::fsx::removeAll(app).has_value());
  testing::runFixtureGit(root.path(), {"clone", "-q", daemon.url("app.git"), app});
  ASSERT_TRUE(base::fsx::writeFile(app + "/main.txt", "changed\n", 0644).has_value());

  ScopedTuning longer{{"TOLVANE_COMMAND_TIMEOUT", "60s"}};
  Reply r = execute("git pull", app, rootCookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(str(r.body, "code"), "git_sync_blocked") << r.raw;
  EXPECT_TRUE(r.error().starts_with("Git pull paused")) << r.error();
  EXPECT_TRUE(r.data().isObject()) << r.raw;
  EXPECT_EQ(::access((app + "/main.txt").c_str(), F_OK), 0);

  Reply status = execute("git status --short", app, rootCookie);
  EXPECT_TRUE(status.success()) << status.raw;
  EXPECT_NE(str(status.data(), "output").find("main.txt"), std::string::npos);
}

TEST_F(ShellAPITest, AISuggestions) {
  std::mutex mu;
  std::vector<testing::LoopbackRequest> seen;
  int answerStatus = 200;
  auto fake = testing::LoopbackHttpServer::startTcp(
      [&](const testing::LoopbackRequest& req, testing::LoopbackResponse& res, const base::Context&) {
        std::lock_guard lock(mu);
        seen.push_back(req);
        res.status = answerStatus;
        res.headers = {{"Content-Type", "application/json"}};
        res.body = R"({"content":[{"type":"text","text":"```bash\ndocker ps -a\n```"}]})";
      });
  const std::string suggest = "/api/shell/ai-suggest";
  {
    ScopedEnv env{{"ANTHROPIC_API_KEY", "  "}, {"ANTHROPIC_BASE_URL", fake->url()}};
    Reply off = call("POST", suggest, rootCookie, R"({"prompt":"x"})");
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.error(), "AI suggestions are not configured (set ANTHROPIC_API_KEY)");
    Reply presets = call("GET", "/api/shell/presets", rootCookie);
    EXPECT_EQ(presets.data().find("ai_enabled")->asBool(), false);
  }
  ScopedEnv env{{"ANTHROPIC_API_KEY", "sk-ant-test-0123"}, {"ANTHROPIC_BASE_URL", fake->url()}};
  EXPECT_EQ(call("GET", "/api/shell/presets", rootCookie).data().find("ai_enabled")->asBool(), true);
  EXPECT_EQ(call("POST", suggest, "session=forged", R"({"prompt":"x"})").status, 401);

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "nope", "Invalid request body"},
      {"prompt not a text", R"({"prompt":5})", "Invalid request body"},
      {"blank prompt", R"({"prompt":"   ","project_root_path":"/x"})", "A description is required"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", suggest, rootCookie, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(seen.empty());

  Value body = Value::object();
  body.set("prompt", "  " + std::string(5000, 'p') + "  ").set("unknown", true);
  Reply ok = call("POST", suggest, devCookie, base::json::encode(body));
  EXPECT_EQ(ok.raw, "{\"success\":true,\"message\":\"\",\"data\":{\"command\":\"docker ps -a\"}}\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test-0123");
  auto sent = base::json::parse(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("messages")->items()[0].find("content")->items()[0].find("text")->asString(),
            std::string(2000, 'p'));

  ThreadSafeLog log;
  answerStatus = 500;
  Reply failed = call("POST", suggest, rootCookie, R"({"prompt":"list"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.error(), "AI suggestion failed");
  EXPECT_TRUE(log.contains("ai suggest failed: ")) << ::testing::PrintToString(log.lines());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sk-ant-test-0123"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvane
