#include "access/audit_stream.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "access/audit_log.h"
#include "access/request_auth.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/log.h"
#include "server/ws_conn.h"
#include "server/ws_message.h"
#include "store/user_store.h"

namespace tolvane {

namespace http = base::http;

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(10);
constexpr int64_t kBacklogRows = 50;
constexpr int64_t kTailRows = 200;
// Clients have nothing to say on this stream (what they send is read and
// dropped), so a few KiB is plenty; a larger message is closed with 1009.
constexpr std::uint64_t kClientMessageLimit = 4 * 1024;

base::Result<> sendBatch(wsConn& conn, const std::vector<AuditLogEntry>& entries) {
  return conn.WriteJSON(
      WSMessage{.Type = "audit_batch", .Data = base::json::Raw(base::json::encode(entries)), .Time = wsTimeOfDay()});
}

constexpr std::string_view kAdminRequired = "Forbidden: administrator access required";
// How long a client may take to answer our close frame before the
// connection is cut.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// Whether the stream's session may still read the log: the session is still
// registered (not revoked, as disabling the account does) and unexpired,
// and the live record of its user (its current name: a rename rewrites the
// session) is an enabled administrator.
bool sessionStillAdmin(const std::string& sessionID) {
  SessionRef now = registeredSession(sessionID);
  return now && sessionNow() <= now->Expires && liveUserIsAdmin(now->Username);
}

// The tail: sleeps on a condition variable so that the end of the stream
// stops it at once. Before each read it checks the viewer's rights again,
// so an administrator disabled or demoted while watching sees no later row.
class AuditTail {
 public:
  AuditTail(std::shared_ptr<wsConn> conn, const SQLUserStore& store, std::string sessionID, int64_t lastSeen)
      : conn_(std::move(conn)),
        store_(store),
        sessionID_(std::move(sessionID)),
        lastSeen_(lastSeen),
        thread_([this] { run(); }) {}
  ~AuditTail() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Whether the tail ended the stream because the rights were gone.
  bool revoked() const { return revoked_; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kAuditTailInterval, [this] { return stopping_; })) {
      if (!sessionStillAdmin(sessionID_)) {
        revoked_ = true;
        lock.unlock();
        (void)conn_->conn().close(1008, kAdminRequired);
        lock.lock();
        // The handler's read ends when the client answers the close; one
        // that never answers is cut off.
        if (!cv_.wait_for(lock, kCloseGrace, [this] { return stopping_; })) conn_->closeNetwork();
        return;
      }
      lock.unlock();
      const bool keepGoing = tick();
      lock.lock();
      if (!keepGoing) return;
    }
  }

  bool tick() {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kQueryTimeout);
    base::Defer release(cancel);
    auto rows = queryAuditLogAfter(ctx, store_, lastSeen_, kTailRows);
    if (!rows) {
      base::log::printf("audit websocket: tail query failed: {}", rows.error().message());
      return true;
    }
    if (rows->empty()) return true;
    if (!sendBatch(*conn_, *rows)) return false;
    lastSeen_ = rows->back().ID;
    return true;
  }

  std::shared_ptr<wsConn> conn_;
  const SQLUserStore& store_;
  const std::string sessionID_;
  int64_t lastSeen_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> revoked_{false};
  std::thread thread_;
};

}  // namespace

void auditStreamHandler(http::ResponseWriter& w, http::Request& r) {
  SessionRef session = resolveWSAuth(r);
  // Like the administrator guard, the live record decides, not the role the
  // session was made with.
  if (!session || !liveUserIsAdmin(session->Username)) {
    http::httpError(w, kAdminRequired, 403);
    return;
  }
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) {
    http::httpError(w, "Audit log store is not available", 503);
    return;
  }
  auto upgraded = wsUpgrader().upgrade(w, r);
  if (!upgraded) {
    base::log::printf("audit websocket upgrade failed: {}", upgraded.error().message());
    return;
  }
  auto conn = std::make_shared<wsConn>(std::move(*upgraded));
  conn->conn().setReadLimit(kClientMessageLimit);
  (void)conn->WriteJSON(WSMessage{.Type = "connected", .Message = "Audit stream connected.", .Time = wsTimeOfDay()});

  int64_t lastSeen = 0;
  {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kQueryTimeout);
    base::Defer release(cancel);
    auto backlog = queryAuditLogLatest(ctx, *store, kBacklogRows);
    if (!backlog) {
      base::log::printf("audit websocket: backlog query failed: {}", backlog.error().message());
    } else if (!backlog->empty()) {
      (void)sendBatch(*conn, *backlog);
      lastSeen = backlog->back().ID;
    }
  }

  {
    AuditTail tail(conn, *store, session->ID, lastSeen);
    while (true) {
      auto message = conn->conn().read();
      if (message) continue;
      // The close we sent for revoked rights comes back as the client's.
      if (!isExpectedWSClose(&message.error()) && !tail.revoked()) {
        base::log::printf("audit websocket read error: {}", message.error().message());
      }
      break;
    }
  }
  // The connection closes as its last owner lets go: gently, so a peer still
  // sending (past the message limit, say) reads the close frame rather than
  // a reset.
}

}  // namespace tolvane
