/*
 * Reads the tuning settings from the environment into one process-wide TuneConfig. The env helpers
 * defined here follow the same path: unset or empty gives the default silently, a usable value is
 * returned, and anything else is logged with the default that replaces it, so a bad setting does
 * not stop the load. loadTuneConfig applies them field by field, corrects the update channel, sets
 * the command slot count and logs the result. Readers go through tuneConfig(), which shows the
 * built-in defaults until the load has run.
 */
#include "server/tune_config.h"

#include <limits>

#include "base/log.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/command_slots.h"
#include "server/env.h"

namespace tolvane {
namespace {

using base::text::formatDuration;
using base::text::quote;

// The single instance, built on first use; its address stays the same, so references from
// tuneConfig() remain valid.
TuneConfig& mutableTune() {
  static TuneConfig t;
  return t;
}

// Folds malformed, zero and negative durations into one empty result, so callers have a single
// failure to handle.
std::optional<nanoseconds> positiveDuration(std::string_view v) {
  auto d = base::text::parseDuration(v);
  if (!d || d->count() <= 0) return std::nullopt;
  return *d;
}

}  // namespace

// Returns the live object, not a snapshot. loadTuneConfig writes it in place without a lock, so
// finish loading before other threads read it.
const TuneConfig& tuneConfig() { return mutableTune(); }

nanoseconds envDuration(std::string_view name, nanoseconds def) {
  const std::string v = appEnv(name);
  if (v.empty()) return def;
  if (auto d = positiveDuration(v)) return *d;
  base::log::printf("config: invalid {}={} (want a duration like 24h, 30m); using default {}", name, quote(v),
                    formatDuration(def));
  return def;
}

nanoseconds envUpdateCheckInterval(std::string_view name, nanoseconds def) {
  const std::string v = appEnv(name);
  if (v.empty()) return def;
  // Only the exact text "0" gives zero, and it must be tested first because positiveDuration
  // refuses zero; "0s" ends in the default.
  if (v == "0") return nanoseconds(0);
  if (auto d = positiveDuration(v)) return *d;
  base::log::printf("config: invalid {}={} (want a duration like 6h, 30m, or 0 to disable); using default {}", name,
                    quote(v), formatDuration(def));
  return def;
}

// Returns the text as written, so "7:05" is not padded to "07:05".
std::string envDailyReportTime(std::string_view name, std::string_view def) {
  const std::string v = appEnv(name);
  if (v.empty()) return std::string(def);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t colon = v.find(':');
  // The length ties the minute to two digits: "7:05" has its colon at 1 and size 4, while "07:5"
  // has it at 2 and size 4 instead of 5. A missing colon gives npos, which fails the first test.
  bool ok = (colon == 1 || colon == 2) && v.size() == colon + 3;
  if (ok) {
    for (size_t i = 0; i < v.size(); ++i) {
      // A second colon fails here too, as in "1::5".
      if (i != colon && !digit(v[i])) ok = false;
    }
  }
  if (ok) {
    // The indexing relies on the shape check above. "24:00" gives hour 24 and is refused.
    const int hour = colon == 1 ? v[0] - '0' : (v[0] - '0') * 10 + (v[1] - '0');
    const int minute = (v[colon + 1] - '0') * 10 + (v[colon + 2] - '0');
    ok = hour <= 23 && minute <= 59;
  }
  if (ok) return v;
  base::log::printf("config: invalid {}={} (want HH:MM in 24-hour time); using default {}", name, quote(v), def);
  return std::string(def);
}

// Zero is accepted here and passed on as zero; a negative number falls back to the default.
int64_t envInt(std::string_view name, int64_t def) {
  const std::string v = appEnv(name);
  if (v.empty()) return def;
  auto n = base::text::parseInt64(v);
  if (n && *n >= 0) return *n;
  base::log::printf("config: invalid {}={} (want a non-negative integer); using default {}", name, quote(v), def);
  return def;
}

// Like envInt, but "0" is refused and gives the default.
int64_t envPositiveInt(std::string_view name, int64_t def) {
  const std::string v = appEnv(name);
  if (v.empty()) return def;
  auto n = base::text::parseInt64(v);
  if (n && *n >= 1) return *n;
  base::log::printf("config: invalid {}={} (want a positive integer); using default {}", name, quote(v), def);
  return def;
}

// The variable counts units of 2^20 bytes, while the default and the result are in bytes: "5"
// gives 5242880. The largest accepted count is 8796093022207, the most that can be shifted by 20
// bits without overflow.
int64_t envMB(std::string_view name, int64_t defBytes) {
  const std::string v = appEnv(name);
  if (v.empty()) return defBytes;
  auto n = base::text::parseInt64(v);
  // A count whose byte size does not fit is as unusable as a malformed one.
  if (n && *n >= 1 && *n <= (std::numeric_limits<int64_t>::max() >> 20)) return *n << 20;
  base::log::printf("config: invalid {}={} (want a positive integer in MB); using default {} bytes", name, quote(v),
                    defBytes);
  return defBytes;
}

// Order matters in the second half: the channel is lower-cased and checked before it is logged,
// and the slots are set after their count is read.
void loadTuneConfig() {
  TuneConfig& t = mutableTune();
  // Fresh defaults, so a repeated load falls back to these and not to the values of the last load.
  const TuneConfig d;
  t.sessionTimeout = envDuration("TOLVANE_SESSION_TIMEOUT", d.sessionTimeout);
  t.commandTimeout = envDuration("TOLVANE_COMMAND_TIMEOUT", d.commandTimeout);
  t.fileWatchInterval = envDuration("TOLVANE_FILE_WATCH_INTERVAL", d.fileWatchInterval);
  t.overviewInterval = envDuration("TOLVANE_OVERVIEW_INTERVAL", d.overviewInterval);
  t.projectWatchInterval = envDuration("TOLVANE_PROJECT_WATCH_INTERVAL", d.projectWatchInterval);
  t.projectRecoveryCooldown = envDuration("TOLVANE_PROJECT_RECOVERY_COOLDOWN", d.projectRecoveryCooldown);
  t.projectReadTimeout = envDuration("TOLVANE_PROJECT_READ_TIMEOUT", d.projectReadTimeout);
  t.projectCommandTimeout = envDuration("TOLVANE_PROJECT_COMMAND_TIMEOUT", d.projectCommandTimeout);
  t.projectHealthCheckTimeout = envDuration("TOLVANE_PROJECT_HEALTH_CHECK_TIMEOUT", d.projectHealthCheckTimeout);
  t.projectStartupGracePeriod = envDuration("TOLVANE_PROJECT_STARTUP_GRACE_PERIOD", d.projectStartupGracePeriod);
  t.projectRecoveryWindow = envDuration("TOLVANE_PROJECT_RECOVERY_WINDOW", d.projectRecoveryWindow);
  t.projectRecoveryBackoffMax = envDuration("TOLVANE_PROJECT_RECOVERY_BACKOFF_MAX", d.projectRecoveryBackoffMax);
  // This count and the next two need at least 1; a setting of "0" is logged and gives the default.
  t.projectFailureThreshold = envPositiveInt("TOLVANE_PROJECT_FAILURE_THRESHOLD", d.projectFailureThreshold);
  t.projectMaxRecoveriesPerWindow =
      envPositiveInt("TOLVANE_PROJECT_MAX_RECOVERIES_PER_WINDOW", d.projectMaxRecoveriesPerWindow);
  t.projectMaxConcurrentChecks = envPositiveInt("TOLVANE_PROJECT_MAX_CONCURRENT_CHECKS", d.projectMaxConcurrentChecks);
  t.projectMonitoringEnabled = envBool("TOLVANE_PROJECT_MONITORING_ENABLED", d.projectMonitoringEnabled);
  t.autopullEnabled = envBool("TOLVANE_AUTOPULL_ENABLED", d.autopullEnabled);
  t.autopullInterval = envDuration("TOLVANE_AUTOPULL_INTERVAL", d.autopullInterval);
  t.autopullTimeout = envDuration("TOLVANE_AUTOPULL_TIMEOUT", d.autopullTimeout);
  t.autodeployTimeout = envDuration("TOLVANE_AUTODEPLOY_TIMEOUT", d.autodeployTimeout);
  t.autopullBackoffMax = envDuration("TOLVANE_AUTOPULL_BACKOFF_MAX", d.autopullBackoffMax);
  // Zero passes through, unlike the counts above.
  t.autopullMaxConcurrent = envInt("TOLVANE_AUTOPULL_MAX_CONCURRENT", d.autopullMaxConcurrent);
  t.autopullLogEveryRun = envBool("TOLVANE_AUTOPULL_LOG_EVERY_RUN", d.autopullLogEveryRun);
  t.projectAutoRecoveryEnabled = envBool("TOLVANE_PROJECT_AUTO_RECOVERY_ENABLED", d.projectAutoRecoveryEnabled);
  t.projectServiceRecoveryEnabled =
      envBool("TOLVANE_PROJECT_SERVICE_RECOVERY_ENABLED", d.projectServiceRecoveryEnabled);
  t.projectFullRecoveryEnabled = envBool("TOLVANE_PROJECT_FULL_RECOVERY_ENABLED", d.projectFullRecoveryEnabled);
  t.projectPortProbeEnabled = envBool("TOLVANE_PROJECT_PORT_PROBE_ENABLED", d.projectPortProbeEnabled);
  t.maxEditFileBytes = envMB("TOLVANE_MAX_EDIT_FILE_MB", d.maxEditFileBytes);
  t.maxUploadBytes = envMB("TOLVANE_MAX_UPLOAD_MB", d.maxUploadBytes);
  t.searchMaxResults = envInt("TOLVANE_SEARCH_MAX_RESULTS", d.searchMaxResults);
  t.searchMaxFileBytes = envMB("TOLVANE_SEARCH_MAX_FILE_MB", d.searchMaxFileBytes);
  t.maxConcurrentCommands = envInt("TOLVANE_MAX_CONCURRENT_COMMANDS", d.maxConcurrentCommands);
  t.otpTTL = envDuration("TOLVANE_OTP_TTL", d.otpTTL);
  t.shutdownTimeout = envDuration("TOLVANE_SHUTDOWN_TIMEOUT", d.shutdownTimeout);
  t.updateCheckInterval = envUpdateCheckInterval("TOLVANE_UPDATE_CHECK_INTERVAL", d.updateCheckInterval);

  // Every trailing slash goes, so "host/rel//" is stored as "host/rel".
  t.updateReleaseBaseURL = envString("TOLVANE_UPDATE_RELEASE_BASE_URL", d.updateReleaseBaseURL);
  while (!t.updateReleaseBaseURL.empty() && t.updateReleaseBaseURL.back() == '/') t.updateReleaseBaseURL.pop_back();
  t.updateChannel = base::text::toLower(envString("TOLVANE_UPDATE_CHANNEL", d.updateChannel));

  t.auditRetentionDays = envInt("TOLVANE_AUDIT_RETENTION_DAYS", d.auditRetentionDays);
  t.jobRunRetention = envInt("TOLVANE_JOB_RUN_RETENTION", d.jobRunRetention);
  t.operationsEventRetentionDays = envInt("TOLVANE_OPERATIONS_EVENT_RETENTION_DAYS", d.operationsEventRetentionDays);
  t.dailyReportRetentionDays = envInt("TOLVANE_DAILY_REPORT_RETENTION_DAYS", d.dailyReportRetentionDays);
  t.dailyReportTime = envDailyReportTime("TOLVANE_DAILY_REPORT_TIME", d.dailyReportTime);
  t.dailyReportTimezone = envString("TOLVANE_DAILY_REPORT_TIMEZONE", "");
  t.dailyReportEmails = envString("TOLVANE_DAILY_REPORT_EMAILS", "");
  t.dailyReportSMS = envString("TOLVANE_DAILY_REPORT_SMS", "");

  // The value is already lower case, so "Beta" passes. Unlike in the helpers, a wrong name falls
  // back to the literal "stable" and not to the default held in `d`.
  if (t.updateChannel != "stable" && t.updateChannel != "beta" && t.updateChannel != "dev") {
    base::log::printf("config: WARNING TOLVANE_UPDATE_CHANNEL={} is not stable/beta/dev; falling back to stable",
                      quote(t.updateChannel));
    t.updateChannel = "stable";
  }

  // Needs the count loaded above, which can be zero.
  setCommandSlotCount(t.maxConcurrentCommands);

  // Logs the values in force after the fallbacks, not the raw settings. Byte limits are shifted
  // back to MB: 5242880 shows as 5.
  base::log::printf(
      "config: session={} commandTimeout={} fileWatch={} projectWatch={} projectRecoveryCooldown={} maxEditFile={}MB "
      "maxUpload={}MB searchMaxResults={} maxConcurrentCmds={}",
      formatDuration(t.sessionTimeout), formatDuration(t.commandTimeout), formatDuration(t.fileWatchInterval),
      formatDuration(t.projectWatchInterval), formatDuration(t.projectRecoveryCooldown), t.maxEditFileBytes >> 20,
      t.maxUploadBytes >> 20, t.searchMaxResults, t.maxConcurrentCommands);
  base::log::printf(
      "config: projectMonitoring={} autoRecovery={} serviceRecovery={} fullRecovery={} portProbe={} "
      "failureThreshold={} grace={} window={} maxRecoveries={} backoffMax={} readTimeout={} commandTimeout={} "
      "maxConcurrentChecks={}",
      t.projectMonitoringEnabled, t.projectAutoRecoveryEnabled, t.projectServiceRecoveryEnabled,
      t.projectFullRecoveryEnabled, t.projectPortProbeEnabled, t.projectFailureThreshold,
      formatDuration(t.projectStartupGracePeriod), formatDuration(t.projectRecoveryWindow),
      t.projectMaxRecoveriesPerWindow, formatDuration(t.projectRecoveryBackoffMax),
      formatDuration(t.projectReadTimeout), formatDuration(t.projectCommandTimeout), t.projectMaxConcurrentChecks);
  if (t.updateCheckInterval.count() == 0) {
    base::log::print("config: updateCheck disabled (TOLVANE_UPDATE_CHECK_INTERVAL=0)");
  } else {
    base::log::printf("config: updateCheck interval={} channel={} releaseBase={}",
                      formatDuration(t.updateCheckInterval), t.updateChannel, t.updateReleaseBaseURL);
  }
}

}  // namespace tolvane
