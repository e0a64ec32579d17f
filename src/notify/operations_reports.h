// Daily operations reports: one summary per calendar day, in a configured
// time zone, of task runs, daemon activity and task-run notifications.
//
// The summary is aggregated from job_runs (with task_schedules for names)
// and operations_events, stored one row per day in
// operations_daily_reports, generated for yesterday at a configured local
// time each day (and at start-up when yesterday's is missing), mailed and
// texted to the configured recipients, and recorded as a "report.daily"
// operations event. The reports page lists the stored days with a live
// report of today, shows any day and generates one on demand.
//
// Nothing here holds a lock of its own: generations of the same day may
// run at the same time (the start-up catch-up, the daily timer, a manual
// request); the upsert makes the last one win and each records its event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"
#include "base/tz/zone.h"
#include "notify/notifications.h"

namespace tolvane {

class SQLUserStore;

// ---- the summary --------------------------------------------------------------------

// One task's runs in the window.
struct DailyReportTaskRow {
  int64_t TaskID = 0;
  std::string TaskName;  // "task #<id>" when the task is gone
  int Runs = 0;
  int Success = 0;
  int Failed = 0;
  int Timeout = 0;
  int64_t AvgRuntimeMs = 0;  // over the runs that have an execution time
  int64_t MaxRuntimeMs = 0;
  std::string LastStatus;

  bool operator==(const DailyReportTaskRow&) const = default;
};

// A run or daemon event worth an operator's attention.
struct DailyReportCritical {
  std::string ResourceType;  // "task" or "daemon"
  int64_t ResourceID = 0;
  std::string Name;
  std::optional<int64_t> RunID;  // tasks
  std::string EventType;         // daemons
  std::string Status;
  std::optional<int64_t> ExitCode;
  std::string OccurredAt;
  std::string Reason;
  std::string ErrorTail;  // tasks: the last lines of the run's error output

  bool operator==(const DailyReportCritical&) const = default;
};

struct DailyReportTasks {
  int TotalRuns = 0;
  int Success = 0;
  int Failed = 0;
  int Timeout = 0;
  double SuccessRate = 0;  // 0..1, four decimals
  double FailureRate = 0;  // (failed + timeout) / runs, four decimals
  int64_t AvgRuntimeMs = 0;
  int64_t MaxRuntimeMs = 0;
  std::vector<DailyReportTaskRow> PerTask;
  std::vector<DailyReportCritical> CriticalFailures;

  bool operator==(const DailyReportTasks&) const = default;
};

// One daemon's events in the window.
struct DailyReportDaemonRow {
  int64_t DaemonID = 0;
  std::string Name;
  int Starts = 0;
  int Stops = 0;
  int Restarts = 0;
  int Reloads = 0;
  int UnexpectedExits = 0;
  int SupervisorRestarts = 0;
  int CrashLoops = 0;
  int Failures = 0;
  std::string LastState;

  bool operator==(const DailyReportDaemonRow&) const = default;
};

struct DailyReportDaemons {
  int TotalEvents = 0;
  int Starts = 0;
  int Stops = 0;
  int Restarts = 0;
  int Reloads = 0;
  int UnexpectedExits = 0;
  int SupervisorRestarts = 0;
  int CrashLoops = 0;
  int Failures = 0;
  std::vector<DailyReportDaemonRow> PerDaemon;
  std::vector<DailyReportCritical> CriticalFailures;

  bool operator==(const DailyReportDaemons&) const = default;
};

// Outcomes of "task.notify" events (one per notified run, not per message).
struct DailyReportNotifications {
  int Sent = 0;
  int Failed = 0;
  int Skipped = 0;

  bool operator==(const DailyReportNotifications&) const = default;
};

// One day's report. Its JSON form (every member always present, every list
// at least []) is both the API's and the stored one.
struct DailyReportSummary {
  std::string Date;      // "2006-01-02"
  std::string Timezone;  // the zone's name; "Local" for the machine's
  std::string Host;
  std::string GeneratedAt;  // UTC, "2006-01-02 15:04:05"
  bool Live = false;        // computed on request rather than stored
  std::string WindowStart;  // the day's first instant, UTC text
  std::string WindowEnd;    // the next day's first instant (excluded)
  DailyReportTasks Tasks;
  DailyReportDaemons Daemons;
  DailyReportNotifications Notifications;
  int CriticalCount = 0;  // task plus daemon criticals, as listed

  bool operator==(const DailyReportSummary&) const = default;
};

// Most rows one aggregation reads, and most criticals of each kind a
// report lists.
inline constexpr int64_t kDailyReportRowLimit = 250000;
inline constexpr size_t kDailyReportCriticalLimit = 50;

// ---- settings -------------------------------------------------------------------------

// What the reports run with, as read at start-up.
struct DailyReportConfig {
  std::string AppName;         // TOLVANE_APP_NAME, as configured
  std::string Time = "00:05";  // TOLVANE_DAILY_REPORT_TIME, already checked
  std::string Timezone;        // TOLVANE_DAILY_REPORT_TIMEZONE; empty: the machine's
  std::string Emails;          // TOLVANE_DAILY_REPORT_EMAILS
  std::string SMS;             // TOLVANE_DAILY_REPORT_SMS
};

// The process-wide settings.
DailyReportConfig dailyReportConfig();

// ---- the day --------------------------------------------------------------------------

// The zone of TOLVANE_DAILY_REPORT_TIMEZONE (or of `setting`): the machine's
// zone ("Local") when it is empty or cannot be loaded, in which case every
// call logs "config: invalid TOLVANE_DAILY_REPORT_TIMEZONE=\"...\", using
// the local zone". Never fails.
base::tz::Zone reportLocation();
base::tz::Zone reportLocation(std::string_view setting);

// The calendar day `t` falls on in `zone`, "2006-01-02".
std::string reportDateAt(std::chrono::system_clock::time_point t, const base::tz::Zone& zone);

// A day's window as UTC texts "2006-01-02 15:04:05": from its midnight in
// the zone (included) to the next day's midnight (excluded), so a day of a
// daylight-saving change spans 23 or 25 hours.
struct ReportWindow {
  std::string Start;
  std::string End;
};

// Fails with "invalid report date \"2025-2-3\" (want YYYY-MM-DD)" unless
// `date` is four, two and two ASCII digits joined by "-", and with "invalid
// report date \"2025-02-30\": parsing time \"2025-02-30\": day out of range"
// (or "month out of range") when it is no calendar day.
base::Result<ReportWindow> reportWindow(std::string_view date, const base::tz::Zone& zone);

// ---- building -------------------------------------------------------------------------

// The report of `date` in `zone`: the window (its error as is), then the
// task, daemon and notification aggregations in that order. Any error ends
// the build; no partial report is returned. Three bounded queries plus one
// for the error output of the listed task criticals.
base::Result<DailyReportSummary> buildDailyReport(const base::Context& ctx, const SQLUserStore& store,
                                                  std::string_view date, const base::tz::Zone& zone, bool live);

// Adds the runs that started in [start, end) and are no longer running to
// `summary.Tasks`: counts, rates, run times, one row per task (most
// failures first, then by name) and up to 50 criticals (a time-out, an exit
// above 128 by a signal, a third failure in a row once per task), each with
// the last 5 lines / 512 bytes of the run's error output. Reads at most
// 250,000 runs. Errors: "aggregate task runs: ..." for the query, others as
// they are.
base::Result<> aggregateTaskRuns(const base::Context& ctx, const SQLUserStore& store, std::string_view start,
                                 std::string_view end, DailyReportSummary& summary);

// Adds the daemon events in [start, end) (the newest 250,000 at most, taken
// oldest first) to `summary.Daemons`: counts per event type, one row per
// daemon (most exits, crash loops and failures first, then by name) and up
// to 50 criticals (a non-zero exit, a crash loop, a "failed" action).
// Error: "aggregate daemon events: ...".
base::Result<> aggregateDaemonEvents(const base::Context& ctx, const SQLUserStore& store, std::string_view start,
                                     std::string_view end, DailyReportSummary& summary);

// Counts the "task.notify" events in [start, end) by status: "SUCCESS"
// sent, "FAILED" failed, anything else skipped. Error: "aggregate
// notification events: ...".
base::Result<> aggregateNotificationEvents(const base::Context& ctx, const SQLUserStore& store,
                                           std::string_view start, std::string_view end,
                                           DailyReportSummary& summary);

// ---- storage --------------------------------------------------------------------------

// Inserts or replaces the report of `summary.Date` (generated_at set to the
// database's current time either way).
base::Result<> SaveDailyReport(const base::Context& ctx, const SQLUserStore& store,
                               const DailyReportSummary& summary);

// The stored report of `date`: errStoreNotFound when there is none, "decode
// stored report <date>: ..." when its summary no longer reads.
base::Result<DailyReportSummary> GetDailyReport(const base::Context& ctx, const SQLUserStore& store,
                                                std::string_view date);

// The newest `limit` stored reports (14 when `limit` is below 1), newest
// first. A summary that no longer reads is left out with the log line
// "operations: skipping undecodable stored report: decode stored report
// <date>: ...".
base::Result<std::vector<DailyReportSummary>> ListDailyReports(const base::Context& ctx, const SQLUserStore& store,
                                                               int64_t limit);

// ---- generation and delivery ----------------------------------------------------------

// Builds the report of `date` in the report zone, stores it, delivers it
// when asked, records the "report.daily" event (status "FAILED" when any
// mail or text failed, detail "5 runs, 20.0% success, 2 critical" and, with
// delivery, "; delivery: " and the outcome) and logs "operations: daily
// report <date> generated (<detail>)". Errors: "report store is not
// available", the build's, "store daily report: ...". Delivery failures do
// not fail it. The process-wide form uses userStore() and the start-up
// settings.
base::Result<DailyReportSummary> generateDailyReport(const base::Context& ctx, std::string_view date,
                                                     std::string_view trigger, std::string_view actor,
                                                     bool deliver);
base::Result<DailyReportSummary> generateDailyReport(const base::Context& ctx, const SQLUserStore* store,
                                                     const DailyReportConfig& config, std::string_view date,
                                                     std::string_view trigger, std::string_view actor,
                                                     bool deliver);

// Mails the report to TOLVANE_DAILY_REPORT_EMAILS through
// `dailyReportMailHook`, then texts `dailyReportSMSText` to
// TOLVANE_DAILY_REPORT_SMS through the SMS provider of the moment, one
// recipient after another. An invalid list sends nothing on its channel
// and counts one failure ("TOLVANE_DAILY_REPORT_EMAILS: <reason>"); without
// an SMS provider the numbers are skipped; a recipient reached after `ctx`
// has ended fails with the context's reason.
notificationOutcome deliverDailyReport(const base::Context& ctx, const DailyReportSummary& summary,
                                       const DailyReportConfig& config);

// "<app> daily <date> <host>: 5 runs, 20.0% ok, 3 failed, 1 timeout, 0
// daemon exit(s), 0 crash-loop(s), 2 critical." with the application name
// trimmed (used even when empty); over 320 characters it is cut to 319 and
// "…".
std::string dailyReportSMSText(const DailyReportSummary& summary, std::string_view appName);

// The entries of a recipient setting: split at blanks, commas, semicolons
// and line feeds, trimmed, empty ones dropped. Nothing is validated.
std::vector<std::string> splitRecipientList(std::string_view text);

// ---- the daily schedule ---------------------------------------------------------------

// When the next report is due and which day it covers.
struct DailyReportFire {
  std::chrono::system_clock::time_point At;
  std::string Date;  // the calendar day before the fire's day
};

// The next time of day `timeOfDay` ("HH:MM"; 00:05 when it does not parse)
// in `zone` that lies after `now`: today's, or tomorrow's once today's has
// come.
DailyReportFire nextDailyReportFire(std::chrono::system_clock::time_point now, const base::tz::Zone& zone,
                                    std::string_view timeOfDay);

// The start-up check for `date`: when the store holds no report of it
// (looked up within 10 s), generates it with trigger "startup", actor
// "system" and delivery, within 5 minutes. Failures are logged
// ("operations: start-up daily report <date> failed: ...", "operations:
// unable to check for daily report <date>: ..."); an existing report is
// left alone. Without a store it does nothing.
void catchUp(const base::Context& ctx, std::string_view date);
void catchUp(const base::Context& ctx, const SQLUserStore* store, const DailyReportConfig& config,
             std::string_view date);

// The daily task: a catch-up of yesterday at start, then yesterday's report
// at the configured time each day. It holds no thread: it waits on a timer
// of the scheduler and generates on the worker pool.
class dailyReportScheduler {
 public:
  struct State;
  explicit dailyReportScheduler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stops with no bound.
  ~dailyReportScheduler();
  dailyReportScheduler(const dailyReportScheduler&) = delete;
  dailyReportScheduler& operator=(const dailyReportScheduler&) = delete;

  // Cancels the timer and a generation in progress (through its context),
  // then waits until that generation has returned or `ctx` ends, whichever
  // comes first. No generation starts afterwards.
  void Stop(const base::Context& ctx);

 private:
  std::shared_ptr<State> state_;
};

// What a daily task runs with; the defaults are the process's own.
struct DailyReportSchedulerOptions {
  // The store; nullptr reads `userStore()` at each generation.
  const SQLUserStore* store = nullptr;
  DailyReportConfig config = dailyReportConfig();
  // The wall clock the schedule is computed from.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  base::sched::Scheduler* scheduler = &base::sched::Scheduler::shared();
  base::sched::WorkerPool* pool = &base::sched::WorkerPool::shared();
};

// Starts the daily task (the zone is determined once, here). Start-up only;
// the shutdown stops it before the database closes.
std::unique_ptr<dailyReportScheduler> startDailyReportScheduler(
    DailyReportSchedulerOptions options = DailyReportSchedulerOptions());

// ---- the API --------------------------------------------------------------------------

// The path variable "date", trimmed, when it is a calendar day that is not
// after today in the report zone; otherwise answers 400 ("date must be
// YYYY-MM-DD", "date must be a valid calendar day", "date cannot be in the
// future") and gives nothing.
std::optional<std::string> reportDateFromPath(base::http::ResponseWriter& w, const base::http::Request& r);

// GET /api/operations/reports/daily?days=N: `today` (live), the newest N
// stored `reports` (14 by default and for values that are not numbers
// above 0, at most 90), `timezone`, `host` and the `schedule` (time, zone,
// numbers of configured e-mail and SMS recipients, whether SMS is
// configured). 503 without a store, 500 when today's build or the listing
// fails.
void listDailyReportsHandler(base::http::ResponseWriter& w, base::http::Request& r);

// GET /api/operations/reports/daily/{date}[?live=true]: the stored report,
// or a live one when none is stored or `live` is exactly "true". 503
// without a store, 400 for a bad date or a failed build.
void getDailyReportHandler(base::http::ResponseWriter& w, base::http::Request& r);

// The audit row of a manual generation. The audit log lives in a layer
// above this one, so the route table hands its writer in.
struct DailyReportAudit {
  std::string Actor;   // X-Username
  std::string Role;    // X-Role
  std::string Date;    // the resource id
  std::string Detail;  // "5 runs, 2 critical"
};
using DailyReportAuditWriter = std::function<void(const base::Context& ctx, const DailyReportAudit& audit)>;

// POST /api/operations/reports/daily/{date}/generate[?deliver=true]:
// generates the day (trigger "manual", the signed-in user as actor; within
// 120 s), writes the audit row through `audit` and answers "Daily report
// generated" with the stored report. 400 for a bad date, 500 with the
// failure's text when the generation fails.
base::http::Handler generateDailyReportHandler(DailyReportAuditWriter audit);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportTaskRow> {
  using T = tolvane::DailyReportTaskRow;
  static constexpr auto list = std::make_tuple(
      field("task_id", &T::TaskID), field("task_name", &T::TaskName), field("runs", &T::Runs),
      field("success", &T::Success), field("failed", &T::Failed), field("timeout", &T::Timeout),
      field("avg_runtime_ms", &T::AvgRuntimeMs), field("max_runtime_ms", &T::MaxRuntimeMs),
      field("last_status", &T::LastStatus));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportCritical> {
  using T = tolvane::DailyReportCritical;
  static constexpr auto list = std::make_tuple(
      field("resource_type", &T::ResourceType), field("resource_id", &T::ResourceID), field("name", &T::Name),
      field("run_id", &T::RunID, omitEmpty), field("event_type", &T::EventType, omitEmpty),
      field("status", &T::Status), field("exit_code", &T::ExitCode, omitEmpty),
      field("occurred_at", &T::OccurredAt), field("reason", &T::Reason),
      field("error_tail", &T::ErrorTail, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportTasks> {
  using T = tolvane::DailyReportTasks;
  static constexpr auto list = std::make_tuple(
      field("total_runs", &T::TotalRuns), field("success", &T::Success), field("failed", &T::Failed),
      field("timeout", &T::Timeout), field("success_rate", &T::SuccessRate), field("failure_rate", &T::FailureRate),
      field("avg_runtime_ms", &T::AvgRuntimeMs), field("max_runtime_ms", &T::MaxRuntimeMs),
      field("per_task", &T::PerTask), field("critical_failures", &T::CriticalFailures));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportDaemonRow> {
  using T = tolvane::DailyReportDaemonRow;
  static constexpr auto list = std::make_tuple(
      field("daemon_id", &T::DaemonID), field("name", &T::Name), field("starts", &T::Starts),
      field("stops", &T::Stops), field("restarts", &T::Restarts), field("reloads", &T::Reloads),
      field("unexpected_exits", &T::UnexpectedExits), field("supervisor_restarts", &T::SupervisorRestarts),
      field("crash_loops", &T::CrashLoops), field("failures", &T::Failures), field("last_state", &T::LastState));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportDaemons> {
  using T = tolvane::DailyReportDaemons;
  static constexpr auto list = std::make_tuple(
      field("total_events", &T::TotalEvents), field("starts", &T::Starts), field("stops", &T::Stops),
      field("restarts", &T::Restarts), field("reloads", &T::Reloads), field("unexpected_exits", &T::UnexpectedExits),
      field("supervisor_restarts", &T::SupervisorRestarts), field("crash_loops", &T::CrashLoops),
      field("failures", &T::Failures), field("per_daemon", &T::PerDaemon),
      field("critical_failures", &T::CriticalFailures));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportNotifications> {
  using T = tolvane::DailyReportNotifications;
  static constexpr auto list =
      std::make_tuple(field("sent", &T::Sent), field("failed", &T::Failed), field("skipped", &T::Skipped));
};

template <>
struct tolvane::base::json::Fields<tolvane::DailyReportSummary> {
  using T = tolvane::DailyReportSummary;
  static constexpr auto list = std::make_tuple(
      field("date", &T::Date), field("timezone", &T::Timezone), field("host", &T::Host),
      field("generated_at", &T::GeneratedAt), field("live", &T::Live), field("window_start_utc", &T::WindowStart),
      field("window_end_utc", &T::WindowEnd), field("tasks", &T::Tasks), field("daemons", &T::Daemons),
      field("notifications", &T::Notifications), field("critical_count", &T::CriticalCount));
};
