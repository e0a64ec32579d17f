// Server-side WebSocket connections: the upgrade and a connection that may
// be written from any thread while one thread reads.
//
// A write sends its frame on the writer's own thread when the socket can
// take it (no hand-off to another thread per frame) and never blocks: what
// the socket cannot take yet waits in an outgoing buffer that the I/O
// threads drain. The buffer is capped in bytes, and a client too slow to
// keep up (the buffer would pass the cap) gets its connection closed.
// Frames of different messages never interleave.
//
// Errors from `read` (what a read loop's caller tests to tell a normal end
// from a fault):
//  - the peer sent a close frame: the error carries a WSCloseDetail {code,
//    text} directly (not wrapped) and reads "websocket: close 1000 (normal)"
//    or "websocket: close 4000: bye" (": text" when the frame had one; a
//    frame without a code gives 1005 "no status");
//  - the peer's stream ended without a close frame: kind errUnexpectedEOF,
//    with a WSCloseDetail {1006, "unexpected EOF"}, reading "websocket:
//    close 1006 (abnormal closure): unexpected EOF";
//  - this side closed the connection (`closeNow`, a failed write, the slow
//    client cut-off): kind errNetClosed, "use of closed network connection";
//  - a reset or broken connection: errno ECONNRESET or EPIPE;
//  - a message over the read limit: "websocket: read limit exceeded" (the
//    peer is sent close 1009);
//  - a protocol violation by the peer: "websocket: ..." with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane::base::http {

// The close code and text of a WebSocket close, attached to read errors.
struct WSCloseDetail final : ErrorDetail {
  WSCloseDetail(int c, std::string t) : code(c), text(std::move(t)) {}
  int code;
  std::string text;
};

// "websocket: close sent": a write after this side sent its close frame.
extern const ErrorKind errWSCloseSent;

// The kind of a WebSocket data message.
enum class MessageType { text = 1, binary = 2 };

// One whole WebSocket message, as `WebSocketConn::read` returns it.
struct Message {
  MessageType type = MessageType::text;
  std::string data;
};

namespace internal {
class WsImpl;
}

// One upgraded connection. Share it (shared_ptr) between the reading thread
// and writers; when the last owner lets go, what is queued is still sent,
// and the connection then closes (within a few seconds at most).
class WebSocketConn {
 public:
  explicit WebSocketConn(std::shared_ptr<internal::WsImpl> impl);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Blocks until the next whole message arrives (ping and pong are answered
  // and skipped). Only one thread may read at a time. Errors: see above.
  Result<Message> read();
  // Queues a message; fails once the connection has failed or this side has
  // sent its close frame, and when the queue would pass its cap (the
  // connection is then closed).
  Result<> writeText(std::string_view data);
  Result<> writeBinary(std::string_view data);
  // Queues a close frame with `code` and `reason` (reason at most 123
  // bytes) behind the messages already queued. The connection ends once the
  // peer answers; a pending `read` then fails with the peer's close.
  Result<> close(int code, std::string_view reason);
  // Closes the network connection at once, without a close frame; a
  // blocked `read` fails with errNetClosed.
  void closeNow();
  // The largest message `read` accepts, in bytes (the upgrader's
  // `readLimit` until changed); 0 means no limit. A larger message is
  // answered with close 1009 and fails the read. Call from the reading
  // thread, between reads.
  void setReadLimit(std::uint64_t bytes);
  const std::string& remoteAddr() const;

 private:
  std::shared_ptr<internal::WsImpl> impl_;
};

// Upgrades HTTP requests to WebSocket connections: no subprotocols, no
// compression, no handshake time-out.
struct Upgrader {
  // Decides whether the request's "Origin" is acceptable. Empty: accept a
  // request without "Origin", or one whose origin's host equals the
  // request's Host (ignoring case).
  std::function<bool(const Request&)> checkOrigin;
  // The cap on bytes queued for sending on each connection.
  std::size_t writeQueueLimit = 16 * 1024 * 1024;
  // The largest message a connection reads until its endpoint sets its own
  // limit (`WebSocketConn::setReadLimit`). Every endpoint should.
  std::uint64_t readLimit = 64 * 1024;

  // Validates the handshake and takes the connection over. Refusals are
  // answered here with the status text as a plain-text body, and the error
  // says why: 400 for a request that is not a WebSocket handshake (or has a
  // bad key or version), 405 for a method other than GET, 403 when
  // `checkOrigin` refuses, 500 when `w` cannot hand the connection over (a
  // wrapping writer that does not pass the capability on).
  Result<std::shared_ptr<WebSocketConn>> upgrade(ResponseWriter& w, Request& r) const;
};

}  // namespace tolvane::base::http
