/*
 * Turns one calendar day of task runs and operations events into a summary, stores it as JSON
 * under its date, and sends it by mail and SMS. A date and a zone give the time window, and three
 * aggregations then fill separate parts of one summary. Generation saves first, delivers next and
 * records an event last; the daily timer, the start-up catch-up and the manual endpoint share that
 * path. The scheduler has either a timer or a pool task pending, with a mutex guarding the change
 * between them. The read endpoints can build a live summary, which is not stored.
 */
#include "notify/operations_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/sched/detached.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "notify/host.h"
#include "notify/mail.h"
#include "notify/operations_events.h"
#include "notify/report_email.h"
#include "notify/sms.h"
#include "server/api_response.h"
#include "server/config_env.h"
#include "server/schedule_clock.h"
#include "server/store_errors.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {

namespace sql = base::sql;
namespace text = base::text;
namespace tz = base::tz;
using base::Context;
using base::Error;
using base::Result;
using base::fail;
using std::chrono::system_clock;

namespace {

using namespace std::chrono_literals;

// The lookup has its own short limit, so a slow check at start-up does not eat into the five
// minutes meant for generation.
constexpr auto kCatchUpLookupTimeout = 10s;
constexpr auto kScheduledGenerationTimeout = 5min;
constexpr auto kHandlerTimeout = 30s;
// Longer than the limit for reading, because a manual generation may also wait for mail and SMS to
// go out.
constexpr auto kManualGenerationTimeout = 120s;
// Used by the handler for a missing or bad "days" and by ListDailyReports for a limit below 1. The
// maximum of 90 is applied in the handler alone.
constexpr int64_t kDefaultListDays = 14;
constexpr int64_t kMaxListDays = 90;
constexpr size_t kErrorTailLines = 5;
constexpr size_t kErrorTailBytes = 512;
// The third failure in a row makes a run critical, even when its exit code alone would not.
constexpr size_t kStreakReported = 3;
// Takes over when the configured time of day does not parse, so a bad setting does not stop the
// schedule.
constexpr ScheduleClock kDefaultFireClock{0, 5};

// ---- dates ----------------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four, two and two ASCII digits joined by "-".
bool hasDateShape(std::string_view s) {
  // The length test must come first: it is what makes reading positions 4 and 7 valid for short
  // input.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && i != 7 && !isDigit(s[i])) return false;
  }
  return true;
}

// The caller must have checked that the text is digits only. "2024" builds up as 2, 20, 202, 2024;
// four digits always fit an int.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Midnight of a date of the right shape; empty with the reason when it is
// no calendar day, in the words the console's time parser has always used.
std::optional<tz::CivilTime> calendarDay(std::string_view date, std::string& reason) {
  // Slices at fixed positions, so hasDateShape must have accepted the text before this is called.
  const int64_t year = digits(date.substr(0, 4));
  const int month = digits(date.substr(5, 2));
  const int day = digits(date.substr(8, 2));
  if (month < 1 || month > 12) {
    reason = fmt::format("parsing time {}: month out of range", text::quote(date));
    return std::nullopt;
  }
  // The month is known to be 1 to 12 by now, which daysInMonth needs to be asked sensibly.
  // "2023-02-29" fails here, while "2024-02-29" passes.
  if (day < 1 || day > tz::daysInMonth(year, month)) {
    reason = fmt::format("parsing time {}: day out of range", text::quote(date));
    return std::nullopt;
  }
  return tz::CivilTime{year, month, day, 0, 0, 0};
}

// ---- task runs ------------------------------------------------------------------------

constexpr std::string_view kTaskRunsQuery =
    "SELECT r.id, r.task_id, COALESCE(t.name, ''), r.status, r.started_at, r.finished_at, r.execution_time_ms, "
    "r.exit_code FROM job_runs r LEFT JOIN task_schedules t ON t.id = r.task_id "
    "WHERE r.started_at >= ? AND r.started_at < ? AND r.status <> ? "
    "ORDER BY r.task_id ASC, r.started_at ASC, r.id ASC LIMIT ?";

// One row of kTaskRunsQuery, scanned in the order of its columns. The optional fields are those
// that may be NULL, so a missing run time is not mistaken for 0 ms.
struct TaskRunRow {
  int64_t id = 0;
  int64_t taskID = 0;
  std::string taskName;
  std::string status;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::optional<int64_t> executionMs;
  std::optional<int64_t> exitCode;
};

// What one task carries from run to run.
struct TaskTally {
  // Position in PerTask. An index stays right when the vector grows and moves its rows, where a
  // pointer would not; it loses its meaning once PerTask is sorted.
  size_t row = 0;
  int streak = 0;  // failures in a row
  // Not cleared by a success, so a task gets the streak reason at most once per report, even if a
  // second streak follows.
  bool streakReported = false;
  // Wide enough that adding up many 64-bit run times cannot overflow.
  __int128 timedSum = 0;
  int64_t timedRuns = 0;
};

// 0..1 rounded to four decimals (half up).
double rate(int part, int whole) {
  // A day without runs gives 0 instead of a division by zero.
  if (whole <= 0) return 0;
  const double v = static_cast<double>(part) / static_cast<double>(whole);
  // For 2 of 3 runs, 0.66667 * 10000 + 0.5 is about 6667.2; the cast drops the fraction and the
  // result is 0.6667.
  return static_cast<double>(static_cast<int64_t>(v * 10000 + 0.5)) / 10000;
}

// The error output of the listed critical runs, each cut to its tail. The
// aggregation reads no error output itself, so a day of 250,000 runs never
// holds their outputs in memory; only the few listed runs' are read.
Result<> fillErrorTails(const Context& ctx, const SQLUserStore& store, std::vector<DailyReportCritical>& criticals) {
  // Without this an empty list would produce "IN ()", which is not valid SQL on every database.
  if (criticals.empty()) return {};
  std::string statement = "SELECT id, stderr FROM job_runs WHERE id IN (";
  std::vector<sql::Value> params;
  params.reserve(criticals.size());
  for (const auto& c : criticals) {
    // params is still empty at the first run, so only the later placeholders get a comma: three
    // runs give "?, ?, ?". The ids themselves are bound, not written into the text.
    statement += params.empty() ? "?" : ", ?";
    // RunID must be set. aggregateTaskRuns sets it on each entry it lists; daemon entries have
    // none and must not be passed here.
    params.emplace_back(*c.RunID);
  }
  statement += ")";
  auto rows = store.db->query(ctx, statement, params);
  if (!rows) return fail(Error::wrapPrefix("aggregate task runs", std::move(rows.error())));
  // The database may return the rows in another order than the ids were listed, so the tails are
  // matched back by id.
  std::unordered_map<int64_t, std::string> tails;
  for (const sql::Row& row : *rows) {
    int64_t id = 0;
    std::string stderrText;
    if (auto scanned = row.scan(id, stderrText); !scanned) return fail(std::move(scanned.error()));
    // Cut before it is kept, so the map holds at most a short tail for each run.
    tails.emplace(id, outputTail(stderrText, kErrorTailLines, kErrorTailBytes));
  }
  for (auto& c : criticals) {
    // A run whose row has gone since the first query keeps an empty tail and stays in the report.
    if (auto it = tails.find(*c.RunID); it != tails.end()) c.ErrorTail = it->second;
  }
  return {};
}

// ---- recipients and texts -------------------------------------------------------------

std::string generationDetail(const DailyReportSummary& s) {
  // SuccessRate is a fraction of 1, so 0.6667 is printed as 66.7%.
  return fmt::format("{} runs, {:.1f}% success, {} critical", s.Tasks.TotalRuns, s.Tasks.SuccessRate * 100,
                     s.CriticalCount);
}

// A null store means the process store, looked up at the moment of the call and not remembered.
const SQLUserStore* storeOrProcess(const SQLUserStore* store) { return store != nullptr ? store : userStore(); }

bool storeUsable(const SQLUserStore* store) { return store != nullptr && store->db; }

}  // namespace

// ---- settings and the day -------------------------------------------------------------

DailyReportConfig dailyReportConfig() {
  // Read anew on each call. The recipient lists stay raw text here; they are split and checked at
  // delivery, where a bad entry is reported as a failed delivery.
  const TuneConfig& tune = tuneConfig();
  DailyReportConfig c;
  c.AppName = appConfig().AppName;
  c.Time = tune.dailyReportTime;
  c.Timezone = tune.dailyReportTimezone;
  c.Emails = tune.dailyReportEmails;
  c.SMS = tune.dailyReportSMS;
  return c;
}

tz::Zone reportLocation() { return reportLocation(tuneConfig().dailyReportTimezone); }

tz::Zone reportLocation(std::string_view setting) {
  // An empty setting is a normal choice and is not logged. A name that cannot be loaded is logged
  // and also ends in the local zone, so callers always get a zone back.
  if (setting.empty()) return tz::Zone::local();
  auto zone = tz::load(setting);
  if (zone) return *zone;
  base::log::printf("config: invalid TOLVANE_DAILY_REPORT_TIMEZONE={}, using the local zone", text::quote(setting));
  return tz::Zone::local();
}

// The zone decides the date: 23:30 UTC on 1 March is already 2 March in a zone one hour ahead.
std::string reportDateAt(system_clock::time_point t, const tz::Zone& zone) { return tz::formatDate(zone.civil(t)); }

Result<ReportWindow> reportWindow(std::string_view date, const tz::Zone& zone) {
  if (!hasDateShape(date)) return fail(fmt::format("invalid report date {} (want YYYY-MM-DD)", text::quote(date)));
  std::string reason;
  auto day = calendarDay(date, reason);
  if (!day) return fail(fmt::format("invalid report date {}: {}", text::quote(date), reason));
  // The end is the next calendar midnight in the zone, not the start plus 24 hours, so a day on
  // which the clocks change gets its real 23 or 25 hours.
  return ReportWindow{text::formatSQLTime(zone.at(*day)), text::formatSQLTime(zone.at(tz::addDays(*day, 1)))};
}

// ---- building -------------------------------------------------------------------------

Result<DailyReportSummary> buildDailyReport(const Context& ctx, const SQLUserStore& store, std::string_view date,
                                            const tz::Zone& zone, bool live) {
  // A bad date ends here, before a query is made.
  auto window = reportWindow(date, zone);
  if (!window) return fail(std::move(window.error()));
  DailyReportSummary s;
  s.Date = std::string(date);
  s.Timezone = zone.name();
  s.Host = managerHostname();
  s.GeneratedAt = text::formatSQLTime(system_clock::now());
  s.Live = live;
  s.WindowStart = window->Start;
  s.WindowEnd = window->End;
  // An error in one of the three steps drops the whole summary, so a half-filled report is never
  // returned or stored.
  if (auto r = aggregateTaskRuns(ctx, store, window->Start, window->End, s); !r) return fail(std::move(r.error()));
  if (auto r = aggregateDaemonEvents(ctx, store, window->Start, window->End, s); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = aggregateNotificationEvents(ctx, store, window->Start, window->End, s); !r) {
    return fail(std::move(r.error()));
  }
  // Must follow the aggregations. It counts the listed entries, and each list stops at
  // kDailyReportCriticalLimit, so the number is at most twice that limit.
  s.CriticalCount = static_cast<int>(s.Tasks.CriticalFailures.size() + s.Daemons.CriticalFailures.size());
  return s;
}

// Goes through the day's runs once. The query sorts them by task and then by start time, and both
// the streaks and LastStatus depend on that order.
Result<> aggregateTaskRuns(const Context& ctx, const SQLUserStore& store, std::string_view start,
                           std::string_view end, DailyReportSummary& summary) {
  // Binds the window, the status to leave out and the row limit. The start is inclusive and the
  // end exclusive, so a run that starts exactly at midnight belongs to one day only; runs still in
  // progress are not counted.
  auto rows = store.db->query(ctx, kTaskRunsQuery, std::vector<sql::Value>{start, end, "RUNNING", kDailyReportRowLimit});
  if (!rows) return fail(Error::wrapPrefix("aggregate task runs", std::move(rows.error())));

  DailyReportTasks& tasks = summary.Tasks;
  std::unordered_map<int64_t, TaskTally> tallies;
  __int128 timedSum = 0;
  int64_t timedRuns = 0;
  for (const sql::Row& row : *rows) {
    TaskRunRow run;
    if (auto scanned = row.scan(run.id, run.taskID, run.taskName, run.status, run.startedAt, run.finishedAt,
                                run.executionMs, run.exitCode);
        !scanned) {
      return fail(std::move(scanned.error()));
    }
    // The left join keeps runs whose task no longer exists, and their name comes back empty. Such
    // a run of task 12 is shown as "task #12".
    if (run.taskName.empty()) run.taskName = fmt::format("task #{}", run.taskID);

    auto [it, first] = tallies.try_emplace(run.taskID);
    TaskTally& tally = it->second;
    if (first) {
      // Taken before the push, so the old size is the position of the new row.
      tally.row = tasks.PerTask.size();
      tasks.PerTask.push_back(DailyReportTaskRow{.TaskID = run.taskID, .TaskName = run.taskName});
    }
    // This reference must be taken after the push above, which may move the rows, and is therefore
    // fetched again for each run.
    DailyReportTaskRow& taskRow = tasks.PerTask[tally.row];
    ++taskRow.Runs;
    ++tasks.TotalRuns;
    // A status other than SUCCESS and TIMEOUT counts as failed, so the three counters always add
    // up to the number of runs.
    if (run.status == "SUCCESS") {
      ++taskRow.Success;
      ++tasks.Success;
      tally.streak = 0;
    } else if (run.status == "TIMEOUT") {
      ++taskRow.Timeout;
      ++tasks.Timeout;
      ++tally.streak;
    } else {
      ++taskRow.Failed;
      ++tasks.Failed;
      ++tally.streak;
    }
    // Overwritten by each run; the last one written is the latest start.
    taskRow.LastStatus = run.status;

    if (run.executionMs) {
      const int64_t ms = *run.executionMs;
      tasks.MaxRuntimeMs = std::max(tasks.MaxRuntimeMs, ms);
      taskRow.MaxRuntimeMs = std::max(taskRow.MaxRuntimeMs, ms);
      // A run without a time counts neither here nor in the total average.
      tally.timedSum += ms;
      ++tally.timedRuns;
      // The divisor was just raised, so it is at least 1. The cast drops fractions: runs of 100 ms
      // and 201 ms average 150.
      taskRow.AvgRuntimeMs = static_cast<int64_t>(tally.timedSum / tally.timedRuns);
      timedSum += ms;
      ++timedRuns;
    }

    // One run can match several rules and still gives one entry, such as "timed out; terminated by
    // a signal (exit 137); 3 consecutive failures".
    std::vector<std::string> reasons;
    if (run.status == "TIMEOUT") reasons.emplace_back("timed out");
    // Shells report a process killed by signal n as 128 + n, so 137 stands for signal 9. Exit code
    // 128 itself does not match.
    if (run.status != "SUCCESS" && run.exitCode && *run.exitCode > 128) {
      reasons.push_back(fmt::format("terminated by a signal (exit {})", *run.exitCode));
    }
    // streak already includes this run. With three failures in a row the third one gets the
    // reason; a fourth finds the flag set and gets none.
    if (run.status != "SUCCESS" && static_cast<size_t>(tally.streak) >= kStreakReported && !tally.streakReported) {
      reasons.push_back(fmt::format("{} consecutive failures", tally.streak));
      tally.streakReported = true;
    }
    // Past the limit a critical run is no longer listed, but it has already been counted in the
    // totals and in its task's row.
    if (!reasons.empty() && tasks.CriticalFailures.size() < kDailyReportCriticalLimit) {
      DailyReportCritical c;
      c.ResourceType = "task";
      c.ResourceID = run.taskID;
      c.Name = run.taskName;
      c.RunID = run.id;
      c.Status = run.status;
      c.ExitCode = run.exitCode;
      // Falls back to the start time when the run has no finish time, so the entry always carries
      // the time the row has.
      c.OccurredAt = run.finishedAt && !run.finishedAt->empty() ? *run.finishedAt : run.startedAt;
      c.Reason = fmt::format("{}", fmt::join(reasons, "; "));
      tasks.CriticalFailures.push_back(std::move(c));
    }
  }

  // An average over runs, not over the tasks' averages, so a task that runs often weighs more. It
  // is 0 when no run had a time.
  tasks.AvgRuntimeMs = timedRuns > 0 ? static_cast<int64_t>(timedSum / timedRuns) : 0;
  tasks.SuccessRate = rate(tasks.Success, tasks.TotalRuns);
  // Timeouts count as failures here. With 1 success in 3 runs the two rates are 0.3333 and 0.6667.
  tasks.FailureRate = rate(tasks.Failed + tasks.Timeout, tasks.TotalRuns);
  // Most failures first, then by name; rows equal in both stay in task id order because the sort
  // is stable. The indexes held in tallies are not valid after this.
  std::stable_sort(tasks.PerTask.begin(), tasks.PerTask.end(),
                   [](const DailyReportTaskRow& a, const DailyReportTaskRow& b) {
                     const int fa = a.Failed + a.Timeout;
                     const int fb = b.Failed + b.Timeout;
                     if (fa != fb) return fa > fb;
                     return a.TaskName < b.TaskName;
                   });
  // Done last, when the list of critical runs is final, so one query covers them all.
  return fillErrorTails(ctx, store, tasks.CriticalFailures);
}

// Counts the day's daemon events per daemon and in total, from the event log alone. The same
// half-open window applies as for the task runs.
Result<> aggregateDaemonEvents(const Context& ctx, const SQLUserStore& store, std::string_view start,
                               std::string_view end, DailyReportSummary& summary) {
  OperationsEventFilter filter;
  filter.ResourceType = "daemon";
  filter.Since = std::string(start);
  filter.Until = std::string(end);
  filter.Limit = kDailyReportRowLimit;
  auto events = ListOperationsEvents(ctx, store, filter);
  if (!events) return fail(Error::wrapPrefix("aggregate daemon events", std::move(events.error())));

  DailyReportDaemons& daemons = summary.Daemons;
  std::unordered_map<int64_t, size_t> rowOf;
  // Listed newest first; taken oldest first.
  for (auto e = events->rbegin(); e != events->rend(); ++e) {
    // The size is read before the push below, so a daemon seen for the first time is mapped to the
    // row about to be added. For a known daemon the stored index is kept.
    auto [it, first] = rowOf.try_emplace(e->ResourceID, daemons.PerDaemon.size());
    if (first) daemons.PerDaemon.push_back(DailyReportDaemonRow{.DaemonID = e->ResourceID, .Name = e->ResourceName});
    DailyReportDaemonRow& row = daemons.PerDaemon[it->second];
    // The first name that is not empty wins; an event logged without a name does not blank it, and
    // a later rename does not change it.
    if (row.Name.empty()) row.Name = e->ResourceName;
    // Counted before the type is looked at, so an event type without a counter of its own still
    // shows up in the total.
    ++daemons.TotalEvents;

    bool critical = false;
    const std::string& type = e->EventType;
    if (type == "daemon.start") {
      ++row.Starts;
      ++daemons.Starts;
    } else if (type == "daemon.stop") {
      ++row.Stops;
      ++daemons.Stops;
    } else if (type == "daemon.restart") {
      ++row.Restarts;
      ++daemons.Restarts;
    } else if (type == "daemon.reload") {
      ++row.Reloads;
      ++daemons.Reloads;
    } else if (type == "daemon.supervisor.restart") {
      ++row.SupervisorRestarts;
      ++daemons.SupervisorRestarts;
    } else if (type == "daemon.exit") {
      ++row.UnexpectedExits;
      ++daemons.UnexpectedExits;
      // An exit with code 0, or with no code recorded, is counted as unexpected but not listed as
      // critical.
      critical = e->ExitCode && *e->ExitCode != 0;
    } else if (type == "daemon.crashloop") {
      ++row.CrashLoops;
      ++daemons.CrashLoops;
      critical = true;
    }
    // A failed "daemon.start" counts both as a start and as a failure. Exits and crash loops are
    // left out because they have their own counters; counting them here too would add them twice
    // to the sum the rows are sorted by.
    if (e->Status == "failed" && type != "daemon.exit" && type != "daemon.crashloop") {
      ++row.Failures;
      ++daemons.Failures;
      critical = true;
    }
    // Events are taken in time order, so the last one that carries a status sets the state; those
    // without one leave it alone.
    if (!e->Status.empty()) row.LastState = e->Status;

    if (critical && daemons.CriticalFailures.size() < kDailyReportCriticalLimit) {
      DailyReportCritical c;
      c.ResourceType = "daemon";
      c.ResourceID = e->ResourceID;
      // Taken from the row and not from the event, so an event without a name still gets the
      // daemon's known name.
      c.Name = row.Name;
      c.EventType = type;
      c.Status = e->Status;
      c.ExitCode = e->ExitCode;
      c.OccurredAt = e->OccurredAt;
      c.Reason = e->Detail;
      daemons.CriticalFailures.push_back(std::move(c));
    }
  }

  std::stable_sort(daemons.PerDaemon.begin(), daemons.PerDaemon.end(),
                   [](const DailyReportDaemonRow& a, const DailyReportDaemonRow& b) {
                     // The three counters do not overlap, so their sum is the number of bad events
                     // for that daemon.
                     const int fa = a.UnexpectedExits + a.CrashLoops + a.Failures;
                     const int fb = b.UnexpectedExits + b.CrashLoops + b.Failures;
                     if (fa != fb) return fa > fb;
                     return a.Name < b.Name;
                   });
  return {};
}

Result<> aggregateNotificationEvents(const Context& ctx, const SQLUserStore& store, std::string_view start,
                                     std::string_view end, DailyReportSummary& summary) {
  OperationsEventFilter filter;
  filter.ResourceType = "task";
  filter.EventType = "task.notify";
  filter.Since = std::string(start);
  filter.Until = std::string(end);
  filter.Limit = kDailyReportRowLimit;
  auto events = ListOperationsEvents(ctx, store, filter);
  if (!events) return fail(Error::wrapPrefix("aggregate notification events", std::move(events.error())));
  for (const auto& e : *events) {
    // Compared exactly, in upper case. Any other status, an empty one included, counts as skipped,
    // so the three numbers add up to the events listed.
    if (e.Status == "SUCCESS") {
      ++summary.Notifications.Sent;
    } else if (e.Status == "FAILED") {
      ++summary.Notifications.Failed;
    } else {
      ++summary.Notifications.Skipped;
    }
  }
  return {};
}

// ---- storage --------------------------------------------------------------------------

Result<> SaveDailyReport(const Context& ctx, const SQLUserStore& store, const DailyReportSummary& summary) {
  const std::string encoded = base::json::encode(summary);
  // Both forms insert the report or replace the one stored for the same date, so generating a day
  // twice leaves one row. That relies on report_date being a unique key; the two databases only
  // differ in how they write it.
  const std::string_view statement =
      store.driver == "mysql"
          ? "INSERT INTO operations_daily_reports (report_date, timezone, host, summary, generated_at) "
            "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) ON DUPLICATE KEY UPDATE timezone = VALUES(timezone), "
            "host = VALUES(host), summary = VALUES(summary), generated_at = CURRENT_TIMESTAMP"
          : "INSERT INTO operations_daily_reports (report_date, timezone, host, summary, generated_at) "
            "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(report_date) DO UPDATE SET "
            "timezone = excluded.timezone, host = excluded.host, summary = excluded.summary, "
            "generated_at = CURRENT_TIMESTAMP";
  // The values are bound in the order of the four question marks; generated_at in the table is set
  // by the database's own clock.
  auto saved = store.db->exec(ctx, statement, summary.Date, summary.Timezone, summary.Host, encoded);
  if (!saved) return fail(std::move(saved.error()));
  return {};
}

Result<DailyReportSummary> GetDailyReport(const Context& ctx, const SQLUserStore& store, std::string_view date) {
  auto row = store.db->queryRow(ctx, "SELECT summary FROM operations_daily_reports WHERE report_date = ?", date);
  if (!row) {
    // A missing row becomes errStoreNotFound, which callers test for. catchUp generates a report
    // on that error and on no other, so it must stay distinct from a failed query.
    if (row.error().isOrWraps(sql::errNoRows)) return fail(errStoreNotFound, "record not found");
    return fail(std::move(row.error()));
  }
  auto raw = row->text(0);
  if (!raw) return fail(std::move(raw.error()));
  DailyReportSummary summary;
  if (auto decoded = base::json::decode(*raw, summary); !decoded) {
    return fail(Error::wrapPrefix(fmt::format("decode stored report {}", date), std::move(decoded.error())));
  }
  return summary;
}

Result<std::vector<DailyReportSummary>> ListDailyReports(const Context& ctx, const SQLUserStore& store,
                                                         int64_t limit) {
  // Newest first: dates written as YYYY-MM-DD sort the same as text and as dates. A limit below 1
  // becomes 14; there is no upper bound here.
  auto rows = store.db->query(
      ctx, "SELECT report_date, summary FROM operations_daily_reports ORDER BY report_date DESC LIMIT ?",
      limit < 1 ? kDefaultListDays : limit);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<DailyReportSummary> reports;
  reports.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    std::string date;
    std::string raw;
    if (auto scanned = row.scan(date, raw); !scanned) return fail(std::move(scanned.error()));
    DailyReportSummary summary;
    if (auto decoded = base::json::decode(raw, summary); !decoded) {
      // One unreadable report is logged and left out so that the others can still be shown. The
      // result may therefore be shorter than the limit, whereas GetDailyReport returns an error
      // for the same row.
      base::log::printf("operations: skipping undecodable stored report: decode stored report {}: {}", date,
                        decoded.error().message());
      continue;
    }
    reports.push_back(std::move(summary));
  }
  return reports;
}

// ---- generation and delivery ----------------------------------------------------------

Result<DailyReportSummary> generateDailyReport(const Context& ctx, std::string_view date, std::string_view trigger,
                                               std::string_view actor, bool deliver) {
  // Reads the store and the settings at the time of the call; the scheduler uses the other form
  // with the settings it was started with.
  return generateDailyReport(ctx, userStore(), dailyReportConfig(), date, trigger, actor, deliver);
}

Result<DailyReportSummary> generateDailyReport(const Context& ctx, const SQLUserStore* store,
                                               const DailyReportConfig& config, std::string_view date,
                                               std::string_view trigger, std::string_view actor, bool deliver) {
  // Must come first, as the store is dereferenced from here on.
  if (!storeUsable(store)) return fail("report store is not available");
  auto summary = buildDailyReport(ctx, *store, date, reportLocation(config.Timezone), false);
  if (!summary) return fail(std::move(summary.error()));
  // Saving comes before sending. If it fails, nobody is sent a report that is not stored; if
  // sending fails later, the report is there and a restart's catch-up does not send it again.
  if (auto saved = SaveDailyReport(ctx, *store, *summary); !saved) {
    return fail(Error::wrapPrefix("store daily report", std::move(saved.error())));
  }

  std::string detail = generationDetail(*summary);
  std::string status = "SUCCESS";
  if (deliver) {
    const notificationOutcome outcome = deliverDailyReport(ctx, *summary, config);
    // One failed recipient is enough to mark the event FAILED. The caller still gets the summary,
    // because the report itself was made and stored.
    if (outcome.EmailFailed > 0 || outcome.SMSFailed > 0) status = "FAILED";
    detail += "; delivery: " + outcome.summary();
  }

  OperationsEvent event;
  event.ResourceType = "task";
  // The report belongs to no single task, so the id is 0 and the name carries the date.
  event.ResourceID = 0;
  event.ResourceName = "daily report " + summary->Date;
  event.EventType = "report.daily";
  event.Status = status;
  event.TriggerType = std::string(trigger);
  event.Actor = std::string(actor);
  event.Detail = detail;
  // The result is ignored: an event that could not be recorded does not undo the report. A context
  // that ran out during delivery does not prevent the row from being written.
  recordOperationsEvent(ctx, store, event);

  base::log::printf("operations: daily report {} generated ({})", summary->Date, detail);
  return summary;
}

notificationOutcome deliverDailyReport(const Context& ctx, const DailyReportSummary& summary,
                                       const DailyReportConfig& config) {
  // Mail and SMS are handled one after the other and independently, and both add to this outcome.
  // An empty list is no error and adds nothing.
  notificationOutcome out;

  auto emails = normalizeNotificationEmails(splitRecipientList(config.Emails));
  if (!emails) {
    // One address that cannot be normalized rejects the whole list, so no mail goes out and it
    // counts as a single failure. The message names the setting to correct.
    out.EmailFailed = 1;
    out.Errors.push_back("TOLVANE_DAILY_REPORT_EMAILS: " + emails.error().message());
  } else if (!emails->empty()) {
    auto bodies = renderDailyReportEmail(summary, config.AppName);
    if (!bodies) {
      // The text is rendered once for all recipients, so when that fails each of them counts as
      // failed.
      out.EmailFailed += static_cast<int>(emails->size());
      out.Errors.push_back("render report email: " + bodies.error().message());
    } else {
      mailEachRecipient(ctx, *emails, dailyReportEmailSubject(summary, config.AppName), *bodies,
                        dailyReportMailHook, out);
    }
  }

  auto numbers = normalizeNotificationNumbers(splitRecipientList(config.SMS));
  if (!numbers) {
    out.SMSFailed = 1;
    out.Errors.push_back("TOLVANE_DAILY_REPORT_SMS: " + numbers.error().message());
  } else if (!numbers->empty()) {
    textEachRecipient(ctx, *numbers, dailyReportSMSText(summary, config.AppName), out);
  }
  return out;
}

std::string dailyReportSMSText(const DailyReportSummary& s, std::string_view appName) {
  // The text grows with the application and host names, so the finished message goes through
  // clipSMSText last.
  return clipSMSText(fmt::format(
      "{} daily {} {}: {} runs, {:.1f}% ok, {} failed, {} timeout, {} daemon exit(s), {} crash-loop(s), {} critical.",
      text::trimSpace(appName), s.Date, s.Host, s.Tasks.TotalRuns, s.Tasks.SuccessRate * 100, s.Tasks.Failed,
      s.Tasks.Timeout, s.Daemons.UnexpectedExits, s.Daemons.CrashLoops, s.CriticalCount));
}

std::vector<std::string> splitRecipientList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" allows one last round with start at the end of the text, which finds an empty entry;
  // start then becomes size + 1 and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find_first_of(" \t,;\n", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = text::trimSpace(list.substr(start, end - start));
    // Separators next to each other give empty entries, which are dropped: "a, b;;c" gives a, b
    // and c. Duplicates are kept here.
    if (!entry.empty()) out.emplace_back(entry);
    start = end + 1;
  }
  return out;
}

// ---- the daily schedule ---------------------------------------------------------------

DailyReportFire nextDailyReportFire(system_clock::time_point now, const tz::Zone& zone, std::string_view timeOfDay) {
  const ScheduleClock clock = parseScheduleClock(timeOfDay).value_or(kDefaultFireClock);
  const tz::CivilTime today = zone.civil(now);
  tz::CivilTime fire{today.year, today.month, today.day, clock.hour, clock.minute, 0};
  system_clock::time_point at = zone.at(fire);
  // "<=" matters: when now is exactly the fire time, the next day is chosen. The scheduler passes
  // in its last fire time and depends on not getting it back.
  if (at <= now) {
    // Moves the calendar date and asks the zone again instead of adding 24 hours, so the report
    // keeps its time of day when the clocks change.
    fire = tz::addDays(fire, 1);
    at = zone.at(fire);
  }
  // The report covers the day before the fire, which is over by then. At 10:00 on 2 March with a
  // time of 00:05, the next fire is 3 March 00:05 and its report is for 2 March.
  return DailyReportFire{at, tz::formatDate(tz::addDays(fire, -1))};
}

void catchUp(const Context& ctx, std::string_view date) { catchUp(ctx, userStore(), dailyReportConfig(), date); }

void catchUp(const Context& ctx, const SQLUserStore* store, const DailyReportConfig& config, std::string_view date) {
  if (!storeUsable(store)) return;
  // The lookup runs inside a lambda so that its ten-second context is released before generation
  // begins with its own limit.
  Result<DailyReportSummary> existing = [&] {
    auto [lookupCtx, cancel] = base::withTimeout(ctx, kCatchUpLookupTimeout);
    base::Defer release(cancel);
    return GetDailyReport(lookupCtx, *store, date);
  }();
  if (existing) return;
  // A failed lookup does not prove that the report is missing. Generating anyway could send the
  // same report a second time, so this only logs and gives up.
  if (!existing.error().isOrWraps(errStoreNotFound)) {
    base::log::printf("operations: unable to check for daily report {}: {}", date, existing.error().message());
    return;
  }
  auto [genCtx, cancel] = base::withTimeout(ctx, kScheduledGenerationTimeout);
  base::Defer release(cancel);
  if (auto generated = generateDailyReport(genCtx, store, config, date, "startup", "system", true); !generated) {
    base::log::printf("operations: start-up daily report {} failed: {}", date, generated.error().message());
  }
}

// The daily task's state, shared with its timer and its pool tasks, which
// may outlive a Stop that gave up waiting.
struct dailyReportScheduler::State {
  // zone is built from the options member, not from the parameter, which has been moved from. This
  // works because options is declared before zone.
  explicit State(DailyReportSchedulerOptions o) : options(std::move(o)), zone(reportLocation(options.config.Timezone)) {}

  // Both are const and so can be read without the mutex, from the timer's thread as well as from
  // the pool. Changed settings take effect only in a new scheduler.
  const DailyReportSchedulerOptions options;
  const tz::Zone zone;

  // Guards stopping, running, timer and lastFire. It is not recursive, so it must not be held when
  // dispatch is called.
  std::mutex mu;
  std::condition_variable cv;  // `running` went false
  // Set once by Stop and never cleared; after that no new timer is set.
  bool stopping = false;
  bool running = false;  // a catch-up or generation was handed to the pool and has not returned
  std::optional<base::sched::TimerID> timer;
  system_clock::time_point lastFire;  // the wall time of the last fire (or the start)
  // Replaced at start-up before work is handed to the pool and not assigned again, which is why
  // tasks read it without the mutex. Stop cancels it.
  Context ctx = Context::background();
  base::CancelFunc cancel;

  const SQLUserStore* store() const { return storeOrProcess(options.store); }

  // Sets the timer of the next fire. Holds `mu`.
  static void arm(const std::shared_ptr<State>& self) {
    const system_clock::time_point now = self->options.now();
    // A timer that fired a moment before the wall clock reached the fire
    // time must not find the same fire again.
    const DailyReportFire next = nextDailyReportFire(std::max(now, self->lastFire), self->zone, self->options.config.Time);
    // Measured from the real time, not from lastFire, so a timer that fired slightly early does
    // not shorten the wait for the next one.
    const auto wait = std::chrono::duration_cast<base::Duration>(next.At - now);
    // The scheduler runs on a clock of its own, so the wall-clock wait is added to its now(). The
    // callback holds a shared pointer, which keeps the state alive while the timer is pending.
    self->timer = self->options.scheduler->schedule(self->options.scheduler->now() + std::max(wait, base::Duration(0)),
                                                    [self, next] { fire(self, next); });
  }

  // On the scheduler's thread: hand the generation to the pool.
  static void fire(const std::shared_ptr<State>& self, const DailyReportFire& next) {
    {
      // The block ends before dispatch is called: if the pool refuses the work, dispatch runs
      // finish on this same thread, and finish takes this mutex again.
      std::lock_guard lock(self->mu);
      self->timer.reset();
      if (self->stopping) return;
      // Set under the same lock as the check for stopping, so Stop either prevents this fire or
      // sees that it has to wait for it.
      self->running = true;
      self->lastFire = next.At;
    }
    dispatch(self, [self, date = next.Date] {
      auto [genCtx, cancel] = base::withTimeout(self->ctx, kScheduledGenerationTimeout);
      base::Defer release(cancel);
      if (auto generated = generateDailyReport(genCtx, self->store(), self->options.config, date, "schedule",
                                               "system", true);
          !generated) {
        base::log::printf("operations: daily report {} failed: {}", date, generated.error().message());
      }
    });
  }

  // Runs `work` on the pool, then sets the next timer. `running` is set.
  static void dispatch(const std::shared_ptr<State>& self, std::function<void()> work) {
    // Clearing running and setting the next timer happen under one lock. Stop therefore either
    // comes first, and no timer is set, or comes later and finds the timer to cancel. As the timer
    // is set only after the work, two generations never overlap.
    auto finish = [self] {
      {
        std::lock_guard lock(self->mu);
        self->running = false;
        if (!self->stopping) arm(self);
      }
      self->cv.notify_all();
    };
    // If Stop came before the pool reached this task, the work is skipped, but finish still runs;
    // without it running would stay true and Stop would keep waiting.
    auto submitted = self->options.pool->submit([self, work = std::move(work), finish] {
      if (!self->ctx.done()) base::sched::runCatching("operations: daily report scheduler", work);
      finish();
    });
    if (submitted) return;
    base::log::printf("operations: daily report scheduler cannot run: {}", submitted.error().message());
    // A refused task must also be finished here. That clears running and sets the next timer, so
    // the schedule goes on and only this run is lost.
    finish();
  }
};

// The background context never ends, so destruction waits until running work has returned.
dailyReportScheduler::~dailyReportScheduler() { Stop(Context::background()); }

void dailyReportScheduler::Stop(const Context& ctx) {
  std::optional<base::sched::TimerID> timer;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Takes the timer out of the state, so a second Stop, such as the one from the destructor,
    // finds none to cancel.
    timer = std::exchange(state_->timer, std::nullopt);
    cancel = state_->cancel;
  }
  // A timer already firing finds `stopping` set and does nothing.
  if (timer) state_->options.scheduler->cancel(*timer);
  // Ends the context that generation runs on, so work that watches it can return early and shorten
  // the wait below.
  cancel();
  // A condition variable knows nothing of contexts, so the end of ctx has to wake it. Taking the
  // mutex first keeps the signal from falling between the check and the sleep. It is registered
  // before the lock below because the callback needs the same mutex.
  auto woken = ctx.onDone([s = state_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  // Returns when the work is done or when ctx ends, whichever is first. In the second case the
  // work may still be running on its own share of the state.
  state_->cv.wait(lock, [&] { return !state_->running || ctx.done(); });
}

std::unique_ptr<dailyReportScheduler> startDailyReportScheduler(DailyReportSchedulerOptions options) {
  auto state = std::make_shared<dailyReportScheduler::State>(std::move(options));
  // Must be in place before dispatch, since the catch-up may start on another thread at once and
  // uses this context.
  std::tie(state->ctx, state->cancel) = base::withCancel(Context::background());
  const system_clock::time_point now = state->options.now();
  // "Yesterday" is counted in the report's zone, so it names the same day that a timer firing now
  // would report on.
  const std::string yesterday = tz::formatDate(tz::addDays(state->zone.civil(now), -1));
  {
    std::lock_guard lock(state->mu);
    state->lastFire = now;
    // dispatch expects this to be set already. It also makes a Stop right after the start wait for
    // the catch-up.
    state->running = true;
  }
  // No timer is set here: the first one is set when the catch-up has finished, so the catch-up and
  // a scheduled run cannot overlap.
  dailyReportScheduler::State::dispatch(
      state, [state, yesterday] { catchUp(state->ctx, state->store(), state->options.config, yesterday); });
  return std::make_unique<dailyReportScheduler>(state);
}

// ---- the API --------------------------------------------------------------------------

std::optional<std::string> reportDateFromPath(base::http::ResponseWriter& w, const base::http::Request& r) {
  // An empty result means that the error reply has already been written, so callers must return
  // without writing another. The shape is checked first, because calendarDay reads fixed
  // positions.
  const std::string date(text::trimSpace(r.pathVar("date")));
  if (!hasDateShape(date)) {
    writeAPIError(w, 400, "date must be YYYY-MM-DD");
    return std::nullopt;
  }
  std::string reason;
  if (!calendarDay(date, reason)) {
    writeAPIError(w, 400, "date must be a valid calendar day");
    return std::nullopt;
  }
  // Comparing as text works since both sides are YYYY-MM-DD. Today is allowed and gives a report
  // on the day so far.
  if (date > reportDateAt(system_clock::now(), reportLocation())) {
    writeAPIError(w, 400, "date cannot be in the future");
    return std::nullopt;
  }
  return date;
}

void listDailyReportsHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const SQLUserStore* store = userStore();
  if (!storeUsable(store)) {
    writeAPIError(w, 503, "Report store is not available");
    return;
  }
  auto days = text::parseInt64(text::trimSpace(r.query("days")));
  // A missing, unreadable or non-positive value gives 14 days; 200 is cut to 90.
  int64_t limit = days && *days >= 1 ? std::min(*days, kMaxListDays) : kDefaultListDays;

  const DailyReportConfig config = dailyReportConfig();
  const tz::Zone zone = reportLocation(config.Timezone);
  auto [ctx, cancel] = base::withTimeout(r.context(), kHandlerTimeout);
  base::Defer release(cancel);
  // Today is computed for each request and comes separately from the stored reports. Both reads
  // share the 30-second limit, and if either fails the whole request fails.
  auto today = buildDailyReport(ctx, *store, reportDateAt(system_clock::now(), zone), zone, true);
  if (!today) {
    base::log::printf("operations: live daily report failed: {}", today.error().message());
    writeAPIError(w, 500, "Unable to compute today's report");
    return;
  }
  auto reports = ListDailyReports(ctx, *store, limit);
  if (!reports) {
    base::log::printf("operations: list daily reports failed: {}", reports.error().message());
    writeAPIError(w, 500, "Unable to load daily reports");
    return;
  }

  APIResponse body;
  body.success = true;
  // Writes straight into the response's data, so each beginObject needs its endObject before the
  // response is sent. The keys are in alphabetical order on both levels.
  base::json::Writer data(body.data);
  data.beginObject();
  data.key("host");
  data.string(managerHostname());
  data.key("reports");
  data.value(*reports);
  data.key("schedule");
  data.beginObject();
  data.key("email_recipients");
  // Counts the entries as configured, before they are checked, and gives the number without the
  // addresses.
  data.number(static_cast<int64_t>(splitRecipientList(config.Emails).size()));
  data.key("sms_configured");
  data.boolean(smsConfigured());
  data.key("sms_recipients");
  data.number(static_cast<int64_t>(splitRecipientList(config.SMS).size()));
  data.key("time");
  data.string(config.Time);
  data.key("timezone");
  // The zone really in use, which differs from the setting when that is empty or cannot be loaded.
  data.string(zone.name());
  data.endObject();
  data.key("timezone");
  data.string(zone.name());
  data.key("today");
  data.value(*today);
  data.endObject();
  writeAPIResponse(w, 200, body);
}

void getDailyReportHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const SQLUserStore* store = userStore();
  if (!storeUsable(store)) {
    writeAPIError(w, 503, "Report store is not available");
    return;
  }
  const std::optional<std::string> date = reportDateFromPath(w, r);
  if (!date) return;
  auto [ctx, cancel] = base::withTimeout(r.context(), kHandlerTimeout);
  base::Defer release(cancel);
  // Only the exact word "true" skips the stored report; other values are treated as if the
  // parameter were absent.
  if (text::trimSpace(r.query("live")) != "true") {
    auto stored = GetDailyReport(ctx, *store, *date);
    if (stored) {
      writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*stored)});
      return;
    }
    // A date without a stored report is normal and is not logged. Other errors are, but in both
    // cases the code goes on and answers with a live report.
    if (!stored.error().isOrWraps(errStoreNotFound)) {
      base::log::printf("operations: load daily report {} failed: {}", *date, stored.error().message());
    }
  }
  // Built for this reply and not saved, so a later request without a stored report computes it
  // again.
  auto live = buildDailyReport(ctx, *store, *date, reportLocation(), true);
  if (!live) {
    writeAPIError(w, 400, live.error().message());
    return;
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(*live)});
}

base::http::Handler generateDailyReportHandler(DailyReportAuditWriter audit) {
  return [audit = std::move(audit)](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::optional<std::string> date = reportDateFromPath(w, r);
    if (!date) return;
    // Without deliver=true the report is only built and stored, replacing an earlier one for that
    // date, and nobody is notified.
    const bool deliver = text::trimSpace(r.query("deliver")) == "true";
    const std::string actor(r.headers().get("X-Username"));
    auto [ctx, cancel] = base::withTimeout(r.context(), kManualGenerationTimeout);
    base::Defer release(cancel);
    // There is no store check in this handler: generateDailyReport makes it, so a missing store is
    // answered with 500 here and not with 503.
    auto summary = generateDailyReport(ctx, *date, "manual", actor, deliver);
    if (!summary) {
      writeAPIError(w, 500, summary.error().message());
      return;
    }
    // The writer may be empty, and then nothing is audited. It is called only after a success,
    // with the request's own context, so the generation's 120 seconds do not cut it short.
    if (audit) {
      audit(r.context(), DailyReportAudit{actor, std::string(r.headers().get("X-Role")), *date,
                                          fmt::format("{} runs, {} critical", summary->Tasks.TotalRuns,
                                                      summary->CriticalCount)});
    }
    writeAPIResponse(w, 200,
                     APIResponse{.success = true, .message = "Daily report generated",
                                 .data = base::json::encode(*summary)});
  };
}

}  // namespace tolvane
