/*
 * Runs the engine against a migrated store on each database the suite is instantiated for, with
 * real shell commands as targets. A test stores a task, starts it through `dispatchTask` or one
 * hand-made tick, waits for the run by stopping the engine, then reads runs, events and the task
 * back from the tables. Time is a hand-set UTC clock, so what is due and what the next run will be
 * are exact values. One test builds a second engine on the real clock with its tick started. The
 * plain tests at the end check the text helpers, which need no store.
 */
#include "scheduler/scheduler_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/civil_time.h>

#include "access/audit.h"
#include "base/sched/pool.h"
#include "base/text/time.h"
#include "notify/operations_events.h"
#include "scheduler/next_run.h"
#include "scheduler/scheduler_store.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test sets by hand.
class ManualClock {
 public:
  // The time is held as a bare tick count because the engine may read the clock from pool threads
  // while the test sets it, and an integer fits a std::atomic.
  explicit ManualClock(base::text::TimePoint t) : now_(t.time_since_epoch().count()) {}
  base::text::TimePoint now() const { return base::text::TimePoint(base::text::TimePoint::duration(now_.load())); }
  void set(base::text::TimePoint t) { now_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<base::text::TimePoint::rep> now_;
};

base::text::TimePoint utc(int y, int mo, int d, int h, int mi) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), absl::UTCTimeZone()));
}

class SchedulerEngineTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before an engine is built on a store that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    SchedulerEngineOptions options;
    options.store = [this] { return static_cast<const SQLUserStore*>(store.get()); };
    options.now = [this] { return clock.now(); };
    // Pins cron expressions to UTC; in the machine's own zone "0 3 * * *" would not give the 03:00
    // values the tests expect.
    options.localZone = absl::UTCTimeZone();
    options.pool = &pool;
    engine = std::make_unique<schedulerEngine>(options);
  }
  void TearDown() override {
    // The engine has to go before the base fixture, since a run still going writes its outcome to
    // the store. After a skipped SetUp the pointer is null and the reset does nothing.
    engine.reset();  // waits for runs still going
    test::StoreTest::TearDown();
  }

  // Stores an enabled task and returns the copy with its new ID. The stored next run is 2030-01-01
  // 03:00 whatever schedule is passed, one hour after the fixture clock's start, so a task is not
  // due until a test moves the clock or the next run.
  TaskSchedule shellTask(std::string name, std::string script, std::string scheduleType = "cron",
                         std::string scheduleConfig = R"({"expression":"0 3 * * *"})") {
    TaskSchedule t;
    t.Name = std::move(name);
    t.TargetType = "shell";
    // Encoding through a JSON value escapes the quotes and backslashes of the script, which
    // pasting it into a literal would not.
    t.TargetConfig = base::json::Raw(base::json::encode(base::json::Value::object().set("script", script)));
    t.ScheduleType = std::move(scheduleType);
    t.ScheduleConfig = base::json::Raw(std::move(scheduleConfig));
    t.TimeoutSeconds = 300;
    t.Enabled = true;
    t.NextRunAt = "2030-01-01 03:00:00";
    t.CreatedBy = "alice";
    auto id = CreateTaskSchedule(ctx, *store, t);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    t.ID = id.value_or(0);
    return t;
  }

  TaskSchedule task(int64_t id) {
    auto t = GetTaskSchedule(base::Context::background(), *store, id);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.value_or(TaskSchedule{});
  }

  // Waits until the engine has no run in progress.
  void drain() {
    // Ten minutes is only an upper bound: Stop returns as soon as the runs and their notifications
    // are done, and on expiry it returns without an error, so the checks after a drain are what
    // reveal an unfinished run.
    auto [c, cancel] = base::withTimeout(base::Context::background(), 10min);
    base::Defer release(cancel);
    engine->Stop(c);
  }

  JobRun runOf(int64_t runID) {
    auto r = GetJobRun(base::Context::background(), *store, runID);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(JobRun{});
  }

  std::vector<OperationsEvent> events(int64_t taskID, std::string type) {
    auto list = ListOperationsEvents(base::Context::background(), *store, {.ResourceType = "task", .ResourceID = taskID, .EventType = type});
    EXPECT_TRUE(list.has_value()) << list.error().message();
    return list.value_or(std::vector<OperationsEvent>{});
  }

  // Reads use no deadline: runs on a loaded machine may outlast the
  // fixture's.
  ManualClock clock{utc(2030, 1, 1, 2, 0)};
  // Members are destroyed in reverse order, so the clock and the pool outlive the engine that uses
  // them.
  base::sched::WorkerPool pool;
  std::unique_ptr<schedulerEngine> engine;
};

TEST_P(SchedulerEngineTest, AManualRunRecordsItsOutcomeEventsAndAudit) {
  // The script loops until this file exists, which holds the run open while its "RUNNING" row and
  // the refused second dispatch are checked. Without the gate the run could end first and the
  // second dispatch would be accepted.
  const fs::path gate = database().dir() / "gate";
  const TaskSchedule t = shellTask(
      "report", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; printf 'out-%s' $((6*7)); echo err >&2; exit 3");
  auto runID = engine->dispatchTask("manual", "alice", t);
  ASSERT_TRUE(runID.has_value()) << runID.error().message();
  EXPECT_EQ(runOf(*runID).Status, "RUNNING");

  auto again = engine->dispatchTask("manual", "bob", t);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().isOrWraps(errTaskAlreadyRunning));
  EXPECT_EQ(again.error().message(), "task is already running");

  // The loop tests only for existence; the temporary stream creates and closes the file within
  // this statement.
  std::ofstream(gate).put('x');
  drain();

  const JobRun run = runOf(*runID);
  EXPECT_EQ(run.Status, "FAILED");
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Stdout, "out-42");
  EXPECT_EQ(run.Stderr, "err\n");
  EXPECT_FALSE(run.Truncated);
  EXPECT_EQ(run.TriggeredBy, "manual");
  EXPECT_EQ(run.TriggeredByUser, "alice");
  EXPECT_TRUE(run.FinishedAt.has_value());
  EXPECT_TRUE(run.ExecutionTimeMs.has_value());
  // The 15 characters are the fixed prefix up to and including the opening quote.
  EXPECT_EQ(run.Command.substr(0, 15), "/bin/bash -lc \"");

  auto finished = events(t.ID, "task.run.finished");
  ASSERT_EQ(finished.size(), 1u);
  // The detail comes from stderr, not from "out-42" on stdout, and without the newline the stored
  // stderr keeps.
  EXPECT_EQ(finished[0].Detail, "err");
  EXPECT_EQ(finished[0].Status, "FAILED");
  EXPECT_EQ(finished[0].Actor, "alice");
  EXPECT_EQ(events(t.ID, "task.run.started").size(), 1u);
  flushAuditEvents(base::Context::background());  // audit rows are written in batches
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.run' AND actor = 'alice' AND resource_id = '" +
                  std::to_string(t.ID) + "'"),
            1);

  // The next run is the schedule's next firing after the run, the task
  // still enabled.
  const TaskSchedule after = task(t.ID);
  // The clock still reads 02:00, so the next firing of "0 3 * * *" is the same day's 03:00: a
  // manual run ahead of time does not use up the scheduled one.
  EXPECT_EQ(after.NextRunAt.value_or(""), "2030-01-01 03:00:00");
  EXPECT_TRUE(after.LastRunAt.has_value());
  EXPECT_TRUE(after.Enabled);
}

TEST_P(SchedulerEngineTest, OutcomesOfTimeoutsOnceTasksAndOutputBounds) {
  TaskSchedule slow = shellTask("slow", "sleep 5");
  slow.TimeoutSeconds = 1;
  // The stored row gets the one-second limit as well, so it agrees with the copy handed to the
  // dispatch.
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, slow.ID, slow.NextRunAt, slow).has_value());
  const TaskSchedule once = shellTask("once", "true", "once", R"({"run_at":"2031-05-01T10:00:00Z"})");
  // Exactly 1 MiB (1024 * 1024 = 1048576 bytes) must be kept whole; the next task writes one byte
  // more and must be cut.
  const TaskSchedule exact = shellTask("exact", "head -c 1048576 /dev/zero | tr '\\0' a");
  const TaskSchedule over = shellTask("over", "head -c 1048577 /dev/zero | tr '\\0' a");
  // The octal escapes print the bytes 0xFF and 0xFE, neither of which can occur in UTF-8.
  const TaskSchedule invalid = shellTask("invalid", "printf 'ok \\377\\376 done'");

  std::vector<std::pair<TaskSchedule, int64_t>> runs;
  // The order of this list fixes the indices 0 to 4 used below. The tasks differ, so none is
  // refused for another's run.
  for (const TaskSchedule& t : {slow, once, exact, over, invalid}) {
    auto id = engine->dispatchTask("manual", "alice", t);
    ASSERT_TRUE(id.has_value()) << t.Name << ": " << id.error().message();
    runs.emplace_back(t, *id);
  }
  drain();

  const JobRun timedOut = runOf(runs[0].second);
  EXPECT_EQ(timedOut.Status, "TIMEOUT");
  EXPECT_EQ(timedOut.ExitCode, -1);
  EXPECT_EQ(timedOut.Stderr, "signal: killed");

  EXPECT_EQ(runOf(runs[1].second).Status, "SUCCESS");
  // Even a manual run uses up a "once" task: its run_at in 2031 is still ahead of the clock, yet
  // the task ends disabled with no next run.
  const TaskSchedule onceAfter = task(once.ID);
  EXPECT_FALSE(onceAfter.Enabled);
  EXPECT_FALSE(onceAfter.NextRunAt.has_value());

  const JobRun kept = runOf(runs[2].second);
  EXPECT_EQ(kept.Stdout.size(), 1048576u);
  EXPECT_FALSE(kept.Truncated);
  const JobRun cut = runOf(runs[3].second);
  // The marker's 16 bytes follow the full 1048576 kept ones. Comparing inside EXPECT_TRUE keeps a
  // failure from printing both megabyte strings.
  EXPECT_TRUE(cut.Stdout == std::string(1048576, 'a') + "\n... (truncated)") << cut.Stdout.size();
  EXPECT_TRUE(cut.Truncated);

  // A strict utf8mb4 column would refuse the raw bytes and leave the run
  // "RUNNING".
  const JobRun replaced = runOf(runs[4].second);
  EXPECT_EQ(replaced.Status, "SUCCESS");
  EXPECT_EQ(replaced.Stdout, "ok \xEF\xBF\xBD\xEF\xBF\xBD done");
}

TEST_P(SchedulerEngineTest, AScheduledDispatchStartsOnlyWhatIsStillDue) {
  const TaskSchedule t = shellTask("due", "true");
  // The tick listed the task, but its run ended meanwhile and stored a
  // later next run: the stale copy must not start it again.
  clock.set(utc(2030, 1, 1, 2, 59));
  auto skipped = engine->dispatchTask("schedule", "", t);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  // Run id 0 without an error means nothing was started, as opposed to a refusal.
  EXPECT_EQ(*skipped, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs"), 0);

  TaskSchedule disabled = t;
  disabled.Enabled = false;
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, t.ID, t.NextRunAt, disabled).has_value());
  // The task is now due by time, so only the disabled flag holds it back. The tick must not list
  // it, and the direct dispatch must go by the stored row, since `t` still says enabled.
  clock.set(utc(2030, 1, 1, 3, 0));
  engine->runDueTasks(ctx);
  EXPECT_EQ(*engine->dispatchTask("schedule", "", t), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs"), 0);

  // Enabled again with a next run equal to the clock's 03:00:00, which already counts as due.
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, t.ID, t.NextRunAt, t).has_value());
  engine->runDueTasks(ctx);
  drain();
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs WHERE triggered_by = 'schedule' AND status = 'SUCCESS'"), 1);
  // The next run is strictly later than the clock, which still stands at 03:00; storing the same
  // instant again would leave the task due at once.
  EXPECT_EQ(task(t.ID).NextRunAt.value_or(""), "2030-01-02 03:00:00");
}

TEST_P(SchedulerEngineTest, AScheduleChangedDuringARunIsKept) {
  const fs::path gate = database().dir() / "gate";
  const TaskSchedule t = shellTask("changing", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done");
  auto runID = engine->dispatchTask("manual", "alice", t);
  ASSERT_TRUE(runID.has_value());

  TaskSchedule changed = t;
  changed.ScheduleConfig = base::json::Raw(R"({"expression":"30 5 * * *"})");
  // The new next run is its own argument, while `changed.NextRunAt` still holds 03:00. The run
  // began with the old schedule, and its end must not write 03:00 over this 05:30.
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, t.ID, std::string("2030-01-01 05:30:00"), changed).has_value());
  std::ofstream(gate).put('x');
  drain();

  const TaskSchedule after = task(t.ID);
  EXPECT_EQ(after.ScheduleConfig.text, R"({"expression":"30 5 * * *"})");
  EXPECT_EQ(after.NextRunAt.value_or(""), "2030-01-01 05:30:00");
}

TEST_P(SchedulerEngineTest, ATaskThatNoLongerFiresIsDisabled) {
  // Stored before such expressions were refused.
  const TaskSchedule t = shellTask("never", "true", "cron", R"({"expression":"0 0 30 2 *"})");
  ASSERT_TRUE(engine->dispatchTask("manual", "alice", t).has_value());
  drain();
  const TaskSchedule after = task(t.ID);
  EXPECT_FALSE(after.Enabled);
  EXPECT_FALSE(after.NextRunAt.has_value());
}

TEST_P(SchedulerEngineTest, StopWaitsForARunInProgress) {
  const TaskSchedule t = shellTask("two seconds", "sleep 2");
  // Below, the fallback of -1 tells an error apart from the 0 that means nothing was started.
  auto runID = engine->dispatchTask("schedule", "", t);
  // Not due by the clock: a scheduled dispatch starts nothing. A manual one
  // does.
  EXPECT_EQ(runID.value_or(-1), 0);
  runID = engine->dispatchTask("manual", "alice", t);
  ASSERT_TRUE(runID.has_value());
  drain();
  EXPECT_EQ(engine->runsInFlight(), 0);
  EXPECT_EQ(runOf(*runID).Status, "SUCCESS");
}

TEST_P(SchedulerEngineTest, RetentionKeepsTheNewestRunsOfEachTask) {
  const TaskSchedule a = shellTask("a", "true");
  const TaskSchedule b = shellTask("b", "true");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(CreateJobRun(ctx, *store, a.ID, "manual", "alice", "x", "h").has_value());
    ASSERT_TRUE(CreateJobRun(ctx, *store, b.ID, "manual", "alice", "x", "h").has_value());
  }
  // The limit counts per task: of four interleaved runs each, two of `a` and two of `b` stay. A
  // limit over the whole table would leave two rows in all.
  pruneJobRuns(store.get(), 2, ctx);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs WHERE task_id = " + std::to_string(a.ID)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs WHERE task_id = " + std::to_string(b.ID)), 2);
  // A limit of 0 deletes nothing, so the four remaining rows stay.
  pruneJobRuns(store.get(), 0, ctx);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs"), 4);
}

TEST_P(SchedulerEngineTest, ASecondIntervalTaskRunsByItselfOneRunAtATime) {
  // The real tick and the real clock.
  SchedulerEngineOptions options;
  options.store = [this] { return static_cast<const SQLUserStore*>(store.get()); };
  options.pool = &pool;
  schedulerEngine ticking(options);
  TaskSchedule t = shellTask("every second", "sleep 1", "interval", R"({"preset":"second"})");
  // The helper's 2030 date would not be due by the real clock until then, so the next run is moved
  // to the present.
  t.NextRunAt = base::text::formatSQLTime(std::chrono::system_clock::now());
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, t.ID, t.NextRunAt, t).has_value());
  ticking.start();

  // Each run waits on its predecessor; several finished runs show it.
  int64_t finished = 0;
  // Gives up after 3000 polls of 50 ms, about 150 seconds plus the queries, so a tick that starts
  // nothing fails the test instead of hanging it.
  for (int i = 0; i < 3000 && finished < 3; ++i) {
    EXPECT_LE(count("SELECT COUNT(*) FROM job_runs WHERE status = 'RUNNING'"), 1);
    finished = count("SELECT COUNT(*) FROM job_runs WHERE status <> 'RUNNING'");
    base::Context::background().waitFor(50ms);
  }
  auto [c, cancel] = base::withTimeout(base::Context::background(), 10min);
  base::Defer release(cancel);
  // Waiting for the last run matters here: a row still "RUNNING" would be counted by the check for
  // anything but SUCCESS.
  ticking.Stop(c);
  ASSERT_GE(finished, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs WHERE triggered_by <> 'schedule'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs WHERE status <> 'SUCCESS'"), 0);
  // No run started before the one ahead of it had finished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs a JOIN job_runs b ON b.id = a.id + 1 "
                  "WHERE b.started_at < a.finished_at"),
            0);
}

// TEST_P bodies run only once the suite is instantiated with its parameters.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(SchedulerEngineTest);

TEST(TaskCommandSummaryTest, DescribesEachTarget) {
  struct Case {
    std::string type, config, want;
  };
  // The cases show a script trimmed and its tab, newline and quotes escaped again, arguments
  // joined by spaces, " put " becoming PUT, POST as the default method, a config that is not an
  // object, and an unknown type reduced to its name.
  const std::vector<Case> cases = {
      {"shell", R"({"script":"  printf 'out-%s' $((6*7)); echo err >&2; exit 3 "})",
       R"(/bin/bash -lc "printf 'out-%s' $((6*7)); echo err >&2; exit 3")"},
      {"shell", R"({"script":"a\tb\n\"c\""})", R"(/bin/bash -lc "a\tb\n\"c\"")"},
      {"shell", R"({"source_type":"existing","path":"/srv/x.sh","args":["-v","y"]})", "/bin/bash /srv/x.sh -v y"},
      {"binary", R"({"path":"/srv/bin/tool","args":["a","b"]})", "/srv/bin/tool a b"},
      {"webhook", R"({"url":"http://127.0.0.1/x","method":" put "})", "PUT http://127.0.0.1/x"},
      {"webhook", R"({"url":"http://127.0.0.1/x"})", "POST http://127.0.0.1/x"},
      {"webhook", "[1]", "webhook (invalid config)"},
      {"ftp", "{}", "ftp"},
  };
  for (const Case& c : cases) {
    TaskSchedule t;
    t.TargetType = c.type;
    t.TargetConfig = base::json::Raw(c.config);
    EXPECT_EQ(taskCommandSummary(t), c.want) << c.config;
  }
  TaskSchedule longScript;
  longScript.TargetType = "shell";
  longScript.TargetConfig = base::json::Raw(R"({"script":")" + std::string(600, 'x') + R"("})");
  // Of 600 characters 512 stay, and the ellipsis goes inside the closing quote.
  EXPECT_EQ(taskCommandSummary(longScript), "/bin/bash -lc \"" + std::string(512, 'x') + "…\"");
}

TEST(FirstLineTest, PicksTheFirstLineWithText) {
  EXPECT_EQ(firstLine("\n  \n   disk full  \nmore"), "disk full");
  EXPECT_EQ(firstLine(" \n\t"), "");
  // The ellipsis comes on top of the 300 bytes kept.
  EXPECT_EQ(firstLine(std::string(400, 'y')), std::string(300, 'y') + "…");
}

TEST(BoundRunOutputTest, CutsAtTheBoundOnACharacterBoundary) {
  bool truncated = false;
  EXPECT_EQ(boundRunOutput(std::string(1048576, 'a'), truncated).size(), 1048576u);
  EXPECT_FALSE(truncated);
  // A two-byte character straddling the bound is dropped whole.
  const std::string straddling = std::string(1048575, 'a') + "\xC3\xA9";
  EXPECT_TRUE(boundRunOutput(straddling, truncated) == std::string(1048575, 'a') + "\n... (truncated)");
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace tolvane
