/*
 * Checks how update versions are ordered, then drives the real update checker and its HTTP
 * handlers against a loopback TLS server. A test publishes files with serve(), starts a check
 * through runCycle(), the background loop or a handler, and reads the result from Status() or the
 * decoded JSON reply. The handlers reach the checker through a process-wide pointer, so a test
 * that calls them registers its checker first, and TearDown clears it. The server answers on other
 * threads, so the published files and recorded requests share one mutex, and two gates freeze a
 * reply in flight for the concurrency tests.
 */
#include "install/update_checker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fsx/fsx.h"
#include "base/http/recorder.h"
#include "base/sched/test_support.h"
#include "base/text/time.h"
#include "install/startup_bootstrap.h"
#include "server/config_env.h"
#include "server/platform.h"
#include "server/server_test_support.h"
#include "support/executable.h"
#include "support/loopback_http_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using base::sched::testing::eventually;
using base::sched::testing::Gate;
using base::sched::testing::LogLines;
using base::sched::testing::ManualScheduler;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

TEST(UpdateVersions, OrderAsReleasesDo) {
  struct Case {
    std::string a, b;
    int want;
  };
  // A missing patch counts as zero, build metadata after "+" is ignored, and a prerelease sorts
  // below its release. Prerelease parts compare one by one: "2" against "10" gives -1 because both
  // are numbers, while as text "2" would come last. A number sorts below a word, so rc.9 comes
  // before rc.a, and a list that runs out first is the lower one.
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.3", "1.3.0", 0},
      {"1.3.0", "1.3.0-rc.1", 1},
      {"1.3.0-alpha", "1.3.0-alpha.1", -1},
      {"1.3.0-alpha.1", "1.3.0-beta", -1},
      {"1.3.0-2", "1.3.0-10", -1},
      {"1.3.0-rc.9", "1.3.0-rc.a", -1},
      {"1.3.0+build.5", "1.3.0", 0},
      {"1.3.0-rc.1+x", "1.3.0-rc.1+y", 0},
      {"1.0.0-rc", "1.0.0-rc.1", -1},
      {"2.0.0", "10.0.0", -1},
      // Numbers past 64 bits or with leading zeros still compare as numbers.
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},
      {"1.0.0-007", "1.0.0-7", 0},
      // Not in the release form: compared as text, and "v" sorts after every digit.
      {"v1.4.0", "1.3.20", 1},
      {"1.3.20", "v1.4.0", -1},
      {" 1.4.0", "1.3.20", -1},
      {"1.4", "1.4.x", -1},
  };
  // Each pair is also compared the other way round, since an ordering whose sign does not flip
  // with its arguments could offer an update in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(compareUpdateVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareUpdateVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // The release form needs two or three numeric parts, and a dash must be followed by something. A
  // core number too large for 64 bits is rejected, unlike a prerelease number of that size, which
  // the table above still orders.
  EXPECT_FALSE(parseUpdateVersion("1").has_value());
  EXPECT_FALSE(parseUpdateVersion("1.2.3.4").has_value());
  EXPECT_FALSE(parseUpdateVersion("1.2-").has_value());
  EXPECT_FALSE(parseUpdateVersion("99999999999999999999.0").has_value());
  // The missing patch reads as 0, and the empty part between the two dots is kept as its own entry
  // rather than dropped.
  auto v = parseUpdateVersion("1.3-rc..1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->patch, 0);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "", "1"}));
}

// A release server over TLS from a test CA, serving files by path and
// recording every request.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<testing::TestCa>();
    caFile_ = dir_.path() + "/ca.pem";
    ASSERT_TRUE(base::fsx::writeFile(caFile_, ca_->certPem()).has_value());
    // The certificate path and the cleared version variable must be in place before
    // loadEnvironmentConfig() runs. Trust in the test CA is what lets the checker's TLS connection
    // to the loopback server succeed.
    env_.set("SSL_CERT_FILE", caFile_);
    env_.set("TOLVANE_APP_VERSION", std::nullopt);
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    server_ = LoopbackHttpServer::startTcp(
        [this](const LoopbackRequest& req, LoopbackResponse& res, const base::Context& stopping) {
          Reply reply;
          {
            // The reply is copied out under the lock and the lock is dropped before any waiting.
            // Holding it through a frozen reply would block serve() and requests() on the test
            // thread. The lookup uses the exact request target, so an unpublished path answers
            // 404.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            reply = files_.contains(req.target) ? files_[req.target] : Reply{404, "not found"};
          }
          // Opening held_ tells the test that the request has arrived. The server thread then
          // stays here until release_ opens.
          if (reply.hold) {
            held_.open();
            (void)release_.wait();
            (void)stopping;
          }
          res.status = reply.status;
          res.body = reply.body;
        },
        "127.0.0.1", ca_->issueLoopback());
    staging_ = dir_.path() + "/staging";
    ASSERT_TRUE(base::fsx::mkdirAll(staging_, 0755).has_value());
    // updateStagingDir is a replaceable global, so the old function is kept for TearDown to put
    // back. Its replacement owns a copy of the path and does not refer to the fixture.
    savedStagingDir_ = updateStagingDir;
    updateStagingDir = [dir = staging_] { return dir; };
  }

  // release_ opens first, so that a server thread still frozen after a failed test can finish
  // before the server is destroyed. The registered checker is a local of the test body and is
  // already gone by now, hence the reset to null.
  void TearDown() override {
    release_.open();
    setCurrentUpdateChecker(nullptr);
    updateStagingDir = savedStagingDir_;
    setApplyUpdateStep({});
    // The server's callback uses the mutex, the maps and the gates, which are declared after
    // server_ and would therefore be destroyed before it. Destroying the server here ends that use
    // while they still exist.
    server_.reset();
  }

  struct Reply {
    int status = 200;
    std::string body;
    bool hold = false;  // wait for `release_` before answering
  };

  // Replaces whatever the path served before, starting with the next request. A request already
  // being held keeps the reply it copied.
  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(reply);
  }
  // The artifacts text is pasted in unquoted, so it must itself be a JSON array. The unknown
  // "extra" key makes every successful parse also prove that unrecognised fields are tolerated.
  // Doubled braces are how fmt writes a literal brace.
  static std::string manifest(std::string_view version, std::string_view artifacts = "[]") {
    return fmt::format(
        R"({{"schemaVersion":1,"product":"tolvane","version":"{}","channel":"stable","releaseDate":"2026-12-01",)"
        R"("notes":["Faster checks","Fixes"],"artifacts":{},"extra":true}})",
        version, artifacts);
  }
  // Returns a copy, so a test can inspect it while the server goes on recording.
  std::vector<LoopbackRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string base() const { return server_->url("/releases"); }

  // The zero default interval means no background loop, so such tests trigger their checks
  // themselves. Published versions are judged against the running version 1.3.20.
  updateCheckerOptions options(std::string channel = "stable", base::Duration interval = {}) {
    return updateCheckerOptions{.releaseBaseURL = base(), .channel = std::move(channel), .interval = interval,
                                .runningVersion = "1.3.20"};
  }

  // Puts the outcome file where the handlers look for it through updateStagingDir. A failed
  // assertion leaves only this helper, and the calling test carries on.
  void writeOutcome(const std::string& json) {
    ASSERT_TRUE(base::fsx::writeFile(staging_ + "/apply-outcome.json", json).has_value());
  }

  struct Reply2 {
    int status;
    nlohmann::json body;
  };
  // Runs the handler directly on the calling thread with a recorder, without routing or a socket,
  // so it has returned by the time the reply is read. With exceptions turned off, a body that is
  // not JSON parses to a discarded value.
  static Reply2 call(void (*handler)(base::http::ResponseWriter&, base::http::Request&), std::string_view method,
                     std::string_view target) {
    auto req = base::http::newRequest(method, target);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    return {rec.status(), nlohmann::json::parse(rec.body(), nullptr, false)};
  }

  testing::TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<testing::TestCa> ca_;
  std::string caFile_;
  std::string staging_;
  std::function<std::string()> savedStagingDir_;
  std::unique_ptr<LoopbackHttpServer> server_;
  // Guards files_ and requests_, which the test and the server threads both touch.
  std::mutex mu_;
  std::map<std::string, Reply> files_;
  std::vector<LoopbackRequest> requests_;
  // Opened by the server once a held request has arrived.
  Gate held_;
  Gate release_;
};

TEST_F(UpdateTest, FirstCycleFillsTheStatus) {
  serve("/releases/stable.json", {200, manifest("1.4.0")});
  updateChecker checker(options());
  const auto before = checker.Status();
  EXPECT_FALSE(before.manager.update_available.has_value());
  // Before the first cycle update_available is written as null, which keeps "not checked yet"
  // apart from false, "no update". Empty strings are left out altogether, and even the running
  // version appears only after a cycle.
  EXPECT_EQ(base::json::encode(before),
            R"({"manager":{"update_available":null},"channel":"stable","release_base_url":")" + base() + R"("})");

  ASSERT_TRUE(checker.runCycle(base::Context::background()));
  const auto s = checker.Status();
  EXPECT_EQ(s.manager.running_version, "1.3.20");
  EXPECT_EQ(s.manager.latest_version, "1.4.0");
  EXPECT_EQ(s.manager.notes, (std::vector<std::string>{"Faster checks", "Fixes"}));
  EXPECT_EQ(s.manager.release_date, "2026-12-01");
  EXPECT_EQ(s.manager.update_available, std::optional<bool>(true));
  EXPECT_EQ(s.manager.check_error, "");
  // The time must parse as RFC 3339 and be given in UTC, which the trailing Z marks.
  auto at = base::text::parseRFC3339(s.last_checked_at);
  ASSERT_TRUE(at.has_value()) << s.last_checked_at;
  EXPECT_TRUE(s.last_checked_at.ends_with("Z"));

  // One cycle costs exactly one request.
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/releases/stable.json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tolvane-Manager-UpdateChecker");

  // The same version published: no update, and no error.
  serve("/releases/stable.json", {200, manifest("1.3.20")});
  ASSERT_TRUE(checker.runCycle(base::Context::background()));
  EXPECT_EQ(checker.Status().manager.update_available, std::optional<bool>(false));
}

TEST_F(UpdateTest, ChannelFileAndBaseAddress) {
  serve("/releases/beta.json", {200, manifest("1.5.0-beta.1")});
  // The channel name picks the file: "beta" leads to beta.json under the base address.
  updateChecker beta(options("beta"));
  ASSERT_TRUE(beta.runCycle(base::Context::background()));
  EXPECT_EQ(beta.Status().manager.latest_version, "1.5.0-beta.1");
  EXPECT_EQ(requests().back().target, "/releases/beta.json");

  serve("/releases/dev.json", {200, manifest("1.5.0-dev")});
  // Extra slashes where the base and the file name meet collapse into one, so "/releases//" and
  // "/dev.json" still request /releases/dev.json.
  auto m = fetchUpdateManifest(base::Context::background(), {}, base() + "//", "/dev.json");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(requests().back().target, "/releases/dev.json");
}

TEST_F(UpdateTest, FailedChecksKeepTheErrorAndNoVerdict) {
  const std::string url = base() + "/stable.json";
  // A manifest of exactly the limit, padded with blanks after the value.
  std::string exact = manifest("1.4.0");
  // The limit is 1048576 bytes, as the error text below shows. Blanks after a JSON value are
  // legal, so the padded manifest still parses at exactly that size, and one more blank turns it
  // into the failing case.
  exact.resize(kUpdateManifestLimit, ' ');
  struct Case {
    std::string name;
    Reply reply;
    std::string wantError;  // a prefix when it ends in "…"
  };
  // One checker goes through all the cases. The success comes last, so it also shows that the
  // error left by the case before it is cleared. A version made only of blanks counts as missing.
  const std::vector<Case> cases = {
      {"not found", {404, "missing"}, "fetch " + url + ": HTTP 404"},
      {"over the limit", {200, exact + " "}, "fetch " + url + ": response exceeds 1048576 bytes"},
      {"not JSON", {200, "<html>oops</html>"}, "parse " + url + ": …"},
      {"wrong type", {200, R"({"version":140})"}, "parse " + url + ": …"},
      {"blank version", {200, R"({"version":"  "})"}, url + " did not publish a version"},
      {"exactly the limit", {200, exact}, ""},
  };
  updateChecker checker(options());
  for (const auto& c : cases) {
    serve("/releases/stable.json", c.reply);
    // A new capture for each case keeps a line logged by an earlier one from satisfying the check
    // below.
    LogLines log;
    // runCycle() returns true for a failed check as well: it reports that the cycle ran, not that
    // a manifest was read.
    ASSERT_TRUE(checker.runCycle(base::Context::background()));
    const auto s = checker.Status();
    if (c.wantError.empty()) {
      EXPECT_EQ(s.manager.check_error, "") << c.name;
      EXPECT_EQ(s.manager.update_available, std::optional<bool>(true)) << c.name;
      continue;
    }
    // The JSON parser's own wording is not pinned down, so only the start is compared. The
    // ellipsis takes three bytes in UTF-8, which is why 3 is cut off.
    if (c.wantError.ends_with("…")) {
      EXPECT_TRUE(s.manager.check_error.starts_with(c.wantError.substr(0, c.wantError.size() - 3)))
          << c.name << ": " << s.manager.check_error;
    } else {
      EXPECT_EQ(s.manager.check_error, c.wantError) << c.name;
    }
    // A failure leaves the verdict unset rather than false, since nothing is known about newer
    // releases. The running version and the time of the attempt are recorded all the same.
    EXPECT_FALSE(s.manager.update_available.has_value()) << c.name;
    EXPECT_EQ(s.manager.latest_version, "") << c.name;
    EXPECT_EQ(s.manager.running_version, "1.3.20") << c.name;
    EXPECT_FALSE(s.last_checked_at.empty()) << c.name;
    EXPECT_TRUE(log.has("update checker: Manager check failed: " + s.manager.check_error)) << c.name;
  }
}

TEST_F(UpdateTest, DisabledCheckerRunsOnlyOnRequest) {
  serve("/releases/stable.json", {200, manifest("1.4.0")});
  ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  auto opts = options();
  opts.scheduler = &scheduler;
  opts.pool = &pool;
  updateChecker checker(opts);
  LogLines log;
  checker.start();
  EXPECT_TRUE(log.has("update checker: disabled by TOLVANE_UPDATE_CHECK_INTERVAL=0"));
  // A loop would have left a timer with the manual scheduler, so a count of zero shows that
  // start() set nothing going.
  EXPECT_EQ(scheduler.count(), 0u);
  checker.wake();  // no loop: nothing happens
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(checker.Status().manager.update_available.has_value());
  EXPECT_TRUE(checker.Status().last_checked_at.empty());

  setCurrentUpdateChecker(&checker);
  // The handler runs the cycle before it replies, so the verdict is already in the body even
  // though no loop exists.
  auto r = call(updateCheckHandler, "POST", "/api/updates/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["message"], "");
  EXPECT_EQ(r.body["data"]["manager"]["update_available"], true);
  EXPECT_EQ(requests().size(), 1u);
  checker.Stop(base::Context::background());  // returns at once: no loop
}

TEST_F(UpdateTest, LoopRunsAtStartOnEachTickAndOnWake) {
  serve("/releases/stable.json", {200, manifest("1.4.0")});
  ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  auto opts = options("stable", 6h);
  opts.scheduler = &scheduler;
  opts.pool = &pool;
  updateChecker checker(opts);
  checker.start();
  // The server counts a request before answering it, so the count alone does not mean the status
  // is filled in. The next timer is set once the cycle is over, and waiting for it as well makes
  // the following read dependable.
  ASSERT_TRUE(eventually([&] { return requests().size() == 1 && scheduler.count() == 1; }));
  EXPECT_EQ(checker.Status().manager.update_available, std::optional<bool>(true));

  // Fires the pending timer by hand, so the six hours never have to pass.
  scheduler.fireNext();  // the interval has passed
  ASSERT_TRUE(eventually([&] { return requests().size() == 2 && scheduler.count() == 1; }));

  // A wake runs a cycle at once; a second wake while the first is pending
  // or running adds at most one more.
  checker.wake();
  ASSERT_TRUE(eventually([&] { return requests().size() == 3 && scheduler.count() == 1; }));

  // A cycle in flight when the loop stops is cancelled and still recorded.
  serve("/releases/stable.json", {200, manifest("1.5.0"), true});
  checker.wake();
  // The stop must come while the fetch is under way, otherwise there would be nothing to cancel.
  ASSERT_TRUE(held_.wait());
  std::thread releaser([&] {
    // The stop below cancels the fetch; the held reply is let go only
    // afterwards so that the cancellation is what ends the cycle.
    (void)eventually([&] { return checker.Status().manager.check_error != ""; });
    release_.open();
  });
  checker.Stop(base::Context::background());
  releaser.join();
  // Had the held reply ended the cycle instead, its valid 1.5.0 manifest would have left
  // check_error empty.
  EXPECT_NE(checker.Status().manager.check_error.find("context canceled"), std::string::npos)
      << checker.Status().manager.check_error;
  // A stopped loop leaves no timer behind.
  EXPECT_EQ(scheduler.count(), 0u);
}

TEST_F(UpdateTest, ManualChecksNeverWaitForEachOther) {
  serve("/releases/stable.json", {200, manifest("1.4.0"), true});
  updateChecker checker(options());
  setCurrentUpdateChecker(&checker);
  Reply2 first;
  std::thread t([&] { first = call(updateCheckHandler, "POST", "/api/updates/check"); });
  // The first check is now frozen inside its fetch, so the second is certain to overlap it.
  ASSERT_TRUE(held_.wait());
  // This call returns while the first is still held, and so must not wait for it. It answers 200
  // with the status as it stands, where the verdict is still null because no cycle has finished.
  auto second = call(updateCheckHandler, "POST", "/api/updates/check");
  // The first check cannot finish before this, so it has to come ahead of the join.
  release_.open();
  t.join();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body["success"], true);
  EXPECT_EQ(second.body["message"], "A check is already in progress");
  EXPECT_TRUE(second.body["data"]["manager"]["update_available"].is_null());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["message"], "");
  EXPECT_EQ(first.body["data"]["manager"]["latest_version"], "1.4.0");
}

TEST_F(UpdateTest, StatusCarriesTheApplyOutcome) {
  updateChecker checker(options());
  setCurrentUpdateChecker(&checker);
  auto none = call(updateStatusHandler, "GET", "/api/updates/status");
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.body["data"].contains("last_apply"));
  EXPECT_EQ(none.body["data"]["channel"], "stable");

  writeOutcome(R"({"status":"rolled_back","message":"health check failed","from_version":"1.3.20",)"
               R"("to_version":"1.4.0","timestamp":"2026-12-01T10:00:00Z"})");
  // The same checker now reports the outcome without having run a cycle, so the file is read when
  // the status is requested.
  auto some = call(updateStatusHandler, "GET", "/api/updates/status");
  EXPECT_EQ(some.body["data"]["last_apply"]["status"], "rolled_back");
  EXPECT_EQ(some.body["data"]["last_apply"]["to_version"], "1.4.0");

  // An unreadable outcome must not take the status page down: last_apply is left out, the reply
  // stays 200 and exactly one line is logged.
  writeOutcome("not json");
  LogLines log;
  auto broken = call(updateStatusHandler, "GET", "/api/updates/status");
  EXPECT_EQ(broken.status, 200);
  EXPECT_FALSE(broken.body["data"].contains("last_apply"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update status: read apply outcome: ")) << lines[0];
}

TEST_F(UpdateTest, ApplyRefusesWhileAnApplyRuns) {
  // The manifest offers a newer version with a windows/amd64 artifact, so a request that gets past
  // the in-progress check reaches the apply step. No step is installed here, and the default one
  // answers 500 with the unsupported text. In this test 500 therefore means "not blocked".
  serve("/releases/stable.json",
        {200, manifest("1.4.0", R"([{"target":"windows-amd64","goos":"windows","goarch":"amd64",)"
                                R"("filename":"tolvane.exe","path":"/x","size":5,"sha256":"ab"}])")});
  updateChecker checker(options());
  setCurrentUpdateChecker(&checker);
  const auto now = std::chrono::system_clock::now();
  auto applying = [&](std::string ts) {
    writeOutcome(R"({"status":"applying","from_version":"1.3.20","to_version":"1.4.0","timestamp":")" + ts + "\"}");
  };
  struct Case {
    std::string name;
    std::string timestamp;
    int want;
  };
  // The cut-off lies between 9 and 11 minutes, and each side leaves a minute of slack for a slow
  // run. An "applying" record older than that no longer blocks, so an apply that died halfway
  // cannot shut out later ones for good. A timestamp in the future still blocks, and one that
  // cannot be parsed does not.
  const Case cases[] = {
      {"9 minutes old", base::text::formatRFC3339(now - 9min), 409},
      {"in the future", base::text::formatRFC3339(now + 5min), 409},
      {"11 minutes old", base::text::formatRFC3339(now - 11min), 500},
      {"unparsable", "yesterday", 500},
  };
  for (const auto& c : cases) {
    applying(c.timestamp);
    auto r = call(updateApplyHandler, "POST", "/api/updates/apply");
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.body["success"], false) << c.name;
    if (c.want == 409) {
      EXPECT_EQ(r.body["error"], "An update is already being applied. Wait for it to finish, then try again.");
    } else {
      EXPECT_EQ(r.body["error"], std::string(kUpdateApplyUnsupportedDetail)) << c.name;
    }
  }

  // Another status, or an outcome that is not JSON, does not block either.
  writeOutcome(R"({"status":"success","timestamp":")" + base::text::formatRFC3339(now) + "\"}");
  // Only the status "applying" blocks; a "success" stamped this very moment does not.
  EXPECT_EQ(call(updateApplyHandler, "POST", "/api/updates/apply").status, 500);
  writeOutcome("{");
  LogLines log;
  EXPECT_EQ(call(updateApplyHandler, "POST", "/api/updates/apply").status, 500);
  EXPECT_TRUE(log.lines().at(0).starts_with("update apply: check in-progress state: ")) << log.lines().at(0);
}

TEST_F(UpdateTest, ApplyAnswersEachStep) {
  const std::string url = base() + "/stable.json";
  // The Linux artifact comes first, so taking the first entry instead of matching the platform
  // would show up in appliedTarget.
  const std::string windows = R"([{"target":"linux-amd64","goos":"linux","goarch":"amd64"},)"
                              R"({"target":"windows-amd64","goos":"windows","goarch":"amd64","size":7}])";
  ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  auto opts = options("stable", 6h);
  opts.scheduler = &scheduler;
  opts.pool = &pool;
  updateChecker checker(opts);
  setCurrentUpdateChecker(&checker);
  checker.start();
  ASSERT_TRUE(eventually([&] { return scheduler.count() == 1; }));  // the first cycle is done

  int applied = 0;
  std::string appliedTarget;
  // Stands in for the real installation and records how often it ran and for which artifact. It
  // refers to locals of this test, so it must not be called after the test ends; TearDown removes
  // it.
  setApplyUpdateStep([&](const base::Context&, const updateReleaseManifest&, const updateArtifact& a) {
    ++applied;
    appliedTarget = a.target;
    return base::Result<void>{};
  });

  struct Case {
    std::string name;
    Reply reply;
    int wantStatus;
    std::string wantText;  // message on success, error otherwise
  };
  // "newer" must stay last, because the earlier cases expect that nothing has been applied yet.
  // 1.3.9 is older than 1.3.20 since 9 is less than 20, although as text it would sort after it. A
  // release without a matching artifact and a failed fetch both answer 502.
  const std::vector<Case> cases = {
      {"same version", {200, manifest("1.3.20", windows)}, 200, "Already up to date."},
      {"older version", {200, manifest("1.3.9", windows)}, 200, "Already up to date."},
      {"only linux", {200, manifest("1.4.0", R"([{"goos":"linux","goarch":"amd64"}])")}, 502,
       "Release 1.4.0 does not publish an artifact for windows/amd64."},
      {"fetch fails", {404, ""}, 502, "fetch release manifest: fetch " + url + ": HTTP 404"},
      {"newer", {200, manifest("1.4.0", windows)}, 202, "Update to 1.4.0 started."},
  };
  for (const auto& c : cases) {
    serve("/releases/stable.json", c.reply);
    // Taken anew for each case, because the earlier cases have already added requests of their
    // own.
    const std::size_t before = requests().size();
    auto r = call(updateApplyHandler, "POST", "/api/updates/apply");
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(r.body["success"], c.wantStatus < 300) << c.name;
    EXPECT_EQ(c.wantStatus < 300 ? r.body["message"] : r.body["error"], c.wantText) << c.name;
    if (c.wantStatus == 200) {
      EXPECT_EQ(r.body["data"]["running_version"], "1.3.20") << c.name;
      EXPECT_EQ(r.body["data"]["latest_version"], nlohmann::json::parse(c.reply.body)["version"]) << c.name;
      EXPECT_EQ(applied, 0) << c.name;
    }
    if (c.wantStatus == 202) {
      EXPECT_EQ(r.body["data"], nlohmann::json::parse(R"({"from_version":"1.3.20","to_version":"1.4.0"})"));
      EXPECT_EQ(applied, 1);
      EXPECT_EQ(appliedTarget, "windows-amd64");
      // The checker runs a cycle at once: one fetch for the apply, one for it.
      EXPECT_TRUE(eventually([&] { return requests().size() == before + 2 && scheduler.count() == 1; }));
    }
  }
  checker.Stop(base::Context::background());
}

TEST_F(UpdateTest, OneApplyAtATime) {
  serve("/releases/stable.json", {200, manifest("1.4.0", R"([{"goos":"windows","goarch":"amd64"}])")});
  updateChecker checker(options());
  setCurrentUpdateChecker(&checker);
  // inStep shows that the first apply has entered the step, and leaveStep keeps it there while the
  // second one is tried.
  Gate inStep;
  Gate leaveStep;
  setApplyUpdateStep([&](const base::Context&, const updateReleaseManifest&, const updateArtifact&) {
    inStep.open();
    (void)leaveStep.wait();
    return base::Result<void>(base::fail(unsupportedPlatformError(std::string(kUpdateApplyUnsupportedDetail))));
  });
  Reply2 first;
  std::thread t([&] { first = call(updateApplyHandler, "POST", "/api/updates/apply"); });
  ASSERT_TRUE(inStep.wait());
  // No outcome file exists in this test, so the 409 comes from a lock inside the process and not
  // from an "applying" record.
  auto second = call(updateApplyHandler, "POST", "/api/updates/apply");
  leaveStep.open();
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["error"], "An update is already being applied. Wait for it to finish, then try again.");
  EXPECT_EQ(first.status, 500);
  // The lock is free again once the first reply is written.
  setApplyUpdateStep({});
  auto third = call(updateApplyHandler, "POST", "/api/updates/apply");
  // A lock still held would give 409 here. 500 shows that the failed first apply released it and
  // that this request got as far as the default step.
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(third.body["error"], std::string(kUpdateApplyUnsupportedDetail));
}

}  // namespace
}  // namespace tolvane
