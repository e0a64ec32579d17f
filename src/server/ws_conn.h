// The console's side of a WebSocket: one connection wrapper through which
// every write goes, the normal-end test of read loops, and the one upgrader
// every endpoint shares.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/http/websocket.h"
#include "base/json/json.h"

namespace tolvane {

// Where the "output" messages of a connection that feeds a watchable
// terminal session are mirrored (the session's scrollback and watchers).
// Nothing is mirrored until the terminal session registry installs its
// function. The function must not block.
using TerminalSessionOutputHook = void (*)(std::string_view sessionID, std::string_view text);
void setTerminalSessionOutputHook(TerminalSessionOutputHook hook);

// One server-side WebSocket connection. Writes from any thread are
// serialised by `mu`, so whole messages never interleave; reads happen on
// the handler's own thread, outside the lock.
class wsConn {
 public:
  explicit wsConn(std::shared_ptr<base::http::WebSocketConn> conn) : conn_(std::move(conn)) {}

  // Sends `value` as one JSON text message (one value and a newline,
  // HTML-escaped) and returns the send's error. When this connection feeds
  // a terminal session and `value` is a stream message of type "output",
  // its text is also mirrored to the session's watchers, whether or not the
  // send failed, while the lock is held.
  template <class T>
  base::Result<> WriteJSON(const T& value) {
    std::string encoded = base::json::encodeLine(value);
    if constexpr (requires { value.Type; value.Message; }) {
      if (value.Type == "output") return writeLocked(encoded, value.Message, true);
    }
    return writeLocked(encoded, {}, false);
  }

  // The watchable terminal session this connection feeds, or "".
  void setSessionID(std::string id);
  std::string sessionID() const;

  // The upgraded connection (reads go here directly).
  base::http::WebSocketConn& conn() { return *conn_; }
  // Cuts the network connection at once (a blocked read then fails).
  void closeNetwork() { conn_->closeNow(); }

 private:
  base::Result<> writeLocked(std::string_view encoded, std::string_view outputText, bool isOutput);

  std::shared_ptr<base::http::WebSocketConn> conn_;
  mutable std::mutex mu_;
  std::string sessionID_;
};

// True when a read loop ended normally: no error; a close error itself (not
// wrapped) with code 1000, 1001, 1005 or 1006; end of input, unexpected end
// of input or a closed connection (also wrapped); a broken pipe or a reset
// connection (also wrapped).
bool isExpectedWSClose(const base::Error* err);

// The upgrader of every WebSocket endpoint: the origin policy's verdict,
// no subprotocol, no compression, no handshake time-out.
const base::http::Upgrader& wsUpgrader();

// Registers `conn` as an operations WebSocket of `username`, so that
// stopping the user's operations cuts it. Returns the unregistering action.
std::function<void()> ownOperationsConnection(std::string_view username, const std::shared_ptr<wsConn>& conn);

}  // namespace tolvane
