/*
 * Puts the console's WebSocket rules into effect. Writes take the connection's lock, send, and
 * pass terminal output on to a process-wide hook under the connection's session ID. The hook
 * pointer is atomic, so it can be installed while connections are already writing.
 */
#include "server/ws_conn.h"

#include <atomic>
#include <cerrno>

#include "server/operations_registry.h"
#include "server/origin_policy.h"

namespace tolvane {
namespace {

std::atomic<TerminalSessionOutputHook> gOutputHook{nullptr};

}  // namespace

void setTerminalSessionOutputHook(TerminalSessionOutputHook hook) { gOutputHook.store(hook); }

void wsConn::setSessionID(std::string id) {
  std::lock_guard lock(mu_);
  sessionID_ = std::move(id);
}

std::string wsConn::sessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

base::Result<> wsConn::writeLocked(std::string_view encoded, std::string_view outputText, bool isOutput) {
  std::lock_guard lock(mu_);
  auto sent = conn_->writeText(encoded);
  if (isOutput && !sessionID_.empty()) {
    // Runs with `mu_` held, which keeps mirrored text in send order. A hook that called back into
    // this connection's `sessionID()` or `WriteJSON` would deadlock.
    if (auto hook = gOutputHook.load()) hook(sessionID_, outputText);
  }
  return sent;
}

bool isExpectedWSClose(const base::Error* err) {
  if (err == nullptr) return true;
  // A close error counts only as itself, not wrapped in another.
  if (const auto* close = err->findDetail<base::http::WSCloseDetail>()) {
    // Finding the same detail from the cause means it belongs to a wrapped error. A wrapped 1000
    // therefore skips the code test and falls to the checks below.
    const auto* inner = err->cause() ? err->cause()->findDetail<base::http::WSCloseDetail>() : nullptr;
    if (close != inner) {
      const int c = close->code;
      if (c == 1000 || c == 1001 || c == 1005 || c == 1006) return true;
    }
  }
  return err->isOrWraps(base::errEOF) || err->isOrWraps(base::errUnexpectedEOF) ||
         err->isOrWraps(base::errNetClosed) || err->hasErrno(EPIPE) || err->hasErrno(ECONNRESET);
}

const base::http::Upgrader& wsUpgrader() {
  static const base::http::Upgrader upgrader{
      .checkOrigin = [](const base::http::Request& r) { return originAllowed(r).allowed; },
  };
  return upgrader;
}

std::function<void()> ownOperationsConnection(std::string_view username, const std::shared_ptr<wsConn>& conn) {
  // The registered action holds a weak reference, so registration does not keep the connection
  // alive.
  std::weak_ptr<wsConn> weak = conn;
  return ownOperationsConnection(username, [weak] {
    if (auto c = weak.lock()) c->closeNetwork();
  });
}

}  // namespace tolvane
