// Control of the host's Nginx service: its status from systemd, the
// configuration test, start/stop/restart through sudo, the one-at-a-time
// lock shared with domain provisioning, and the privileged self-invocation
// that hands one JSON request to the installed executable's request mode
// (`-service nginx-api`) as root.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace tolvane::base::http {
class ResponseWriter;
class Request;
}  // namespace tolvane::base::http

namespace tolvane {

// The Nginx unit as the API shows it; every member is always written.
struct nginxServiceStatus {
  bool Installed = false;  // LoadState neither empty nor "not-found"
  bool Active = false;     // ActiveState is exactly "active"
  bool Enabled = false;    // UnitFileState "enabled" or "enabled-runtime"
  std::string State;
  std::string SubState;
  std::string UnitFileState;
  std::string Message;    // "Nginx is running." / "Nginx is stopped." / "Nginx is not installed ..."
  std::string CheckedAt;  // UTC, RFC 3339 to the second
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::nginxServiceStatus> {
  using T = tolvane::nginxServiceStatus;
  static constexpr auto list =
      std::make_tuple(field("installed", &T::Installed), field("active", &T::Active), field("enabled", &T::Enabled),
                      field("state", &T::State), field("sub_state", &T::SubState),
                      field("unit_file_state", &T::UnitFileState), field("message", &T::Message),
                      field("checked_at", &T::CheckedAt));
};

namespace tolvane {

// The body of POST /api/admin/nginx/service.
struct nginxServiceControlRequest {
  std::string Action;
};

// What the console can do to the Nginx service.
class nginxControlHost {
 public:
  virtual ~nginxControlHost() = default;
  // Whether service control can work on this host.
  virtual base::Result<void> Available() = 0;
  // Runs `systemctl <action> nginx` through sudo ("start", "stop", "restart").
  virtual base::Result<void> Mutate(const base::Context& ctx, std::string_view action) = 0;
  // Reads the unit's state from systemd (no sudo).
  virtual base::Result<nginxServiceStatus> Status(const base::Context& ctx) = 0;
  // Runs `nginx -t` through sudo.
  virtual base::Result<void> ValidateConfig(const base::Context& ctx) = 0;
};

// The host's systemd and nginx; keeps no state. `Available` always fails
// with the unsupported-platform error on this platform; the other
// operations run their commands (each within 45 s) and report what they saw.
class realNginxControlHost final : public nginxControlHost {
 public:
  base::Result<void> Available() override;
  base::Result<void> Mutate(const base::Context& ctx, std::string_view action) override;
  base::Result<nginxServiceStatus> Status(const base::Context& ctx) override;
  base::Result<void> ValidateConfig(const base::Context& ctx) override;
};

// The process's control host: a realNginxControlHost. Tests may point it at
// another before any request runs; every use goes through it.
extern nginxControlHost* nginxHost;

// One service action ("start", "stop", "restart", already normalised) and
// the status afterwards. The control route calls actions only through this;
// it starts as the privileged self-invocation (`invokeNginxServiceActionDefault`).
extern std::function<base::Result<nginxServiceStatus>(const base::Context&, const std::string&)>
    invokeNginxServiceAction;

// The single-flight lock of Nginx work: one service action or one domain
// provisioning request at a time. Only ever tried, never waited for, and
// never fails spuriously.
class NginxOperationLock {
 public:
  // True when this call took the lock.
  bool tryLock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};
extern NginxOperationLock nginxOperationLock;

// The kind of the refusal given while the lock is held; its text is
// kNginxOperationBusyText.
extern const base::ErrorKind errNginxOperationBusy;
inline constexpr std::string_view kNginxOperationBusyText =
    "Another domain operation or Nginx service action is still running. Wait for it to finish, then try again.";
base::Error nginxOperationBusyError();

// A program and its arguments, before sudo is put around them.
struct nginxCommandSpec {
  std::string program;
  std::vector<std::string> args;
};
// The installed executable with "-service", "nginx-api".
nginxCommandSpec nginxAPIActionSpec();
// "nginx" "-t".
nginxCommandSpec nginxConfigTestActionSpec();
// "systemctl" <action> "nginx" for exactly "start", "stop" or "restart";
// nothing for any other text.
std::optional<nginxCommandSpec> nginxControlActionSpec(std::string_view action);

// The sudo argument vector (after "sudo" itself) for `program` and `args`,
// and whether a password line leads standard input: with SUDO_PASSWORD set
// and not empty "-k -S -p "" program args...", else "-n program args...".
// The password itself never appears in the arguments.
struct SudoInvocation {
  std::vector<std::string> args;
  std::string stdinPrefix;  // "<password>\n" or ""
};
SudoInvocation nginxSudoInvocation(const std::string& program, const std::vector<std::string>& args);

// A control-host command: looks the spec's program up on PATH ("resolve
// <program>: ..."), runs it through sudo under `ctx` with both outputs
// captured, and fails with "command timed out after 45s" when `ctx` ended,
// "<run error>: <output>" or the run error alone when it failed.
base::Result<std::string> runNginxPrivilegedCommand(const base::Context& ctx, const nginxCommandSpec& spec);

// The texts a caller of the self-invocation gives for its failures.
struct NginxSelfInvocationTexts {
  // The error when the limit passed or `ctx` ended, whatever the process did.
  std::function<base::Error()> timedOut;
  // The error of a failed process from its trimmed output and run error.
  std::function<base::Error(const std::string& output, const base::Error& runError)> failed;
};

// Sends `requestJSON` (compact, one line) to the installed executable's
// request mode through sudo, within `limit` of `ctx`, killing the process
// 3 s after the end when it is still running. Returns the trimmed combined
// output. Fails with "resolve the installed Tolvane binary: ..." when the
// executable is missing, else with the caller's texts.
base::Result<std::string> runNginxSelfInvocation(const base::Context& ctx, const std::string& requestJSON,
                                                 std::chrono::nanoseconds limit,
                                                 const NginxSelfInvocationTexts& texts);

// "start", "stop" or "restart" from `text` trimmed and lower-cased; else
// "action must be start, stop, or restart".
base::Result<std::string> normalizeNginxControlAction(std::string_view text);

// True for the actions answered (202) before they are carried out: "stop", "restart".
bool nginxActionTerminatesSelf(std::string_view action);

// The statuses of a service output of `systemctl show`, read at `checkedAt`.
nginxServiceStatus parseNginxServiceStatus(std::string_view output, std::string checkedAt);

// Judges the status after `action`: an error when a stop left it active or
// a start/restart left it inactive, else the status with its message set to
// the action's success text.
base::Result<nginxServiceStatus> finalizeNginxServiceStatus(std::string_view action, nginxServiceStatus status);

// One service action by privileged self-invocation (120 s), then the status
// read under `ctx`, judged by finalizeNginxServiceStatus.
base::Result<nginxServiceStatus> invokeNginxServiceActionDefault(const base::Context& ctx, const std::string& action);

// The absolute path of the installed executable: TOLVANE_MANAGER_INSTALL_PATH
// (trimmed, cleaned) when it is absolute, else "/usr/local/bin/tolvane"
// (a non-absolute value is logged at every call).
std::string binaryInstallPath();

// 409 for errNginxOperationBusy, else 500; the error's text. The caller has
// set the content type.
void writeNginxServiceError(base::http::ResponseWriter& w, const base::Error& err);

// Answers 202 for a stop or restart (after a passing configuration test for
// a restart) and carries the action out on a background task. Called with
// nginxOperationLock held; releases it on every path.
void acceptNginxServiceActionAsync(base::http::ResponseWriter& w, base::http::Request& r, const std::string& action);

// GET /api/admin/nginx/service (administrators).
void nginxServiceStatusHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/admin/nginx/service (administrators).
void nginxServiceControlHandler(base::http::ResponseWriter& w, base::http::Request& r);

// The start-up line about the nginx program ("startup: NGINX available:
// ..."). Never fails.
void logNginxAvailability();

}  // namespace tolvane
