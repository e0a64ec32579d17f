/*
 * Turns the ready flag, the probes recorded at start-up and the user store into small JSON replies
 * about the console's state. Health follows the flag alone and merely names the store's driver,
 * while readiness also needs the store to answer a ping. Health keeps its encoded body per thread,
 * so it takes no lock, and rebuilds it when the second, the flag or the store pointer changes. The
 * other replies are built anew for each request.
 */
#include "app/status_handlers.h"

#include <chrono>
#include <ctime>
#include <map>
#include <string>

#include "base/json/json.h"
#include "base/text/time.h"
#include "install/docker_preflight.h"
#include "install/startup_bootstrap.h"
#include "sandbox/sandbox_availability.h"
#include "server/api_response.h"
#include "server/config_env.h"
#include "server/ready_flag.h"
#include "store/user_store.h"
#include "terminal/dashboard_sudo.h"

namespace tolvane {
namespace {

namespace http = base::http;

// Given to the ping as a deadline on a context derived from the request's own.
constexpr auto kReadyPingTimeout = std::chrono::seconds(3);

// Health passes in the time it keys its cache on, so the timestamp and the cached second agree.
std::string nowText(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  return base::text::formatRFC3339(now, base::text::Zone::local);
}

std::string bootstrapStatus() {
  std::string s = startupBootstrapStatus();
  return s.empty() ? "pending" : s;
}

// The first failed condition decides. With the CLI found, permission denied and the daemon not
// reachable, the answer is the permission text and not "unreachable".
std::string dockerSummary(const dockerAvailability& d) {
  if (!d.CLIFound) return "docker CLI not found on PATH";
  if (d.PermissionDenied) return "permission denied accessing the Docker daemon";
  if (!d.DaemonReachable) return "Docker daemon unreachable";
  if (d.ComposeAvailable) return "available";
  return "Docker available, but the compose plugin is missing";
}

}  // namespace

namespace {

// The health reply as it stands this second. Everything in it is recorded
// at start-up or changes at most once a second (the timestamp), so each
// thread encodes it once a second, or when the ready flag turns or the
// store is replaced.
struct HealthReply {
  // No current time matches -1, so a thread's first request builds the body.
  std::time_t second = -1;
  bool ready = false;
  // Only compared by address; the cached pointer is never followed.
  const SQLUserStore* store = nullptr;
  std::string body;
};

// A probe without a record adds no key, so clients must expect the last three to be absent.
std::string encodeHealthReply(std::chrono::system_clock::time_point now, bool ready, const SQLUserStore* store) {
  std::map<std::string, std::string> data{
      {"features", "Terminal Support, PTY, Real-time Streaming"},
      {"version", appConfig().Version},
      {"timestamp", nowText(now)},
      {"database", store ? store->driver : "uninitialized"},
      {"bootstrap", bootstrapStatus()},
      {"status", ready ? "ready" : "starting"},
  };
  if (auto [docker, recorded] = cachedDockerAvailability(); recorded) data["docker"] = dockerSummary(docker);
  if (auto [sudo, recorded] = cachedDashboardSudoAvailability(); recorded) {
    data["dashboard_privileges"] = sudo.Summary();
  }
  if (auto [sandbox, recorded] = cachedProjectSandboxAvailability(); recorded) {
    data["project_sandbox"] = sandbox.Summary();
  }
  APIResponse response{.data = base::json::encode(data)};
  if (ready) {
    response.success = true;
    response.message = "Quendrill Manager API is running";
  } else {
    response.message = "Startup validation has not completed";
  }
  return encodeAPIResponse(response);
}

}  // namespace

// A change outside the three compared values shows up in the next second: a body built at 10.2 s
// is reused at 10.8 s and rebuilt at 11.0 s.
void healthCheck(http::ResponseWriter& w, http::Request&) {
  thread_local HealthReply cached;
  // Flag and store are read once, so the cache check, the body and the status code agree.
  const bool ready = readyFlag();
  const SQLUserStore* store = userStore();
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached.second || ready != cached.ready || store != cached.store) {
    cached.body = encodeHealthReply(now, ready, store);
    cached.second = second;
    cached.ready = ready;
    cached.store = store;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(ready ? 200 : 503);
  (void)w.write(cached.body);
}

void readyHandler(http::ResponseWriter& w, http::Request& r) {
  const bool flag = readyFlag();
  std::map<std::string, std::string> checks{
      {"startup", flag ? "ok" : "pending"},
      {"bootstrap", bootstrapStatus()},
  };
  bool pingOK = false;
  if (const SQLUserStore* store = userStore(); store == nullptr) {
    checks["database"] = "uninitialized";
  } else {
    auto [ctx, cancel] = base::withTimeout(r.context(), kReadyPingTimeout);
    // Cancels the derived context when the block is left.
    base::Defer release(cancel);
    pingOK = store->Ping(ctx).has_value();
    checks["database"] = pingOK ? "ok" : "unreachable";
  }
  // Without a store `pingOK` stays false, so a set flag alone does not make the console ready.
  const bool ready = flag && pingOK;
  // Joined by hand because a map of strings cannot hold the nested object and the bare boolean.
  std::string data = std::string("{\"checks\":") + base::json::encode(checks) + ",\"ready\":" +
                     (ready ? "true" : "false") + "}";
  writeAPIResponse(w, ready ? 200 : 503,
        APIResponse{.success = ready, .message = ready ? "ready" : "not ready", .data = std::move(data)});
}

void versionHandler(http::ResponseWriter& w, http::Request&) {
  std::map<std::string, std::string> data{{"version", appConfig().Version}, {"timestamp", nowText()}};
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(data)});
}

}  // namespace tolvane
