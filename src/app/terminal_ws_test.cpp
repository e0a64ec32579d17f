// The command terminal through the console's own route table on a loopback
// server: /ws/terminal with real commands, the session list, and watching.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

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
#include "terminal/terminal_sessions.h"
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

// One parsed message and its raw text.
using Msg = terminal_testing::WsMessage;
using app_testing::str;
using app_testing::num;
using app_testing::flag;

// Each test gets its own managed root, an administrator with projects 7 and 9, a developer with
// project 7 only, and a server over the real route table. The two accounts take different paths
// through admission, so most refusals come down to which cookie opened the terminal.
class TerminalWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_testing::loadDefaultRoles();
    setManagedRootPath(root.path());
    for (const char* dir : {"app", "web"}) ASSERT_TRUE(base::fsx::mkdirAll(root.path() + "/" + dir).has_value());
    User admin = account("root", "admin");
    admin.Repositories = {repo("app", 7, "write"), repo("web", 9, "write")};
    User dev = account("dev", "developer");
    // Terminal access is "write", not full: enough to connect, but commands must go through the
    // project terminal's rules.
    dev.TerminalAccess = "write";
    dev.Repositories = {repo("app", 7, "read")};
    replaceUserSnapshot({admin, dev, account("gone", "developer", false)});
    rootCookie = "session=" + createSession("root")->ID;
    devCookie = "session=" + createSession("dev")->ID;
    installTerminalServices();
    server = std::make_unique<testing::TestServer>(buildMiddlewareChain(buildRouter(webTree())));
  }
  void TearDown() override {
    // Stopped first, so that no handler runs while the users and the root path are cleared.
    server.reset();
    replaceUserSnapshot({});
    setManagedRootPath("");
  }

  // `access` fills the first two permissions after the id; the other two stay "none".
  RepositoryConfig repo(const std::string& name, int64_t id, const std::string& access) {
    RepositoryConfig r;
    r.ProjectName = name;
    r.ProjectRootPath = root.path() + "/" + name;
    r.Permissions = {id, access, access, "none", "none"};
    return r;
  }

  // Null after a recorded, non-fatal failure; callers assert the pointer before using it.
  std::unique_ptr<WsTestClient> open(const std::string& target, const std::string& cookie) {
    auto c = WsTestClient::connect(server->address(), target, {{"Cookie", cookie}});
    EXPECT_TRUE(c.has_value()) << target << ": " << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  // A terminal whose greeting has been read.
  std::unique_ptr<WsTestClient> terminal(const std::string& cookie) {
    auto c = open("/ws/terminal", cookie);
    // Reading the greeting here keeps later reads in step: the next message answers the test's
    // first command.
    if (c) {
      EXPECT_EQ(read(*c).type(), "connected");
    }
    return c;
  }

  static Msg read(WsTestClient& c) { return terminal_testing::readWsMessage(c); }
  // Every message up to and including the first of type `last`.
  static std::vector<Msg> readUntil(WsTestClient& c, const std::string& last) {
    return terminal_testing::readWsMessagesUntil(c, last);
  }
  // A failed assertion leaves only this helper, not the calling test.
  static void send(WsTestClient& c, const std::string& json) { ASSERT_TRUE(c.writeText(json).has_value()); }
  // `extra` is raw JSON for further members, such as "uses_pty":true, given without braces or an
  // outer comma.
  static std::string execute(const std::string& command, const std::vector<std::string>& args,
                             const std::string& extra = "") {
    Value a = Value::array();
    for (const auto& s : args) a.push(s);
    Value m = Value::object();
    m.set("type", "execute").set("command", command).set("args", std::move(a));
    std::string text = base::json::encode(m);
    // The closing brace is cut off, the extra members are appended after a comma, and the brace is
    // put back.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
  }

  // The sessions the user of `cookie` may see.
  std::vector<Value> sessions(const std::string& cookie) {
    // Asked over a fresh HTTP connection, so an open terminal's message order is not disturbed.
    HttpTestClient http(server->address());
    auto r = http.get("/api/terminal/sessions", {{"Cookie", cookie}});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    auto body = base::json::parse(r->body);
    if (!body || !body->find("data") || !body->find("data")->isArray()) {
      // A reply of the wrong shape is a test failure, not an empty list; the empty return only
      // lets the caller go on.
      ADD_FAILURE() << r->body;
      return {};
    }
    return body->find("data")->items();
  }
  // As a set, so a test can compare the ids before and after it opens a terminal.
  std::set<std::string> sessionIDs(const std::string& cookie) {
    std::set<std::string> ids;
    for (const auto& s : sessions(cookie)) ids.insert(str(s, "id"));
    return ids;
  }

  static std::shared_ptr<const base::embed::EmbeddedTree> webTree() { return app_testing::loginOnlyWebTree(); }

  TempDir root;
  // Built with the fixture, so the one-second command limit is set before SetUp starts the server.
  // Commands in these tests must finish within it unless they are meant to be cut off.
  ScopedTuning tuning{{"TOLVANE_COMMAND_TIMEOUT", "1s"}};
  std::string rootCookie, devCookie;
  std::unique_ptr<testing::TestServer> server;
};

TEST_F(TerminalWSTest, RefusesWithoutCredentialsAndGreetsInMemberOrder) {
  HttpTestClient http(server->address());
  auto refused = http.get("/ws/terminal");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Forbidden: Terminal Read access required\n");
  // An unknown session id is refused like a missing one, so the upgrade itself fails.
  EXPECT_FALSE(WsTestClient::connect(server->address(), "/ws/terminal", {{"Cookie", "session=forged"}}).has_value());

  auto c = open("/ws/terminal", rootCookie);
  ASSERT_TRUE(c);
  const Msg hello = read(*c);
  // The pattern covers the whole raw text, which pins the member order, the time format and the
  // closing newline.
  EXPECT_TRUE(std::regex_match(hello.raw, std::regex(R"(\{"type":"connected","message":"Terminal WebSocket connected\. )"
                                                     R"(Ready for commands!","time":"\d\d:\d\d:\d\d","exit_code":0\}\n)")))
      << hello.raw;
}

TEST_F(TerminalWSTest, StreamsLinesErrorsAndTheExitCode) {
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);
  send(*c, execute("bash", {"-c", R"(printf 'one\r\ntwo\n'; echo bad >&2; exit 3)"}));
  auto msgs = readUntil(*c, "complete");
  // The start, two output lines, one error line and the completion make five.
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].type(), "start");
  // Command and arguments are joined with single spaces and no quoting, so this text is for
  // display and cannot be run again as it stands.
  EXPECT_EQ(str(msgs[0].v, "command"), R"(bash -c printf 'one\r\ntwo\n'; echo bad >&2; exit 3)");
  const std::string pid = str(msgs[0].v, "process_id");
  EXPECT_TRUE(std::regex_match(pid, std::regex("proc_[0-9]{16,}"))) << pid;
  std::vector<std::string> out, err;
  // The first and last messages are skipped. Lines are sorted by type because standard output and
  // standard error are separate streams with no fixed order between them.
  for (size_t i = 1; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(str(msgs[i].v, "process_id"), pid);
    if (msgs[i].type() == "output") out.push_back(msgs[i].message());
    if (msgs[i].type() == "error") {
      EXPECT_TRUE(flag(msgs[i].v, "is_error"));
      err.push_back(msgs[i].message());
    }
  }
  // The carriage return before the first newline is not part of the line sent.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"bad"}));
  const Msg& done = msgs.back();
  // The text is the same for a failing command; only the exit code tells the difference.
  EXPECT_EQ(done.message(), "Command completed");
  EXPECT_EQ(num(done.v, "exit_code"), 3);
  EXPECT_EQ(str(done.v, "process_id"), pid);
}

TEST_F(TerminalWSTest, StartFailuresPseudoTerminalsBusyTerminalAndTheLimit) {
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);
  send(*c, execute("no-such-program-here", {}));
  auto missing = readUntil(*c, "complete");
  // A program that cannot be found still gets a start, an error and a completion, so a client
  // always sees the command end.
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[1].message(),
            "Failed to start command: exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(num(missing[2].v, "exit_code"), 1);

  // No pseudo-terminal here: an error and no "complete". The next command's
  // "start" is the next thing the terminal says.
  send(*c, execute("ls", {}, R"("uses_pty":true)"));
  // The start is announced before the pseudo-terminal is tried.
  const Msg ptyStart = read(*c);
  EXPECT_EQ(ptyStart.type(), "start");
  EXPECT_TRUE(flag(ptyStart.v, "uses_pty"));
  const Msg ptyError = read(*c);
  EXPECT_EQ(ptyError.message(), "Failed to start PTY: unsupported");
  Msg next;
  do {  // the first command may still be ending
    send(*c, execute("sleep", {"30"}));
    // Each refused attempt gives exactly one error, so one read per send stays in step.
    next = read(*c);
  } while (next.message() == "A command is already running in this terminal");
  EXPECT_EQ(next.type(), "start");

  // A second command while `sleep` runs; then the limit (1s) ends it.
  send(*c, execute("echo", {"second"}));
  // The refusal leaves the running command alone and does not queue the second one.
  const Msg busy = read(*c);
  EXPECT_EQ(busy.raw,
            "{\"type\":\"error\",\"message\":\"A command is already running in this terminal\",\"time\":\"\","
            "\"exit_code\":0,\"is_error\":true}\n");
  // `sleep` prints nothing, so the next message is its end. The one-second limit stopped it, which
  // is reported as -1 and not as a normal exit code.
  const Msg limited = read(*c);
  EXPECT_EQ(limited.type(), "complete");
  EXPECT_EQ(num(limited.v, "exit_code"), -1);
  // Once "complete" has arrived, the terminal takes the next command.
  send(*c, execute("echo", {"again"}));
  EXPECT_EQ(read(*c).type(), "start");
  EXPECT_EQ(read(*c).message(), "again");
}

// A dead process that nobody has reaped still accepts signal 0, so a zombie counts as gone too. In
// "123 (sleep) Z 1" the state letter stands two characters after the closing parenthesis. The last
// parenthesis is searched because the program name may contain one itself.
bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');
  return close == std::string::npos || (close + 2 < all.size() && all[close + 2] == 'Z');
}

// Bash puts `sleep` in the background, prints its pid and waits. Killing bash alone would leave
// `sleep` running, so watching that pid shows that the whole group is ended.
TEST_F(TerminalWSTest, DroppingTheConnectionKillsTheCommandsProcessGroup) {
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);
  send(*c, execute("bash", {"-c", "sleep 300 & echo $!; wait"}));
  ASSERT_EQ(read(*c).type(), "start");
  const Msg child = read(*c);
  ASSERT_EQ(child.type(), "output");
  const int pid = std::stoi(child.message());
  // Proves that the child was alive beforehand; otherwise the final check could pass for no
  // reason.
  EXPECT_FALSE(processGone(pid));
  c->drop();
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
}

TEST_F(TerminalWSTest, ClientMessagesThatGetNoReplyAndOneThatEndsTheConnection) {
  // The list may hold other sessions, so the new terminal is found as the id that was not there
  // before connecting.
  const auto before = sessionIDs(rootCookie);
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);
  std::string mine;
  for (const auto& id : sessionIDs(rootCookie)) {
    if (!before.contains(id)) mine = id;
  }
  ASSERT_FALSE(mine.empty());
  // Each of these is dropped without a reply: the next message is the echo's.
  send(*c, R"({"type":"terminal_input","input":")" + std::string(65537, 'x') + R"("})");
  // Neither size is usable: no rows at all, and a thousand and one columns.
  send(*c, R"({"type":"terminal_resize","rows":0,"cols":1001})");
  // No "args" member at all; the next message has one that is not a list.
  send(*c, R"({"type":"execute","command":"echo"})");
  send(*c, R"({"type":"terminal_command","command":"echo","args":"not a list"})");
  send(*c, R"({"type":"whatever","command":5,"args":[]})");
  send(*c, R"({"type":"execute","command":"printf","args":["[%s|%s]\n","-la",5]})");
  EXPECT_EQ(read(*c).type(), "start");
  // The number 5 is not a string and becomes an empty argument, so "[%s|%s]" prints "[-la|]". The
  // option-like "-la" is passed on unchanged.
  EXPECT_EQ(read(*c).message(), "[-la|]");
  EXPECT_EQ(read(*c).type(), "complete");

  // Has to exist before the bad message is sent, or the log line could be missed.
  ThreadSafeLog log;
  // Well-formed JSON with useless content is dropped, but text that cannot be parsed ends the
  // connection and removes the session.
  send(*c, "not json");
  EXPECT_FALSE(c->read().has_value());  // the console ends the connection
  EXPECT_TRUE(waitUntil([&] { return !sessionIDs(rootCookie).contains(mine); }));
  EXPECT_TRUE(log.waitFor("terminal websocket read error: "));
}

// A refusal does not close the terminal, so one connection per account goes through all its cases,
// each read matching the message just sent.
TEST_F(TerminalWSTest, AdmissionRefusals) {
  auto admin = terminal(rootCookie);
  ASSERT_TRUE(admin);
  // A directory made of spaces counts as one that was asked for; it does not fall back to the
  // default.
  send(*admin, execute("ls", {}, R"("workdir":"   ")"));
  Msg m = read(*admin);
  EXPECT_EQ(m.message(), "Project path is not allowed for this user");
  EXPECT_TRUE(std::regex_match(str(m.v, "time"), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(flag(m.v, "is_error"));
  // Outside the managed root, or led out of it by a link: refused.
  ASSERT_EQ(::symlink("/etc", (root.path() + "/app/out").c_str()), 0);
  // The three lead out by "..", lead out through the link made above, or do not exist.
  // scopedDirectory yields nothing for each, so the client cannot tell them apart.
  for (const std::string dir : {"../../etc", "app/out", "app/missing"}) {
    send(*admin, execute("ls", {}, R"("workdir":")" + dir + "\""));
    EXPECT_EQ(read(*admin).message(), "Project path is not allowed for this user") << dir;
  }
  // An assigned project by its path, or any directory of the managed root.
  ASSERT_TRUE(base::fsx::mkdirAll(root.path() + "/app/sub").has_value());
  // What is asked for and where `pwd` should then report to be. "/" means the managed root, not
  // the root of the file system.
  struct Place {
    std::string asked, ranIn;
  } places[] = {{root.path() + "/app", root.path() + "/app"},
                {"app/sub", root.path() + "/app/sub"},
                {"/", root.path()}};
  for (const auto& p : places) {
    send(*admin, execute("pwd", {}, R"("workdir":")" + p.asked + "\""));
    auto ran = readUntil(*admin, "complete");
    // A start, the one line from `pwd` and the completion.
    ASSERT_EQ(ran.size(), 3u) << p.asked;
    EXPECT_EQ(ran[1].message(), p.ranIn) << p.asked;
  }

  // Without a directory the sync state cannot be checked, so the pull is refused and not run. The
  // code and intent let a client recognise the case without reading the text.
  send(*admin, execute("git", {"pull"}));
  m = read(*admin);
  EXPECT_EQ(m.message(), "Git pull paused: a project working directory is required for the safety check");
  EXPECT_EQ(str(m.v, "code"), "git_sync_preflight_failed");
  EXPECT_EQ(str(m.v, "git_intent"), "pull");

  auto dev = terminal(devCookie);
  ASSERT_TRUE(dev);
  const std::string app = root.path() + "/app";
  send(*dev, execute("ls", {}, R"("workdir":")" + app + "\""));
  // The project is his and the path is right; what is refused is the bare command, since a member
  // has to send his line as "/bin/bash -lc".
  EXPECT_EQ(read(*dev).message(), "Use the project terminal command interface");
  // This one has the accepted form, so only the directory can be the reason for the refusal.
  send(*dev, R"({"type":"terminal_command","command":"/bin/bash","args":["-lc","ls"],"workdir":"/etc"})");
  EXPECT_EQ(read(*dev).message(), "Project path is not allowed for this user");
  // Through the policy, then the sandbox, which this platform lacks.
  struct Line {
    std::string line, refusal;
  } lines[] = {
      {"bash -c id", "Command is not permitted by this user's terminal rules"},
      {"git -c core.pager=x log", "git option \"-c\" is not allowed in the project terminal"},
      {"ls -la && git status", "Project terminal requires an OS sandbox; this platform is unsupported"},
  };
  for (const auto& l : lines) {
    send(*dev, execute("/bin/bash", {"-lc", l.line}, R"("workdir":")" + app + "\""));
    EXPECT_EQ(read(*dev).message(), l.refusal) << l.line;
  }
  // The directory exists, but it belongs to project 9, which is not assigned to him.
  send(*dev, execute("/bin/bash", {"-lc", "ls"}, R"("workdir":")" + root.path() + "/web\""));
  EXPECT_EQ(read(*dev).message(), "Project path is not allowed for this user");
  // The unknown type gets the same answer as the three real ones, so the account is judged before
  // the type is looked at.
  for (const char* type : {"git_operation", "compose_operation", "image_operation", "something_else"}) {
    send(*dev, std::string(R"({"type":")") + type + R"(","operation":"status","directory":")" + app + "\"}");
    EXPECT_EQ(read(*dev).raw,
              "{\"type\":\"error\",\"message\":\"Use the sandboxed project terminal for this account\",\"time\":\"\","
              "\"exit_code\":0,\"is_error\":true}\n")
        << type;
  }
}

TEST_F(TerminalWSTest, AdministratorsEnvironmentAndTheSudoPasswordFeed) {
  TempDir bin;
  bin.write("sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncat > \"$(dirname \"$0\")/stdin\"\n"
                    "echo sudo ran\n");
  // The search along PATH accepts only executable files.
  ASSERT_EQ(::chmod((bin.path() + "/sudo").c_str(), 0755), 0);
  ScopedEnv env{{"PATH", bin.path() + ":" + std::getenv("PATH")},
                {"SUDO_PASSWORD", "s3cret-pw"},
                {"TOLVANE_SECRET_THING", "x"},
                {"QUENDRILL_OLD_THING", "y"},
                {"GIT_PAGER", "less"}};
  ThreadSafeLog log;
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);

  send(*c, execute("env", {}));
  std::set<std::string> vars;
  for (const auto& m : readUntil(*c, "complete")) {
    if (m.type() == "output") vars.insert(m.message());
  }
  // The inherited "less" is overridden; a pager would wait for keys that nobody presses.
  EXPECT_TRUE(vars.contains("GIT_PAGER=cat"));
  EXPECT_TRUE(vars.contains("GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(vars.contains("BUILDKIT_PROGRESS=plain"));
  // Whole prefixes are checked, so any variable of these families that slips through fails the
  // test.
  for (const auto& v : vars) {
    EXPECT_FALSE(v.starts_with("SUDO_PASSWORD=") || v.starts_with("TOLVANE_") || v.starts_with("QUENDRILL_")) << v;
  }

  // Asked for a pseudo-terminal, a sudo with the password runs through pipes.
  send(*c, execute("sudo", {"whoami"}, R"("uses_pty":true)"));
  auto msgs = readUntil(*c, "complete");
  ASSERT_GE(msgs.size(), 3u);
  // The client is shown the command as it was typed, without the options added for the password.
  EXPECT_EQ(str(msgs[0].v, "command"), "sudo whoami");
  EXPECT_EQ(msgs[1].message(), "sudo ran");
  EXPECT_EQ(num(msgs.back().v, "exit_code"), 0);
  auto args = base::fsx::readFile(bin.path() + "/args");
  auto input = base::fsx::readFile(bin.path() + "/stdin");
  // "-S" makes sudo read the password from standard input, and "-p" with an empty argument, the
  // blank line here, silences its prompt. The user's own argument follows.
  EXPECT_EQ(args.value_or(""), "-S\n-p\n\nwhoami\n");
  // The password and a newline are everything that is fed, and the input is then closed; otherwise
  // the script's `cat` would never finish.
  EXPECT_EQ(input.value_or(""), "s3cret-pw\n");
  // The password may appear neither in what the client receives nor in the log.
  for (const auto& m : msgs) EXPECT_EQ(m.raw.find("s3cret-pw"), std::string::npos);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;

  // Without the password nothing is prepended and nothing is fed.
  env.set("SUDO_PASSWORD", "");
  send(*c, execute("sudo", {"whoami"}));
  readUntil(*c, "complete");
  EXPECT_EQ(base::fsx::readFile(bin.path() + "/args").value_or(""), "whoami\n");
  // The "?" tells a file that could not be read from one that is empty.
  EXPECT_EQ(base::fsx::readFile(bin.path() + "/stdin").value_or("?"), "");
}

// One terminal is watched by a client that reads and later by one that does not, to show that
// watchers get a bounded replay and cannot slow the command.
TEST_F(TerminalWSTest, AWatcherGetsTheNewest256KiBThenLiveOutputUntilTheSessionEnds) {
  const auto before = sessionIDs(rootCookie);
  auto c = terminal(rootCookie);
  ASSERT_TRUE(c);
  std::string id;
  for (const auto& s : sessionIDs(rootCookie)) {
    if (!before.contains(s)) id = s;
  }
  ASSERT_TRUE(id.starts_with("terminal_root_")) << id;

  send(*c, execute("bash", {"-c", "head -c 307200 /dev/zero | tr '\\0' x"}));
  // Waiting for the end puts all the output in the session's store before anyone starts watching.
  readUntil(*c, "complete");

  auto watcher = open("/ws/terminal/watch/" + id, rootCookie);
  ASSERT_TRUE(watcher);
  const Msg replay = read(*watcher);
  EXPECT_EQ(replay.type(), "output");
  // 307200 bytes were printed and 262144 are kept, so the oldest 45056 are gone.
  EXPECT_EQ(replay.message().size(), 262144u);
  const Msg hello = read(*watcher);
  EXPECT_EQ(hello.type(), "connected");
  EXPECT_EQ(hello.message(), "Watching session " + id + " (view-only).");

  // Only "output" reaches the watcher: no start, error or complete.
  send(*c, execute("bash", {"-c", "echo live; echo hidden >&2"}));
  readUntil(*c, "complete");
  // If the start message had been passed on to watchers, it would be read here before "live".
  EXPECT_EQ(read(*watcher).message(), "live");

  // A watcher that never reads holds up nothing.
  auto idle = open("/ws/terminal/watch/" + id, rootCookie);
  ASSERT_TRUE(idle);
  // A small receive buffer makes the unread stream back up sooner.
  idle->setReceiveBuffer(4096);
  send(*c, execute("seq", {"1", "20000"}));
  auto ran = readUntil(*c, "complete");
  // 20000 lines plus the start and the completion: the terminal's own client misses nothing while
  // a watcher stalls.
  EXPECT_EQ(ran.size(), 20002u);
  EXPECT_EQ(num(ran.back().v, "exit_code"), 0);

  (void)c->close(1000, "");
  Msg end;
  do {  // the watcher that reads may have missed lines, never the end
    end = read(*watcher);
  } while (end.type() == "output");
  EXPECT_EQ(end.type(), "disconnected");
  EXPECT_EQ(end.message(), "Session ended");
}

// Who may see a session depends on the project it is bound to, and that binding follows the
// directory of its latest command. The test moves one terminal from no project to 7 and then to 9,
// checking the developer's view at each step.
TEST_F(TerminalWSTest, WatchRefusalsVisibilityAndAProjectChange) {
  const auto before = sessionIDs(rootCookie);
  auto c = terminal(rootCookie);
  auto own = terminal(devCookie);
  ASSERT_TRUE(c && own);
  std::string id, devID;
  // Both ids are taken from the administrator's list, because the developer's own list does not
  // show his terminal yet.
  for (const auto& s : sessionIDs(rootCookie)) {
    if (!before.contains(s) && s.starts_with("terminal_root_")) id = s;
    if (!before.contains(s) && s.starts_with("terminal_dev_")) devID = s;
  }
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(devID.empty());

  HttpTestClient http(server->address());
  // Missing and forged cookies get the same text, an unknown id is a 404, and a real session
  // outside the user's scope is a 403.
  struct Case {
    std::string target, cookie;
    int status;
    std::string body;
  } refusals[] = {
      {"/ws/terminal/watch/" + id, "", 403, "Forbidden: shell read access required\n"},
      {"/ws/terminal/watch/" + id, "session=forged", 403, "Forbidden: shell read access required\n"},
      {"/ws/terminal/watch/terminal_nobody_1", rootCookie, 404, "Not found\n"},
      {"/ws/terminal/watch/" + id, devCookie, 403, "Forbidden: this session is outside your assigned scope\n"},
  };
  for (const auto& r : refusals) {
    auto got = http.get(r.target, r.cookie.empty() ? testing::HeaderList{} : testing::HeaderList{{"Cookie", r.cookie}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, r.status) << r.target;
    EXPECT_EQ(got->body, r.body) << r.target;
  }
  // A member never sees his own unbound terminal, nor the administrator's.
  EXPECT_FALSE(sessionIDs(devCookie).contains(devID));
  EXPECT_FALSE(sessionIDs(devCookie).contains(id));

  // Bound to project 7 (the member's), it is his to see and watch.
  send(*c, execute("echo", {"in app"}, R"("workdir":")" + root.path() + "/app\""));
  // The binding has to be in place before the developer's list is read, so the command is awaited
  // first.
  readUntil(*c, "complete");
  EXPECT_TRUE(sessionIDs(devCookie).contains(id));
  auto watcher = open("/ws/terminal/watch/" + id, devCookie);
  ASSERT_TRUE(watcher);
  // The replay comes ahead of the greeting.
  EXPECT_EQ(read(*watcher).message(), "in app");
  EXPECT_EQ(read(*watcher).type(), "connected");

  // Another command in the same project keeps him; one in project 9 ends it.
  send(*c, execute("echo", {"still app"}, R"("workdir":")" + root.path() + "/app\""));
  readUntil(*c, "complete");
  EXPECT_EQ(read(*watcher).message(), "still app");
  send(*c, execute("echo", {"in web"}, R"("workdir":")" + root.path() + "/web\""));
  readUntil(*c, "complete");
  // The command's "in web" must not reach him: the next thing he reads is the end of the session.
  const Msg end = read(*watcher);
  EXPECT_EQ(end.type(), "disconnected");
  EXPECT_EQ(end.message(), "Session ended");
  EXPECT_FALSE(sessionIDs(devCookie).contains(id));
  // Nothing said in project 7 is replayed to a watcher of project 9.
  auto admin = open("/ws/terminal/watch/" + id, rootCookie);
  ASSERT_TRUE(admin);
  const Msg first = read(*admin);
  EXPECT_EQ(first.type(), "output");
  // The replay starts with the line from project 9, so the stored output of project 7 was dropped
  // when the binding changed.
  EXPECT_EQ(first.message(), "in web");
}

}  // namespace
}  // namespace tolvane
