// The generic git operations through the console's route table: POST
// /api/git/{operation} and the "git_operation" message of /ws/terminal, and
// the administrators' pull and push guard of terminal commands, on a work
// tree cloned with the real git from a bare repository that `git daemon`
// serves on 127.0.0.1. A listener that accepts and never answers stands in
// for a stalled remote.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app_test_support.h"
#include "app/git_api_test_support.h"
#include "app/terminal_wiring.h"
#include "base/json/value.h"
#include "git/git_generic_operations.h"
#include "git/git_operations.h"
#include "server/roles.h"
#include "terminal/active_processes.h"
#include "terminal/terminal_test_support.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using base::json::Value;
using terminal_testing::ScopedTuning;
using terminal_testing::waitUntil;

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and then hear nothing, as from a stalled remote.
class SilentListener {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The checks stop at the first call that fails, which keeps errno the one that belongs to
  // it.
  SilentListener() {
    // With SOCK_CLOEXEC the git processes started by the tests do not inherit the descriptor, so
    // closing it here really ends the listener.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A constructor cannot use the ASSERT macros, which return a value-less statement out of a
      // void function, so the failure is recorded and port_ stays 0.
      ADD_FAILURE() << "silent listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    // Also closes a socket whose bind or listen failed; only a failed socket() leaves -1 behind.
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(std::string_view name) const { return fmt::format("git://127.0.0.1:{}/{}", port_, name); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One parsed terminal message and its raw text.
using Msg = terminal_testing::WsMessage;
using app_testing::str;

// Drives the generic operations two ways on the same work tree: post() goes through the HTTP
// routes, and terminal(), send() and streamed() through the socket. lockFree() tells afterwards
// whether an operation gave the repository's try-lock back.
class GitGenericAPITest : public GitAPITest {
 protected:
  void SetUp() override {
    GitAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The clone base is process-wide, so the old value is kept for TearDown. The "repos" directory
    // is named but not created, which RefusalsBeforeGitRuns relies on when it checks that no
    // refusal made it.
    previousCloneBase = setGitGenericCloneBase(remotes.path() + "/repos");
    installTerminalServices();
  }
  void TearDown() override {
    setGitGenericCloneBase(previousCloneBase);
    GitAPITest::TearDown();
  }

  Reply post(const std::string& operation, const std::string& json, const std::string& cookie = {}) {
    return call("POST", "/api/git/" + operation, json, cookie);
  }
  // A body naming the project, with more members after it.
  std::string on(const std::string& dir, const std::string& members = {}) const {
    // The directory is JSON-encoded, but `members` is pasted in as raw JSON and has to be well
    // formed itself: on("/etc") gives {"directory":"/etc"}, and members follow after a comma.
    return "{\"directory\":" + base::json::encode(dir) + (members.empty() ? "" : "," + members) + "}";
  }
  // Whether the project's try-lock is free (taken and given back at once).
  bool lockFree() const {
    auto taken = acquireGitRepositoryLock(app);
    if (!taken) return false;
    (*taken)();
    return true;
  }
  static std::string details(const Reply& r) {
    const auto* d = r.body.find("details");
    return d ? base::json::encode(*d) : "";
  }

  // main and side both change conflict.txt; the merge of side into main
  // stops with that one file conflicted.
  void mergeWithConflict() {
    write(app + "/conflict.txt", "base\n");
    git(app, {"add", "-A"});
    git(app, {"commit", "-q", "-m", "base"});
    // side branches off after the "base" commit, so both branches change the same line of a common
    // ancestor, which git cannot merge by itself.
    git(app, {"checkout", "-q", "-b", "side"});
    write(app + "/conflict.txt", "side\n");
    git(app, {"commit", "-q", "-am", "side"});
    git(app, {"checkout", "-q", "main"});
    write(app + "/conflict.txt", "main\n");
    git(app, {"commit", "-q", "-am", "main"});
    // The merge has to fail. It leaves the repository in the middle of a merge with an unmerged
    // index, so a caller that wants to commit afterwards must abort it first.
    ASSERT_FALSE(gitMayFail(app, {"merge", "side"}));
  }

  std::unique_ptr<testing::WsTestClient> terminal(const std::string& cookie = {}) {
    auto c = testing::WsTestClient::connect(server->address(), "/ws/terminal",
                                            {{"Cookie", cookie.empty() ? rootCookie : cookie}});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    // The greeting is consumed here, so the first message a test reads belongs to its own request.
    // A failed connection yields null, which is why callers assert on the pointer before using it.
    EXPECT_EQ(read(**c).type(), "connected");
    return std::move(*c);
  }
  static Msg read(testing::WsTestClient& c) { return terminal_testing::readWsMessage(c); }
  // Every message up to and including the first of type `last`.
  static std::vector<Msg> readUntil(testing::WsTestClient& c, const std::string& last) {
    return terminal_testing::readWsMessagesUntil(c, last);
  }
  static void send(testing::WsTestClient& c, const std::string& json) { ASSERT_TRUE(c.writeText(json).has_value()); }
  static std::string gitMessage(const std::string& operation, const std::string& directory,
                                const std::string& members = {}) {
    // Only the directory is encoded. The operation and `members` go in as they are, so neither may
    // hold characters that need escaping in JSON.
    return R"({"type":"git_operation","operation":")" + operation + R"(","directory":)" +
           base::json::encode(directory) + (members.empty() ? "" : "," + members) + "}";
  }
  // The messages of one streamed operation that ends in "complete", and
  // whatever `after` more follow it.
  static std::vector<Msg> streamed(testing::WsTestClient& c, int after = 0) {
    auto out = readUntil(c, "complete");
    // `after` has to match what the operation really sends behind "complete": 1 for the error of a
    // timed-out command or for the git_state of a conflict, 0 for a plain run. A message left
    // unread would be taken for the answer to the next request.
    for (int i = 0; i < after; ++i) out.push_back(read(c));
    return out;
  }

  std::string previousCloneBase;
};

TEST_P(GitGenericAPITest, ReadingOperationsAnswerWithGitsOutput) {
  struct Case {
    std::string route, completed, inData;
  } cases[] = {
      {"status", "Git status completed", "On branch main"},
      {"log", "Git log completed", "add main"},
      // Registered for GET elsewhere; a POST reaches the generic handler.
      {"branches", "Git branches completed", "remotes/origin/feature"},
  };
  for (const auto& c : cases) {
    auto r = post(c.route, on(app));
    EXPECT_EQ(r.status, 200) << c.route << ": " << r.raw;
    // The status alone proves little here, since the route also answers many refusals and failed
    // runs with 200; `success` is what tells them apart.
    EXPECT_EQ(r.body.find("success")->asBool(), true) << c.route << ": " << r.raw;
    EXPECT_EQ(r.text("message"), c.completed);
    ASSERT_TRUE(r.data().asString()) << r.raw;
    EXPECT_THAT(std::string(*r.data().asString()), HasSubstr(c.inData)) << c.route;
  }
  // The log output is expected to name commits by their abbreviated hash, so git's own short form
  // of HEAD must turn up in it.
  const std::string hash = git(app, {"rev-parse", "--short", "HEAD"});
  EXPECT_THAT(std::string(*post("log", on(app)).data().asString()), HasSubstr(hash));
}

TEST_P(GitGenericAPITest, RefusalsBeforeGitRuns) {
  // The directory value alone is 1048577 bytes, one more than 1 MiB, so the body is over the limit
  // whatever the JSON around it adds.
  const std::string bigDirectory(1024 * 1024 + 1, 'a');
  // For checkout the branch travels in the "command" member. All rows answer 200 with `success`
  // false and no code, so the error text is what identifies the refusal.
  struct Case {
    std::string name, route, body;
    int status;
    std::string error, code;
  } cases[] = {
      {"unknown operation", "frobnicate", on(app), 200, "Invalid git operation", ""},
      {"flag as branch", "checkout", on(app, R"("command":"-x")"), 200, "branch must not start with '-'", ""},
      {"blank branch", "checkout", on(app, R"("command":"  ")"), 200, "branch is required", ""},
      {"not a body", "status", "{nope", 200, "Invalid request body", ""},
      {"body over 1 MiB", "status", on(bigDirectory), 200, "Invalid request body", ""},
      {"foreign directory", "status", on("/etc"), 200, "Project path is not allowed for this user", ""},
      {"credentials in the URL", "clone", R"({"url":"https://u:p@example.com/team/app.git"})", 200,
       "git URL must not contain credentials; configure Git credentials in .env", ""},
      {"remote helper", "clone", R"({"url":"ext::sh -c touch% /tmp/x"})", 200,
       "git URL scheme \"ext::\" is not allowed", ""},
      {"no scheme", "clone", R"({"url":"example.com/team/app"})", 200,
       "git URL must be http(s)://, git://, ssh://, or git@host:path", ""},
      {"URL naming the parent", "clone", R"({"url":"https://example.com/team/.."})", 200,
       "git URL \"https://example.com/team/..\" does not name a repository directory", ""},
      {"URL naming the base", "clone", R"({"url":"https://example.com/team/."})", 200,
       "git URL \"https://example.com/team/.\" does not name a repository directory", ""},
  };
  for (const auto& c : cases) {
    auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("error"), c.error) << c.name;
    EXPECT_EQ(r.text("code"), c.code) << c.name;
    EXPECT_EQ(r.body.find("success")->asBool(), false) << c.name;
  }
  // No clone refusal made the clone base.
  EXPECT_FALSE(base::fsx::stat(gitGenericCloneBase()).has_value());

  // The try-lock is taken before the operation name is judged.
  auto held = acquireGitRepositoryLock(app);
  ASSERT_TRUE(held);
  // Without the held lock "frobnicate" would be answered with 200 and "Invalid git operation", as
  // in the table above; here it gets the same 409 as the real operations.
  for (const char* route : {"frobnicate", "fetch", "checkout"}) {
    auto busy = post(route, on(app, R"("command":"main")"));
    EXPECT_EQ(busy.status, 409) << route;
    EXPECT_EQ(busy.text("code"), "GIT_BUSY") << route;
  }
  // Reading operations take no lock.
  EXPECT_EQ(post("status", on(app)).body.find("success")->asBool(), true);
  (*held)();

  // This is git's own lock file and not the try-lock, which is free again by now. An empty file is
  // enough, and the refusal names it in its details.
  write(app + "/.git/index.lock", "");
  auto locked = post("fetch", on(app));
  EXPECT_EQ(locked.status, 409) << locked.raw;
  EXPECT_EQ(locked.text("code"), "GIT_INDEX_LOCKED");
  EXPECT_THAT(details(locked), HasSubstr("index.lock"));
  EXPECT_TRUE(lockFree()) << "the refusal left the try-lock taken";
}

TEST_P(GitGenericAPITest, RightsOfOtherRoles) {
  // The "gitter" role holds both git permissions, so for its two accounts the difference comes
  // from their access level, "read" or "write", and not from the role.
  ScopedEnv roles{{"TOLVANE_ROLES_JSON", R"({"gitter":{"name":"Gitter","permissions":["git:read","git:write"]}})"}};
  ASSERT_TRUE(loadRoleSettings());
  // Destroyed before `roles`, while the variable would still be set, so it unsets the variable
  // itself before reloading. Otherwise the reload would read the "gitter" role again and leave it
  // for later tests.
  struct RestoreRoles {
    ~RestoreRoles() {
      ::unsetenv("TOLVANE_ROLES_JSON");
      (void)loadRoleSettings();
    }
  } restore;
  // This account has write access, yet its role lacks the git permissions, so the refusals below
  // come from the role.
  const std::string developer = userWithGit("dev", "write", "developer");
  const std::string reader = userWithGit("reader", "read", "gitter");
  const std::string writer = userWithGit("writer", "write", "gitter");

  auto noRead = post("status", on(app), developer);
  EXPECT_EQ(noRead.status, 403);
  EXPECT_EQ(noRead.text("error"), "Required permission: git:read");
  // An operation nobody knows is held to the write permission, and the permission is judged before
  // the name, so this account never gets to "Invalid git operation".
  EXPECT_EQ(post("frobnicate", on(app), developer).text("error"), "Required permission: git:write");

  auto readOnly = post("log", on(app), reader);
  EXPECT_EQ(readOnly.status, 403);
  // The role grants git:read, but the account's "read" level narrows it further: log is refused
  // although it changes nothing.
  EXPECT_EQ(readOnly.text("error"), "Git read access only allows git status");

  // The git:write permission is not enough for a clone, which would create a project that is
  // assigned to nobody.
  auto clone = post("clone", R"({"url":")" + daemon->url("app.git") + R"("})", writer);
  EXPECT_EQ(clone.status, 403);
  EXPECT_EQ(clone.text("error"), "Only administrators can clone unassigned projects");

  // Their git goes to the project sandbox, which this platform lacks.
  testing::RecordingGit recording;
  auto confined = post("status", on(app), reader);
  EXPECT_EQ(confined.status, 200) << confined.raw;
  EXPECT_EQ(confined.text("error"), "git status failed: Project terminal requires an OS sandbox; this platform is unsupported");
  EXPECT_EQ(confined.body.find("success")->asBool(), false);
  // Nothing was started at all: when the sandbox is missing, the operation fails and does not fall
  // back to running git unconfined.
  EXPECT_FALSE(recording.started());
}

TEST_P(GitGenericAPITest, AdministratorsCloneUnderTheCloneBase) {
  const std::string base = gitGenericCloneBase();
  const std::string body = R"({"url":")" + daemon->url("app.git") + R"("})";
  auto first = post("clone", body);
  EXPECT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.find("success")->asBool(), true) << first.raw;
  EXPECT_EQ(first.text("message"), "Git clone completed");
  // The directory name comes from the URL, app.git giving "app" under the clone base.
  EXPECT_EQ(git(base + "/app", {"rev-parse", "--abbrev-ref", "HEAD"}), "main");

  ::testing::internal::CaptureStdout();
  // The same URL leads to the same, now filled, directory, so git itself refuses. The message
  // still says "completed"; the failure shows only in `success` and `error`.
  auto again = post("clone", body);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("success")->asBool(), false);
  EXPECT_EQ(again.text("message"), "Git clone completed");
  EXPECT_THAT(again.text("error"), HasSubstr("git clone failed: "));
  EXPECT_THAT(again.text("error"), HasSubstr("already exists and is not an empty directory"));
  // The path in the notice is the clone base, which exists since the first clone, and not the
  // "app" directory that git complains about.
  EXPECT_THAT(printed, HasSubstr("Directory already exists: " + base + "\n"));
}

TEST_P(GitGenericAPITest, PullGuardConflictsAndMaskedOutput) {
  // An untracked file is enough for the guard. The refusal answers 200 with a code of its own,
  // unlike the 409 of a lock or a conflict.
  write(app + "/local.txt", "uncommitted\n");
  auto dirty = post("pull", on(app));
  EXPECT_EQ(dirty.status, 200) << dirty.raw;
  EXPECT_EQ(dirty.text("code"), "git_sync_blocked");
  EXPECT_EQ(dirty.text("error"), "Git pull paused: commit or stash the working tree before synchronization");
  EXPECT_EQ(dirty.data().find("dirty")->asBool(), true);
  ASSERT_EQ(::unlink((app + "/local.txt").c_str()), 0);

  // A clean tree pulls.
  auto pulled = post("pull", on(app));
  EXPECT_EQ(pulled.body.find("success")->asBool(), true) << pulled.raw;

  mergeWithConflict();
  // The tree is in the middle of a merge, so git refuses to switch branches. The route reports the
  // merge state as the error and keeps git's own words in the data.
  auto checkout = post("checkout", on(app, R"("command":"side")"));
  EXPECT_EQ(checkout.status, 409) << checkout.raw;
  EXPECT_EQ(checkout.text("code"), "GIT_MERGE_CONFLICT");
  EXPECT_EQ(checkout.text("error"),
            "git merge stopped with 1 conflicted file(s); resolve them, then continue or abort");
  EXPECT_THAT(std::string(*checkout.data().asString()), HasSubstr("resolve your current index"));
  // Git does not commit while files are unmerged, so the commit further down needs the merge out
  // of the way.
  git(app, {"merge", "--abort"});

  // Output that shows the deployment token is masked.
  ScopedEnv credential{{"TOLVANE_GIT_USERNAME", "deploy"},
                       {"TOLVANE_GIT_PASSWORD", "tok-9f8e7d6c5b"},
                       {"TOLVANE_GIT_HOST", "git.example.com"}};
  // The password is put into a commit message so that git log prints it. --allow-empty spares a
  // file change that would serve no purpose.
  git(app, {"commit", "-q", "--allow-empty", "-m", "rotate tok-9f8e7d6c5b"});
  auto log = post("log", on(app));
  ASSERT_TRUE(log.data().asString()) << log.raw;
  EXPECT_THAT(std::string(*log.data().asString()), HasSubstr("rotate ***"));
  // Looks at the whole raw answer, so the token may not show up in a member other than the data
  // either.
  EXPECT_THAT(log.raw, Not(HasSubstr("tok-9f8e7d6c5b")));

  auto ws = terminal();
  ASSERT_TRUE(ws);
  send(*ws, gitMessage("log", app));
  auto ran = streamed(*ws);
  ASSERT_GE(ran.size(), 3u);
  // Message 0 is "start" and log lists the newest commit first, so the commit just made is in the
  // first output message. The size check above makes this index valid.
  EXPECT_THAT(ran[1].message(), HasSubstr("rotate ***"));
  for (const auto& m : ran) EXPECT_THAT(m.raw, Not(HasSubstr("tok-9f8e7d6c5b")));
}

TEST_P(GitGenericAPITest, StalledRemoteEndsAtTheCommandLimit) {
  ScopedTuning limit{{"TOLVANE_COMMAND_TIMEOUT", "1s"}};
  SilentListener stalled;
  // Fetch now connects to the silent listener and waits for an answer that never comes, so only
  // the one-second limit can end it.
  git(app, {"remote", "set-url", "origin", stalled.url("app.git")});

  auto r = post("fetch", on(app));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.find("success")->asBool(), false);
  EXPECT_EQ(r.text("message"), "Git fetch completed");
  EXPECT_EQ(r.text("error"), "git fetch timed out after 1s and was terminated");
  // An ASSERT and not an EXPECT, because the streamed fetch below would be refused as busy if the
  // lock were still taken.
  ASSERT_TRUE(lockFree()) << "the try-lock outlived the run";

  auto ws = terminal();
  ASSERT_TRUE(ws);
  send(*ws, gitMessage("fetch", app));
  // A timed-out stream sends its error behind "complete", so one more message is read and
  // "complete" is the last but one.
  auto ran = streamed(*ws, 1);
  EXPECT_EQ(ran.front().type(), "start");
  EXPECT_EQ(str(ran.front().v, "command"), "git fetch");
  EXPECT_EQ(ran[ran.size() - 2].type(), "complete");
  EXPECT_EQ(ran.back().type(), "error");
  // The socket's text adds the hint about the setting to the sentence that the HTTP route gives
  // alone.
  EXPECT_EQ(ran.back().message(),
            "git fetch timed out after 1s and was terminated. If this is expected for your workload, raise "
            "TOLVANE_COMMAND_TIMEOUT.");
}

TEST_P(GitGenericAPITest, StreamedOperations) {
  auto ws = terminal();
  ASSERT_TRUE(ws);

  send(*ws, gitMessage("status", app));
  auto status = streamed(*ws);
  ASSERT_GE(status.size(), 3u);
  EXPECT_EQ(status.front().type(), "start");
  EXPECT_EQ(str(status.front().v, "command"), "git status");
  // The id starts with the operation's name, and every message of the run carries the same one,
  // which lets a client match output to its process.
  const std::string id = str(status.front().v, "process_id");
  EXPECT_TRUE(id.starts_with("git_status_")) << id;
  EXPECT_EQ(status[1].message(), "On branch main");
  for (const auto& m : status) EXPECT_EQ(str(m.v, "process_id"), id) << m.raw;
  EXPECT_EQ(status.back().v.find("exit_code")->asInt64(), 0);
  // By the time "complete" is read, the process must already be gone from the table of active
  // ones.
  EXPECT_EQ(lookupActiveProcess(id), nullptr);

  // Refusals end the operation: no "complete" follows them.
  struct Refusal {
    std::string message, error;
  } refusals[] = {
      {gitMessage("status", "/etc"), "directory is outside your allowed project paths"},
      {gitMessage("frobnicate", app), "Invalid git operation"},
      {gitMessage("checkout", app, R"("command":"-b")"), "branch must not start with '-'"},
      {gitMessage("clone", "/etc", R"("url":"ext::sh")"), "git URL scheme \"ext::\" is not allowed"},
      {gitMessage("clone", "/etc", R"("url":"https://example.com/a.git")"),
       "clone destination is outside your allowed project paths"},
  };
  // Each refusal is exactly a "start" and an "error". An extra message would be read as the next
  // row's "start" and fail there. The two clone rows also show the order of checks: with /etc as
  // the destination in both, the bad URL scheme is reported first.
  for (const auto& r : refusals) {
    send(*ws, r.message);
    EXPECT_EQ(read(*ws).type(), "start") << r.error;
    Msg refused = read(*ws);
    EXPECT_EQ(refused.type(), "error") << r.error;
    EXPECT_EQ(refused.message(), r.error);
  }
  // Does for the last row what the next row does for the others: its first message must be the
  // "start" of this status.
  send(*ws, gitMessage("status", app));
  EXPECT_EQ(read(*ws).type(), "start") << "a refusal was followed by more than its error";

  // Drains the rest of the status run, so that the next read is the answer to the pull.
  readUntil(*ws, "complete");

  write(app + "/local.txt", "uncommitted\n");
  send(*ws, gitMessage("pull", app));
  EXPECT_EQ(read(*ws).type(), "start");
  // Unlike a terminal "execute", a git_operation has sent its "start" before the guard speaks. The
  // repository's state comes in "git_status", where the HTTP route puts it in the data.
  Msg blocked = read(*ws);
  EXPECT_EQ(blocked.message(), "Git pull paused: commit or stash the working tree before synchronization");
  EXPECT_EQ(str(blocked.v, "code"), "git_sync_blocked");
  EXPECT_EQ(str(blocked.v, "git_intent"), "pull");
  EXPECT_EQ(blocked.v.find("git_status")->find("dirty")->asBool(), true);
  ASSERT_EQ(::unlink((app + "/local.txt").c_str()), 0);

  write(app + "/.git/index.lock", "");
  send(*ws, gitMessage("fetch", app));
  EXPECT_EQ(read(*ws).type(), "start");
  Msg locked = read(*ws);
  EXPECT_EQ(str(locked.v, "code"), "GIT_INDEX_LOCKED");
  EXPECT_THAT(base::json::encode(*locked.v.find("data")), HasSubstr("index.lock"));
  ASSERT_EQ(::unlink((app + "/.git/index.lock").c_str()), 0);

  mergeWithConflict();
  send(*ws, gitMessage("checkout", app, R"("command":"side")"));
  // This time git runs and fails, so the stream does reach "complete", with an exit code other
  // than 0, and one git_state message describing the conflict follows it.
  auto conflicted = streamed(*ws, 1);
  EXPECT_NE(conflicted[conflicted.size() - 2].v.find("exit_code")->asInt64(), 0);
  const Msg& state = conflicted.back();
  EXPECT_EQ(state.type(), "git_state");
  EXPECT_EQ(str(state.v, "code"), "GIT_MERGE_CONFLICT");
  EXPECT_EQ(state.message(), "git merge stopped with 1 conflicted file(s); resolve them, then continue or abort");
  EXPECT_THAT(base::json::encode(*state.v.find("data")), HasSubstr("conflict.txt"));
}

TEST_P(GitGenericAPITest, AStreamedFetchHoldsTheTryLockUntilKilled) {
  SilentListener stalled;
  git(app, {"remote", "set-url", "origin", stalled.url("app.git")});
  auto ws = terminal();
  ASSERT_TRUE(ws);
  send(*ws, gitMessage("fetch", app));
  Msg start = read(*ws);
  const std::string id = str(start.v, "process_id");
  ASSERT_TRUE(id.starts_with("git_fetch_")) << start.raw;
  // The "start" message does not prove that the process has its pid yet, and the kill below needs
  // one. The lookup may also give null at first, hence the check of p.
  ASSERT_TRUE(waitUntil([&] {
    auto p = lookupActiveProcess(id);
    return p && p->pid() > 0;
  }));

  // The lock is shared by both ways in: a pull over HTTP is refused while the fetch of the socket
  // is still waiting.
  auto busy = post("pull", on(app));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text("code"), "GIT_BUSY");

  // The remote never answers, so the fetch cannot have ended by itself and the lookup still finds
  // it.
  ASSERT_TRUE(lookupActiveProcess(id)->process().kill());
  auto rest = readUntil(*ws, "complete");
  // A killed process still gets its "complete", with exit_code -1 in place of a code of git's own.
  EXPECT_EQ(rest.back().v.find("exit_code")->asInt64(), -1);
  EXPECT_EQ(lookupActiveProcess(id), nullptr);
  EXPECT_TRUE(lockFree()) << "the try-lock outlived the stream";
}

TEST_P(GitGenericAPITest, TerminalPullsPassTheSyncGuard) {
  auto ws = terminal();
  ASSERT_TRUE(ws);
  // A plain command line as typed in the terminal, not a git_operation message; the guard has to
  // recognise the pull from the command and its arguments.
  const std::string pull = R"({"type":"execute","command":"git","args":["pull"],"workdir":)" +
                           base::json::encode(app) + "}";
  write(app + "/local.txt", "uncommitted\n");
  send(*ws, pull);
  // The very first message is the error: a guarded command is refused before any "start" is sent.
  Msg blocked = read(*ws);
  EXPECT_EQ(blocked.type(), "error");
  EXPECT_EQ(blocked.message(), "Git pull paused: commit or stash the working tree before synchronization");
  EXPECT_EQ(str(blocked.v, "code"), "git_sync_blocked");
  EXPECT_EQ(str(blocked.v, "git_intent"), "pull");
  EXPECT_EQ(blocked.v.find("git_status")->find("dirty")->asBool(), true);

  // Nothing was started: the next message belongs to the next command.
  ASSERT_EQ(::unlink((app + "/local.txt").c_str()), 0);
  send(*ws, pull);
  auto ran = readUntil(*ws, "complete");
  EXPECT_EQ(ran.front().type(), "start");
  EXPECT_EQ(str(ran.front().v, "command"), "git pull");
  EXPECT_EQ(ran.back().v.find("exit_code")->asInt64(), 0) << ran.back().raw;

  // A remote that cannot be asked stops the pull too.
  daemon->stop();
  // The tree is clean again, so the stopped daemon is the only reason left for a refusal. The code
  // differs from that of a dirty tree, and the cause follows the fixed opening of the message.
  send(*ws, pull);
  Msg unrefreshed = read(*ws);
  EXPECT_EQ(str(unrefreshed.v, "code"), "git_sync_preflight_failed");
  EXPECT_THAT(unrefreshed.message(), HasSubstr("Git pull paused: unable to refresh the repository status: "));
}

// TEST_P only defines patterns. Without an instantiation none of the tests above would run, and
// GoogleTest reports such a suite as a failure by default.
TOLVANE_INSTANTIATE_SQLITE_TEST_SUITE(GitGenericAPITest);

}  // namespace
}  // namespace tolvane::test
