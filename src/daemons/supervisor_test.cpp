// The supervisor with real children: small shell scripts written into a
// managed root at test time, a SQLite store published as the process's
// store (for relaunches and events), and shrunk timings. Tests wait for
// events and states, never for a fixed time to pass before they assert.
#include "daemons/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "base/text/strings.h"
#include "server/config_env.h"
#include "store/store_test_support.h"
#include "support/executable.h"
#include "terminal/active_processes.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True while `pid` names a live process (a zombie counts as gone).
bool alive(int pid) {
  // Signal 0 only probes. Without the check on `pid`, 0 would address the test's own process group
  // and always succeed, and -1 would address every process it may signal.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // The state letter follows the command name, which is in parentheses and may itself contain ")",
  // so the last one counts: in "42 (a) b) Z 1" the letter is two places after the second ")". An
  // unreadable or short line leaves the pid counted as alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Gives each test a database, a scratch root and short timings. The store, root, timings and
// supervisor registry are process-wide, so two of these tests must not run at once in one process.
class SupervisorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own SetUp, so it has to be
    // checked here before `store` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
    setManagedRootPath(root.path());
    DaemonSupervisorTimings t;
    // With these two values ten relaunches wait 10, 20, 40, 80, 160, 320 and then four times 600
    // ms, about 3 s in all.
    t.firstRelaunchDelay = 10ms;
    t.longestRelaunchDelay = 600ms;
    // Far longer than a test's run, so the failure count is not cleared unless a test shortens
    // this.
    t.resetRunTime = 5min;
    // A restart takes its grace from here, and the test with a daemon that ignores SIGTERM has to
    // sit it out.
    t.stopGrace = 200ms;
    t.killWait = 5s;
    t.pipeWait = 500ms;
    t.shutdownGrace = 2s;
    setDaemonSupervisorTimings(t);
  }
  // Stops the daemons first, while the store, the root and the timings they were started with are
  // still in place, and only then puts the process-wide settings back.
  void TearDown() override {
    for (const Daemon& d : daemons) {
      (void)stopManagedDaemon(200ms, d);
      // Comes after the stop: dropping the entry first would leave the stop without the process it
      // has to signal.
      forgetManagedDaemon(d.ID);
    }
    // An empty initialiser takes the struct's member defaults, which are the console's timings.
    setDaemonSupervisorTimings({});
    (void)exchangeUserStore(nullptr);
    setManagedRootPath("");
    StoreTest::TearDown();
  }

  // A script under the managed root, mode 0750.
  std::string script(const std::string& name, const std::string& body) {
    // The temporary stream below is destroyed at the end of its statement, so the script is
    // flushed and closed before its mode is set and before anything runs it.
    const fs::path p = fs::path(root.path()) / name;
    std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(p, fs::perms(0750));
    return p.string();
  }

  // Only builds the path. Tests use it for files their scripts write and for one that must not
  // exist.
  std::string file(const std::string& name) const { return (fs::path(root.path()) / name).string(); }

  // Stores a record and returns a copy with its id. A second copy goes into `daemons`, which is
  // how TearDown finds what to stop, so tests should make their daemons here.
  Daemon create(const std::string& name, const std::string& path, bool managed = true) {
    Daemon d;
    d.Name = name;
    // The running number keeps unit names distinct within a test, such as "stopped-0.service" and
    // "unmanaged-1.service".
    d.UnitName = name + "-" + std::to_string(daemons.size()) + ".service";
    d.SourceType = "existing";
    d.TargetKind = "script";
    d.ExecutablePath = path;
    d.Managed = managed;
    d.CreatedBy = "root";
    auto id = CreateDaemon(ctx, *store, d);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed insert goes on with id 0.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    d.ID = id.value_or(0);
    daemons.push_back(d);
    return d;
  }

  // Polls `done` until it holds; fails the test after 30 s.
  bool waitFor(const std::function<bool()>& done, std::string_view what) {
    // A steady clock, so that a change of the system time can neither shorten nor stretch the
    // limit.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        // Marks the test failed but does not end it; callers wrap the call in ASSERT_TRUE when the
        // following lines depend on the condition.
        ADD_FAILURE() << "timed out waiting for " << what;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Counts the daemon's events of one type. `extra` is raw SQL put straight after the last
  // condition, so it has to begin with " AND".
  int64_t events(const Daemon& d, std::string_view type, std::string_view extra = "") {
    return count(fmt::format("SELECT COUNT(*) FROM operations_events WHERE resource_type = 'daemon' AND "
                             "resource_id = {} AND event_type = '{}'{}",
                             d.ID, type, extra));
  }
  // The highest id is taken as the newest event.
  std::string lastDetail(const Daemon& d, std::string_view type) {
    return text(fmt::format("SELECT detail FROM operations_events WHERE resource_id = {} AND event_type = '{}' "
                            "ORDER BY id DESC LIMIT 1",
                            d.ID, type));
  }
  std::string lastStatus(const Daemon& d, std::string_view type) {
    return text(fmt::format("SELECT status FROM operations_events WHERE resource_id = {} AND event_type = '{}' "
                            "ORDER BY id DESC LIMIT 1",
                            d.ID, type));
  }

  // A file that does not exist yet reads as an empty string, which the polls for pid and marker
  // files rely on.
  static std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir root;
  std::vector<Daemon> daemons;
};

TEST(DaemonRelaunchDelay, DoublesFromTheFirstDelayUpToTheLongest) {
  const DaemonSupervisorTimings t;
  // Index 5 gives 1 s shifted left by 5, which is 32 s; index 6 would give 64 s and is capped at
  // 60.
  const std::vector<int> seconds = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  for (int previous = 0; previous < static_cast<int>(seconds.size()); ++previous) {
    EXPECT_EQ(daemonRelaunchDelay(previous, t), std::chrono::seconds(seconds[previous])) << previous;
  }
  // In nanoseconds, a second shifted left by 63 loses all its bits and becomes 0, so comparing the
  // shifted value with the cap would not be enough.
  EXPECT_EQ(daemonRelaunchDelay(63, t), 60s);
  EXPECT_EQ(daemonRelaunchDelay(40, t), 60s);  // the shift would overflow
}

TEST(BoundedDaemonOutput, KeepsTheFirst64KiBAndMarksTheCut) {
  boundedDaemonOutput out;
  out.Write(std::string(65530, 'a'));
  EXPECT_EQ(out.String().size(), 65530u);
  // Only six of these ten bytes fit below 65536. The write is split rather than dropped whole, so
  // "012345" is kept and "6789" is cut.
  out.Write("0123456789");
  const std::string s = out.String();
  EXPECT_EQ(s.substr(0, 65536), std::string(65530, 'a') + "012345");
  EXPECT_EQ(s.substr(65536), "\n... (truncated)");
  out.Write("more");
  // The marker is added when the text is read, not stored, so further writes after the cut neither
  // repeat it nor change the result.
  EXPECT_EQ(out.String(), s);
}

TEST(DaemonCommandSummary, NamesWhatRuns) {
  Daemon d;
  d.UnitName = "web.service";
  EXPECT_EQ(daemonCommandSummary(d), "systemctl <action> web.service");
  // The unit name stays set from here on, so the following checks also show that an executable
  // path takes precedence over it.
  d.ExecutablePath = "/srv/run.sh";
  d.TargetKind = "script";
  // The second argument contains a blank and is shown without quotes, so the summary is for
  // reading and cannot be split back into arguments.
  d.Arguments = {"--port", "80 81"};
  EXPECT_EQ(daemonCommandSummary(d), "/bin/bash /srv/run.sh --port 80 81");
  d.TargetKind = "binary";
  d.Arguments.clear();
  EXPECT_EQ(daemonCommandSummary(d), "/srv/run.sh");
}

TEST_P(SupervisorTest, StartRunsTrackedProcessAndRefusesASecond) {
  const Daemon d = create("ticker", script("tick.sh", "while true; do sleep 0.05; done"));
  daemonActionResult started = startManagedDaemon(d);
  ASSERT_TRUE(started.ok()) << started.error->message();
  EXPECT_EQ(started.status.State, "active");
  EXPECT_EQ(started.status.SubState, "running");
  EXPECT_EQ(started.status.Message, "ticker is running under the Manager service account.");
  // Follows from the record's managed flag, which `create` sets by default; an unmanaged daemon
  // reads "manager".
  EXPECT_EQ(started.status.UnitFileState, "manager-autostart");
  EXPECT_TRUE(started.status.Enabled);
  EXPECT_FALSE(started.status.StartedAt.empty());
  const int pid = static_cast<int>(started.status.PID);
  EXPECT_TRUE(alive(pid));
  // A started daemon is also listed among the active processes, under "daemon-" and its id, and
  // leaves that list once stopped.
  ActiveProcessRef tracked = lookupActiveProcess("daemon-" + std::to_string(d.ID));
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->pid(), pid);
  EXPECT_TRUE(managedDaemonRunning(d.ID));

  // The refusal carries a full status with the first pid, which shows that the running process was
  // left alone.
  daemonActionResult again = startManagedDaemon(d);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->message(), "ticker is already running");
  EXPECT_EQ(again.status.PID, pid);

  // The script sets no trap, so SIGTERM ends it well inside the 5 s and no force-kill is reported.
  daemonActionResult stopped = stopManagedDaemon(5s, d);
  ASSERT_TRUE(stopped.ok()) << stopped.error->message();
  EXPECT_EQ(stopped.status.State, "inactive");
  EXPECT_EQ(stopped.status.SubState, "dead");
  EXPECT_EQ(stopped.status.Message, "ticker is stopped.");
  EXPECT_EQ(stopped.status.PID, 0);
  EXPECT_FALSE(stopped.status.ForceKilled);
  EXPECT_TRUE(waitFor([&] { return !alive(pid); }, "the stopped process to go"));
  EXPECT_EQ(lookupActiveProcess("daemon-" + std::to_string(d.ID)), nullptr);
  EXPECT_EQ(events(d, "daemon.exit"), 0);  // a planned exit is not reported
}

TEST_P(SupervisorTest, KilledDaemonIsReportedAndRelaunched) {
  const Daemon d = create("ticker", script("tick.sh", "while true; do sleep 0.05; done"));
  daemonActionResult started = startManagedDaemon(d);
  ASSERT_TRUE(started.ok()) << started.error->message();
  const int first = static_cast<int>(started.status.PID);

  // The kill action of the running-operations list.
  ActiveProcessRef tracked = lookupActiveProcess("daemon-" + std::to_string(d.ID));
  ASSERT_NE(tracked, nullptr);
  // This kill goes past the supervisor's own stop, so the exit counts as unplanned and leads to a
  // relaunch.
  ASSERT_TRUE(tracked->process().kill().has_value());

  // The relaunch event is the last step of the sequence, so the checks on the exit event need no
  // wait of their own.
  ASSERT_TRUE(waitFor([&] { return events(d, "daemon.supervisor.restart") == 1; }, "the relaunch"));
  EXPECT_EQ(lastStatus(d, "daemon.exit"), "failed");
  // A process ended by a signal has no exit code of its own and is recorded with -1.
  EXPECT_EQ(count(fmt::format("SELECT exit_code FROM operations_events WHERE resource_id = {} AND "
                              "event_type = 'daemon.exit'",
                              d.ID)),
            -1);
  EXPECT_TRUE(lastDetail(d, "daemon.exit").starts_with("exited with code -1 after ")) << lastDetail(d, "daemon.exit");
  EXPECT_EQ(lastStatus(d, "daemon.supervisor.restart"), "active");
  // The first number is the run of failures since the last reset, the second the total, which a
  // reset does not clear. Here both are 1.
  EXPECT_EQ(lastDetail(d, "daemon.supervisor.restart"),
            "relaunched after 1 consecutive failure(s); 1 supervisor restart(s) in total");

  daemonServiceStatus s = managedDaemonStatus(d);
  EXPECT_EQ(s.State, "active");
  EXPECT_NE(s.PID, first);
  EXPECT_TRUE(alive(static_cast<int>(s.PID)));
  EXPECT_EQ(s.RestartCount, 1);
  ASSERT_TRUE(s.LastExitCode.has_value());
  EXPECT_EQ(*s.LastExitCode, -1);
  EXPECT_FALSE(s.LastExitAt.empty());
  EXPECT_FALSE(s.NextRestartAt.empty());  // when the relaunch was due
}

TEST_P(SupervisorTest, CrashLoopOpensTheBreakerAfterTenRelaunches) {
  const std::string starts = file("starts");
  const std::string mode = file("mode");
  std::ofstream(mode) << "crash";
  // Every run appends its start time in nanoseconds before it looks at the mode, so crashing runs
  // leave a line too. The mode file lets the same script crash first and stay up later.
  const Daemon d = create("flappy", script("flap.sh", "date +%s%N >> " + starts + "\n"
                                                      "if [ \"$(cat " + mode + ")\" = crash ]; then exit 0; fi\n"
                                                      "while true; do sleep 0.05; done"));
  ASSERT_TRUE(startManagedDaemon(d).ok());
  ASSERT_TRUE(waitFor([&] { return events(d, "daemon.crashloop") == 1; }, "the breaker"));

  // The first start and ten relaunches make eleven runs, and each of them exits; the eleventh exit
  // opens the breaker instead of arming another timer.
  EXPECT_EQ(events(d, "daemon.exit"), 11);
  EXPECT_EQ(events(d, "daemon.exit", " AND status = 'inactive'"), 11);  // exit 0 is a failure too
  EXPECT_EQ(events(d, "daemon.supervisor.restart"), 10);
  EXPECT_EQ(lastDetail(d, "daemon.crashloop"),
            "gave up after 10 consecutive failures; issue Start to reset the circuit breaker");
  daemonServiceStatus s = managedDaemonStatus(d);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.SubState, "crash-loop");
  EXPECT_EQ(s.SupervisorState, "crash-loop");
  EXPECT_EQ(s.RestartCount, 10);
  // No relaunch is pending once the breaker is open, so there is no time to show.
  EXPECT_EQ(s.NextRestartAt, "");
  EXPECT_EQ(s.Message,
            "flappy is in a crash loop: the supervisor gave up after 10 consecutive failures. Start it again to reset.");

  // Each relaunch came no sooner than its delay (10 ms doubling to 600 ms).
  std::vector<int64_t> at;
  std::istringstream lines(readFile(starts));
  for (int64_t t = 0; lines >> t;) at.push_back(t);
  ASSERT_EQ(at.size(), 11u);
  const DaemonSupervisorTimings t = daemonSupervisorTimings();
  for (std::size_t i = 1; i < at.size(); ++i) {
    // The gap before run i follows i - 1 earlier failures: the first must be at least 10 ms, the
    // seventh 600 ms (640 capped). Only the lower bound is checked, as a busy machine may add any
    // delay. The script's nanoseconds are compared directly with the duration's count.
    EXPECT_GE(at[i] - at[i - 1], daemonRelaunchDelay(static_cast<int>(i - 1), t).count()) << i;
  }

  // Start resets the breaker; the restart count stays.
  std::ofstream(mode, std::ios::trunc) << "run";
  daemonActionResult again = startManagedDaemon(d);
  ASSERT_TRUE(again.ok()) << again.error->message();
  EXPECT_EQ(again.status.State, "active");
  // A start clears the consecutive failures but not this total, so the ten relaunches still show
  // while the supervisor state is back to "idle".
  EXPECT_EQ(again.status.RestartCount, 10);
  EXPECT_EQ(again.status.SupervisorState, "idle");
}

TEST_P(SupervisorTest, ALongRunStartsTheSequenceAgain) {
  DaemonSupervisorTimings t = daemonSupervisorTimings();
  // Has to lie between the length of the crashing runs and the 0.5 s of run 3. It is set before
  // the start so that it applies from the first run on.
  t.resetRunTime = 300ms;
  setDaemonSupervisorTimings(t);
  const std::string runs = file("runs");
  // Runs 1 and 2 crash at once, run 3 lasts past the reset time, run 4 stays.
  const Daemon d = create("phased", script("phase.sh", "echo x >> " + runs + "\n"
                                                       "n=$(wc -l < " + runs + ")\n"
                                                       "if [ $n -le 2 ]; then exit 1; fi\n"
                                                       "if [ $n -eq 3 ]; then sleep 0.5; exit 1; fi\n"
                                                       "while true; do sleep 0.05; done"));
  ASSERT_TRUE(startManagedDaemon(d).ok());
  ASSERT_TRUE(waitFor([&] { return events(d, "daemon.supervisor.restart") == 3; }, "three relaunches"));
  // Runs 1 and 2 bring the failure count to 2. Run 3 lasts 0.5 s, past the 300 ms, so the count is
  // cleared and its own exit counts as failure 1, while the total goes on to 3.
  EXPECT_EQ(lastDetail(d, "daemon.supervisor.restart"),
            "relaunched after 1 consecutive failure(s); 3 supervisor restart(s) in total");
}

TEST_P(SupervisorTest, UnmanagedExitIsReportedOnceAndStaysDown) {
  const Daemon oneshot = create("oneshot", script("once.sh", "exit 3"), false);
  // Each line is 50 digits and a line break, so 1400 of them make 71400 bytes, more than the 65536
  // that are kept.
  const Daemon noisy = create("noisy", script("noisy.sh", "for i in $(seq 1 1400); do "
                                                          "printf '%050d\\n' $i >&2; done; exit 2"),
                              false);
  ASSERT_TRUE(startManagedDaemon(oneshot).ok());
  ASSERT_TRUE(startManagedDaemon(noisy).ok());
  ASSERT_TRUE(waitFor([&] { return events(oneshot, "daemon.exit") == 1 && events(noisy, "daemon.exit") == 1; },
                      "both exits"));

  daemonServiceStatus s = managedDaemonStatus(oneshot);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.SubState, "exited");
  EXPECT_EQ(s.Message, "oneshot exited with code 3: exit status 3");
  EXPECT_EQ(s.UnitFileState, "manager");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.SupervisorState, "idle");
  EXPECT_EQ(lastStatus(oneshot, "daemon.exit"), "failed");

  // 70 KiB of standard error: the first 64 KiB are kept, the tail marks the
  // cut, and line breaks become blanks.
  const std::string detail = lastDetail(noisy, "daemon.exit");
  EXPECT_TRUE(detail.starts_with("exited with code 2 after ")) << detail;
  // The event shows only the end of the kept text, with "…" in front for what was left out. The
  // truncation marker stands at that end, so both marks appear.
  EXPECT_NE(detail.find("; stderr: … "), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with(" ... (truncated)")) << detail;
  EXPECT_EQ(detail.find('\n'), std::string::npos);

  // Stopping a daemon whose process has ended clears the failure, keeps the exit.
  daemonActionResult stopped = stopManagedDaemon(1s, oneshot);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.status.Message, "oneshot is stopped.");
  ASSERT_TRUE(stopped.status.LastExitCode.has_value());
  EXPECT_EQ(*stopped.status.LastExitCode, 3);

  // Both daemons were created unmanaged, so their failures lead to no relaunch.
  EXPECT_EQ(events(oneshot, "daemon.supervisor.restart"), 0);
  EXPECT_EQ(events(noisy, "daemon.supervisor.restart"), 0);
}

TEST_P(SupervisorTest, AGrandchildHoldingTheOutputDoesNotHoldTheExitReport) {
  const std::string pidFile = file("grandchild.pid");
  // The background sleep inherits the script's output streams and keeps them open after the script
  // has exited. Reading them to the end would take 30 s; the supervisor gives up after the pipe
  // wait, here 500 ms.
  const Daemon d = create("parent", script("parent.sh", "sleep 30 & echo $! > " + pidFile + "\nexit 0"), false);
  ASSERT_TRUE(startManagedDaemon(d).ok());
  ASSERT_TRUE(waitFor([&] { return events(d, "daemon.exit") == 1; }, "the exit report"));
  // The script writes this file before it exits, so it is complete once the exit is reported.
  const int grandchild = std::atoi(readFile(pidFile).c_str());
  EXPECT_TRUE(alive(grandchild));  // the report did not wait for it
  EXPECT_EQ(lastStatus(d, "daemon.exit"), "inactive");
  // Ends the sleep now instead of leaving it for its 30 s. The check matters: an unreadable pid
  // file gives 0, and a kill of pid 0 would hit the test's own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST_P(SupervisorTest, StopForceKillsADaemonThatIgnoresTermAndItsChildren) {
  const std::string childFile = file("child.pid");
  // An ignored signal stays ignored in child programs, so the background sleep survives SIGTERM as
  // well and only SIGKILL to the group ends it. Its pid is written after the trap is set, so a
  // filled file also proves that the trap is in place.
  const std::string body = "trap '' TERM\nsleep 1000 & echo $! > " + childFile + "\nwhile true; do sleep 0.05; done";
  const Daemon d = create("ticker", script("stubborn.sh", body));
  ASSERT_TRUE(startManagedDaemon(d).ok());
  ASSERT_TRUE(waitFor([&] { return !readFile(childFile).empty(); }, "the child"));
  const int child = std::atoi(readFile(childFile).c_str());

  daemonActionResult stopped = stopManagedDaemon(200ms, d);
  ASSERT_TRUE(stopped.ok()) << stopped.error->message();
  EXPECT_EQ(stopped.status.Message, "ticker ignored SIGTERM for 200ms and was force-killed (SIGKILL).");
  EXPECT_TRUE(stopped.status.ForceKilled);
  EXPECT_EQ(stopped.status.State, "inactive");
  // The stop waits for the daemon's own process, not for this child, so the child may go a moment
  // later.
  EXPECT_TRUE(waitFor([&] { return !alive(child); }, "the daemon's child to go"));

  // A restart reports that its stop had to kill.
  std::filesystem::remove(childFile);
  ASSERT_TRUE(startManagedDaemon(d).ok());
  // The old pid file was removed above; otherwise this wait would end at once on the previous
  // run's pid and the restart could come before the new trap.
  ASSERT_TRUE(waitFor([&] { return !readFile(childFile).empty(); }, "the trap to be set"));
  // No grace is passed here; a restart uses the `stopGrace` timing, 200 ms in these tests.
  daemonActionResult restarted = controlManagedDaemon("restart", d);
  ASSERT_TRUE(restarted.ok()) << restarted.error->message();
  EXPECT_EQ(restarted.status.Message,
            "ticker is running under the Manager service account. The previous process ignored SIGTERM and was "
            "force-killed.");
  // Describes the process that was replaced, although the rest of the status is about the new one.
  EXPECT_TRUE(restarted.status.ForceKilled);
  EXPECT_EQ(events(d, "daemon.exit"), 0);
}

TEST_P(SupervisorTest, ReloadSendsHangupToARunningDaemon) {
  const std::string marker = file("reloaded");
  const std::string ready = file("ready");
  // The ready file is written after the trap is set. The test waits for it because SIGHUP would
  // end a bash that has no trap yet, and the reload would look like a crash.
  const Daemon d = create("ticker", script("hup.sh", "trap 'echo yes > " + marker + "' HUP\necho ok > " + ready +
                                                         "\nwhile true; do sleep 0.05; done"));
  daemonActionResult notRunning = controlManagedDaemon("reload", d);
  ASSERT_FALSE(notRunning.ok());
  EXPECT_EQ(notRunning.error->message(), "ticker is not running");

  ASSERT_TRUE(startManagedDaemon(d).ok());
  ASSERT_TRUE(waitFor([&] { return !readFile(ready).empty(); }, "the trap to be set"));
  daemonActionResult reloaded = controlManagedDaemon("reload", d);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error->message();
  EXPECT_EQ(reloaded.status.State, "active");
  // Bash runs a trap only after its current command, here a sleep of up to 50 ms, so the marker
  // appears some time after the reload has returned.
  EXPECT_TRUE(waitFor([&] { return readFile(marker) == "yes\n"; }, "the reload marker"));
  EXPECT_TRUE(managedDaemonRunning(d.ID));

  EXPECT_EQ(controlManagedDaemon("kill", d).error->message(), "unsupported daemon action");
}

TEST_P(SupervisorTest, RemovedExecutableReadsNotInstalled) {
  const std::string path = script("gone.sh", "while true; do sleep 0.05; done");
  const Daemon d = create("ticker", path);
  ASSERT_TRUE(startManagedDaemon(d).ok());
  std::filesystem::remove(path);
  // The state of the executable outweighs the registry: the process still runs, yet the status
  // shows pid 0 and "idle".
  daemonServiceStatus s = managedDaemonStatus(d);
  EXPECT_EQ(s.State, "failed");
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(s.PID, 0);
  EXPECT_EQ(s.SupervisorState, "idle");
  EXPECT_EQ(s.Message, "ticker is not ready: executable path \"" + path + "\" does not exist");
  // Only the reported status changed. The process stays registered, so TearDown can still stop it.
  EXPECT_TRUE(managedDaemonRunning(d.ID));
}

TEST_P(SupervisorTest, NoRelaunchAfterStopOrUnmanageDuringBackOff) {
  DaemonSupervisorTimings t = daemonSupervisorTimings();
  // Long enough for the test to see the back-off and to act before the timer fires.
  t.firstRelaunchDelay = 300ms;
  setDaemonSupervisorTimings(t);
  const Daemon stopped = create("stopped", script("a.sh", "exit 1"));
  const Daemon unmanaged = create("unmanaged", script("b.sh", "exit 1"));
  ASSERT_TRUE(startManagedDaemon(stopped).ok());
  ASSERT_TRUE(startManagedDaemon(unmanaged).ok());
  ASSERT_TRUE(waitFor([&] { return managedDaemonStatus(stopped).SupervisorState == "backoff"; }, "back-off"));
  ASSERT_TRUE(waitFor([&] { return managedDaemonStatus(unmanaged).SupervisorState == "backoff"; }, "back-off"));
  daemonServiceStatus backoff = managedDaemonStatus(stopped);
  EXPECT_EQ(backoff.State, "activating");
  EXPECT_EQ(backoff.SubState, "auto-restart");
  EXPECT_EQ(backoff.Message,
            "stopped exited unexpectedly; the supervisor will restart it at " + backoff.NextRestartAt + ".");

  Daemon changed = unmanaged;
  changed.Managed = false;
  // Only the stored record changes and the supervisor is not told. It has to be written before the
  // timer fires, because the relaunch reads the record then.
  ASSERT_TRUE(UpdateDaemon(ctx, *store, changed.ID, changed).has_value());
  // There is no process to stop at this point; the call's work is to cancel the pending relaunch.
  daemonActionResult s = stopManagedDaemon(1s, stopped);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.status.State, "inactive");
  EXPECT_EQ(s.status.SubState, "dead");
  EXPECT_EQ(s.status.NextRestartAt, "");

  // The unmanaged one's timer fires, rereads the record and stays idle.
  ASSERT_TRUE(waitFor([&] { return managedDaemonStatus(unmanaged).SupervisorState == "idle"; }, "the timer"));
  std::this_thread::sleep_for(600ms);  // room for a wrong relaunch to show
  EXPECT_EQ(events(stopped, "daemon.supervisor.restart"), 0);
  EXPECT_EQ(events(unmanaged, "daemon.supervisor.restart"), 0);
  // A relaunched script would exit 1 again, so a second exit event would give away even a relaunch
  // that was not recorded.
  EXPECT_EQ(events(stopped, "daemon.exit"), 1);
  EXPECT_EQ(events(unmanaged, "daemon.exit"), 1);
}

TEST_P(SupervisorTest, ConcurrentStartsLeaveOneProcess) {
  const std::string pids = file("pids");
  // `$$` is the shell's own pid, which is the one the supervisor registers, so the file can be
  // compared with the status.
  const Daemon d = create("ticker", script("t.sh", "echo $$ >> " + pids + "\nwhile true; do sleep 0.05; done"));
  // Which thread wins is up to the scheduler, so several rounds give the race more chances to go
  // wrong.
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ok = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        daemonActionResult r = startManagedDaemon(d);
        if (r.ok()) {
          ++ok;
        } else if (r.error->message() == "ticker is already running") {
          // Any other error raises neither counter, so the sums below would fail on it.
          ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    // The winner writes its pid once it runs; the losers were killed at once.
    const int64_t winner = managedDaemonStatus(d).PID;
    // The trailing line break keeps pid 123 from matching the start of 1234.
    ASSERT_TRUE(waitFor([&] { return readFile(pids).find(std::to_string(winner) + "\n") != std::string::npos; },
                        "the winner's pid"));
    int living = 0;
    std::istringstream lines(readFile(pids));
    // The file grows over all rounds and may also hold pids of losers that got as far as writing,
    // so living processes are counted, not lines.
    for (int pid = 0; lines >> pid;) living += alive(pid) ? 1 : 0;
    EXPECT_EQ(living, 1);
    // Leaves no process behind, so that the next round again begins with nothing running.
    ASSERT_TRUE(stopManagedDaemon(5s, d).ok());
  }
}

TEST_P(SupervisorTest, StartupAndShutdownPasses) {
  // The path is never created, so the start-up pass meets a failure. By name this daemon comes
  // before "ticker", whose start shows that the pass goes on after it.
  const Daemon missing = create("missing", file("nowhere.sh"));
  const Daemon managed = create("ticker", script("m.sh", "while true; do sleep 0.05; done"));
  const Daemon unmanaged = create("manual", script("u.sh", "while true; do sleep 0.05; done"), false);
  std::vector<std::string> lines;
  // Log lines may come from the supervisor's own threads, so the list needs a lock.
  std::mutex linesMu;
  base::log::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  startConfiguredManagedDaemons();
  // The sink refers to local variables and has to be removed before they go out of scope;
  // afterwards `lines` is read without the lock.
  base::log::setSinkForTesting({});

  // A failed start-up leaves two events: the repair of the executable, with the status in
  // capitals, and the start itself in lower case.
  EXPECT_EQ(events(missing, "daemon.exec.repair", " AND status = 'FAILED'"), 1);
  EXPECT_EQ(events(missing, "daemon.start", " AND status = 'failed' AND trigger_type = 'startup'"), 1);
  const std::string why = "executable path \"" + missing.ExecutablePath + "\" does not exist";
  EXPECT_EQ(lastDetail(missing, "daemon.start"), why);
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.find("daemon: unable to auto-start missing: " + why) != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(managedDaemonRunning(missing.ID));
  EXPECT_TRUE(managedDaemonRunning(managed.ID));
  // The start-up pass passes over daemons whose record is not managed.
  EXPECT_FALSE(managedDaemonRunning(unmanaged.ID));
  EXPECT_EQ(events(managed, "daemon.start", " AND status = 'active' AND trigger_type = 'startup'"), 1);

  // With the deadline already passed nothing is stopped or recorded.
  {
    // A negative timeout gives a context whose deadline lies in the past, the case of a shutdown
    // that has used up its time.
    auto [past, cancel] = base::withTimeout(base::Context::background(), -1s);
    stopConfiguredManagedDaemons(past);
    cancel();
  }
  EXPECT_TRUE(managedDaemonRunning(managed.ID));
  EXPECT_EQ(events(managed, "daemon.stop"), 0);

  auto [shutdown, cancel] = base::withTimeout(base::Context::background(), 20s);
  stopConfiguredManagedDaemons(shutdown);
  cancel();
  EXPECT_FALSE(managedDaemonRunning(managed.ID));
  EXPECT_EQ(events(managed, "daemon.stop", " AND status = 'inactive' AND trigger_type = 'shutdown'"), 1);
  // A shutdown stop is a planned one, so it is recorded as "daemon.stop" and not as an exit.
  EXPECT_EQ(events(managed, "daemon.exit"), 0);
}

// The suite is parameterised by database driver through its base and runs here with SQLite alone.
INSTANTIATE_TEST_SUITE_P(SQLite, SupervisorTest, ::testing::Values(base::sql::Driver::SQLite),
                         driverParamName);

}  // namespace
}  // namespace tolvane::test
