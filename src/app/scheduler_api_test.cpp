// The scheduler's API through the console's route table on a loopback
// server, on SQLite and MariaDB, with a real engine running the tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "access/audit.h"
#include "app/admin_api_test_support.h"
#include "base/json/json.h"
#include "base/sched/pool.h"
#include "scheduler/scheduler_engine.h"
#include "scheduler/scheduler_store.h"

namespace tolvane::test {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

std::string str(const json::Value* v) { return v && v->asString() ? std::string(*v->asString()) : "<none>"; }
int64_t num(const json::Value* v) { return v ? v->asInt64().value_or(-1) : -1; }

// Each test gets its own engine on its own worker pool, so a run started by one test cannot leak
// into the next.
class SchedulerAPITest : public AdminAPITest {
 protected:
  void SetUp() override {
    AdminAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SchedulerEngineOptions options;
    options.pool = &pool;
    engine = std::make_unique<schedulerEngine>(options);
    // Only a raw pointer is published; the fixture stays the owner.
    setSchedulerEngine(engine.get());
  }
  void TearDown() override {
    // The order matters: the handlers lose the pointer first, then the engine is destroyed, and
    // only then does the base fixture take down the server and the store the engine's runs write
    // to.
    setSchedulerEngine(nullptr);
    engine.reset();
    AdminAPITest::TearDown();
  }

  // Builds a valid body without `enabled` or `timeout_seconds`, so creation falls back to the
  // defaults. The refusal cases rely on the first character being the opening brace: they insert
  // an extra member at position 1.
  std::string shellBody(std::string_view name, std::string_view script, std::string extra = "") {
    return json::encode(json::Value::object()
                            .set("name", name)
                            .set("target_type", "shell")
                            .set("target_config", json::Value::object().set("script", script))
                            .set("schedule_type", "cron")
                            .set("schedule_config", json::Value::object().set("expression", "0 3 * * *"))) +
           extra;
  }

  // Goes through the API instead of the store, so the task passes the same checks as a user's.
  int64_t createTask(std::string_view name, std::string_view script) {
    auto created = call("POST", "/api/scheduler/tasks", shellBody(name, script));
    EXPECT_EQ(created.status, 201) << created.raw;
    return num(created.data().find("id"));
  }

  // Stopping the engine waits for runs in progress, so once this returns the outcome of a run can
  // be read without polling. The ten minutes are only an upper bound for a run that hangs.
  void drain() {
    auto [c, cancel] = base::withTimeout(base::Context::background(), 10min);
    base::Defer release(cancel);
    engine->Stop(c);
  }

  // Declared before the engine, so that it is destroyed after it; the engine holds a pointer to
  // the pool.
  base::sched::WorkerPool pool;
  std::unique_ptr<schedulerEngine> engine;
};

// The name and the two types are sent with stray blanks and capitals and come back trimmed and in
// lower case, whereas the schedule configuration must come back byte for byte.
TEST_P(SchedulerAPITest, ACronTaskInAZoneGetsItsNextRun) {
  auto created = call("POST", "/api/scheduler/tasks", R"({"name":" weekday report ","target_type":"Shell",
      "target_config":{"script":"echo hi"},"schedule_type":" CRON ",
      "schedule_config":{"expression":"0 9 * * 1-5",   "timezone":"Asia/Tokyo"}})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const json::Value& d = created.data();
  EXPECT_EQ(str(d.find("name")), "weekday report");
  EXPECT_EQ(str(d.find("target_type")), "shell");
  EXPECT_EQ(str(d.find("schedule_type")), "cron");
  // Kept as sent, spacing included.
  EXPECT_NE(created.raw.find(R"("schedule_config":{"expression":"0 9 * * 1-5",   "timezone":"Asia/Tokyo"})"),
            std::string::npos)
      << created.raw;
  // No timeout was sent: a shell task gets 300 seconds, while a webhook gets 30 in the test of the
  // defaults below.
  EXPECT_EQ(num(d.find("timeout_seconds")), 300);
  EXPECT_TRUE(d.find("enabled")->asBool().value_or(false));
  EXPECT_EQ(str(d.find("created_by")), "root");
  EXPECT_EQ(d.find("notification_config"), nullptr);

  // 09:00 in Tokyo is midnight UTC of the same date, on a weekday there.
  const std::string next = str(d.find("next_run_at"));
  // "YYYY-MM-DD HH:MM:SS" has 19 characters. The time part is compared from position 10 on, with
  // the blank before it, and the first 10 characters are the date.
  ASSERT_EQ(next.size(), 19u) << next;
  EXPECT_EQ(next.substr(10), " 00:00:00");
  absl::CivilDay day;
  ASSERT_TRUE(absl::ParseCivilTime(next.substr(0, 10), &day));
  const absl::Weekday wd = absl::GetWeekday(day);
  EXPECT_NE(wd, absl::Weekday::saturday);
  EXPECT_NE(wd, absl::Weekday::sunday);
  const absl::Time at = absl::FromCivil(absl::CivilSecond(day), absl::UTCTimeZone());
  EXPECT_GT(at, absl::Now());
  // The longest wait runs from Friday's firing to Monday's, which is three days; the fourth is
  // margin.
  EXPECT_LE(at, absl::Now() + absl::Hours(24 * 4));

  flushAuditEvents(base::Context::background());  // audit rows are written in batches
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.create' AND detail = 'weekday report'"), 1);
  auto list = call("GET", "/api/scheduler/tasks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().size(), 1u);
}

// One valid task is created first, so that the update case has an id to aim at and the final count
// can show that the refusals left exactly that row.
TEST_P(SchedulerAPITest, RefusalsAnswerWithTheirTexts) {
  const int64_t id = createTask("kept", "true");
  const std::string path = "/api/scheduler/tasks/" + std::to_string(id);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/scheduler/tasks", shellBody("  ", "true"), 400, "name is required"},
      {"POST", "/api/scheduler/tasks", shellBody("report\u200b", "true"), 400,
       "task name cannot contain control or invisible characters"},
      {"POST", "/api/scheduler/tasks", R"({"name":"x","target_type":"shell","schedule_type":"cron"})", 400,
       "target_config is required"},
      {"POST", "/api/scheduler/tasks", shellBody("x", "true").insert(1, R"("timeout_seconds":86401,)"), 400,
       "timeout_seconds must be between 1 and 86400 (24h)"},
      {"POST", "/api/scheduler/tasks", shellBody("x", "true").insert(1, R"("timeout_seconds":-1,)"), 400,
       "timeout_seconds must be between 1 and 86400 (24h)"},
      {"POST", "/api/scheduler/tasks", shellBody("x", "true").insert(1, R"("colour":"red",)"), 400,
       "Invalid request body: unknown field \"colour\" \u2014 this Manager does not recognise it. Usually the "
       "Tolvane Center is newer than the Manager: upgrade the Manager to a build that knows this field. Otherwise "
       "check the field name."},
      {"POST", "/api/scheduler/tasks",
       R"({"name":"x","target_type":"shell","target_config":{"script":"true"},"schedule_type":"cron",
           "schedule_config":{"expression":"0 0 30 2 *"}})",
       400, "invalid cron expression \"0 0 30 2 *\": it has no firing time within five years"},
      {"POST", "/api/scheduler/tasks",
       R"({"name":"x","target_type":"shell","target_config":{"script":"true"},"schedule_type":"cron",
           "schedule_config":{"expression":"0 9 * * *","timezone":"../etc/localtime"}})",
       400, "invalid timezone \"../etc/localtime\": use an IANA timezone such as Asia/Manila or UTC"},
      {"PUT", path, shellBody("kept", "true"), 400, "enabled is required when updating a task"},
      {"GET", "/api/scheduler/tasks/0", "", 400, "Invalid task id"},
      {"PUT", "/api/scheduler/tasks/0", shellBody("x", "true"), 400, "Invalid task id"},
      {"GET", "/api/scheduler/runs/0", "", 400, "Invalid run id"},
      {"GET", "/api/scheduler/tasks/99999", "", 404, "Record not found"},
      {"DELETE", "/api/scheduler/tasks/99999", "", 404, "Record not found"},
      {"POST", "/api/scheduler/tasks/99999/trigger", "", 404, "Record not found"},
      {"GET", "/api/scheduler/runs/99999", "", 404, "Record not found"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << reply.raw;
    EXPECT_EQ(reply.text("error"), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // Neither a refused creation nor the deletion of an unknown id has changed the number of tasks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_schedules"), 1);
}

// Follows one disabled webhook task through creation, an unchanged update and an update that
// enables it, watching when a next run is shown.
TEST_P(SchedulerAPITest, DefaultsAndUpdatesOfTheNextRun) {
  auto hook = call("POST", "/api/scheduler/tasks", R"({"name":"hook","target_type":"webhook",
      "target_config":{"url":"http://127.0.0.1:9/x"},"schedule_type":"interval",
      "schedule_config":{"preset":"daily","at_time":"04:00"},"enabled":false})");
  ASSERT_EQ(hook.status, 201) << hook.raw;
  EXPECT_EQ(num(hook.data().find("timeout_seconds")), 30);
  EXPECT_FALSE(hook.data().find("enabled")->asBool().value_or(true));
  EXPECT_NE(hook.data().find("next_run_at"), nullptr);  // shown although disabled

  const int64_t id = num(hook.data().find("id"));
  const std::string path = "/api/scheduler/tasks/" + std::to_string(id);
  auto kept = call("PUT", path, R"({"name":"hook","target_type":"webhook",
      "target_config":{"url":"http://127.0.0.1:9/x"},"schedule_type":"interval",
      "schedule_config":{"preset":"daily","at_time":"04:00"},"enabled":false})");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  // The body is the same as at creation, yet the next run is gone: an update that leaves a task
  // disabled clears it.
  EXPECT_EQ(kept.data().find("next_run_at"), nullptr);

  // Enabling the task computes the next run anew. The timeout of 86400 is the highest value
  // accepted; 86401 is refused in the test above.
  auto enabled = call("PUT", path, R"({"name":"hook2","target_type":"webhook",
      "target_config":{"url":"http://127.0.0.1:9/x"},"schedule_type":"interval",
      "schedule_config":{"preset":"daily", "at_time":"04:00"},"enabled":true,"timeout_seconds":86400})");
  ASSERT_EQ(enabled.status, 200) << enabled.raw;
  EXPECT_EQ(str(enabled.data().find("next_run_at")).substr(11), "04:00:00");
  EXPECT_EQ(num(enabled.data().find("timeout_seconds")), 86400);
  flushAuditEvents(base::Context::background());  // audit rows are written in batches
  // The audit detail carries the name after the update. The earlier update was recorded under
  // "hook", so exactly one row matches here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.update' AND detail = 'hook2'"), 1);
}

TEST_P(SchedulerAPITest, TriggerRunsTheTaskOnceAtATime) {
  // The script waits for this file, so the first run is certain to be still going when the second
  // trigger arrives, however slow the machine is.
  const std::filesystem::path gate = std::filesystem::path(managedRoot.path()) / "gate";
  const int64_t id = createTask(
      "manual", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; printf 'out-%s' $((6*7)); echo err >&2; exit 3");
  const std::string trigger = "/api/scheduler/tasks/" + std::to_string(id) + "/trigger";
  // The 202 comes back while the script is still waiting, with the id under which the result can
  // be read later.
  auto started = call("POST", trigger);
  ASSERT_EQ(started.status, 202) << started.raw;
  EXPECT_EQ(str(started.data().find("status")), "RUNNING");
  const int64_t runID = num(started.data().find("run_id"));

  auto busy = call("POST", trigger);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.text("error"), "Task is already running");

  // Creating the file lets the script finish; the drain then waits for the run to be recorded.
  std::ofstream(gate).put('x');
  drain();
  auto run = call("GET", "/api/scheduler/runs/" + std::to_string(runID));
  ASSERT_EQ(run.status, 200) << run.raw;
  const json::Value& d = run.data();
  // A non-zero exit code makes the run FAILED, but its output is kept. printf adds no line end, so
  // stdout is exactly "out-42" (6*7), while echo leaves one on stderr.
  EXPECT_EQ(str(d.find("status")), "FAILED");
  EXPECT_EQ(num(d.find("exit_code")), 3);
  EXPECT_EQ(str(d.find("stdout")), "out-42");
  EXPECT_EQ(str(d.find("stderr")), "err\n");
  EXPECT_EQ(str(d.find("triggered_by")), "manual");
  EXPECT_EQ(str(d.find("triggered_by_user")), "root");
  // The recorded command is the full call with the script in double quotes. The script itself
  // contains none, so it appears unchanged.
  EXPECT_EQ(str(d.find("command")), "/bin/bash -lc \"while [ ! -e " + gate.string() +
                                        " ]; do sleep 0.05; done; printf 'out-%s' $((6*7)); echo err >&2; exit 3\"");
  flushAuditEvents(base::Context::background());  // audit rows are written in batches
  // Two triggers were sent but only one run is audited: the refused one leaves no task.run row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.run' AND actor = 'root'"), 1);
}

TEST_P(SchedulerAPITest, RunsArePagedAndDeletedWithTheirTask) {
  const int64_t id = createTask("paged", "true");
  // The rows are inserted directly, so nothing is executed and the number of runs is exactly
  // three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CreateJobRun(ctx, *store, id, "manual", "root", "x", "h").has_value());
  const std::string runs = "/api/scheduler/tasks/" + std::to_string(id) + "/runs";

  struct Case {
    std::string query;
    size_t size;
    bool hasNext;
  };
  // A limit of 0, one of 1000 and one that is no number still give all three rows and no further
  // page. A page filled to its limit does announce a next one, even if nothing follows: three rows
  // with limit 3 have a marker, because the reply goes by the page being full.
  for (const Case& c : std::vector<Case>{{"?limit=0", 3, false}, {"?limit=1000", 3, false}, {"?limit=x", 3, false},
                                         {"?limit=3", 3, true}, {"?limit=2", 2, true}}) {
    auto page = call("GET", runs + c.query);
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.data().find("runs")->size(), c.size) << c.query;
    EXPECT_EQ(!page.data().find("next_before_id")->isNull(), c.hasNext) << c.query;
  }
  auto full = call("GET", runs + "?limit=3");
  const int64_t next = num(full.data().find("next_before_id"));
  auto last = call("GET", runs + "?limit=3&before_id=" + std::to_string(next));
  // Following that marker gives the real end: an empty array and an explicit null, both checked in
  // the raw text so that a missing member would not pass.
  EXPECT_EQ(last.raw.find(R"("data":{"runs":[],"next_before_id":null})") != std::string::npos, true) << last.raw;
  // The run list does not check that the task exists, so an unknown id gives an empty page, where
  // reading the task itself gives 404.
  auto unknown = call("GET", "/api/scheduler/tasks/99999/runs");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.data().find("runs")->size(), 0u);

  auto removed = call("DELETE", "/api/scheduler/tasks/" + std::to_string(id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.text("message"), "Task deleted");
  // The table holds runs of this task only, so zero rows means that deleting the task took its
  // history along.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_runs"), 0);
  flushAuditEvents(base::Context::background());  // audit rows are written in batches
  // The audit row keeps the name of the deleted task, which can no longer be looked up in the
  // store.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'task.delete' AND detail = 'paged'"), 1);
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(SchedulerAPITest);

}  // namespace
}  // namespace tolvane::test
