// The terminal session registry: every open command terminal and
// interactive shell, the newest output of each (its scrollback) and the
// read-only watchers that follow it from another browser. The registry is
// fed from the one place where the console writes an "output" message on a
// connection that carries a session identifier (`wsConn::WriteJSON`).
//
// Lock order: a connection's write lock (held while its output is fed here)
// -> the registry lock -> a session's lock. Feeding never waits for a
// watcher: a watcher too slow to take its 64 pending chunks misses the next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "store/user.h"

namespace tolvane {

// The newest output a session keeps, in bytes.
inline constexpr std::size_t kTerminalScrollbackBytes = 256 * 1024;
// The output chunks a watcher may have pending before it misses chunks.
inline constexpr std::size_t kTerminalWatcherQueueChunks = 64;

// "restricted" (command terminal) or "shell" (interactive shell).
using terminalSessionKind = std::string;
inline const terminalSessionKind kRestrictedTerminalSession = "restricted";
inline const terminalSessionKind kShellTerminalSession = "shell";

// One watcher's pending output: a bounded queue that the session fills
// without waiting and the watcher's forwarder drains.
class WatcherQueue {
 public:
  // Adds a chunk unless 64 are pending or the queue is closed; never waits.
  bool offer(std::string_view chunk);
  // Ends the queue: `next` returns what is pending, then reports the end.
  void close();
  // Wakes a waiting `next` for good, whatever is pending.
  void interrupt();

  enum class Event { chunk, closed, interrupted };
  // Waits for the next chunk (into `out`), the end of the queue, or an
  // interrupt.
  Event next(std::string& out);
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool interrupted_ = false;
};

using WatcherQueueRef = std::shared_ptr<WatcherQueue>;

class terminalSession {
 public:
  terminalSession(std::string id, std::string owner, terminalSessionKind kind, std::optional<int64_t> project);

  const std::string ID;
  const std::string Owner;
  const terminalSessionKind Kind;
  const std::chrono::system_clock::time_point StartedAt;

  // Appends to the scrollback (keeping its newest 256 KiB; the cut may fall
  // inside a line or a character) and offers the chunk to every watcher.
  void appendAndBroadcast(std::string_view chunk);
  // A new watcher's queue (closed at once when the session has ended) and a
  // copy of the scrollback, taken together so that nothing is missed or
  // repeated between the two.
  std::pair<WatcherQueueRef, std::string> subscribe();
  // Removes and closes the queue when it is still a watcher.
  void unsubscribe(const WatcherQueueRef& queue);
  std::optional<int64_t> projectIDSnapshot() const;

 private:
  friend void unregisterTerminalSession(std::string_view id);
  friend void updateTerminalSessionProject(std::string_view id, std::optional<int64_t> project);

  std::string scrollbackLocked() const;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<int64_t> projectID_;
  // Grows to twice the kept size before the old half is dropped, so each
  // byte is moved at most once.
  std::string scrollback_;
  std::set<WatcherQueueRef> subscribers_;
};

using TerminalSessionRef = std::shared_ptr<terminalSession>;

// Creates a session (started now, no watchers, no scrollback) and registers
// it, replacing a session with the same id (whose watchers stay with it).
TerminalSessionRef registerTerminalSession(std::string id, std::string owner, terminalSessionKind kind,
                                           std::optional<int64_t> project);
// Removes the session; its watchers' queues are closed.
void unregisterTerminalSession(std::string_view id);
// Feeds the text to the registered session `id`; nothing when there is none.
void broadcastTerminalSessionOutput(std::string_view id, std::string_view text);
// Binds the session to another project (two "none" are the same). A change
// empties the scrollback and closes every watcher's queue.
void updateTerminalSessionProject(std::string_view id, std::optional<int64_t> project);
TerminalSessionRef lookupTerminalSession(std::string_view id);
// Every session for an administrator (role "admin" in any letter case);
// for others the sessions bound to one of their projects (non-zero ids).
// Unbound sessions are visible to administrators only. No defined order.
std::vector<TerminalSessionRef> listVisibleTerminalSessions(const User& user);

// The listing's record.
struct terminalSessionSummary {
  std::string ID;
  std::string Owner;
  std::string Kind;
  std::string StartedAt;  // RFC 3339 with the local offset
};

// GET /api/terminal/sessions: the sessions the acting user ("X-Username")
// may see, `data` always a list; 403 `error` "Forbidden" when the user is
// not in the snapshot.
void listTerminalSessionsHandler(base::http::ResponseWriter& w, base::http::Request& r);

// /ws/terminal/watch/{sessionID}: replays the scrollback as one "output"
// message, greets, then forwards every new chunk as "output" until the
// session ends ("disconnected" "Session ended") or the client leaves.
// Refusals before the upgrade (plain text): 403 "Forbidden: shell read
// access required", 404 "Not found", 403 "Forbidden", 403 "Forbidden: this
// session is outside your assigned scope".
void handleTerminalWatchWebSocket(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::terminalSessionSummary> {
  using T = tolvane::terminalSessionSummary;
  static constexpr auto list = std::make_tuple(field("id", &T::ID), field("owner", &T::Owner),
                                               field("kind", &T::Kind), field("started_at", &T::StartedAt));
};
