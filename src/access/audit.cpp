#include "access/audit.h"

#include <chrono>

#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "store/user_store.h"

namespace tolvane {

namespace log = base::log;

namespace {
constexpr auto kRecordTimeout = std::chrono::seconds(5);

// The bound of the path and the action (the lower-case method, a blank and
// the path): the MySQL schema holds at most 2,048 characters of a path, and
// nothing an operator reads needs more, while an unauthenticated request
// may carry a path of a megabyte.
constexpr size_t kPathBytes = 2048;

// The widths of the MySQL columns, in characters. A longer value would fail
// the whole insert there (strict mode), and the row would be lost.
struct ColumnWidths {
  size_t actor = 191, actorRole = 64, action = 191, resourceType = 64, resourceID = 191, method = 16,
         path = 2048, ipAddress = 64;
};

auditEvent fitToColumns(const auditEvent& in, bool mysql) {
  namespace text = base::text;
  auditEvent e = in;
  auto cutBytes = [](std::string& s, size_t bytes) { s.resize(text::utf8Prefix(s, bytes).size()); };
  auto cutChars = [](std::string& s, size_t chars) { s.resize(text::runePrefix(s, chars).size()); };
  cutBytes(e.Path, kPathBytes);
  cutBytes(e.Action, kPathBytes);
  if (mysql) {
    // MySQL refuses invalid UTF-8 too (a path of "/api/%FF" would leave no
    // row at all); the stray bytes become U+FFFD, as the reader shows them.
    for (std::string* s : {&e.Actor, &e.ActorRole, &e.Action, &e.ResourceType, &e.ResourceID, &e.Method, &e.Path,
                           &e.Detail, &e.IPAddress}) {
      *s = text::toValidUTF8(*s);
    }
    constexpr ColumnWidths w;
    cutChars(e.Actor, w.actor);
    cutChars(e.ActorRole, w.actorRole);
    cutChars(e.Action, w.action);
    cutChars(e.ResourceType, w.resourceType);
    cutChars(e.ResourceID, w.resourceID);
    cutChars(e.Method, w.method);
    cutChars(e.Path, w.path);
    cutChars(e.IPAddress, w.ipAddress);
  }
  return e;
}

// While the database is down every mutating request fails its row: one
// line a minute for each error says so without burying the log.
log::RepeatFilter& failureLog() {
  static auto* filter = new log::RepeatFilter();
  return *filter;
}

}  // namespace

void recordAuditEvent(const base::Context& ctx, const auditEvent& event) {
  recordAuditEvent(ctx, userStore(), event);
}

void recordAuditEvent(const base::Context& ctx, const SQLUserStore* store, const auditEvent& given) {
  if (store == nullptr || !store->db) return;
  const auditEvent event = fitToColumns(given, store->driver == "mysql");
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
    const std::string why = inserted.error().message();
    failureLog().print(store->driver + "|" + why, fmt::format("audit: failed to record {} (resource={}/{}): {}",
                                        base::text::quote(event.Action), event.ResourceType, event.ResourceID, why));
  }
}

}  // namespace tolvane
