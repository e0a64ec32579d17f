/*
 * Exercises the target runners end to end, with real requests to a loopback server, real bash
 * processes and real files. The webhook tests compare what the server received with what the
 * outcome reports. The command tests cover a run that outlives its shell and one killed from
 * outside. The fixture at the end sets up a database store, a managed root directory and a runtime
 * identity, which the file repair checks depend on.
 */
#include "scheduler/task_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fsx/fsx.h"
#include "notify/operations_events.h"
#include "server/config_env.h"
#include "server/runtime_identity.h"
#include "server/server_test_support.h"
#include "store/store_test_support.h"
#include "support/executable.h"
#include "support/loopback_http_server.h"
#include "terminal/active_processes.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using namespace std::chrono_literals;

// Keeps what each request brought.
struct Recorder {
  // Guards `seen`, which is filled from the server's handler while the test body reads it.
  std::mutex mu;
  std::vector<LoopbackRequest> seen;
  void add(const LoopbackRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  }
};

TEST(SchedulerWebhook, SendsExactlyWhatIsConfiguredAndReportsTheReply) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  Recorder recorder;
  auto server = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const base::Context&) {
    recorder.add(req);
    if (req.target == "/missing") {
      res.status = 404;
      res.body = "no such hook";
    } else if (req.target == "/big") {
      // 2 MiB, twice the bound, so the client has to cut the reply.
      res.body = std::string(2 << 20, 'b');
    } else {
      res.body = "done";
    }
  });

  // The padded lower-case method, the lower-case header name and the "Host" entry each check one
  // normalisation: PUT, X-Token, and the header being left out.
  const TargetOutcome put = runSchedulerWebhook(server->url("/hook"), " put ",
                                                {{"x-token", "abc"}, {"Host", "elsewhere.example"}}, R"({"a":1})", 30s);
  EXPECT_EQ(put.stdoutText, "PUT " + server->url("/hook") + " -> 200 OK\ndone");
  EXPECT_EQ(put.exitCode, 200);
  EXPECT_FALSE(put.error.has_value());
  EXPECT_EQ(put.stderrText, "");
  {
    // Held only inside this block. The handler takes the same lock, so keeping it during the next
    // request would block the reply.
    std::lock_guard lock(recorder.mu);
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(recorder.seen.size(), 1u);
    const LoopbackRequest& got = recorder.seen[0];
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.body, R"({"a":1})");
    EXPECT_EQ(got.header("X-Token"), "abc");
    // Nothing of the client's own: no Content-Type or Expect for the body,
    // and the host is the URL's.
    EXPECT_FALSE(got.hasHeader("Content-Type"));
    EXPECT_FALSE(got.hasHeader("Expect"));
    EXPECT_NE(got.header("Host"), "elsewhere.example");
  }

  // An empty method must go out as POST, which the request line in the expected stdout confirms.
  // The body is kept for a failed status too.
  const TargetOutcome missing = runSchedulerWebhook(server->url("/missing"), "", {}, "", 30s);
  EXPECT_EQ(missing.exitCode, 404);
  EXPECT_EQ(missing.stderrText, "webhook returned 404 Not Found");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message(), "webhook returned 404 Not Found");
  EXPECT_EQ(missing.stdoutText, "POST " + server->url("/missing") + " -> 404 Not Found\nno such hook");

  // At most 1 MiB of the reply is kept.
  const TargetOutcome big = runSchedulerWebhook(server->url("/big"), "GET", {}, "", 30s);
  // Includes the newline that joins the status line to the body, so the expected size is this
  // prefix plus exactly 1,048,576 bytes.
  const std::string head = "GET " + server->url("/big") + " -> 200 OK\n";
  EXPECT_EQ(big.exitCode, 200);
  EXPECT_FALSE(big.error.has_value());
  EXPECT_EQ(big.stdoutText.size(), head.size() + (1u << 20));

  // Header fields and methods that would change the request on the wire are
  // refused before anything is sent.
  struct Refused {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string error;
  };
  // Taken before the refused calls; an unchanged count afterwards proves that none of them reached
  // the server.
  const int before = server->requestCount();
  // The explicit length 3 keeps the NUL inside the second value; built from the literal alone, the
  // string would end after "a". The space in "G T" would split the request line into one part too
  // many.
  for (const Refused& c : std::vector<Refused>{
           {"POST", {{"X-A", "1\r\nX-Injected: yes"}}, R"(invalid header field value for "X-A")"},
           {"POST", {{"X-A", std::string("a\0b", 3)}}, R"(invalid header field value for "X-A")"},
           {"POST", {{"X A", "1"}}, R"(invalid header field name "X A")"},
           {"G T", {}, R"(invalid method "G T")"},
       }) {
    const TargetOutcome o = runSchedulerWebhook(server->url("/hook"), c.method, c.headers, "", 30s);
    EXPECT_EQ(o.exitCode, 0) << c.error;
    ASSERT_TRUE(o.error.has_value()) << c.error;
    EXPECT_EQ(o.error->message(), c.error);
    // A refused request carries its message in stderr as well as in the error, with exit code 0
    // since no status was received.
    EXPECT_EQ(o.stderrText, c.error);
  }
  EXPECT_EQ(server->requestCount(), before);
}

TEST(SchedulerWebhook, HTTPSThroughTheTrustedRootsAndTheLimit) {
  testing::TempDir dir;
  testing::TestCa ca;
  const std::string caFile = dir.path() + "/ca.pem";
  ASSERT_TRUE(base::fsx::writeFile(caFile, ca.certPem()).has_value());
  // Must be in place before the first request and stay until the last, so that the server's
  // certificate, issued by the test's own authority, is accepted.
  ScopedEnv trust{{"SSL_CERT_FILE", caFile}};
  auto server = LoopbackHttpServer::startTcp(
      [](const LoopbackRequest& req, LoopbackResponse& res, const base::Context& stopping) {
        // Holds the reply back until `stopping` ends, so the client's limit of 1 s is what
        // finishes the exchange.
        if (req.target == "/slow") stopping.wait();
        res.body = "secure";
      },
      "127.0.0.1", ca.issueLoopback());
  const TargetOutcome ok = runSchedulerWebhook(server->url("/hook"), "POST", {}, "", 30s);
  EXPECT_EQ(ok.exitCode, 200);
  EXPECT_EQ(ok.stdoutText, "POST " + server->url("/hook") + " -> 200 OK\nsecure");

  // No part of the reply arrives in time, so the outcome is a timeout with exit code 0. Had body
  // bytes come in first, the run would have counted by its status instead.
  const TargetOutcome slow = runSchedulerWebhook(server->url("/slow"), "POST", {}, "", 1s);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_TRUE(slow.error.has_value());
  EXPECT_EQ(slow.exitCode, 0);
}

TEST(SchedulerCommand, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  // The background sleep keeps the pipes open after bash has exited 0: the
  // run ends 3 s later, failed with the wait-delay error, keeping what was
  // written before.
  const TargetOutcome o =
      runSchedulerCommand("", "test-grandchild", "/bin/bash", {"-c", "echo started; sleep 60 & exit 0"}, 5min);
  EXPECT_EQ(o.stdoutText, "started\n");
  // The 5 min limit is far beyond the 3 s pipe wait, so only that wait can have ended the run.
  EXPECT_FALSE(o.timedOut);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.error->message(), "exec: WaitDelay expired before I/O complete");
  // The command wrote nothing to stderr, so the error's text takes its place.
  EXPECT_EQ(o.stderrText, "exec: WaitDelay expired before I/O complete");
  // bash itself exited 0, and that code is kept although the run carries an error. Checking the
  // exit code alone would miss this failure.
  EXPECT_EQ(o.exitCode, 0);
}

TEST(SchedulerCommand, ARunIsListedAmongRunningOperationsAndItsKillEndsIt) {
  const std::string id = "scheduler-task-3-run-9";
  LogCapture log;
  TargetOutcome o;
  std::thread run([&] { o = runSchedulerCommand("", id, "/bin/bash", {"-c", "exec sleep 60"}, 5min); });

  // The entry appears once the child runs, with its process id.
  ActiveProcessRef entry;
  // Polls for at most 6000 rounds of 10 ms, about a minute, and needs a positive process id, not
  // just an entry.
  for (int i = 0; i < 6000 && (entry == nullptr || entry->pid() <= 0); ++i) {
    std::this_thread::sleep_for(10ms);
    entry = lookupActiveProcess(id);
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_GT(entry->pid(), 0);
  EXPECT_EQ(entry->argv(), (std::vector<std::string>{"/bin/bash", "-c", "exec sleep 60"}));
  ASSERT_TRUE(entry->process().kill().has_value());
  // The other thread writes `o`, so it may be read only after this join.
  run.join();

  // Killed from outside, not at its limit: a failure, and the entry is gone.
  EXPECT_FALSE(o.timedOut);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(o.stderrText, "signal: killed");
  EXPECT_EQ(lookupActiveProcess(id), nullptr);
  bool logged = false;
  for (const auto& line : log.lines) {
    // The text stops at "duration=" because the time varies from run to run; "dir=-" is how the
    // log shows the blank directory.
    logged = logged || line.find("exec: /bin/bash -c exec sleep 60 dir=- status=error exit=-1 duration=") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
}

class ExecutableTargetTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    // The base set-up may have skipped or failed, in which case `store` cannot be relied on below.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
    setManagedRootPath(root.path());
    // Repairs happen only for a console that knows which account it runs as.
    auto identity = resolveRuntimeIdentity();
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    setRuntimeIdentity(*identity);
  }
  // Undoes the process-wide root and user store before the base class tears down the database that
  // the user store works on.
  void TearDown() override {
    setManagedRootPath("");
    (void)exchangeUserStore(nullptr);
    test::StoreTest::TearDown();
  }

  // A copy of /bin/true with `mode`.
  std::string binary(const std::string& dir, const std::string& name, mode_t mode) {
    fs::create_directories(dir);
    const std::string p = dir + "/" + name;
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    // Sets the mode explicitly, because `copy_file` brings over the permissions of /bin/true,
    // which include the execute bits these tests need to be missing.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // The configuration holds only a path, so these runs also go through the default source type
  // "existing".
  TaskSchedule task(const std::string& path) {
    TaskSchedule t;
    t.ID = 7;
    t.Name = "tool";
    t.TargetType = "binary";
    t.TargetConfig = base::json::Raw(base::json::encode(base::json::Value::object().set("path", path)));
    return t;
  }

  std::vector<OperationsEvent> repairs() {
    auto list = ListOperationsEvents(base::Context::background(), *store, {.EventType = "task.exec.repair"});
    EXPECT_TRUE(list.has_value());
    // A failed listing has already been reported above; the empty list lets the caller's own
    // checks go on.
    return list.value_or(std::vector<OperationsEvent>{});
  }

  testing::TempDir root;
  // A separate directory beside `root`, for files that must not be repaired.
  testing::TempDir outside;
};

TEST_P(ExecutableTargetTest, ABinaryWithoutExecuteBitsIsRepairedOnlyInsideTheRoot) {
  const std::string inside = binary(root.path() + "/bin", "tool", 0640);
  const TargetOutcome ran = executeTaskTarget("test-op", 1, 30s, task(inside));
  // The streamed message is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(ran.error.has_value()) << ran.error->message();
  EXPECT_EQ(ran.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(inside.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 becomes 0740: only the owner gains execute, and group
  // and others keep what they had.
  EXPECT_EQ(st.st_mode & 07777, 0740u);
  auto events = repairs();
  // Exactly one event: the repair happened while the file was being prepared, so the start
  // succeeded and no retry added a second.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "SUCCESS");
  EXPECT_NE(events[0].Detail.find(inside), std::string::npos) << events[0].Detail;
  EXPECT_NE(events[0].Detail.find("0740"), std::string::npos) << events[0].Detail;

  const std::string away = binary(outside.path(), "tool", 0640);
  const TargetOutcome refused = executeTaskTarget("test-op", 2, 30s, task(away));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->message().find("outside its managed root"), std::string::npos) << refused.error->message();
  ASSERT_EQ(::stat(away.c_str(), &st), 0);
  // The refusal must leave the file as it was, still 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = root.path() + "/bin/link";
  // The link points at the file already repaired to 0740, so the refusal below comes from the link
  // itself and not from missing execute bits.
  fs::create_symlink(inside, link);
  const TargetOutcome linked = executeTaskTarget("test-op", 3, 30s, task(link));
  ASSERT_TRUE(linked.error.has_value());
  EXPECT_NE(linked.error->message().find("symbolic link"), std::string::npos) << linked.error->message();

  // Saving a configuration applies the same link rule as running it, so such a target is refused
  // before it is ever scheduled.
  auto prepared = prepareTaskTargetConfig("binary", R"({"path":")" + link + R"("})");
  EXPECT_FALSE(prepared.has_value());
  auto kept = prepareTaskTargetConfig("binary", R"({"path":")" + inside + R"("})");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The default source type is written out, while the empty arguments and working directory are
  // left out of the encoding.
  EXPECT_EQ(*kept, R"({"path":")" + inside + R"(","source_type":"existing"})");
}

// Parameterised tests run only once instantiated; this supplies the database parameter of the
// `TEST_P` above.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ExecutableTargetTest);

}  // namespace
}  // namespace tolvane
