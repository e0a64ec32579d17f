// The scheduler of the real executable: schedules without a zone follow the
// console's own zone, a graceful stop waits for a run in progress, and a
// console killed during a run closes that run when it starts again and runs
// a task that fell due meanwhile once.
#include <gtest/gtest.h>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <chrono>
#include <csignal>

#include "base/json/json.h"
#include "base/sql/sql.h"
#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// The administrator set here is the one Session signs in with, so the two must change together.
struct SchedulerConsole : ConsoleRun {
  SchedulerConsole() {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_DB_DRIVER"] = "sqlite";
    // Named outright because the second test opens this same file itself while the console is
    // down.
    env["TOLVANE_DB_DSN"] = dir.path() + "/tolvane.db";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    env["TOLVANE_UPDATE_CHECK_INTERVAL"] = "0";
  }
};

// A signed-in client of one serving console.
struct Session {
  // Signs in at once and keeps only the name and value of the session cookie: "session=abc;
  // Path=/" becomes "session=abc", ready to send back as a Cookie header.
  explicit Session(ServingConsole& console) : client(console.address()) {
    auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                R"({"username":"admin","password":"correct horse"})");
    EXPECT_TRUE(login.has_value());
    // EXPECT does not stop the test, so this return keeps the code below from reading a reply that
    // never came.
    if (!login) return;
    for (std::string_view c : login->headers.values("Set-Cookie")) {
      if (c.starts_with("session=")) cookie = std::string(c.substr(0, c.find(';')));
    }
    EXPECT_FALSE(cookie.empty()) << login->body;
  }

  // Returns the "data" member of the JSON reply, or an empty value when the request, the parsing
  // or the lookup fails. Failed requests and unreadable bodies are recorded as test failures; a
  // missing "data" is not. A `want` of 0 leaves the status unchecked.
  json::Value call(std::string_view method, std::string_view target, std::string_view body = {}, int want = 0) {
    auto r = client.request(method, target, {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    if (!r) return {};
    if (want != 0) EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    auto parsed = json::parse(r->body);
    EXPECT_TRUE(parsed.has_value()) << r->body;
    if (!parsed) return {};
    const json::Value* data = parsed->find("data");
    return data ? *data : json::Value{};
  }

  // Returns the new task's id, or 0 when the reply has none. The task names no time zone, which is
  // what lets the first test see the console's own zone at work.
  int64_t createTask(std::string_view name, std::string_view script, std::string_view schedule) {
    auto task = call("POST", "/api/scheduler/tasks",
                     json::encode(json::Value::object()
                                      .set("name", name)
                                      .set("target_type", "shell")
                                      .set("target_config", json::Value::object().set("script", script))
                                      .set("schedule_type", "cron")
                                      .set("schedule_config", json::Value::object().set("expression", schedule))),
                     201);
    const json::Value* id = task.find("id");
    return id ? id->asInt64().value_or(0) : 0;
  }

  // The runs of a task, newest first.
  std::vector<json::Value> runs(int64_t taskID) {
    auto page = call("GET", "/api/scheduler/tasks/" + std::to_string(taskID) + "/runs", {}, 200);
    std::vector<json::Value> out;
    if (const json::Value* list = page.find("runs")) {
      for (const auto& r : list->items()) out.push_back(r);
    }
    return out;
  }

  // Polls until `done` holds for the task's runs (at most a few minutes on a
  // loaded machine).
  template <typename Pred>
  std::vector<json::Value> waitForRuns(int64_t taskID, Pred done) {
    std::vector<json::Value> list;
    // 1800 rounds of 100 ms are three minutes, plus the time of the requests. The last list is
    // returned even if `done` never held, so the caller must still check what it got.
    for (int i = 0; i < 1800; ++i) {
      list = runs(taskID);
      if (done(list)) break;
      base::Context::background().waitFor(100ms);
    }
    return list;
  }

  // Tied to the console whose address it was given, so the tests make a new Session after each
  // restart.
  HttpTestClient client;
  std::string cookie;
};

// A missing member and one that is not a string both read as "", so a comparison fails cleanly
// instead of following a null pointer.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? std::string(*m->asString()) : std::string();
}
// -1 stands for a missing number. A reply without a run_id therefore fails the later check that
// the id is above 0.
int64_t number(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->asInt64().value_or(-1) : -1;
}

TEST(SchedulerE2E, FollowsTheConsolesZoneAndAGracefulStopWaitsForARun) {
  SchedulerConsole c;
  // The only place a zone is set.
  c.env["TZ"] = "America/New_York";
  int64_t slowTask = 0;
  // Declared outside the callbacks because the run is started under one console and read back
  // under the next.
  int64_t runID = 0;
  auto first = runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    const int64_t daily = s.createTask("nine", "true", "0 9 * * *");
    auto task = s.call("GET", "/api/scheduler/tasks/" + std::to_string(daily), {}, 200);
    // The stored UTC time is 09:00 on the wall clocks of New York.
    absl::CivilSecond utc;
    // The stored text has a blank between date and time where Abseil's parser wants a "T", at
    // index 10. In winter "2025-01-15 14:00:00" becomes "2025-01-15T14:00:00", which is 09:00 in
    // New York; in summer the stored hour would be 13.
    ASSERT_TRUE(absl::ParseCivilTime(text(task, "next_run_at").replace(10, 1, "T"), &utc)) << text(task, "next_run_at");
    absl::TimeZone ny;
    ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &ny));
    // Converting through the zone, not by a fixed offset, keeps the check right on both sides of a
    // clock change.
    const absl::CivilSecond there = absl::ToCivilSecond(absl::FromCivil(utc, absl::UTCTimeZone()), ny);
    EXPECT_EQ(there.hour(), 9);
    EXPECT_EQ(there.minute(), 0);

    // The two seconds keep the run going when the stop arrives. Its 03:00 schedule plays no part,
    // as the run is triggered by hand.
    slowTask = s.createTask("two seconds", "sleep 2", "0 3 * * *");
    // 202 comes back while the script is still running, with the id to look it up by.
    auto started = s.call("POST", "/api/scheduler/tasks/" + std::to_string(slowTask) + "/trigger", {}, 202);
    runID = number(started, "run_id");
    // runServing stops the console with SIGTERM right after this.
  });
  ASSERT_EQ(first.status, 0) << first.err;
  // A failed ASSERT inside the callback leaves only the callback, so this stops the test if no run
  // was started.
  ASSERT_GT(runID, 0);

  auto second = runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    auto run = s.call("GET", "/api/scheduler/runs/" + std::to_string(runID), {}, 200);
    // Success with exit code 0 shows that the stop let the script finish. A run cut short would
    // read FAILED with -1, as in the next test.
    EXPECT_EQ(text(run, "status"), "SUCCESS") << json::encode(run);
    EXPECT_EQ(number(run, "exit_code"), 0);
  });
  EXPECT_EQ(second.status, 0) << second.err;
}

TEST(SchedulerE2E, AfterAKillTheRunIsClosedAndAnOverdueTaskRunsOnce) {
  SchedulerConsole c;
  int64_t longTask = 0;
  int64_t dueTask = 0;
  int64_t runID = 0;
  runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    // Ten minutes is far longer than the console stays up here, so this run cannot end by itself
    // before the kill.
    longTask = s.createTask("long", "sleep 600", "0 3 * * *");
    dueTask = s.createTask("overdue", "echo caught up", "0 3 * * *");
    auto started = s.call("POST", "/api/scheduler/tasks/" + std::to_string(longTask) + "/trigger", {}, 202);
    runID = number(started, "run_id");
    // SIGKILL cannot be caught, so no shutdown code gets to close the run. The status of this
    // runServing is left unchecked for the same reason.
    console.signal(SIGKILL);
  });
  ASSERT_GT(runID, 0);

  // While the console is down, the second task's next run passes.
  {
    auto db = base::sql::DB::open(base::sql::Driver::SQLite, c.dir.path() + "/tolvane.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Moving the stored time into the past makes the task overdue without waiting for 03:00.
    // Thousands of daily occurrences now lie between that date and today.
    auto updated = (*db)->exec(base::Context::background(),
                               "UPDATE task_schedules SET next_run_at = '2001-01-01 03:00:00' WHERE id = ?", dueTask);
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    (*db)->close();
  }

  auto restarted = runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    // Looked up as soon as the session is open, without polling: the interrupted run must already
    // be closed by then.
    auto run = s.call("GET", "/api/scheduler/runs/" + std::to_string(runID), {}, 200);
    EXPECT_EQ(text(run, "status"), "FAILED");
    EXPECT_EQ(number(run, "exit_code"), -1);
    EXPECT_EQ(text(run, "stderr"), "interrupted: the console stopped during this run");

    // The list is newest first, so list[0] is the latest run. An empty list means that the
    // scheduler has not picked the task up yet.
    auto runs = s.waitForRuns(dueTask, [](const std::vector<json::Value>& list) {
      return !list.empty() && text(list[0], "status") != "RUNNING";
    });
    // Also makes the reads of runs[0] below valid.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(text(runs[0], "status"), "SUCCESS");
    // Nobody triggered this task by hand, so the run must come from the schedule itself.
    EXPECT_EQ(text(runs[0], "triggered_by"), "schedule");
    EXPECT_EQ(text(runs[0], "stdout"), "caught up\n");
    // The missed occurrences are not made up: the next run is ahead again.
    base::Context::background().waitFor(3s);
    // Three seconds on there is still one run, where a scheduler working through the missed days
    // would have added more.
    EXPECT_EQ(s.runs(dueTask).size(), 1u);
    auto task = s.call("GET", "/api/scheduler/tasks/" + std::to_string(dueTask), {}, 200);
    // Times of this fixed-width form sort as text in the order of time. The bound lies between the
    // planted 2001 date and the present, so passing it means the time was worked out anew.
    EXPECT_GT(text(task, "next_run_at"), "2020-01-01 00:00:00");
    // The killed run is closed but not repeated: its task still has only that one.
    EXPECT_EQ(s.runs(longTask).size(), 1u);
  });
  EXPECT_EQ(restarted.status, 0) << restarted.err;
}

}  // namespace
}  // namespace tolvane::testing
