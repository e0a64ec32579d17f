// The interactive shell and dashboard streams through the console's own
// route table on a loopback server. This build starts no shell; the shell's
// protocol runs over a pipe pair put in place of the pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "terminal/active_processes.h"
#include "terminal/dashboard_sudo.h"
#include "terminal/shell_ws.h"
#include "terminal/terminal_sessions.h"
#include "terminal/terminal_test_support.h"

namespace tolvane {
namespace {

using account_testing::account;
using base::json::Value;
using terminal_testing::waitUntil;
using testing::HttpTestClient;
using testing::TempDir;
using testing::WsTestClient;
using app_testing::str;
using app_testing::flag;

// One parsed message and its raw text.
using Msg = terminal_testing::WsMessage;


// What the pipe shell was started with.
struct Started {
  // The starter appends while a connection is being served and the test body reads the list, so
  // both sides hold this lock.
  std::mutex mu;
  std::vector<base::exec::Command> commands;
};

// Each test gets a fresh managed root, five accounts that differ in role and terminal access, a
// cookie for each, and a server built from the real middleware and router. Roles, root path, user
// snapshot, shell starter and sudo record are process-wide, so SetUp fills them before the server
// exists and TearDown clears them.
class ShellWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_testing::loadDefaultRoles();
    setManagedRootPath(root.path());
    // "web" exists but is assigned to nobody, which the "project not assigned" case relies on.
    for (const char* dir : {"app", "web"}) ASSERT_TRUE(base::fsx::mkdirAll(root.path() + "/" + dir).has_value());
    root.write("app/notes.txt", "x");
    // Later code picks accounts by index: 0 is the administrator, 2 has full terminal access, 3
    // has write only. Keep the order when adding one.
    users = {account("root", "admin"), account("boss", "Admin"), account("full", "developer"),
             account("dev", "developer"), account("viewer", "viewer")};
    users[0].Repositories = {repo("app", 7)};
    users[2].TerminalAccess = "full";
    users[2].Repositories = {repo("app", 7)};
    users[3].TerminalAccess = "write";
    users[3].Repositories = {repo("app", 7)};
    replaceUserSnapshot(users);
    for (const auto& u : users) cookies[u.Username] = "session=" + createSession(u.Username)->ID;
    installTerminalServices();
    // Makes the availability record that the dashboard's notice and refusals are built from;
    // without it DashboardStream would get no notice.
    logDashboardSudoAvailability(base::Context::background());
    server = std::make_unique<testing::TestServer>(buildMiddlewareChain(buildRouter(webTree())));
  }
  void TearDown() override {
    // The starter set by usePipeShell captures this fixture, so it must be gone before the fixture
    // is destroyed.
    setShellTerminalStarterForTesting({});
    // The record is process-wide; the health reply of other tests must not see it.
    recordDashboardSudoAvailabilityForTesting({}, false);
    // The server stops before the users and the root path its handlers read are cleared.
    server.reset();
    replaceUserSnapshot({});
    setManagedRootPath("");
  }

  RepositoryConfig repo(const std::string& name, int64_t id) {
    RepositoryConfig r;
    r.ProjectName = name;
    r.ProjectRootPath = root.path() + "/" + name;
    r.Permissions = {id, "write", "write", "none", "none"};
    return r;
  }

  // Call this before open(). The real shell command runs, but over pipes, so nothing is echoed and
  // control bytes arrive as plain data.
  void usePipeShell() {
    setShellTerminalStarterForTesting(
        [this](const StreamCommand& command) -> base::Result<std::unique_ptr<ShellTerminal>> {
          {
            // Held only for the append, not while the process starts.
            std::lock_guard lock(started.mu);
            started.commands.push_back(command.command);
          }
          // Standard error joins standard output because a terminal has a single output stream.
          auto p = base::exec::Process::start(
              command.command, {.stdinPipe = true, .stdoutSink = base::exec::Sink::pipe,
                                .stderrSink = base::exec::Sink::stdoutPipe});
          if (!p) return base::fail(p.error());
          return std::make_unique<terminal_testing::PipeShell>(std::move(*p));
        });
  }

  // A GET without an upgrade, so a refusal can be read as status and body. An empty user sends no
  // cookie, and a transport failure yields a default response, so the caller's checks still run.
  testing::HttpResponse plain(const std::string& target, const std::string& user) {
    HttpTestClient http(server->address());
    auto r = user.empty() ? http.get(target) : http.get(target, {{"Cookie", cookies[user]}});
    EXPECT_TRUE(r.has_value());
    return r ? *r : testing::HttpResponse{};
  }
  // Returns null after recording a non-fatal failure, so callers must assert the pointer before
  // reading.
  std::unique_ptr<WsTestClient> open(const std::string& target, const std::string& user) {
    auto c = WsTestClient::connect(server->address(), target, {{"Cookie", cookies[user]}});
    EXPECT_TRUE(c.has_value()) << target << ": " << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  // An empty `raw` means the stream has ended or failed; the loops below stop on it. Text that is
  // not JSON keeps its `raw` and leaves `v` at its default.
  static Msg read(WsTestClient& c) {
    auto m = c.read();
    Msg out;
    if (!m) return out;
    out.raw = m->data;
    if (auto parsed = base::json::parse(m->data)) out.v = std::move(*parsed);
    return out;
  }
  // The assertion leaves only this helper, so a failed write is reported but the test goes on.
  static void send(WsTestClient& c, const std::string& json) { ASSERT_TRUE(c.writeText(json).has_value()); }
  // Built through the encoder so that newlines and quotes in the typed text are escaped properly.
  static std::string input(const std::string& text) {
    Value m = Value::object();
    m.set("input", text);
    return base::json::encode(m);
  }
  // Output texts joined until `needle` appears (or the stream ends).
  static std::string outputUntil(WsTestClient& c, const std::string& needle, std::vector<std::size_t>* sizes = nullptr) {
    // The search runs over the joined text because one message may end in the middle of `needle`.
    std::string all;
    // The message cap keeps an endless stream from hanging the test.
    for (int i = 0; i < 10000 && all.find(needle) == std::string::npos; ++i) {
      Msg m = read(c);
      if (m.raw.empty()) break;
      EXPECT_EQ(m.type(), "output") << m.raw;
      if (sizes) sizes->push_back(m.message().size());
      all += m.message();
    }
    return all;
  }
  // Looks in both places a shell is entered: the running operations and the watchable sessions,
  // the latter as the administrator sees them. Callers poll it after a disconnect, since the
  // entries may go a little after the last message.
  bool nothingRegistered() {
    for (const auto& [id, entry] : listActiveProcesses()) {
      if (id.starts_with("shell_")) return false;
    }
    for (const auto& s : listVisibleTerminalSessions(users[0])) {
      if (s->ID.starts_with("shell_")) return false;
    }
    return true;
  }

  static std::shared_ptr<const base::embed::EmbeddedTree> webTree() { return app_testing::loginOnlyWebTree(); }

  TempDir root;
  std::vector<User> users;
  // User name to the whole Cookie header value, "session=" included.
  std::map<std::string, std::string> cookies;
  Started started;
  std::unique_ptr<testing::TestServer> server;
};

// Refusals come in two forms: a plain 403 before the upgrade, or an error message on an open
// socket followed by the close.
TEST_F(ShellWSTest, ShellAdmission) {
  const std::string app = root.path() + "/app";
  // The rows stop at different checks. "dev" has shell write but not full terminal access, and
  // even the administrator is refused a project that is not assigned to him.
  struct Case {
    const char* name;
    std::string target;
    std::string user;
    std::string body;
  } cases[] = {
      {"no session", "/ws/shell", "", "Forbidden: Shell write access required\n"},
      {"read only", "/ws/shell", "viewer", "Forbidden: Shell write access required\n"},
      {"terminal write only", "/ws/shell", "dev", "Forbidden: Terminal Full access required\n"},
      {"project not assigned", "/ws/shell?project_root_path=" + root.path() + "/web", "root", "Forbidden\n"},
      {"path outside the file scope", "/ws/shell?ws_path=../../etc", "full", "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = plain(c.target, c.user);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }

  // Administrator: the start fails on this build, then the close.
  auto admin = open("/ws/shell?project_root_path=" + app, "root");
  ASSERT_TRUE(admin);
  Msg failed = read(*admin);
  EXPECT_EQ(failed.message(), "Failed to start shell: unsupported");
  EXPECT_TRUE(flag(failed.v, "is_error"));
  // A failed start carries a clock time, while the refusals further down leave it empty.
  EXPECT_TRUE(std::regex_match(failed.time(), std::regex(R"(\d\d:\d\d:\d\d)"))) << failed.raw;
  EXPECT_TRUE(read(*admin).raw.empty()) << "closed after the error";
  // A start that failed must leave no entry behind in either list.
  EXPECT_TRUE(nothingRegistered());

  // Role "Admin" and a full-access user are not administrators here: they
  // need a project directory, and then the sandbox this build lacks.
  for (const char* user : {"boss", "full"}) {
    auto c = open("/ws/shell", user);
    ASSERT_TRUE(c);
    Msg m = read(*c);
    // Comparing the raw text also pins the member order, the empty time and the absence of
    // "is_error".
    EXPECT_EQ(m.raw, "{\"type\":\"error\",\"message\":\"Select an assigned project directory\",\"time\":\"\","
                     "\"exit_code\":0}\n")
        << user;
    EXPECT_TRUE(read(*c).raw.empty());
  }
  auto inFile = open("/ws/shell?ws_path=app/notes.txt", "full");
  ASSERT_TRUE(inFile);
  // The path lies inside the user's scope but is a file, so scopedShellDirectory gives "" and the
  // shell is left without a project directory.
  EXPECT_EQ(read(*inFile).message(), "Select an assigned project directory");
  auto inProject = open("/ws/shell?project_root_path=%20" + app + "%20", "full");
  ASSERT_TRUE(inProject);
  // The encoded spaces around the path are trimmed: with them kept it would not match the assigned
  // project, and the reply would not come from the sandbox.
  Msg sandbox = read(*inProject);
  // The sandbox offers no pseudo-terminal on this build.
  EXPECT_EQ(sandbox.message(), "unsupported");
  EXPECT_EQ(sandbox.time(), "");
  EXPECT_TRUE(nothingRegistered());
}

// One shell serves the whole test and replies are matched by order, so each step has to read all
// of its own output before the next one sends.
TEST_F(ShellWSTest, ShellProtocolOverAPipe) {
  usePipeShell();
  const std::string app = root.path() + "/app";
  auto c = open("/ws/shell?project_root_path=" + app, "root");
  ASSERT_TRUE(c);
  Msg hello = read(*c);
  EXPECT_EQ(hello.message(), "Interactive shell connected. Type commands and press Enter.");
  {
    // The greeting has been read by now, so the starter has already recorded its command.
    std::lock_guard lock(started.mu);
    ASSERT_EQ(started.commands.size(), 1u);
    const auto& cmd = started.commands[0];
    EXPECT_EQ(cmd.dir, app);
    ASSERT_TRUE(cmd.env.has_value());
    auto has = [&](const std::string& e) { return std::find(cmd.env->begin(), cmd.env->end(), e) != cmd.env->end(); };
    EXPECT_TRUE(has("TERM=xterm-256color"));
    EXPECT_TRUE(has("BASH_SILENCE_DEPRECATION_WARNING=1"));
  }

  // Registered as an operation and as a watchable session while it runs.
  std::string id;
  // The id holds the user's name, so the prefix finds it. With no match `id` stays empty and the
  // pattern check stops the test.
  for (const auto& [opID, entry] : listActiveProcesses()) {
    if (opID.starts_with("shell_root_")) id = opID;
  }
  ASSERT_TRUE(std::regex_match(id, std::regex("shell_root_[0-9]{16,}"))) << id;
  // The same id names the shell in both lists. The handle is kept to look at the session's stored
  // output later.
  auto session = lookupTerminalSession(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Kind, "shell");

  send(*c, input("pwd\n"));
  // A pipe does not echo what is typed, so the path is the entire output.
  EXPECT_EQ(outputUntil(*c, "\n"), app + "\n");

  // Output comes in reads of at most 1024 bytes.
  std::vector<std::size_t> sizes;
  send(*c, input("head -c 3000 /dev/zero | tr '\\0' a; echo END\n"));
  const std::string big = outputUntil(*c, "END\n", &sizes);
  EXPECT_EQ(big, std::string(3000, 'a') + "END\n");
  // "END\n" makes it 3004 bytes, and two messages carry at most 2048, so at least three are
  // needed. There may be more, since a read can return less than its limit.
  EXPECT_GE(sizes.size(), 3u);
  for (std::size_t s : sizes) EXPECT_LE(s, 1024u);

  // Ctrl+C writes 0x03; resize messages (even with input) are ignored; a
  // signal other than SIGINT lets the input through.
  send(*c, input("read -r line; printf '%s' \"$line\" | od -An -tx1\n"));
  send(*c, R"({"signal":"SIGINT","input":"ignored"})");
  // The shell is still waiting for a newline, so the next message can only be the reply to the
  // signal.
  Msg sig = read(*c);
  EXPECT_EQ(sig.type(), "signal");
  EXPECT_EQ(sig.message(), "Ctrl+C sent to shell session");
  send(*c, R"({"type":"resize","rows":40,"cols":100,"input":"echo resized\n"})");
  send(*c, R"({"signal":"SIGTERM","input":"\n"})");
  // The line read is the single byte 0x03, ended by the newline sent with SIGTERM. Had "ignored"
  // or the resize input got through, od would print more bytes after 03.
  EXPECT_EQ(base::text::trimSpace(outputUntil(*c, "\n")), "03");
  EXPECT_EQ(session->subscribe().second.find("resized"), std::string::npos);

  // Rights are the live record's: a demoted user types no more.
  std::vector<User> demoted = users;
  // The role and access of "dev", whom admission refuses. The snapshot changes under an open
  // connection, without a new login.
  demoted[0].Role = "developer";
  demoted[0].TerminalAccess = "write";
  replaceUserSnapshot(demoted);
  send(*c, input("echo still here\n"));
  Msg refused = read(*c);
  EXPECT_EQ(refused.message(), "Full terminal access is required");
  EXPECT_TRUE(flag(refused.v, "is_error"));
  // The rights come back so that the exit below is accepted.
  replaceUserSnapshot(users);

  send(*c, input("  exit \n"));
  Msg last;
  // Leftover output may come before the end; an empty message also leaves the loop, so a lost
  // stream fails the checks instead of hanging.
  do {
    last = read(*c);
  } while (!last.raw.empty() && last.type() == "output");
  EXPECT_EQ(last.type(), "disconnected");
  EXPECT_EQ(last.message(), "Shell session ended");
  EXPECT_TRUE(waitUntil([&] { return nothingRegistered(); }));
}

TEST_F(ShellWSTest, ShellFromAFileManagerFolderAndItsKill) {
  usePipeShell();
  // A file: the shell starts where the console runs.
  auto c = open("/ws/shell?ws_path=app/notes.txt", "root");
  ASSERT_TRUE(c);
  EXPECT_EQ(read(*c).type(), "connected");
  {
    std::lock_guard lock(started.mu);
    // scopedShellDirectory answers "" for a file. The administrator may start without a directory,
    // where the member "full" was refused for the same path.
    EXPECT_EQ(started.commands.back().dir, "");
  }
  // The running-operations list stops it by its session id.
  std::string id;
  for (const auto& [opID, entry] : listActiveProcesses()) {
    if (opID.starts_with("shell_root_")) id = opID;
  }
  ASSERT_FALSE(id.empty());
  HttpTestClient http(server->address());
  // The kill goes over a separate HTTP connection; the shell's own socket then has to report the
  // end.
  auto killed = http.request("POST", "/api/processes/" + id + "/kill", {{"Cookie", cookies["root"]}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->body, "{\"success\":true,\"message\":\"Process " + id + " killed\"}\n");
  Msg m;
  do {
    m = read(*c);
  } while (!m.raw.empty() && m.type() == "output");
  EXPECT_EQ(m.type(), "disconnected");
  EXPECT_TRUE(waitUntil([&] { return nothingRegistered(); }));

  auto folder = open("/ws/shell?ws_path=web", "root");
  ASSERT_TRUE(folder);
  EXPECT_EQ(read(*folder).type(), "connected");
  // This lock lasts to the end of the body, so no shell may be started after it: the starter would
  // block on the same mutex.
  std::lock_guard lock(started.mu);
  EXPECT_EQ(started.commands.back().dir, root.path() + "/web");
}

// The stream's opening order is fixed: greeting, notice about privileged commands, then metrics
// again and again.
TEST_F(ShellWSTest, DashboardStream) {
  EXPECT_EQ(plain("/ws/dashboard", "").body, "Forbidden: System read access required\n");
  EXPECT_EQ(plain("/ws/dashboard", "dev").status, 403);

  auto c = open("/ws/dashboard", "root");
  ASSERT_TRUE(c);
  Msg hello = read(*c);
  EXPECT_EQ(hello.type(), "connected");
  EXPECT_EQ(hello.message(), "Dashboard stream connected.");
  const std::string unavailable = "Privileged Dashboard commands are unavailable on this platform (they require Linux)";
  Msg notice = read(*c);
  EXPECT_EQ(notice.type(), "notice");
  EXPECT_EQ(notice.message(), unavailable);
  for (int i = 0; i < 2; ++i) {
    Msg metrics = read(*c);
    ASSERT_EQ(metrics.type(), "metrics") << metrics.raw;
    const Value* data = metrics.v.find("data");
    ASSERT_NE(data, nullptr);
    // The fallback of 0 turns a missing or mistyped number into a failed bound.
    EXPECT_GE(data->find("cpu")->find("cores")->asInt64().value_or(0), 1);
    EXPECT_GT(data->find("memory")->find("total_bytes")->asUint64().value_or(0), 0u);
    EXPECT_EQ(str(*data->find("disk"), "path"), "/");
    // Only the member's presence is required, since a test machine may have no GPU.
    EXPECT_NE(data->find("gpu")->find("available"), nullptr);
    EXPECT_FALSE(str(*data, "timestamp").empty());
  }

  send(*c, R"({"type":"apt-update"})");
  // The hyphen makes this an unknown action; the known one is spelled with an underscore.
  EXPECT_EQ(read(*c).message(), "Unsupported dashboard action");
  for (const char* action : {"apt_update", "apt_upgrade", "reboot", "shutdown"}) {
    send(*c, std::string(R"({"type":")") + action + "\"}");
    Msg m;
    // Metrics keep arriving between an action and its answer, so they are skipped.
    do {
      m = read(*c);
    } while (m.type() == "metrics");
    EXPECT_EQ(m.type(), "error") << action;
    EXPECT_EQ(m.message(), unavailable) << action;
    EXPECT_TRUE(flag(m.v, "is_error")) << action;
  }
}

TEST_F(ShellWSTest, DashboardActionsNeedSystemWriteAndAnAvailabilityRecord) {
  // The role table is read from the environment, so this has to be set before the configuration is
  // loaded.
  ScopedEnv roles{{"TOLVANE_ROLES_JSON", R"({"monitor":{"name":"Monitor","permissions":["system:read"]}})"}};
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  std::vector<User> withMonitor = users;
  withMonitor.push_back(account("watcher", "monitor"));
  replaceUserSnapshot(withMonitor);
  cookies["watcher"] = "session=" + createSession("watcher")->ID;

  auto c = open("/ws/dashboard", "watcher");
  ASSERT_TRUE(c);
  send(*c, R"({"type":"reboot"})");
  Msg m;
  do {
    m = read(*c);
  } while (m.type() == "connected" || m.type() == "notice" || m.type() == "metrics");
  // SetUp recorded sudo as unavailable, so both checks would refuse here. This text shows that the
  // missing right is reported first.
  EXPECT_EQ(m.message(), "System write access is required to run dashboard commands");
  c.reset();

  // Without any record nothing is known to allow sudo: refused the same way.
  recordDashboardSudoAvailabilityForTesting({}, false);
  auto admin = open("/ws/dashboard", "root");
  ASSERT_TRUE(admin);
  EXPECT_EQ(read(*admin).type(), "connected");
  send(*admin, R"({"type":"shutdown"})");
  do {
    m = read(*admin);
  } while (m.type() == "metrics");
  EXPECT_EQ(m.message(), "Privileged Dashboard commands are unavailable on this platform (they require Linux)");
  admin.reset();
  // Puts back the process-wide record and roles that this test changed.
  logDashboardSudoAvailability(base::Context::background());
  account_testing::loadDefaultRoles();
}

}  // namespace
}  // namespace tolvane
