#include "install/startup_bootstrap.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "access/audit.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/path/path.h"
#include "notify/host.h"
#include "server/config_env.h"
#include "server/ready_flag.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

// The readiness check's budget for the ping and the table counts together.
constexpr auto kReadinessTimeout = std::chrono::seconds(10);

// Replaced whole, read by request threads.
std::atomic<std::shared_ptr<const std::string>> bootstrapStatus;

void recordBootstrapStatus(std::string status) {
  bootstrapStatus.store(std::make_shared<const std::string>(std::move(status)));
}

// Only the status of the stored report matters here.
struct PersistedReport {
  std::string status;
};

}  // namespace
}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::PersistedReport> {
  using T = tolvane::PersistedReport;
  static constexpr auto list = std::make_tuple(field("status", &T::status));
};

namespace tolvane {

// STUB(install): the bootstrap stages land with the installation subsystem;
// until then it says so and fails rather than pretending to have run.
int dispatchStartupBootstrap(bool) {
  base::log::print("bootstrap: FAILED: the start-up bootstrap is not available in this build yet");
  return 1;
}

std::string stateDirectory() { return "/var/lib/tolvane"; }

std::string loadPersistedStartupBootstrapStatus() {
  auto content = base::fsx::readFile(base::path::join({stateDirectory(), "startup-bootstrap.json"}));
  if (!content) return base::isNotExist(content.error()) ? "not-recorded" : "unreadable";
  PersistedReport report;
  if (auto r = base::json::decode(*content, report); !r || report.status.empty()) return "invalid";
  return report.status;
}

std::string startupBootstrapStatus() {
  auto status = bootstrapStatus.load();
  return status ? *status : std::string();
}

base::Result<void> completeApplicationStartupBootstrap(const SQLUserStore& store) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kReadinessTimeout);
  base::Defer release(cancel);

  if (auto pinged = store.Ping(ctx); !pinged) {
    recordBootstrapStatus("database-unreachable");
    return base::fail(base::Error::wrapPrefix("database readiness check", std::move(pinged.error())));
  }
  for (std::string_view table : {"users", "projects", "audit_log", "operations_events"}) {
    // The table names are this fixed list, never input.
    auto row = store.db->queryRow(ctx, fmt::format("SELECT COUNT(*) FROM {}", table));
    base::Result<int64_t> counted = row ? row->int64(0) : base::Result<int64_t>(base::fail(std::move(row.error())));
    if (!counted) {
      recordBootstrapStatus("migration-incomplete");
      return base::fail(
          base::Error::wrapPrefix(fmt::format("verify migrated table {}", table), std::move(counted.error())));
    }
  }

  const std::string preflight = loadPersistedStartupBootstrapStatus();
  recordBootstrapStatus("ready; host-preflight=" + preflight);

  const AppConfig& config = appConfig();
  auditEvent event;
  event.Actor = "system";
  event.ActorRole = "system";
  event.Action = "system.startup.bootstrap";
  event.ResourceType = "system";
  event.ResourceID = managerHostname();
  event.StatusCode = 200;
  event.Detail = fmt::format("version={} database={} host_preflight={} root={}", config.Version, store.driver,
                             preflight, config.RootPath);
  recordAuditEvent(ctx, event);

  base::log::printf("startup: application readiness passed (database={}, migrations=ok, host-preflight={})",
                    store.driver, preflight);
  setReadyFlag();
  return {};
}

}  // namespace tolvane
