/*
 * Exercises the scheduler store against the databases that `test::StoreTest` supplies. The
 * fixture's helpers build a task, insert it and its runs, and return the ids; the tests then
 * change rows through the store's functions and read them back. Raw SQL is used where the stored
 * text or a row count matters, or where a start time has to be forced. Several expected counts
 * cover whole tables, so each test needs to start without tasks or runs.
 */
#include "scheduler/scheduler_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "server/store_errors.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

// The helpers return values, and googletest's ASSERT macros work only in void functions, so they
// use EXPECT and carry on with a fallback such as 0 or an empty record. The streamed `error()` is
// evaluated only when the check fails.
class SchedulerStoreTest : public test::StoreTest {
 protected:
  // The space after the colon in the schedule text is deliberate input: the round-trip test
  // compares that text exactly. Without `next`, the task has no next run and is never due.
  TaskSchedule task(std::string name, std::optional<std::string> next = std::nullopt) {
    TaskSchedule t;
    t.Name = std::move(name);
    t.Description = "nightly";
    t.TargetType = "shell";
    t.TargetConfig = base::json::Raw(R"({"script":"echo hi"})");
    t.ScheduleType = "cron";
    t.ScheduleConfig = base::json::Raw(R"({"expression": "0 3 * * *"})");
    t.TimeoutSeconds = 300;
    t.Enabled = true;
    t.NextRunAt = std::move(next);
    t.CreatedBy = "alice";
    return t;
  }
  int64_t create(const TaskSchedule& t) {
    auto id = CreateTaskSchedule(ctx, *store, t);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  TaskSchedule get(int64_t id) {
    auto t = GetTaskSchedule(ctx, *store, id);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.value_or(TaskSchedule{});
  }
  // Keeps the order of the list, so comparing the ids also checks the sorting.
  std::vector<int64_t> dueIDs(std::string_view now) {
    auto due = ListDueTaskSchedules(ctx, *store, now);
    EXPECT_TRUE(due.has_value()) << due.error().message();
    std::vector<int64_t> ids;
    for (const auto& t : due.value_or(std::vector<TaskSchedule>{})) ids.push_back(t.ID);
    return ids;
  }
  // The quotes in the command exercise JSON escaping, and the empty user lets a test see that key
  // left out.
  int64_t run(int64_t taskID) {
    auto id = CreateJobRun(ctx, *store, taskID, "schedule", "", "/bin/bash -lc \"echo hi\"", "host1");
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
};

// The first three cases are different ways to give no notification, and all must store an empty
// string. The fourth has outer blanks that must be gone from the column.
TEST_P(SchedulerStoreTest, TasksRoundTripWithTheirJSONForm) {
  struct Case {
    std::string notification;
    std::string stored;  // the column afterwards
    bool inJSON;
  };
  const Case cases[] = {{"", "", false},
                        {"null", "", false},
                        {"   ", "", false},
                        {R"( {"emails":["ops@example.com"]} )", R"({"emails":["ops@example.com"]})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notification);
    TaskSchedule t = task("backup", "2040-06-01 03:00:00");
    t.NotificationConfig = base::json::Raw(c.notification);
    const int64_t id = create(t);
    // Reads the column directly because `scanTaskSchedule` treats blank text as none: through
    // `get`, stored blanks would look the same as an empty string.
    EXPECT_EQ(text(fmt::format("SELECT notification_config FROM task_schedules WHERE id = {}", id)), c.stored);
    TaskSchedule back = get(id);
    EXPECT_EQ(back.NextRunAt, std::optional<std::string>("2040-06-01 03:00:00"));
    EXPECT_FALSE(back.LastRunAt.has_value());
    EXPECT_EQ(back.ScheduleConfig.text, R"({"expression": "0 3 * * *"})") << "kept as sent";
    EXPECT_EQ(back.CreatedAt.size(), 19u);
    const std::string json = base::json::encode(back);
    // Only the start is compared, and a later fragment separately, because `notification_config`
    // appears in just one case and the creation time varies.
    EXPECT_TRUE(json.starts_with(
        fmt::format(R"({{"id":{},"name":"backup","description":"nightly","target_type":"shell","target_config":)"
                    R"({{"script":"echo hi"}},"schedule_type":"cron","schedule_config":{{"expression": "0 3 * * *"}},)"
                    R"("timeout_seconds":300,)",
                    id)))
        << json;
    EXPECT_EQ(json.find("notification_config") != std::string::npos, c.inJSON) << json;
    EXPECT_NE(json.find(R"("enabled":true,"next_run_at":"2040-06-01 03:00:00","created_by":"alice")"),
              std::string::npos)
        << json;
  }
  auto all = ListTaskSchedules(ctx, *store);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  // Rows created within the same second tie on `created_at`, and the descending id then decides.
  EXPECT_GT((*all)[0].ID, (*all)[1].ID) << "newest first";

  auto missing = GetTaskSchedule(ctx, *store, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isOrWraps(errStoreNotFound));
}

// Times one second apart test the inclusive bound. `earliest` is created last, so its first place
// cannot come from the ids, and `off` would come before it if disabled tasks were listed.
TEST_P(SchedulerStoreTest, DueListHonoursEnabledAndNextRun) {
  const int64_t due = create(task("due", "2025-01-01 00:00:00"));
  const int64_t later = create(task("later", "2025-01-01 00:00:01"));
  const int64_t never = create(task("never"));
  TaskSchedule off = task("off", "2024-01-01 00:00:00");
  off.Enabled = false;
  create(off);
  const int64_t earliest = create(task("earliest", "2024-12-31 23:59:59"));

  EXPECT_EQ(dueIDs("2025-01-01 00:00:00"), (std::vector<int64_t>{earliest, due}));
  EXPECT_EQ(dueIDs("2025-01-01 00:00:01"), (std::vector<int64_t>{earliest, due, later}));

  // After a run: no next run disables; a next run keeps the flag as it was.
  ASSERT_TRUE(UpdateTaskAfterRun(ctx, *store, due, "2025-01-01 00:00:05", std::nullopt).has_value());
  EXPECT_FALSE(get(due).Enabled);
  EXPECT_FALSE(get(due).NextRunAt.has_value());
  EXPECT_EQ(get(due).LastRunAt, std::optional<std::string>("2025-01-01 00:00:05"));
  ASSERT_TRUE(UpdateTaskAfterRun(ctx, *store, later, "2025-01-01 00:00:05", "2025-01-02 00:00:00").has_value());
  EXPECT_TRUE(get(later).Enabled);
  // `due` was disabled by the update without a next run. It now gets one again, yet has to stay
  // off and out of the final list.
  ASSERT_TRUE(UpdateTaskAfterRun(ctx, *store, due, "2025-01-01 00:00:06", "2025-01-02 00:00:00").has_value());
  EXPECT_FALSE(get(due).Enabled) << "a next run does not enable a disabled task";
  EXPECT_EQ(dueIDs("2026-01-01 00:00:00"), (std::vector<int64_t>{earliest, later}));
  (void)never;
}

TEST_P(SchedulerStoreTest, AfterRunUpdateYieldsToAScheduleChangedMeanwhile) {
  const TaskSchedule original = task("t", "2025-01-01 03:00:00");
  const int64_t id = create(original);

  auto applied = UpdateTaskAfterRunIfSchedule(ctx, *store, id, "cron", original.ScheduleConfig.text,
                                              "2025-01-01 03:00:02", "2025-01-02 03:00:00");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_TRUE(*applied);
  // The same values again within the same second: MySQL reports no changed
  // row, and the update still counts as applied.
  applied = UpdateTaskAfterRunIfSchedule(ctx, *store, id, "cron", original.ScheduleConfig.text, "2025-01-01 03:00:02",
                                         "2025-01-02 03:00:00");
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(*applied);

  // Plays an edit made while a run is in progress: the type stays `cron` and only the expression
  // changes. The late update still carries the old text, so it must match nothing and leave the
  // edit's 04:00 next run in place.
  TaskSchedule changed = original;
  changed.ScheduleConfig = base::json::Raw(R"({"expression":"0 4 * * *"})");
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, id, "2025-01-02 04:00:00", changed).has_value());
  applied = UpdateTaskAfterRunIfSchedule(ctx, *store, id, "cron", original.ScheduleConfig.text, "2025-01-02 03:00:02",
                                         "2025-01-03 03:00:00");
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(get(id).NextRunAt, std::optional<std::string>("2025-01-02 04:00:00"));
}

TEST_P(SchedulerStoreTest, UpdatesAndDeletesTellAbsentFromUnchanged) {
  const TaskSchedule t = task("same", "2025-01-01 00:00:00");
  const int64_t id = create(t);
  ASSERT_TRUE(UpdateTaskSchedule(ctx, *store, id, t.NextRunAt, t).has_value());
  // Again with the very same values: no row changes on MySQL.
  auto again = UpdateTaskSchedule(ctx, *store, id, t.NextRunAt, t);
  EXPECT_TRUE(again.has_value()) << again.error().message();

  auto absent = UpdateTaskSchedule(ctx, *store, id + 100, t.NextRunAt, t);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().isOrWraps(errStoreNotFound));

  // Gives the cascade two runs to remove; without them the zero count below would prove nothing.
  run(id);
  run(id);
  ASSERT_TRUE(DeleteTaskSchedule(ctx, *store, id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs"), 0) << "the runs go with their task";
  auto gone = DeleteTaskSchedule(ctx, *store, id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().isOrWraps(errStoreNotFound));
}

TEST_P(SchedulerStoreTest, RunsAreRecordedPagedAndPruned) {
  const int64_t a = create(task("a"));
  const int64_t b = create(task("b"));
  const int64_t first = run(a);
  auto running = GetJobRun(ctx, *store, first);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->Status, "RUNNING");
  // The exact text also shows which keys are left out while a run is in progress: the finish time,
  // elapsed time, exit code and the empty user. The start time is taken from the row, since the
  // database chose it.
  EXPECT_EQ(base::json::encode(*running),
            fmt::format(R"({{"id":{},"task_id":{},"status":"RUNNING","triggered_by":"schedule","started_at":"{}",)"
                        R"("stdout":"","stderr":"","truncated":false,"command":"/bin/bash -lc \"echo hi\"",)"
                        R"("host":"host1"}})",
                        first, a, running->StartedAt));

  ASSERT_TRUE(FinishJobRun(ctx, *store, first, "FAILED", 1234, 3, true, "out", "err\n").has_value());
  auto finished = GetJobRun(ctx, *store, first);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->Status, "FAILED");
  EXPECT_EQ(finished->ExitCode, std::optional<int>(3));
  EXPECT_EQ(finished->ExecutionTimeMs, std::optional<int64_t>(1234));
  EXPECT_TRUE(finished->FinishedAt.has_value());
  EXPECT_TRUE(finished->Truncated);
  EXPECT_EQ(finished->Stderr, "err\n");

  // Holds five ids in ascending order. The runs of `b` get higher ids, so they would show up in
  // the pages of `a` if the task filter failed.
  std::vector<int64_t> runsOfA = {first};
  for (int i = 0; i < 4; ++i) runsOfA.push_back(run(a));
  for (int i = 0; i < 3; ++i) run(b);

  auto page = ListJobRuns(ctx, *store, a, 2, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, runsOfA[4]);
  EXPECT_EQ((*page)[1].ID, runsOfA[3]);
  // The last id of the previous page is the cursor and is itself excluded, so the next run is
  // `runsOfA[2]`.
  page = ListJobRuns(ctx, *store, a, 2, runsOfA[3]);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, runsOfA[2]);
  page = ListJobRuns(ctx, *store, a, 50, runsOfA[0]);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->empty());

  // One run of b started later than its neighbours by the clock: kept first
  // although its id is not the highest.
  exec(fmt::format("UPDATE job_runs SET started_at = '2030-01-01 00:00:00' WHERE id = {}", runsOfA[0]));
  auto none = PruneJobRuns(ctx, *store, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  // The forced 2030 start ranks `runsOfA[0]` first and `runsOfA[4]` second, so the three between
  // them go. One of the three runs of `b` goes too, which makes 4.
  auto pruned = PruneJobRuns(ctx, *store, 2);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(*pruned, 4);  // three of a, one of b
  // The list sorts by id and not by start time, so `runsOfA[4]` comes first here although pruning
  // ranked it second.
  page = ListJobRuns(ctx, *store, a, 50, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, runsOfA[4]);
  EXPECT_EQ((*page)[1].ID, runsOfA[0]);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_runs WHERE task_id = {}", b)), 2);
}

// Pairs a run left RUNNING with a completed one: the count of 1 and the final check show that the
// completed run is not touched.
TEST_P(SchedulerStoreTest, InterruptedRunsAreClosed) {
  const int64_t id = create(task("a"));
  const int64_t stale = run(id);
  const int64_t done = run(id);
  ASSERT_TRUE(FinishJobRun(ctx, *store, done, "SUCCESS", 5, 0, false, "ok", "").has_value());
  auto closed = FinishInterruptedJobRuns(ctx, *store);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(*closed, 1);
  auto r = GetJobRun(ctx, *store, stale);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "FAILED");
  EXPECT_EQ(r->ExitCode, std::optional<int>(-1));
  EXPECT_EQ(r->Stderr, kInterruptedRunText);
  EXPECT_TRUE(r->FinishedAt.has_value());
  EXPECT_EQ(GetJobRun(ctx, *store, done)->Status, "SUCCESS");
}

// The TEST_P bodies above run only through an instantiation of the suite, which supplies their
// parameters.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(SchedulerStoreTest);

}  // namespace
}  // namespace tolvane
