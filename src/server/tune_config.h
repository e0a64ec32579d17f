// The tuning settings: time-outs, periods, size limits, retention and the
// switches of the background engines. Read once at start-up by
// `loadTuneConfig`; a bad value never stops the start-up: it keeps the
// default and logs one "config: invalid" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

using std::chrono::nanoseconds;

// All 45 settings, each holding its default until `loadTuneConfig` runs.
struct TuneConfig {
  nanoseconds sessionTimeout = std::chrono::hours(24);                 // TOLVANE_SESSION_TIMEOUT
  nanoseconds commandTimeout = std::chrono::minutes(10);               // TOLVANE_COMMAND_TIMEOUT
  nanoseconds fileWatchInterval = std::chrono::seconds(5);             // TOLVANE_FILE_WATCH_INTERVAL
  nanoseconds overviewInterval = std::chrono::seconds(10);             // TOLVANE_OVERVIEW_INTERVAL
  nanoseconds projectWatchInterval = std::chrono::seconds(30);         // TOLVANE_PROJECT_WATCH_INTERVAL
  nanoseconds projectRecoveryCooldown = std::chrono::minutes(1);       // TOLVANE_PROJECT_RECOVERY_COOLDOWN
  nanoseconds projectReadTimeout = std::chrono::seconds(30);           // TOLVANE_PROJECT_READ_TIMEOUT
  nanoseconds projectCommandTimeout = std::chrono::minutes(3);         // TOLVANE_PROJECT_COMMAND_TIMEOUT
  nanoseconds projectHealthCheckTimeout = std::chrono::seconds(3);     // TOLVANE_PROJECT_HEALTH_CHECK_TIMEOUT
  nanoseconds projectStartupGracePeriod = std::chrono::seconds(45);    // TOLVANE_PROJECT_STARTUP_GRACE_PERIOD
  nanoseconds projectRecoveryWindow = std::chrono::minutes(30);        // TOLVANE_PROJECT_RECOVERY_WINDOW
  nanoseconds projectRecoveryBackoffMax = std::chrono::minutes(15);    // TOLVANE_PROJECT_RECOVERY_BACKOFF_MAX
  int64_t projectFailureThreshold = 2;                                 // TOLVANE_PROJECT_FAILURE_THRESHOLD
  int64_t projectMaxRecoveriesPerWindow = 5;                           // TOLVANE_PROJECT_MAX_RECOVERIES_PER_WINDOW
  int64_t projectMaxConcurrentChecks = 4;                              // TOLVANE_PROJECT_MAX_CONCURRENT_CHECKS
  bool projectMonitoringEnabled = true;                                // TOLVANE_PROJECT_MONITORING_ENABLED
  bool autopullEnabled = true;                                         // TOLVANE_AUTOPULL_ENABLED
  nanoseconds autopullInterval = std::chrono::minutes(5);              // TOLVANE_AUTOPULL_INTERVAL
  nanoseconds autopullTimeout = std::chrono::minutes(3);               // TOLVANE_AUTOPULL_TIMEOUT
  nanoseconds autodeployTimeout = std::chrono::minutes(15);            // TOLVANE_AUTODEPLOY_TIMEOUT
  nanoseconds autopullBackoffMax = std::chrono::hours(1);              // TOLVANE_AUTOPULL_BACKOFF_MAX
  int64_t autopullMaxConcurrent = 2;                                   // TOLVANE_AUTOPULL_MAX_CONCURRENT
  bool autopullLogEveryRun = false;                                    // TOLVANE_AUTOPULL_LOG_EVERY_RUN
  bool projectAutoRecoveryEnabled = true;                              // TOLVANE_PROJECT_AUTO_RECOVERY_ENABLED
  bool projectServiceRecoveryEnabled = true;                           // TOLVANE_PROJECT_SERVICE_RECOVERY_ENABLED
  bool projectFullRecoveryEnabled = true;                              // TOLVANE_PROJECT_FULL_RECOVERY_ENABLED
  bool projectPortProbeEnabled = true;                                 // TOLVANE_PROJECT_PORT_PROBE_ENABLED
  int64_t maxEditFileBytes = int64_t{5} << 20;                         // TOLVANE_MAX_EDIT_FILE_MB
  int64_t maxUploadBytes = int64_t{25} << 20;                          // TOLVANE_MAX_UPLOAD_MB
  int64_t searchMaxResults = 300;                                      // TOLVANE_SEARCH_MAX_RESULTS
  int64_t searchMaxFileBytes = int64_t{2} << 20;                       // TOLVANE_SEARCH_MAX_FILE_MB
  int64_t maxConcurrentCommands = 0;                                   // TOLVANE_MAX_CONCURRENT_COMMANDS (0: no limit)
  nanoseconds otpTTL = std::chrono::minutes(5);                        // TOLVANE_OTP_TTL
  nanoseconds shutdownTimeout = std::chrono::seconds(25);              // TOLVANE_SHUTDOWN_TIMEOUT
  nanoseconds updateCheckInterval = std::chrono::minutes(10);          // TOLVANE_UPDATE_CHECK_INTERVAL (0: off)
  std::string updateReleaseBaseURL = std::string(kDefaultReleaseBaseURL);  // TOLVANE_UPDATE_RELEASE_BASE_URL
  std::string updateChannel = "stable";                                // TOLVANE_UPDATE_CHANNEL
  int64_t auditRetentionDays = 90;                                     // TOLVANE_AUDIT_RETENTION_DAYS
  int64_t jobRunRetention = 200;                                       // TOLVANE_JOB_RUN_RETENTION
  int64_t operationsEventRetentionDays = 90;                           // TOLVANE_OPERATIONS_EVENT_RETENTION_DAYS
  int64_t dailyReportRetentionDays = 365;                              // TOLVANE_DAILY_REPORT_RETENTION_DAYS
  std::string dailyReportTime = "00:05";                               // TOLVANE_DAILY_REPORT_TIME
  std::string dailyReportTimezone;                                     // TOLVANE_DAILY_REPORT_TIMEZONE
  std::string dailyReportEmails;                                       // TOLVANE_DAILY_REPORT_EMAILS
  std::string dailyReportSMS;                                          // TOLVANE_DAILY_REPORT_SMS

  static constexpr std::string_view kDefaultReleaseBaseURL = "https://get.tolvane.dev/releases";
};

// The process-wide settings (the defaults before `loadTuneConfig`).
const TuneConfig& tuneConfig();

// Reads every setting in the documented order, logs the invalid ones, falls
// back to "stable" for an unknown update channel, creates `commandSlots`
// when TOLVANE_MAX_CONCURRENT_COMMANDS is above 0, and logs the summary
// lines. Start-up only, before any other thread runs.
void loadTuneConfig();

// The typed readers (trimmed value through `appEnv`; blank means the default,
// silently; a bad value logs its "config: invalid" line and gives the
// default).
nanoseconds envDuration(std::string_view name, nanoseconds def);              // a duration above zero
nanoseconds envUpdateCheckInterval(std::string_view name, nanoseconds def);   // "0" or a duration above zero
std::string envDailyReportTime(std::string_view name, std::string_view def);  // H:MM or HH:MM, 24-hour
int64_t envInt(std::string_view name, int64_t def);                           // at least 0
int64_t envPositiveInt(std::string_view name, int64_t def);                   // at least 1
int64_t envMB(std::string_view name, int64_t defBytes);                       // at least 1, times 1 MiB

}  // namespace tolvane
