// Daily operations reports: the day's window and zone, the three
// aggregations over rows written straight into job_runs, task_schedules and
// operations_events, storage on both drivers, the endpoints, delivery through
// a real SMTP server and a loopback SMS gateway, and the daily task driven by
// a hand-moved clock.
#include "notify/operations_reports.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/http/recorder.h"
#include "base/json/json.h"
#include "base/sched/test_support.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "notify/host.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "notify/report_email.h"
#include "notify/sms_test_support.h"
#include "server/tune_config.h"
#include "support/loopback_http_server.h"
#include "support/smtp_server.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace tz = base::tz;
using std::chrono::system_clock;
using tolvane::testing::LoopbackHttpServer;
using tolvane::testing::LoopbackRequest;
using tolvane::testing::LoopbackResponse;
using tolvane::testing::SMTPServer;

// A zone that can't be loaded fails the test but doesn't end it: the helper returns a value, so it
// can't use ASSERT, and UTC stands in for the rest of the case.
tz::Zone zoneNamed(std::string_view name) {
  auto z = tz::load(name);
  EXPECT_TRUE(z.has_value()) << z.error().message();
  return z.value_or(tz::Zone::utc());
}

// value() takes for granted that the text parses, so pass only literals in the "2025-06-10
// 00:05:00" form.
system_clock::time_point utc(std::string_view text) { return base::text::parseSQLTime(text).value(); }

// The member at a dotted path ("data.reports.0.date"); numbers index arrays.
// A missing step gives a null value.
const json::Value& at(const json::Value& v, std::string_view path) {
  // Static because the function returns a reference: the missing-step result has to outlive the
  // call.
  static const json::Value null;
  const json::Value* cur = &v;
  for (std::string_view step : base::text::split(path, ".")) {
    if (cur->isArray()) {
      auto i = base::text::parseInt64(step);
      // An array step has to be a number inside the array. "-1", "x" or an index equal to the size
      // gives the null value instead of reading out of bounds.
      if (!i || *i < 0 || static_cast<size_t>(*i) >= cur->items().size()) return null;
      cur = &cur->items()[static_cast<size_t>(*i)];
      continue;
    }
    cur = cur->find(step);
    if (cur == nullptr) return null;
  }
  return *cur;
}
std::string str(const json::Value& v, std::string_view path) {
  return std::string(at(v, path).asString().value_or("<none>"));
}
// -1 marks a missing or non-integer member. The counts checked here are zero or more, so an
// expected 0 really has to be in the reply.
int64_t num(const json::Value& v, std::string_view path) { return at(v, path).asInt64().value_or(-1); }
// A missing member reads as false. EXPECT_FALSE on a flag therefore doesn't show that the member
// is there, while EXPECT_TRUE does.
bool flag(const json::Value& v, std::string_view path) { return at(v, path).asBool().value_or(false); }

TEST(DailyReportWindow, CoversOneCalendarDayOfTheZone) {
  struct Case {
    std::string date;
    std::string zone;
    // Both bounds are in UTC, and the end is the first moment of the next day, not the last of
    // this one. New York's 9 March starts at 05:00 UTC (five hours behind) and ends at 04:00 UTC
    // (four hours behind).
    std::string wantStart, wantEnd;
    std::string wantError;
  };
  // The bad dates fall into two groups. A text of the wrong shape, including one with a trailing
  // space or full-width digits, is told the wanted form. A well-formed but impossible day such as
  // 2025-02-30 carries the date parser's own message.
  const Case cases[] = {
      {"2025-06-10", "UTC", "2025-06-10 00:00:00", "2025-06-11 00:00:00", ""},
      // Spring forward: 23 hours; fall back: 25.
      {"2025-03-09", "America/New_York", "2025-03-09 05:00:00", "2025-03-10 04:00:00", ""},
      {"2025-11-02", "America/New_York", "2025-11-02 04:00:00", "2025-11-03 05:00:00", ""},
      {"2024-12-31", "UTC", "2024-12-31 00:00:00", "2025-01-01 00:00:00", ""},
      {"2025-02-30", "UTC", "", "", "invalid report date \"2025-02-30\": parsing time \"2025-02-30\": day out of range"},
      {"2025-13-01", "UTC", "", "", "invalid report date \"2025-13-01\": parsing time \"2025-13-01\": month out of range"},
      {"2025-2-3", "UTC", "", "", "invalid report date \"2025-2-3\" (want YYYY-MM-DD)"},
      {"2025-06-10 ", "UTC", "", "", "invalid report date \"2025-06-10 \" (want YYYY-MM-DD)"},
      {"２０２５-06-10", "UTC", "", "", "invalid report date \"２０２５-06-10\" (want YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date + " " + c.zone);
    auto w = reportWindow(c.date, zoneNamed(c.zone));
    // An empty wantError means that the case has to succeed. For the others the whole message is
    // compared, so changing the wording breaks the test.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->Start, c.wantStart);
    EXPECT_EQ(w->End, c.wantEnd);
  }
}

TEST(DailyReportWindow, AnUnloadableZoneFallsBackToTheLocalZoneWithAWarningEachTime) {
  struct Case {
    std::string setting;
    std::string wantName;
    bool wantWarning;
  };
  // An empty setting is a valid way to ask for the local zone and gives no warning. The path-like
  // name has to be turned down in the same way as an unknown zone.
  const Case cases[] = {
      {"", "Local", false},
      {"America/New_York", "America/New_York", false},
      {"Mars/Base", "Local", true},
      {"../../etc/passwd", "Local", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // A new capture for each case keeps the count below free of warnings from earlier settings.
    LogCapture log;
    EXPECT_EQ(reportLocation(c.setting).name(), c.wantName);
    // The second, identical call shows that the fallback isn't remembered: a bad setting has to
    // log twice for two calls, hence the 2 in the count below.
    EXPECT_EQ(reportLocation(c.setting).name(), c.wantName);
    const std::string warning = "config: invalid TOLVANE_DAILY_REPORT_TIMEZONE=\"" + c.setting + "\", using the local zone";
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), warning), c.wantWarning ? 2 : 0);
  }
}

TEST(DailyReportSchedule, NextFireAndTheDayItReports) {
  struct Case {
    std::string name;
    std::string now;  // UTC
    std::string zone;
    std::string time;
    std::string wantAt;  // UTC
    std::string wantDate;
  };
  // The fire time is strictly after now: at 00:05:00 exactly, the next one is tomorrow's 00:05.
  // The reported date is the day before the fire in the report zone, so a fire on 11 June reports
  // 10 June. The malformed "7:5" falls back to 00:05.
  const Case cases[] = {
      {"before today's time", "2025-06-10 00:03:00", "UTC", "00:05", "2025-06-10 00:05:00", "2025-06-09"},
      {"at the time itself", "2025-06-10 00:05:00", "UTC", "00:05", "2025-06-11 00:05:00", "2025-06-10"},
      {"after today's time", "2025-06-10 23:59:30", "UTC", "23:59", "2025-06-11 23:59:00", "2025-06-10"},
      {"an unparsable time", "2025-06-10 00:03:00", "UTC", "7:5", "2025-06-10 00:05:00", "2025-06-09"},
      // 00:03 in New York is 04:03 UTC in summer.
      {"in the report zone", "2025-06-10 04:03:00", "America/New_York", "00:05", "2025-06-10 04:05:00", "2025-06-09"},
      {"across spring forward", "2025-03-08 09:00:00", "America/New_York", "03:00", "2025-03-09 07:00:00",
       "2025-03-08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the spring-forward case now is 04:00 in New York, past that day's 03:00 (08:00 UTC). The
    // next 03:00 falls after the clock change and is 07:00 UTC, 23 hours after the last. Adding a
    // fixed 24 hours would give 08:00, so the time has to be worked out from the calendar day.
    const DailyReportFire fire = nextDailyReportFire(utc(c.now), zoneNamed(c.zone), c.time);
    EXPECT_EQ(base::text::formatSQLTime(fire.At), c.wantAt);
    EXPECT_EQ(fire.Date, c.wantDate);
  }
}

DailyReportSummary sampleSummary() {
  DailyReportSummary s;
  s.Date = "2025-06-10";
  s.Timezone = "UTC";
  s.Host = "host1";
  s.GeneratedAt = "2025-06-11 00:05:00";
  // The figures have to agree with each other: 1 + 3 + 1 = 5 runs, a success rate of 1/5 and a
  // failure rate of 4/5, as timeouts count as failures in the rate. writeSampleDay() writes rows
  // that give the same totals.
  s.Tasks.TotalRuns = 5;
  s.Tasks.Success = 1;
  s.Tasks.Failed = 3;
  s.Tasks.Timeout = 1;
  s.Tasks.SuccessRate = 0.2;
  s.Tasks.FailureRate = 0.8;
  // Set by hand while both lists of criticals stay empty, so texts that print "2 critical" have to
  // take it from this field and not from the size of a list.
  s.CriticalCount = 2;
  return s;
}

TEST(DailyReportTexts, SubjectTextMessageAndRecipientLists) {
  const DailyReportSummary s = sampleSummary();
  // The subject trims the name, and a blank one is replaced by "Tolvane Manager" in the next
  // check.
  EXPECT_EQ(dailyReportEmailSubject(s, " Ops "),
            "[Ops] Daily operations report 2025-06-10 \u2014 5 runs, 20.0% success, 2 critical");
  EXPECT_EQ(dailyReportEmailSubject(s, "  "),
            "[Tolvane Manager] Daily operations report 2025-06-10 \u2014 5 runs, 20.0% success, 2 critical");
  // Spaces around the name are dropped here too, but unlike the subject a blank name gets no
  // replacement, which leaves the message starting with a space.
  EXPECT_EQ(dailyReportSMSText(s, " Ops "),
            "Ops daily 2025-06-10 host1: 5 runs, 20.0% ok, 3 failed, 1 timeout, 0 daemon exit(s), 0 crash-loop(s), "
            "2 critical.");
  // The name is used as it is, even when blank.
  EXPECT_TRUE(dailyReportSMSText(s, "").starts_with(" daily 2025-06-10"));
  DailyReportSummary longHost = s;
  // With a host of 300 characters the full message runs to over 400, well past the limit of 320.
  // The cut falls inside the host name, so the figures after it are lost.
  longHost.Host = std::string(200, 'h') + std::string(100, 'e');
  const std::string cut = dailyReportSMSText(longHost, "Ops");
  // The limit is counted in code points and includes the closing ellipsis. A byte count would give
  // 322, since the ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(base::text::runeCount(cut), 320u);
  EXPECT_TRUE(cut.ends_with("\u2026"));

  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Commas, semicolons, spaces, tabs and newlines all separate entries, and runs of them make no
  // empty entries. Entries aren't checked here: a phone number passes through just like an
  // address.
  const Case cases[] = {
      {"", {}},
      {" a@example.com, b@example.com;c@example.com\nd@example.com\t e@example.com ",
       {"a@example.com", "b@example.com", "c@example.com", "d@example.com", "e@example.com"}},
      {",,;\n", {}},
      {"+15550001111", {"+15550001111"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRecipientList(c.text), c.want) << c.text;
}

TEST(DailyReportEmail, BodiesCarryTheFactsAndEscapeNames) {
  DailyReportSummary s = sampleSummary();
  // The task name holds markup, so the test can see that the HTML body escapes it while the plain
  // text body keeps it as it is.
  s.Tasks.PerTask.push_back({.TaskID = 1, .TaskName = "<img src=x>", .Runs = 4, .Failed = 3, .Timeout = 1,
                             .LastStatus = "FAILED"});
  // One critical is listed while CriticalCount stays 2. The "CRITICAL FAILURES (2)" expected below
  // therefore follows the count and not the list.
  s.Tasks.CriticalFailures.push_back({.ResourceType = "task", .ResourceID = 1, .Name = "<img src=x>", .RunID = 9,
                                      .Status = "TIMEOUT", .OccurredAt = "2025-06-10 01:00:00",
                                      .Reason = "timed out", .ErrorTail = "line <b>1</b>\nline 2"});
  auto bodies = renderDailyReportEmail(s, "Ops");
  ASSERT_TRUE(bodies.has_value());
  for (std::string_view want : {"&lt;img src=x&gt;", "line &lt;b&gt;1&lt;/b&gt;", "No daemon activity in this window.",
                                "Critical failures", "#dc2626", "20.0%", "80.0%"}) {
    EXPECT_NE(bodies->HTML.find(want), std::string::npos) << want;
  }
  // Finding the escaped form isn't enough: the raw tag must not turn up anywhere else in the HTML
  // either.
  EXPECT_EQ(bodies->HTML.find("<img src=x>"), std::string::npos);
  // In the text body each line of the error tail is indented by six spaces, not just the first, so
  // a tail of several lines stays together under its entry.
  for (std::string_view want : {"<img src=x>: 4 runs, 0 ok, 3 failed, 1 timeout", "CRITICAL FAILURES (2)",
                                "      line <b>1</b>\n      line 2\n", "No daemon activity in this window.",
                                "Sent: 0 \u00b7 Failed: 0 \u00b7 Skipped: 0"}) {
    EXPECT_NE(bodies->Text.find(want), std::string::npos) << want;
  }

  // An empty day: the critical figure is green and no critical section.
  auto empty = renderDailyReportEmail(DailyReportSummary{.Date = "2025-06-10"}, "Ops");
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->HTML.find("No task runs in this window."), std::string::npos);
  EXPECT_EQ(empty->HTML.find("Critical failures"), std::string::npos);
  // This searches the whole HTML, so an empty day's mail can't use the red for any other element.
  EXPECT_EQ(empty->HTML.find("#dc2626"), std::string::npos);
  EXPECT_NE(empty->HTML.find("#16a34a"), std::string::npos);
}

// ---- over a real store ------------------------------------------------------------------

class DailyReportStoreTest : public ProcessStoreTest {
 protected:
  // The rows of most tests fall on this day. A fixed day in the past can't coincide with the real
  // current day, which the endpoints treat differently.
  static constexpr std::string_view kDay = "2025-06-10";

  // Runs refer to a task through a foreign key, so a test has to create the task before it calls
  // run(). The returned ID is 0 if the insert failed.
  int64_t task(const std::string& name) {
    auto r = store->db->exec(ctx,
                             "INSERT INTO task_schedules (name, description, target_type, target_config, schedule_type, "
                             "schedule_config, created_by) VALUES (?, '', 'command', '{}', 'daily', '{}', 'admin')",
                             name);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  // The members are filled by position in the tests, so their order matters. An empty ms or exit
  // is written as SQL NULL, which differs from 0: a run without a time is left out of the
  // averages.
  struct Run {
    std::string status;
    std::string startedAt;
    std::optional<int64_t> ms = 1000;
    std::optional<int64_t> exit = std::nullopt;
    std::string stderrText = {};
  };
  // finished_at repeats started_at, or is NULL for a RUNNING row. The run times in the report
  // therefore have to come from execution_time_ms, as the two timestamps would give zero.
  void run(int64_t taskID, const Run& r) {
    auto e = store->db->exec(ctx,
                             "INSERT INTO job_runs (task_id, status, triggered_by, started_at, finished_at, "
                             "execution_time_ms, exit_code, stdout, stderr) VALUES (?, ?, 'schedule', ?, ?, ?, ?, '', ?)",
                             taskID, r.status, r.startedAt,
                             r.status == "RUNNING" ? std::optional<std::string>() : std::optional(r.startedAt), r.ms,
                             r.exit, r.stderrText);
    // ASSERT leaves just this helper and not the calling test, which goes on with the row missing.
    // It is possible here because the helper returns void, unlike task().
    ASSERT_TRUE(e.has_value()) << e.error().message();
  }

  // Also filled by position. Rows that don't set a time land at noon on kDay, so they count for
  // that day by default.
  struct Event {
    std::string resourceType;
    int64_t id;
    std::string name;
    std::string type;
    std::string status;
    std::optional<int64_t> exit = std::nullopt;
    std::string detail = {};
    std::string at = "2025-06-10 12:00:00";
  };
  void event(const Event& e) {
    auto r = store->db->exec(ctx,
                             "INSERT INTO operations_events (occurred_at, resource_type, resource_id, resource_name, "
                             "event_type, status, exit_code, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             e.at, e.resourceType, e.id, e.name, e.type, e.status, e.exit, e.detail);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // The day the delivery and endpoint tests share: 5 runs, one success, two
  // criticals.
  void writeSampleDay() {
    // The two criticals are the timeout at 02:00 and the failure at 03:00, the third failed run in
    // a row. The fourth at 04:00 adds none, since a streak is reported when it reaches three. The
    // success belongs to another task and doesn't touch the streak.
    const int64_t backup = task("backup");
    const int64_t clean = task("cleanup");
    run(backup, {"FAILED", "2025-06-10 01:00:00", 1000, 1, "warming up"});
    run(backup, {"TIMEOUT", "2025-06-10 02:00:00", 300000, std::nullopt, "still copying\n"});
    run(backup, {"FAILED", "2025-06-10 03:00:00", 1000, 1, "rsync: disk full\n"});
    run(backup, {"FAILED", "2025-06-10 04:00:00", 1000, 1, "rsync: disk full\n"});
    run(clean, {"SUCCESS", "2025-06-10 05:00:00", 2000});
  }

  DailyReportSummary build(std::string_view date = kDay) {
    // The report is built in UTC so that the times in the rows can be read directly against the
    // day, whatever zone the machine is set to.
    auto s = buildDailyReport(ctx, *store, date, tz::Zone::utc(), false);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(DailyReportSummary{});
  }

  struct Reply {
    int status = 0;
    json::Value body;
    std::string raw;
  };
  // The handler is called directly, without a router. The day reaches it as the path variable set
  // here and not from the target, which is why some tests put "x" in the path. An empty date sets
  // no path variable at all.
  template <class H>
  Reply call(H&& handler, std::string method, std::string target, std::string date = {}) {
    auto req = base::http::newRequest(method, target);
    if (!date.empty()) req.setPathVars({{"date", date}});
    // The handlers take the caller's name and role from these two headers. The audit test expects
    // to find them again as the actor and the role.
    req.headers().set("X-Username", "alice");
    req.headers().set("X-Role", "admin");
    base::http::ResponseRecorder rec;
    handler(rec, req);
    Reply r{rec.status(), {}, rec.body()};
    // Checked for every reply that comes through here, so error replies have to be JSON as well.
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    auto parsed = json::parse(rec.body());
    EXPECT_TRUE(parsed.has_value()) << rec.body();
    if (parsed) r.body = std::move(*parsed);
    return r;
  }

  // The newest event comes first, so the tests read the latest outcome from events[0].
  std::vector<OperationsEvent> reportEvents() {
    auto events = ListOperationsEvents(ctx, *store, {.EventType = "report.daily"});
    EXPECT_TRUE(events.has_value()) << events.error().message();
    return events.value_or(std::vector<OperationsEvent>{});
  }
};

TEST_P(DailyReportStoreTest, AggregatesTaskRuns) {
  const int64_t backup = task("backup");
  run(backup, {"FAILED", "2025-06-10 01:00:00", 100, 1, "a\nb\nc\nd\ne\nf\ng\n"});
  run(backup, {"TIMEOUT", "2025-06-10 02:00:00", 300, std::nullopt});
  // This run is the third failure in a row, has no run time and carries 2000 bytes of stderr. It
  // serves three checks below: the streak, the average that leaves it out, and the cut of the
  // error tail.
  run(backup, {"FAILED", "2025-06-10 03:00:00", std::nullopt, 1, std::string(2000, 'x')});
  run(backup, {"FAILED", "2025-06-10 04:00:00", 500, 1});
  // Not counted: still running, and the neighbouring days.
  run(backup, {"RUNNING", "2025-06-10 05:00:00", std::nullopt});
  run(backup, {"FAILED", "2025-06-09 23:59:59", 100, 1});
  // Exactly midnight belongs to the next day, as the end of the window is exclusive. The row
  // above, one second before the start, checks the other edge.
  run(backup, {"FAILED", "2025-06-11 00:00:00", 100, 1});

  const int64_t signals = task("signals");
  // An exit code above 128 marks a death by signal and makes a single failure critical. The next
  // two rows fix the limits: 137 on a successful run is no critical, and neither is a failure with
  // 128.
  run(signals, {"FAILED", "2025-06-10 06:00:00", 10, 137});
  run(signals, {"SUCCESS", "2025-06-10 06:10:00", 10, 137});
  run(signals, {"FAILED", "2025-06-10 06:20:00", 10, 128});
  // A success between failures resets the streak.
  run(signals, {"FAILED", "2025-06-10 06:30:00", 10, 1});

  // Same failure total as "signals", so name order decides.
  const int64_t alpha = task("alpha");
  // The third failed run in a row is also a timeout. That has to give one critical with both
  // reasons joined, not two entries.
  run(alpha, {"FAILED", "2025-06-10 07:00:00", 10, 1});
  run(alpha, {"FAILED", "2025-06-10 07:10:00", 10, 1});
  run(alpha, {"TIMEOUT", "2025-06-10 07:20:00", 10});
  run(alpha, {"SUCCESS", "2025-06-10 07:30:00", 10});

  const DailyReportSummary s = build();
  const DailyReportTasks& t = s.Tasks;
  // Three tasks with four counted runs each. The failures are 3 for backup, 3 for signals and 2
  // for alpha, and the timeouts 1 for backup and 1 for alpha.
  EXPECT_EQ(t.TotalRuns, 12);
  EXPECT_EQ(t.Success, 2);
  EXPECT_EQ(t.Failed, 8);
  EXPECT_EQ(t.Timeout, 2);
  // Rates are rounded to four decimals: 2/12 gives 0.1667 and 10/12 gives 0.8333. The exact
  // comparison works because of that rounding.
  EXPECT_EQ(t.SuccessRate, 0.1667);
  EXPECT_EQ(t.FailureRate, 0.8333);
  EXPECT_EQ(t.MaxRuntimeMs, 500);
  // 11 timed runs: 100+300+500 + 4*10 + 4*10.
  EXPECT_EQ(t.AvgRuntimeMs, 980 / 11);

  // Tasks are sorted by failures plus timeouts, highest first: backup has 4, alpha and signals 3
  // each.
  ASSERT_EQ(t.PerTask.size(), 3u);
  EXPECT_EQ(t.PerTask[0].TaskName, "backup");
  EXPECT_EQ(t.PerTask[1].TaskName, "alpha");
  EXPECT_EQ(t.PerTask[2].TaskName, "signals");
  EXPECT_EQ(t.PerTask[0].Runs, 4);
  // The RUNNING row at 05:00 is later, but the last status comes from the counted runs, here the
  // one at 04:00.
  EXPECT_EQ(t.PerTask[0].LastStatus, "FAILED");
  // The run without a time is left out of the average: (100+300+500)/3.
  EXPECT_EQ(t.PerTask[0].AvgRuntimeMs, 300);
  EXPECT_EQ(t.PerTask[0].MaxRuntimeMs, 500);

  struct Want {
    std::string name, status, reason;
    std::optional<int64_t> exit;
  };
  // The criticals come in order of time across tasks, from 02:00 to 07:20. Timeouts have no exit
  // code, and the empty value is kept instead of being turned into 0.
  const std::vector<Want> want = {
      {"backup", "TIMEOUT", "timed out", std::nullopt},
      {"backup", "FAILED", "3 consecutive failures", 1},
      {"signals", "FAILED", "terminated by a signal (exit 137)", 137},
      {"alpha", "TIMEOUT", "timed out; 3 consecutive failures", std::nullopt},
  };
  ASSERT_EQ(t.CriticalFailures.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const DailyReportCritical& c = t.CriticalFailures[i];
    EXPECT_EQ(c.ResourceType, "task");
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Status, want[i].status);
    EXPECT_EQ(c.Reason, want[i].reason);
    EXPECT_EQ(c.ExitCode, want[i].exit);
    EXPECT_TRUE(c.RunID.has_value());
  }
  // The critical is dated at the run that completed the streak, not at its first failure or at the
  // later one at 04:00.
  EXPECT_EQ(t.CriticalFailures[1].OccurredAt, "2025-06-10 03:00:00");
  // The tail: the last 512 bytes after the cut mark.
  EXPECT_EQ(t.CriticalFailures[1].ErrorTail, "\u2026\n" + std::string(512, 'x'));
  EXPECT_EQ(s.CriticalCount, 4);
  EXPECT_TRUE(s.Daemons.PerDaemon.empty());
}

TEST_P(DailyReportStoreTest, ListsFiftyCriticalsAndNamesGoneTasks) {
  const int64_t flaky = task("flaky");
  // One timeout for each minute of the hour. Each is critical by itself, so there are 60
  // candidates for a list that holds 50.
  for (int i = 0; i < 60; ++i) {
    run(flaky, {"TIMEOUT", fmt::format("2025-06-10 10:{:02d}:00", i), 10, std::nullopt,
                "l1\nl2\nl3\nl4\nl5\nl6\nl7\n"});
  }
  DailyReportSummary s = build();
  EXPECT_EQ(s.Tasks.TotalRuns, 60);
  EXPECT_EQ(s.Tasks.CriticalFailures.size(), kDailyReportCriticalLimit);
  // The count follows the shortened list, so it stops at 50 while TotalRuns still shows 60.
  EXPECT_EQ(s.CriticalCount, 50);
  // A tail keeps at most the last five lines. Of the seven here l1 and l2 go, and the cut mark
  // takes a line of its own.
  EXPECT_EQ(s.Tasks.CriticalFailures[0].ErrorTail, "\u2026\nl3\nl4\nl5\nl6\nl7");

  // A run whose task is gone: the foreign key is what normally removes
  // such runs, so the row is written with it switched off.
  if (GetParam() == base::sql::Driver::MySQL) {
    // FOREIGN_KEY_CHECKS belongs to the connection in MySQL. The transaction keeps the three
    // statements on one connection; run separately, the insert could go through another where the
    // check is still on.
    auto tx = store->db->begin(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->exec(ctx, "SET FOREIGN_KEY_CHECKS = 0").has_value());
    ASSERT_TRUE(tx->exec(ctx,
                         "INSERT INTO job_runs (task_id, status, triggered_by, started_at, stdout, stderr) VALUES "
                         "(7777, 'FAILED', 'schedule', '2025-06-12 01:00:00', '', '')")
                    .has_value());
    // The setting isn't undone by the commit, so it has to be turned on again before the
    // connection is released for other use.
    ASSERT_TRUE(tx->exec(ctx, "SET FOREIGN_KEY_CHECKS = 1").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  } else {
    // SQLite also holds this setting per connection and starts with it off, so a second handle on
    // the same database can write the row while the store's own handle keeps its setting.
    auto raw = base::sql::DB::open(base::sql::Driver::SQLite, database().dsn());
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    ASSERT_TRUE((*raw)->exec(ctx,
                             "INSERT INTO job_runs (task_id, status, triggered_by, started_at, stdout, stderr) VALUES "
                             "(7777, 'FAILED', 'schedule', '2025-06-12 01:00:00', '', '')")
                    .has_value());
    (*raw)->close();
  }
  // The orphan run has a day of its own, so the 60 runs above don't mix with it.
  s = build("2025-06-12");
  ASSERT_EQ(s.Tasks.PerTask.size(), 1u);
  EXPECT_EQ(s.Tasks.PerTask[0].TaskName, "task #7777");
  // No run here has a time. The average has to come out as 0 and not divide by a count of zero.
  EXPECT_EQ(s.Tasks.PerTask[0].AvgRuntimeMs, 0);
}

TEST_P(DailyReportStoreTest, AggregatesDaemonAndNotificationEvents) {
  // An empty day first: zeros and four empty lists.
  const DailyReportSummary empty = build();
  EXPECT_EQ(empty.Tasks, DailyReportTasks{});
  EXPECT_EQ(empty.Daemons, DailyReportDaemons{});
  EXPECT_EQ(empty.Notifications, DailyReportNotifications{});
  // Empty lists have to be encoded as [] and not as null or left out, so that readers of the JSON
  // can go through them without a check.
  const std::string encoded = json::encode(empty);
  for (std::string_view list : {"\"per_task\":[]", "\"per_daemon\":[]", "\"critical_failures\":[]"}) {
    EXPECT_NE(encoded.find(list), std::string::npos) << list << " in " << encoded;
  }

  event({"daemon", 1, "web", "daemon.start", "running", std::nullopt, "", "2025-06-10 01:00:00"});
  // A clean exit still counts as an unexpected exit, but it isn't critical. The exit with code 1
  // on the next line is both.
  event({"daemon", 1, "web", "daemon.exit", "exited", 0, "clean exit", "2025-06-10 02:00:00"});
  event({"daemon", 1, "web", "daemon.exit", "exited", 1, "exit status 1", "2025-06-10 03:00:00"});
  event({"daemon", 2, "", "daemon.crashloop", "stopped", std::nullopt, "5 exits in 60s", "2025-06-10 04:00:00"});
  event({"daemon", 2, "queue", "daemon.restart", "FAILED", std::nullopt, "", "2025-06-10 05:00:00"});
  event({"daemon", 2, "queue", "daemon.stop", "failed", std::nullopt, "kill refused", "2025-06-10 06:00:00"});
  event({"daemon", 3, "cron", "daemon.reload", "running", std::nullopt, "", "2025-06-10 07:00:00"});
  // The status is empty, so it doesn't replace the last known state: cron is still expected to be
  // "running" from the reload before it.
  event({"daemon", 3, "cron", "daemon.supervisor.restart", "", std::nullopt, "", "2025-06-10 08:00:00"});
  event({"daemon", 3, "cron", "daemon.exit", "exited", 0, "", "2025-06-11 00:00:00"});  // next day
  // These rows feed the notification counts and stay out of the daemon totals. SUCCESS counts as
  // sent, and the last row falls on the day before.
  event({"task", 1, "backup", "task.notify", "SUCCESS"});
  event({"task", 1, "backup", "task.notify", "FAILED"});
  event({"task", 1, "backup", "task.notify", "SKIPPED"});
  event({"task", 1, "backup", "task.notify", "SKIPPED"});
  event({"task", 1, "backup", "task.notify", "SUCCESS", std::nullopt, "", "2025-06-09 23:00:00"});

  const DailyReportSummary s = build();
  const DailyReportDaemons& d = s.Daemons;
  // The eight daemon rows that fall within the day. The exit at midnight of the next day and the
  // five task rows are left out.
  EXPECT_EQ(d.TotalEvents, 8);
  EXPECT_EQ(d.Starts, 1);
  EXPECT_EQ(d.Stops, 1);
  EXPECT_EQ(d.Restarts, 1);
  EXPECT_EQ(d.Reloads, 1);
  EXPECT_EQ(d.SupervisorRestarts, 1);
  EXPECT_EQ(d.UnexpectedExits, 2);
  EXPECT_EQ(d.CrashLoops, 1);
  EXPECT_EQ(d.Failures, 1);  // "FAILED" in capitals is no failure
  ASSERT_EQ(d.PerDaemon.size(), 3u);
  // queue (crash loop + failure) and web (two exits) tie at 2: by name.
  EXPECT_EQ(d.PerDaemon[0].Name, "queue");
  EXPECT_EQ(d.PerDaemon[0].LastState, "failed");
  EXPECT_EQ(d.PerDaemon[1].Name, "web");
  EXPECT_EQ(d.PerDaemon[2].Name, "cron");
  EXPECT_EQ(d.PerDaemon[2].LastState, "running");

  // In order of time: the exit with code 1, the crash loop and the failed stop. The reason is the
  // detail text of the row.
  ASSERT_EQ(d.CriticalFailures.size(), 3u);
  EXPECT_EQ(d.CriticalFailures[0].EventType, "daemon.exit");
  EXPECT_EQ(d.CriticalFailures[0].Reason, "exit status 1");
  EXPECT_EQ(d.CriticalFailures[0].ExitCode, std::optional<int64_t>(1));
  EXPECT_EQ(d.CriticalFailures[1].EventType, "daemon.crashloop");
  // The name as the row had it then; the row's name is filled in later.
  EXPECT_EQ(d.CriticalFailures[1].Name, "");
  EXPECT_EQ(d.CriticalFailures[2].EventType, "daemon.stop");
  EXPECT_EQ(d.CriticalFailures[2].Reason, "kill refused");
  EXPECT_EQ(s.CriticalCount, 3);

  EXPECT_EQ(s.Notifications, (DailyReportNotifications{.Sent = 1, .Failed = 1, .Skipped = 2}));
}

TEST_P(DailyReportStoreTest, StoresOneRowPerDayAndSkipsUndecodableOnes) {
  DailyReportSummary first = sampleSummary();
  ASSERT_TRUE(SaveDailyReport(ctx, *store, first).has_value());
  DailyReportSummary second = first;
  second.Tasks.TotalRuns = 9;
  second.Host = "host2";
  ASSERT_TRUE(SaveDailyReport(ctx, *store, second).has_value());
  // Saving a day again replaces its row. The host is checked on its own because it is stored in a
  // column as well as in the summary, and both have to follow.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 1);
  EXPECT_EQ(text("SELECT host FROM operations_daily_reports"), "host2");
  auto got = GetDailyReport(ctx, *store, "2025-06-10");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Compares the whole summary, so a field that doesn't survive being stored and read back shows
  // up here.
  EXPECT_EQ(*got, second);

  auto missing = GetDailyReport(ctx, *store, "2025-06-01");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isOrWraps(errStoreNotFound));
  EXPECT_EQ(missing.error().message(), "record not found");

  for (std::string date : {"2025-06-08", "2025-06-07"}) {
    DailyReportSummary s = sampleSummary();
    s.Date = date;
    ASSERT_TRUE(SaveDailyReport(ctx, *store, s).has_value());
  }
  // Cut-off JSON, dated between good days, so the list has to step over it and carry on with the
  // older ones.
  exec("INSERT INTO operations_daily_reports (report_date, summary) VALUES ('2025-06-09', '{\"date\":')");

  LogCapture log;
  // A limit of 0 doesn't mean no rows: the three readable days all come back.
  auto listed = ListDailyReports(ctx, *store, 0);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> dates;
  for (const auto& s : *listed) dates.push_back(s.Date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-06-10", "2025-06-08", "2025-06-07"}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with(
      "operations: skipping undecodable stored report: decode stored report 2025-06-09: "))
      << log.lines[0];
  auto two = ListDailyReports(ctx, *store, 2);
  ASSERT_TRUE(two.has_value());
  // The limit is applied to the rows before they are decoded. The newest two are 10 June and the
  // broken 9 June, which leaves one.
  EXPECT_EQ(two->size(), 1u);  // the undecodable one took a place

  // Reading one day returns the decoding error, whereas the list logs it and goes on.
  auto broken = GetDailyReport(ctx, *store, "2025-06-09");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("decode stored report 2025-06-09: ")) << broken.error().message();

  // Asked directly, the day is answered live.
  Reply r = call(getDailyReportHandler, "GET", "/api/operations/reports/daily/2025-06-09", "2025-06-09");
  // The handler doesn't pass the decoding error on. It builds the day from the rows instead, and
  // the live flag tells the caller so.
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "data.date"), "2025-06-09");
  EXPECT_TRUE(flag(r.body, "data.live"));
}

TEST_P(DailyReportStoreTest, ServesTheListAndOneDay) {
  writeSampleDay();
  // Worked out with the zone that the handlers use. A plain UTC date could differ from theirs near
  // midnight.
  const std::string today = reportDateAt(system_clock::now(), reportLocation());
  const std::string tomorrow = tz::formatDate(tz::addDays(reportLocation().civil(system_clock::now()), 1));
  // A hundred days from 1 January 2020, more than the largest list of 90, so that the cap shows.
  // 2020 is a leap year, so the last one (i = 99) is 9 April.
  for (int i = 0; i < 100; ++i) {
    DailyReportSummary s = sampleSummary();
    s.Date = tz::formatDate(tz::addDays({2020, 1, 1, 0, 0, 0}, i));
    ASSERT_TRUE(SaveDailyReport(ctx, *store, s).has_value());
  }

  struct ListCase {
    std::string query;
    size_t want;
  };
  // A number of days that is missing, zero, negative or unreadable gives the default of 14. Spaces
  // around it are dropped, and 500 is cut to 90.
  for (const ListCase& c : {ListCase{"", 14}, {"?days=0", 14}, {"?days=x", 14}, {"?days=%207%20", 7},
                            {"?days=500", 90}, {"?days=-3", 14}}) {
    SCOPED_TRACE(c.query);
    Reply r = call(listDailyReportsHandler, "GET", "/api/operations/reports/daily" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(flag(r.body, "success"));
    const json::Value& data = at(r.body, "data");
    EXPECT_EQ(at(data, "reports").size(), c.want);
    EXPECT_EQ(str(data, "reports.0.date"), "2020-04-09");  // newest first
    // Today's report comes beside the list and not in it. It is built on request, hence the live
    // flag.
    EXPECT_EQ(str(data, "today.date"), today);
    EXPECT_TRUE(flag(data, "today.live"));
    EXPECT_EQ(str(data, "timezone"), reportLocation().name());
    EXPECT_EQ(str(data, "host"), managerHostname());
    EXPECT_EQ(str(data, "schedule.time"), "00:05");
    EXPECT_EQ(str(data, "schedule.timezone"), reportLocation().name());
    EXPECT_EQ(num(data, "schedule.email_recipients"), 0);
    EXPECT_EQ(num(data, "schedule.sms_recipients"), 0);
    EXPECT_FALSE(flag(data, "schedule.sms_configured"));
  }

  struct DayCase {
    std::string date;
    std::string query;
    int wantStatus;
    std::string wantError;
    bool wantLive = false;
    int wantRuns = 0;
  };
  // Where the runs come from tells the cases apart. 2020-01-01 is stored with 5 runs but has no
  // run rows, so a live build gives 0. 2025-06-10 has 5 rows but no stored report, so it is built
  // live. "TRUE" doesn't ask for a live build because the value is case-sensitive, while spaces
  // around it are dropped.
  const DayCase days[] = {
      {"2025-2-3", "", 400, "date must be YYYY-MM-DD"},
      {"2025-02-30", "", 400, "date must be a valid calendar day"},
      {tomorrow, "", 400, "date cannot be in the future"},
      {today, "", 200, "", true, 0},
      {" 2025-06-10 ", "", 200, "", true, 5},
      {"2020-01-01", "", 200, "", false, 5},
      {"2020-01-01", "?live=TRUE", 200, "", false, 5},
      {"2020-01-01", "?live=%20true", 200, "", true, 0},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(c.date + c.query);
    Reply r = call(getDailyReportHandler, "GET", "/api/operations/reports/daily/x" + c.query, c.date);
    ASSERT_EQ(r.status, c.wantStatus) << r.raw;
    if (c.wantStatus != 200) {
      EXPECT_EQ(str(r.body, "error"), c.wantError);
      continue;
    }
    EXPECT_EQ(flag(r.body, "data.live"), c.wantLive);
    EXPECT_EQ(num(r.body, "data.tasks.total_runs"), c.wantRuns);
  }
}

TEST_P(DailyReportStoreTest, GeneratesOnDemandWithAuditAndEvent) {
  writeSampleDay();
  std::vector<DailyReportAudit> audits;
  auto handler = generateDailyReportHandler(
      [&](const base::Context&, const DailyReportAudit& a) { audits.push_back(a); });

  // These dates have to be refused before anything is done: the checks after the loop look for an
  // audit entry, a stored row and an event, and expect none.
  for (const std::string bad : {"2025-2-3", "2025-02-30", "2999-01-01"}) {
    Reply r = call(handler, "POST", "/api/operations/reports/daily/x/generate", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  EXPECT_TRUE(audits.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 0);
  EXPECT_TRUE(reportEvents().empty());

  Reply r = call(handler, "POST", "/api/operations/reports/daily/x/generate", std::string(kDay));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "message"), "Daily report generated");
  // A generated report is stored, so the reply isn't marked live even though it was only just
  // built.
  EXPECT_FALSE(flag(r.body, "data.live"));
  EXPECT_EQ(num(r.body, "data.critical_count"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports WHERE report_date = '2025-06-10'"), 1);

  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "alice");
  EXPECT_EQ(audits[0].Role, "admin");
  EXPECT_EQ(audits[0].Date, "2025-06-10");
  EXPECT_EQ(audits[0].Detail, "5 runs, 2 critical");

  auto events = reportEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ResourceType, "task");
  // The report belongs to no single task, so the event has resource ID 0 and names the day in its
  // resource name.
  EXPECT_EQ(events[0].ResourceID, 0);
  EXPECT_EQ(events[0].ResourceName, "daily report 2025-06-10");
  EXPECT_EQ(events[0].Status, "SUCCESS");
  EXPECT_EQ(events[0].TriggerType, "manual");
  EXPECT_EQ(events[0].Actor, "alice");
  // There is no "delivery:" part, unlike the events of the delivery tests: generating through the
  // endpoint stores the report but doesn't send it.
  EXPECT_EQ(events[0].Detail, "5 runs, 20.0% success, 2 critical");
}

TEST_P(DailyReportStoreTest, AnswersWithoutAStore) {
  (void)exchangeUserStore(nullptr);
  // The handlers find the store through a global, which was emptied above. The two reading
  // endpoints answer 503, while generating answers 500 with its own wording.
  for (auto* h : {&listDailyReportsHandler, &getDailyReportHandler}) {
    Reply r = call(*h, "GET", "/api/operations/reports/daily/2025-06-10", "2025-06-10");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(str(r.body, "error"), "Report store is not available");
  }
  // The null audit callback isn't reached, because the missing store ends the request first.
  Reply r = call(generateDailyReportHandler(nullptr), "POST", "/x", "2025-06-10");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(str(r.body, "error"), "report store is not available");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(DailyReportStoreTest);

// ---- delivery -----------------------------------------------------------------------------

class DailyReportDeliveryTest : public DailyReportStoreTest {
 protected:
  void SetUp() override {
    DailyReportStoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp just returns from that function, so it has to be
    // checked here. Without this the servers would start and the sample rows would be written
    // without a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    smtp = std::make_unique<SMTPServer>(testing::SMTPServerOptions{});
    gateway = LoopbackHttpServer::startTcp([this](const LoopbackRequest& req, LoopbackResponse& res, const base::Context&) {
      std::lock_guard lock(mu);
      texts.push_back(req.body);
      // 202 is a success for the sender: the case with one number expects "sms 1/1 sent".
      res.status = 202;
    });
    // Kept in an optional so that TearDown can end it at a chosen moment, before the configuration
    // is loaded again.
    env.emplace();
    env->set("TOLVANE_APP_NAME", "Ops");
    env->set("TOLVANE_SMTP_HOST", smtp->host());
    env->set("TOLVANE_SMTP_PORT", std::to_string(smtp->port()));
    env->set("TOLVANE_SMTP_USERNAME", "mailer@example.com");
    env->set("TOLVANE_SMTP_PASSWORD", "s3cret");
    writeSampleDay();
  }
  void TearDown() override {
    // The order matters. The environment is restored first and then both configurations are read
    // again; the other way round, later tests would keep this server's address and recipients.
    env.reset();
    (void)loadEnvironmentConfig();
    loadTuneConfig();
    DailyReportStoreTest::TearDown();
  }
  std::vector<std::string> gatewayTexts() {
    // The gateway's handler adds to texts while a test may be reading, so both take the lock and
    // the caller gets a copy.
    std::lock_guard lock(mu);
    return texts;
  }

  std::optional<ScopedEnv> env;
  std::unique_ptr<SMTPServer> smtp;
  std::unique_ptr<LoopbackHttpServer> gateway;
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_P(DailyReportDeliveryTest, MailsTextsAndRecordsTheOutcome) {
  const std::string base = "5 runs, 20.0% success, 2 critical; delivery: ";
  struct Case {
    std::string name;
    std::string emails, sms, provider;
    std::string wantStatus;
    std::string wantDetail;  // its start
    std::vector<std::string> wantMailedTo;
    int wantTexts;
  };
  const Case cases[] = {
      {"no recipients", "", "", "", "SUCCESS", base + "no recipients", {}, 0},
      {"mail and text", "ops@example.com, lead@example.com", "+15550001111", "http", "SUCCESS",
       base + "email 2/2 sent; sms 1/1 sent", {"ops@example.com", "lead@example.com"}, 1},
      {"one bad address", "ops@example.com;not an address", "", "", "FAILED",
       base + "email 0/1 sent \u2014 TOLVANE_DAILY_REPORT_EMAILS: ", {}, 0},
      {"numbers without a provider", "ops@example.com", "+15550001111 +15550002222", "", "SUCCESS",
       base + "email 1/1 sent; sms 2 skipped", {"ops@example.com"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMSEnv sms({{"TOLVANE_SMS_PROVIDER", c.provider}, {"TOLVANE_SMS_HTTP_URL", gateway->url("/send")}});
    env->set("TOLVANE_DAILY_REPORT_EMAILS", c.emails);
    env->set("TOLVANE_DAILY_REPORT_SMS", c.sms);
    // The settings are read when the configuration is loaded, not when a report is sent. Both
    // loads have to come after this case's variables are set and before the report is generated.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    loadTuneConfig();
    // The mail server and the gateway keep what they received in earlier cases, so each case looks
    // only at what was added since.
    const size_t mailsBefore = smtp->messages().size();
    const size_t textsBefore = gatewayTexts().size();

    // The last argument asks for delivery, which adds the "delivery:" part to the event's detail.
    auto generated = generateDailyReport(ctx, std::string(kDay), "manual", "alice", true);
    ASSERT_TRUE(generated.has_value()) << generated.error().message();

    auto events = reportEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Status, c.wantStatus);
    EXPECT_TRUE(events[0].Detail.starts_with(c.wantDetail)) << events[0].Detail;

    auto mails = smtp->messages();
    std::vector<std::string> mailedTo;
    for (size_t i = mailsBefore; i < mails.size(); ++i) {
      // The recipients of all new mails are joined into one list, so the check doesn't depend on
      // whether they share a message, only on their order.
      mailedTo.insert(mailedTo.end(), mails[i].rcptTo.begin(), mails[i].rcptTo.end());
      const std::string& data = mails[i].data;
      // The line ends on both sides show that the subject is a complete header on one line, not
      // folded. The dash is expected as plain UTF-8.
      EXPECT_NE(data.find("\r\nSubject: [Ops] Daily operations report 2025-06-10 \u2014 5 runs, 20.0% success, 2 "
                          "critical\r\n"),
                std::string::npos);
      EXPECT_NE(data.find("text/plain"), std::string::npos);
      EXPECT_NE(data.find("text/html"), std::string::npos);
    }
    EXPECT_EQ(mailedTo, c.wantMailedTo);
    auto sent = gatewayTexts();
    // ASSERT, because back() below may only be called when a text has arrived.
    ASSERT_EQ(sent.size() - textsBefore, static_cast<size_t>(c.wantTexts));
    if (c.wantTexts > 0) {
      EXPECT_EQ(sent.back(), "{\"from\":\"\",\"message\":\"Ops daily 2025-06-10 " + managerHostname() +
                                 ": 5 runs, 20.0% ok, 3 failed, 1 timeout, 0 daemon exit(s), 0 crash-loop(s), 2 "
                                 "critical.\",\"to\":\"+15550001111\"}");
    }
  }
}

// A suite derived from another doesn't take over its tests. This one needs its own instantiation
// and runs on SQLite alone.
INSTANTIATE_TEST_SUITE_P(SQLite, DailyReportDeliveryTest, ::testing::Values(base::sql::Driver::SQLite),
                         driverParamName);

// ---- the daily task -----------------------------------------------------------------------

class DailyReportTaskTest : public DailyReportStoreTest {};

TEST_P(DailyReportTaskTest, CatchesUpAtStartAndFiresAtTheConfiguredTime) {
  writeSampleDay();
  base::sched::testing::ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  std::mutex mu;
  // Two minutes before the report is due, on the day after the sample rows: yesterday is 10 June
  // and has no stored report yet.
  system_clock::time_point now = utc("2025-06-11 00:03:00");
  DailyReportSchedulerOptions options;
  options.store = store.get();
  options.config = DailyReportConfig{.AppName = "Ops", .Time = "00:05", .Timezone = "UTC"};
  // The clock is also read from the pool's threads, so reading and moving it share the lock.
  options.now = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  options.scheduler = &scheduler;
  options.pool = &pool;

  LogCapture log;
  auto task = startDailyReportScheduler(options);
  // The catch-up of yesterday runs on the pool, then the timer is set.
  ASSERT_TRUE(base::sched::testing::eventually([&] { return scheduler.count() == 1; }));
  auto events = reportEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TriggerType, "startup");
  EXPECT_EQ(events[0].Actor, "system");
  EXPECT_EQ(events[0].Detail, "5 runs, 20.0% success, 2 critical; delivery: no recipients");
  // The scheduler has a clock of its own, separate from options.now, so only the distance can be
  // checked: from 00:03 to 00:05.
  EXPECT_EQ(scheduler.waiting(), scheduler.now() + 2min);

  // At 00:05 yesterday's report is generated again, then tomorrow's is due.
  {
    // The lock is held just for the change. The task reads the clock through the same mutex, so
    // holding it while the timer fires could block the task.
    std::lock_guard lock(mu);
    now = utc("2025-06-11 00:05:00");
  }
  scheduler.fireNext();
  // A timer waiting again shows that the run is over, since the next one is set after the report.
  // Reading the events earlier could miss the new one.
  ASSERT_TRUE(base::sched::testing::eventually([&] { return scheduler.count() == 1; }));
  events = reportEvents();
  ASSERT_EQ(events.size(), 2u);
  // The scheduled run generates the day again although the catch-up has already stored it, so two
  // events refer to the same date.
  EXPECT_EQ(events[0].TriggerType, "schedule");
  EXPECT_EQ(events[0].ResourceName, "daily report 2025-06-10");
  // Now is exactly the configured time, and the next fire has to be later than now, so it is a
  // full day away.
  EXPECT_EQ(scheduler.waiting(), scheduler.now() + 24h);

  task->Stop(ctx);
  // Stopping takes the waiting timer away, so nothing can fire into a task that has ended.
  EXPECT_EQ(scheduler.count(), 0u);

  // A second start the same day finds the report and generates nothing.
  auto again = startDailyReportScheduler(options);
  ASSERT_TRUE(base::sched::testing::eventually([&] { return scheduler.count() == 1; }));
  again->Stop(ctx);
  // Still the two events from before: the catch-up asks whether yesterday's report is stored,
  // while the scheduled run doesn't.
  EXPECT_EQ(reportEvents().size(), 2u);
}

TEST_P(DailyReportTaskTest, AFailingCatchUpIsLoggedAndTheTaskGoesOn) {
  base::sched::testing::ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  DailyReportSchedulerOptions options;
  options.store = store.get();
  options.config = DailyReportConfig{.Time = "00:05", .Timezone = "UTC"};
  options.now = [] { return utc("2025-06-11 00:03:00"); };
  options.scheduler = &scheduler;
  options.pool = &pool;
  // Without the table the catch-up can't find out whether yesterday's report exists. It has to be
  // gone before the task starts, as that check comes first.
  exec("DROP TABLE operations_daily_reports");

  LogCapture log;
  auto task = startDailyReportScheduler(options);
  // The timer is set after the catch-up, so its presence shows that the failed check is over and
  // didn't end the task.
  ASSERT_TRUE(base::sched::testing::eventually([&] { return scheduler.count() == 1; }));
  task->Stop(ctx);
  bool found = false;
  // Only the start is compared, because the rest of the line is the database's own message.
  for (const auto& line : log.lines) found |= line.starts_with("operations: unable to check for daily report 2025-06-10: ");
  EXPECT_TRUE(found) << ::testing::PrintToString(log.lines);
}

INSTANTIATE_TEST_SUITE_P(SQLite, DailyReportTaskTest, ::testing::Values(base::sql::Driver::SQLite), driverParamName);

}  // namespace
}  // namespace tolvane::test
