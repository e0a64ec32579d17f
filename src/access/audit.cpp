#include "access/audit.h"

#include <chrono>

#include "base/log.h"
#include "base/text/quote.h"
#include "store/user_store.h"

namespace tolvane {

namespace {
constexpr auto kRecordTimeout = std::chrono::seconds(5);
}  // namespace

void recordAuditEvent(const base::Context& ctx, const auditEvent& event) {
  recordAuditEvent(ctx, userStore(), event);
}

void recordAuditEvent(const base::Context& ctx, const SQLUserStore* store, const auditEvent& event) {
  if (store == nullptr || !store->db) return;
  // The row must be written even when the request that caused it has ended;
  // the caller's values (the acting user) stay available.
  auto [insertCtx, cancel] = base::withTimeout(base::withoutCancel(ctx), kRecordTimeout);
  base::Defer release(cancel);
  const std::string_view actor = event.Actor.empty() ? std::string_view("system") : std::string_view(event.Actor);
  auto inserted = store->db->exec(
      insertCtx,
      "INSERT INTO audit_log (actor, actor_role, action, resource_type, resource_id, method, path, status_code, "
      "detail, ip_address) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      actor, event.ActorRole, event.Action, event.ResourceType, event.ResourceID, event.Method, event.Path,
      event.StatusCode, event.Detail, event.IPAddress);
  if (!inserted) {
    base::log::printf("audit: failed to record {} (resource={}/{}): {}", base::text::quote(event.Action),
                      event.ResourceType, event.ResourceID, inserted.error().message());
  }
}

}  // namespace tolvane
