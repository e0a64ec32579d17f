/*
 * Keeps the open terminal sessions in one process-wide map, stores the recent output of each and
 * copies it to the queues of its watchers; two handlers list the sessions and stream one of them.
 * Output finds its session by id under the shared registry lock, then is stored and offered to the
 * queues under the session's own lock. A watch uses two threads: the handler's reads the socket to
 * learn when the client leaves, and a forwarder drains the queue into the connection. Ending a
 * session or changing its project takes the watcher set out under the session's lock and closes
 * those queues once the lock is free.
 */
#include "terminal/terminal_sessions.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <thread>

#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/log.h"
#include "base/sched/detached.h"
#include "base/text/time.h"
#include "server/api_response.h"
#include "server/ws_conn.h"
#include "server/ws_message.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

namespace http = base::http;

// A watcher sends nothing that matters; a message this large is not a
// browser's.
constexpr std::uint64_t kWatchReadLimit = 64 * 1024;

// The mutex guards only the map; what a session holds is under that session's own lock, so output
// can be fed to several sessions while the map is held shared. The transparent comparator lets
// `find` take a string_view without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, TerminalSessionRef, std::less<>> sessions;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: connections may outlive main
  return *r;
}

void closeAll(const std::set<WatcherQueueRef>& queues) {
  for (const auto& q : queues) q->close();
}

}  // namespace

// ---- WatcherQueue ----------------------------------------------------------------

bool WatcherQueue::offer(std::string_view chunk) {
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the new chunk instead of dropping an old one. With 64 pending the 65th
    // is lost, and the watcher sees a gap before whatever fits later.
    if (closed_ || chunks_.size() >= kTerminalWatcherQueueChunks) return false;
    chunks_.emplace_back(chunk);
  }
  // Notified after the lock is released, so the woken reader does not block on it at once. One
  // wake-up is enough because a queue has a single reader.
  cv_.notify_one();
  return true;
}

void WatcherQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void WatcherQueue::interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

// The order of the checks decides what a watcher still gets. An interrupt wins over pending
// chunks, so a departed client is not written to; pending chunks win over the close, so two chunks
// followed by `close` give chunk, chunk, closed. Neither flag is ever reset, and `out` changes
// only when a chunk is returned.
WatcherQueue::Event WatcherQueue::next(std::string& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return interrupted_ || closed_ || !chunks_.empty(); });
  if (interrupted_) return Event::interrupted;
  if (!chunks_.empty()) {
    out = std::move(chunks_.front());
    chunks_.pop_front();
    return Event::chunk;
  }
  return Event::closed;
}

std::size_t WatcherQueue::pending() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

// ---- terminalSession ----------------------------------------------------------------

terminalSession::terminalSession(std::string id, std::string owner, terminalSessionKind kind,
                                 std::optional<int64_t> project)
    : ID(std::move(id)),
      Owner(std::move(owner)),
      Kind(std::move(kind)),
      StartedAt(std::chrono::system_clock::now()),
      projectID_(project) {}

// The caller holds `mu_`. Between trims the buffer can exceed the limit, so the cut is made here
// too: of 300 KiB stored, the last 256 KiB are returned.
std::string terminalSession::scrollbackLocked() const {
  const std::size_t keep = std::min(scrollback_.size(), kTerminalScrollbackBytes);
  return scrollback_.substr(scrollback_.size() - keep);
}

void terminalSession::appendAndBroadcast(std::string_view chunk) {
  std::lock_guard lock(mu_);
  scrollback_.append(chunk);
  // Trimming waits until the buffer passes 512 KiB: at 513 KiB the first 257 KiB go, and about 256
  // KiB can follow before the next move.
  if (scrollback_.size() > 2 * kTerminalScrollbackBytes) {
    scrollback_.erase(0, scrollback_.size() - kTerminalScrollbackBytes);
  }
  // Still under the lock that covered the append, so a new subscriber finds this chunk either in
  // its copy or in its queue. A refused offer is ignored, as the scrollback has the text anyway.
  for (const auto& q : subscribers_) (void)q->offer(chunk);
}

std::pair<WatcherQueueRef, std::string> terminalSession::subscribe() {
  auto queue = std::make_shared<WatcherQueue>();
  std::lock_guard lock(mu_);
  // A queue added after the end would never be closed, since the set has already been taken. The
  // late watcher still receives the last scrollback.
  if (closed_) {
    queue->close();
  } else {
    subscribers_.insert(queue);
  }
  return {queue, scrollbackLocked()};
}

void terminalSession::unsubscribe(const WatcherQueueRef& queue) {
  std::lock_guard lock(mu_);
  // Nothing is erased when the set was already swapped out; whoever took it closes the queue.
  if (subscribers_.erase(queue) > 0) queue->close();
}

std::optional<int64_t> terminalSession::projectIDSnapshot() const {
  std::lock_guard lock(mu_);
  return projectID_;
}

// ---- the registry ----------------------------------------------------------------

TerminalSessionRef registerTerminalSession(std::string id, std::string owner, terminalSessionKind kind,
                                           std::optional<int64_t> project) {
  // `id` is copied here because it is moved into the map key below.
  auto session = std::make_shared<terminalSession>(id, std::move(owner), std::move(kind), project);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.sessions.insert_or_assign(std::move(id), session);
  return session;
}

void unregisterTerminalSession(std::string_view id) {
  TerminalSessionRef session;
  {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return;
    // The reference taken out keeps the session alive after the erase and lets the registry lock
    // go before the session's is taken. A second call for the same id finds nothing and returns.
    session = std::move(it->second);
    r.sessions.erase(it);
  }
  std::set<WatcherQueueRef> watchers;
  {
    std::lock_guard lock(session->mu_);
    // The flag and the set change under one lock, which leaves no moment for `subscribe` to add a
    // queue that nobody closes.
    session->closed_ = true;
    watchers.swap(session->subscribers_);
  }
  closeAll(watchers);
}

TerminalSessionRef lookupTerminalSession(std::string_view id) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second;
}

void broadcastTerminalSessionOutput(std::string_view id, std::string_view text) {
  // The shared reference outlives the registry lock, so a feed that races with an unregistration
  // may still append to a session no longer in the map.
  if (TerminalSessionRef session = lookupTerminalSession(id)) session->appendAndBroadcast(text);
}

void updateTerminalSessionProject(std::string_view id, std::optional<int64_t> project) {
  TerminalSessionRef session = lookupTerminalSession(id);
  if (!session) return;
  std::set<WatcherQueueRef> watchers;
  {
    std::lock_guard lock(session->mu_);
    // Optionals are compared, so none and 0 differ, while 7 and 7 do not. The session itself stays
    // open after a change, and new watchers can subscribe.
    const bool changed = session->projectID_ != project;
    session->projectID_ = project;
    if (changed) {
      // Nothing said in the old project may reach a watcher of the new one.
      std::string().swap(session->scrollback_);
      watchers.swap(session->subscribers_);
    }
  }
  closeAll(watchers);
}

std::vector<TerminalSessionRef> listVisibleTerminalSessions(const User& user) {
  const bool admin = isAdminUser(user);
  std::set<int64_t> projects;
  if (!admin) {
    for (const auto& repository : user.Repositories) {
      // An assignment without a project has id 0; dropping it keeps such users from matching a
      // session bound to 0.
      if (repository.Permissions.ProjectID != 0) projects.insert(repository.Permissions.ProjectID);
    }
  }
  std::vector<TerminalSessionRef> out;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (const auto& [id, session] : r.sessions) {
    if (admin) {
      out.push_back(session);
      continue;
    }
    // Takes the session's lock while the registry's is held, which is the permitted order; the
    // reverse could deadlock.
    const std::optional<int64_t> project = session->projectIDSnapshot();
    if (project && projects.contains(*project)) out.push_back(session);
  }
  return out;
}

// ---- the endpoints ----------------------------------------------------------------

void listTerminalSessionsHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const User> user = getUser(r.headers().get("X-Username"));
  if (!user) {
    writeAPIError(w, 403, "Forbidden");
    return;
  }
  std::vector<terminalSessionSummary> summaries;
  for (const auto& s : listVisibleTerminalSessions(*user)) {
    summaries.push_back({s->ID, s->Owner, s->Kind, base::text::formatRFC3339(s->StartedAt, base::text::Zone::local)});
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(summaries)});
}

void handleTerminalWatchWebSocket(http::ResponseWriter& w, http::Request& r) {
  // Every refusal comes before the upgrade, because afterwards no HTTP status can be sent.
  SessionRef auth = authenticateWebSocketWithPermission(r, "shell:read");
  if (!auth) {
    http::httpError(w, "Forbidden: shell read access required", 403);
    return;
  }
  const std::string id(r.pathVar("sessionID"));
  TerminalSessionRef session = lookupTerminalSession(id);
  if (!session) {
    http::httpError(w, "Not found", 404);
    return;
  }
  const std::string username = auth->Username;
  std::shared_ptr<const User> user = getUser(username);
  if (!user) {
    http::httpError(w, "Forbidden", 403);
    return;
  }
  const auto visible = listVisibleTerminalSessions(*user);
  // Sessions are compared by pointer, not by id, so one that was removed or replaced since the
  // lookup is refused.
  if (std::find(visible.begin(), visible.end(), session) == visible.end()) {
    http::httpError(w, "Forbidden: this session is outside your assigned scope", 403);
    return;
  }
  auto upgraded = wsUpgrader().upgrade(w, r);
  if (!upgraded) {
    base::log::printf("upgrade failed: {}", upgraded.error().message());
    return;
  }
  (*upgraded)->setReadLimit(kWatchReadLimit);
  auto conn = std::make_shared<wsConn>(std::move(*upgraded));
  // Watching is a right of the live account: a change of the account or a
  // revocation of its sessions cuts the watch like the user's terminals.
  auto releaseOwnership = ownOperationsConnection(username, conn);

  // Live chunks already collect in the queue while the replay is written below, so they follow it
  // in order.
  auto [queue, scrollback] = session->subscribe();
  if (!scrollback.empty()) {
    (void)conn->WriteJSON(WSMessage{.Type = "output", .Message = std::move(scrollback), .Time = wsTimeOfDay()});
  }
  (void)conn->WriteJSON(WSMessage{
      .Type = "connected", .Message = "Watching session " + id + " (view-only).", .Time = wsTimeOfDay()});

  // The forwarder is the only writer from here on.
  std::thread forwarder([conn, queue] { (void)base::sched::runCatching("terminal watch", [&] {
    std::string chunk;
    while (true) {
      switch (queue->next(chunk)) {
        case WatcherQueue::Event::chunk:
          if (!conn->WriteJSON(WSMessage{.Type = "output", .Message = std::move(chunk), .Time = wsTimeOfDay()})) {
            // Closing the network makes the handler's blocked read fail; otherwise it would wait
            // on a client that can no longer be written to.
            conn->closeNetwork();
            return;
          }
          break;
        case WatcherQueue::Event::closed:
          (void)conn->WriteJSON(WSMessage{.Type = "disconnected", .Message = "Session ended", .Time = wsTimeOfDay()});
          // Only the forwarder ends here; the handler goes on reading until the client closes.
          return;
        case WatcherQueue::Event::interrupted:
          return;
      }
    }
  }); });

  while (true) {
    auto message = conn->conn().read();
    if (!message) break;
  }

  // The interrupt must precede the join: on a quiet session the forwarder sleeps in `next` and
  // would not return before the session ended.
  queue->interrupt();
  forwarder.join();
  session->unsubscribe(queue);
  releaseOwnership();
  conn->closeNetwork();
}

}  // namespace tolvane
