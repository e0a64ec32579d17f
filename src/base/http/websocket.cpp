#include "base/http/websocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/http/io_threads.h"
#include "base/http/socket_io.h"

namespace tolvane::base::http {

const ErrorKind errWSCloseSent{"websocket: close sent"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

namespace {

using ErrorCode = boost::system::error_code;

// How long a connection whose owners have all let go may take to send what
// was queued before it is cut.
constexpr auto kDrainOnRelease = std::chrono::seconds(5);

std::string_view closeCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

Error closeError(int code, std::string text) {
  std::string msg = fmt::format("websocket: close {}", code);
  if (auto name = closeCodeText(code); !name.empty()) msg += fmt::format(" ({})", name);
  if (!text.empty()) msg += ": " + text;
  return Error(std::move(msg)).withDetail(std::make_shared<WSCloseDetail>(code, std::move(text)));
}

Error closedLocally() { return Error(errNetClosed, "use of closed network connection"); }

Error ioError(std::string_view op, const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(op, "", ec.value());
  return Error(fmt::format("websocket: {}", ec.message()));
}

bool isBase64Key16(std::string_view key) {
  // 16 bytes encode to 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool sameOrigin(const Request& r) {
  auto origins = r.headers().values("Origin");
  if (origins.empty()) return true;
  std::string_view o = origins.front();
  auto scheme = o.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = o.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return equalFold(host, r.host());
}

// Removes the library's "Server" line from a handshake reply: this server
// does not announce what it runs on.
void dropServerField(std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  for (std::size_t pos = reply.find("\r\n"); pos != std::string::npos && pos < end;
       pos = reply.find("\r\n", pos + 2)) {
    std::size_t line = pos + 2;
    if (reply.size() - line >= 7 && equalFold(std::string_view(reply).substr(line, 7), "Server:")) {
      auto eol = reply.find("\r\n", line);
      reply.erase(pos, eol - pos);
      return;
    }
  }
}

// The header of an unmasked server frame with FIN set.
std::size_t frameHeader(unsigned char* out, unsigned opcode, std::size_t len) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (len < 126) {
    out[1] = static_cast<unsigned char>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(len) >> (56 - 8 * i));
  return 10;
}

constexpr unsigned kOpText = 0x1;
constexpr unsigned kOpBinary = 0x2;
constexpr unsigned kOpClose = 0x8;

}  // namespace

namespace internal {

class WsImpl;

// The layer under Beast's WebSocket stream. Beast only reads through it
// (the reading thread's blocking receive); whatever Beast writes while
// reading (a pong, the answer to a close) goes to the connection's writer,
// in order with the messages of other threads.
class WsLayer {
 public:
  using executor_type = asio::io_context::executor_type;

  WsLayer(WsImpl& impl, int fd) : impl_(&impl), fd_(fd) {}

  executor_type get_executor() noexcept { return ioContext().get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec);
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, ErrorCode& ec);
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    ErrorCode ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // While capturing, writes (the handshake reply) are kept instead of sent,
  // so the reply can be edited first.
  void capture(bool on) { capturing_ = on; }
  std::string& captured() { return captured_; }

  friend void beast_close_socket(WsLayer& s);
  friend void teardown(beast::role_type, WsLayer& s, ErrorCode& ec);

 private:
  WsImpl* impl_;
  int fd_;
  bool capturing_ = false;
  std::string captured_;
};

// One upgraded connection.
//
// Writing: a writer thread sends its frame straight to the socket (a
// non-blocking send under the write lock), so a steady stream of messages
// costs no thread hand-off. What the socket cannot take yet waits in the
// outgoing buffer, which the I/O threads drain when the socket can take
// more; while anything waits, later frames queue behind it. The buffer is
// capped: a client too slow to keep up is cut off, and no writer ever
// blocks on it.
//
// Reading: the reading thread's blocking receive, through Beast.
//
// The descriptor stays open until this object goes away, so a cut (a
// shutdown of the socket) can never hit a descriptor reused by someone
// else.
class WsImpl final : public std::enable_shared_from_this<WsImpl>, public FdWatchTarget {
  const int fd_;

 public:
  WsImpl(int fd, std::string remote, std::size_t limit)
      : fd_(fd), ws(WsLayer(*this, fd)), remote_(std::move(remote)), limit_(limit) {}
  ~WsImpl() override {
    watch_.stop();
    ::close(fd_);
  }

  bws::stream<WsLayer> ws;

  const std::string& remote() const { return remote_; }
  int fd() const { return fd_; }

  // ---- writing (any thread) ----

  Result<> sendMessage(unsigned opcode, std::string_view payload) {
    unsigned char head[10];
    const std::size_t headLen = frameHeader(head, opcode, payload.size());
    std::lock_guard lock(wmu_);
    if (deadErr_) return std::unexpected(*deadErr_);
    if (closeQueued_) return fail(errWSCloseSent, "websocket: close sent");
    return sendLocked(std::string_view(reinterpret_cast<char*>(head), headLen), payload);
  }

  Result<> sendClose(int code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    unsigned char head[10];
    const std::size_t headLen = frameHeader(head, kOpClose, payload.size());
    std::lock_guard lock(wmu_);
    if (deadErr_) return std::unexpected(*deadErr_);
    if (closeQueued_) return fail(errWSCloseSent, "websocket: close sent");
    closeQueued_ = true;
    return sendLocked(std::string_view(reinterpret_cast<char*>(head), headLen), payload);
  }

  // A whole frame Beast wrote while reading. A close frame after ours is
  // dropped: the closing handshake has already begun from this side.
  std::size_t sendFromReader(std::string_view frame, ErrorCode& ec) {
    std::lock_guard lock(wmu_);
    ec = {};
    const bool isClose = !frame.empty() && (static_cast<unsigned char>(frame[0]) & 0x0F) == kOpClose;
    if (deadErr_) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    if (isClose) {
      if (closeQueued_) return frame.size();
      closeQueued_ = true;
    }
    if (!sendLocked(frame, {})) ec = asio::error::broken_pipe;
    return frame.size();
  }

  // The closing handshake is over: shut our side once everything is out.
  void closeHandshakeDone() {
    std::lock_guard lock(wmu_);
    shutWhenDrained_ = true;
    if (pendingBytes() == 0) ::shutdown(fd_, SHUT_WR);
  }

  void closeNow() {
    std::lock_guard lock(wmu_);
    localClosed_.store(true, std::memory_order_release);
    if (!deadErr_) deadErr_ = closedLocally();
    pending_.clear();
    pendingOff_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool closedHere() const { return localClosed_.load(std::memory_order_acquire); }

  // The last owner let go: send what is queued, then close gently (our
  // side shut, what the peer still sends read and dropped until it closes
  // too), all within kDrainOnRelease. Closing with unread bytes would reset
  // the connection and could destroy a close frame the peer has yet to
  // read. A connection that failed or was cut off just closes.
  void release() {
    std::lock_guard lock(wmu_);
    released_ = true;
    if (deadErr_) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    keepAlive_ = shared_from_this();
    guard_.emplace(ioContext());
    guard_->expires_after(kDrainOnRelease);
    guard_->async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->finishRelease();
    });
    if (pendingBytes() == 0) startReadDrainLocked();
  }

  // The socket can take more, or (after release) has more to read.
  void onFdEvents(std::uint32_t events) override {
    std::shared_ptr<WsImpl> last;
    {
      std::lock_guard lock(wmu_);
      if (readDraining_) {
        if (discardLocked()) last = std::move(keepAlive_);
      } else if (deadErr_) {
        last = std::move(keepAlive_);
      } else if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLOUT) == 0) {
        failLocked(Error(errUnexpectedEOF, "websocket: connection lost"));
        last = std::move(keepAlive_);
      } else {
        drainLocked();
        if (pendingBytes() > 0 && !deadErr_) {
          if (!watch_.arm(EPOLLOUT)) failLocked(Error("websocket: cannot wait for the socket"));
        }
        if (deadErr_) {
          last = std::move(keepAlive_);
        } else if (pendingBytes() == 0) {
          if (shutWhenDrained_) ::shutdown(fd_, SHUT_WR);
          if (released_) startReadDrainLocked();
        }
      }
      if (last && guard_) guard_->cancel();
    }
  }

  // ---- reading (the reading thread) ----

  Result<Message> read() {
    Message msg;
    auto buffer = asio::dynamic_buffer(msg.data);
    ErrorCode ec;
    ws.read(buffer, ec);
    if (ec) return std::unexpected(readError(ec));
    msg.type = ws.got_text() ? MessageType::text : MessageType::binary;
    return msg;
  }

 private:
  std::size_t pendingBytes() const { return pending_.size() - pendingOff_; }

  Result<> sendLocked(std::string_view head, std::string_view payload) {
    const std::size_t total = head.size() + payload.size();
    if (pendingBytes() > 0) {
      if (pendingBytes() + total > limit_) return cutOffLocked();
      pending_.append(head);
      pending_.append(payload);
      return {};
    }
    iovec parts[2] = {iov(head), iov(payload)};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = payload.empty() ? 1 : 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Error e = ioError("write", ErrorCode(errno, boost::system::system_category()));
        failLocked(e);
        return fail(std::move(e));
      }
      sent = 0;
    }
    const auto done = static_cast<std::size_t>(sent);
    if (done == total) return {};
    // The rest waits for the socket; the I/O threads send it.
    pending_.clear();
    pendingOff_ = 0;
    if (done < head.size()) {
      pending_.append(head.substr(done));
      pending_.append(payload);
    } else {
      pending_.append(payload.substr(done - head.size()));
    }
    if (!watchLocked(EPOLLOUT)) {
      Error e("websocket: cannot wait for the socket");
      failLocked(e);
      return fail(std::move(e));
    }
    return {};
  }

  void drainLocked() {
    while (pendingBytes() > 0) {
      const ssize_t sent = ::send(fd_, pending_.data() + pendingOff_, pendingBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failLocked(ioError("write", ErrorCode(errno, boost::system::system_category())));
        return;
      }
      pendingOff_ += static_cast<std::size_t>(sent);
    }
    if (pendingBytes() == 0) {
      pending_.clear();
      pendingOff_ = 0;
    } else if (pendingOff_ > pending_.size() / 2) {
      pending_.erase(0, pendingOff_);
      pendingOff_ = 0;
    }
  }

  Result<> cutOffLocked() {
    Error e(fmt::format("websocket: client too slow: more than {} bytes waiting to be sent", limit_));
    // Cut off means cut off: what the kernel still holds for this client is
    // dropped with the connection instead of trickling out to it.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    failLocked(e);
    return fail(std::move(e));
  }

  // Waits for `events` on the socket: the first wait registers it with the
  // descriptor watch, later ones re-arm it. False when the kernel refused.
  bool watchLocked(std::uint32_t events) {
    return watch_.active() ? watch_.arm(events) : watch_.start(fd_, weak_from_this(), events);
  }

  // Nothing more can be sent: wake a blocked reader, forget the queue.
  void failLocked(Error e) {
    if (!deadErr_) deadErr_ = std::move(e);
    localClosed_.store(true, std::memory_order_release);
    pending_.clear();
    pendingOff_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Shuts our side and waits for the peer's end, dropping what it sends.
  void startReadDrainLocked() {
    ::shutdown(fd_, SHUT_WR);
    readDraining_ = true;
    if (!watchLocked(EPOLLIN | EPOLLRDHUP)) ::shutdown(fd_, SHUT_RDWR);
  }

  // Reads and drops what is there; true once the peer's end (or a failure)
  // has come, false when it must wait for more.
  bool discardLocked() {
    char sink[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (watch_.arm(EPOLLIN | EPOLLRDHUP)) return false;
      }
      ::shutdown(fd_, SHUT_RDWR);
      return true;
    }
  }

  void finishRelease() {
    std::shared_ptr<WsImpl> last;
    {
      std::lock_guard lock(wmu_);
      ::shutdown(fd_, SHUT_RDWR);
      last = std::move(keepAlive_);
    }
  }

  Error readError(const ErrorCode& ec) {
    if (ec == bws::error::closed) {
      const auto& reason = ws.reason();
      int code = static_cast<int>(reason.code);
      if (code == 0) code = 1005;  // a close frame without a code
      return closeError(code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec == bws::error::message_too_big) return Error("websocket: read limit exceeded");
    if (closedHere()) return closedLocally();
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return closeError(1006, "unexpected EOF").withKind(errUnexpectedEOF);
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return closedLocally();
    return ioError("read", ec);
  }

  std::string remote_;
  const std::size_t limit_;
  FdWatch watch_;

  std::mutex wmu_;
  std::string pending_;
  std::size_t pendingOff_ = 0;
  bool closeQueued_ = false;
  bool shutWhenDrained_ = false;
  bool released_ = false;
  bool readDraining_ = false;
  std::optional<Error> deadErr_;
  std::shared_ptr<WsImpl> keepAlive_;
  std::optional<asio::steady_timer> guard_;
  std::atomic<bool> localClosed_{false};
};

template <class Buffers>
std::size_t WsLayer::read_some(const Buffers& buffers, ErrorCode& ec) {
  return recvSome(fd_, buffers, ec);
}

template <class Buffers>
std::size_t WsLayer::write_some(const Buffers& buffers, ErrorCode& ec) {
  std::string frame;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::const_buffer b(*it);
    frame.append(static_cast<const char*>(b.data()), b.size());
  }
  if (capturing_) {
    ec = {};
    captured_.append(frame);
    return frame.size();
  }
  return impl_->sendFromReader(frame, ec);
}

void beast_close_socket(WsLayer& s) { ::shutdown(s.fd_, SHUT_RDWR); }

void teardown(beast::role_type, WsLayer& s, ErrorCode& ec) {
  s.impl_->closeHandshakeDone();
  ec = {};
}

}  // namespace internal

WebSocketConn::WebSocketConn(std::shared_ptr<internal::WsImpl> impl) : impl_(std::move(impl)) {}
WebSocketConn::~WebSocketConn() { impl_->release(); }

Result<Message> WebSocketConn::read() { return impl_->read(); }
Result<> WebSocketConn::writeText(std::string_view data) { return impl_->sendMessage(kOpText, data); }
Result<> WebSocketConn::writeBinary(std::string_view data) { return impl_->sendMessage(kOpBinary, data); }
Result<> WebSocketConn::close(int code, std::string_view reason) {
  if (reason.size() > 123) reason = reason.substr(0, 123);
  return impl_->sendClose(code, reason);
}
void WebSocketConn::closeNow() { impl_->closeNow(); }
void WebSocketConn::setReadLimit(std::uint64_t bytes) { impl_->ws.read_message_max(static_cast<std::size_t>(bytes)); }
const std::string& WebSocketConn::remoteAddr() const { return impl_->remote(); }

Result<std::shared_ptr<WebSocketConn>> Upgrader::upgrade(ResponseWriter& w, Request& r) const {
  auto refuse = [&](int status, std::string why) {
    w.header().set("Sec-Websocket-Version", "13");
    httpError(w, statusText(status), status);
    return fail(std::move(why));
  };
  const Headers& h = r.headers();
  if (!headerHasToken(h, "Connection", "upgrade")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                  "'Connection' header");
  }
  if (!headerHasToken(h, "Upgrade", "websocket")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                  "'Upgrade' header");
  }
  if (r.method() != "GET") {
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!headerHasToken(h, "Sec-Websocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!(checkOrigin ? checkOrigin(r) : sameOrigin(r))) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!isBase64Key16(h.get("Sec-Websocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value "
                  "of 16-byte length");
  }
  Hijacker* hijacker = w.hijacker();
  if (hijacker == nullptr) return refuse(500, "websocket: response does not implement http.Hijacker");
  auto taken = hijacker->hijack();
  if (!taken) return std::unexpected(taken.error());
  if (!taken->buffered().empty()) return fail("websocket: client sent data before handshake is complete");

  const std::string remote = taken->remoteAddr();
  auto impl = std::make_shared<internal::WsImpl>(taken->release(), remote, writeQueueLimit);
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method());
  req.target(r.requestURI());
  req.version(10 + r.protoMinor());
  // Fields were bounded when the request was read, so Beast's container
  // takes every one of them.
  for (const auto& f : h) req.insert(f.key, f.value);
  impl->ws.read_message_max(static_cast<std::size_t>(readLimit));
  auto& layer = impl->ws.next_layer();
  layer.capture(true);
  ErrorCode ec;
  impl->ws.accept(req, ec);
  layer.capture(false);
  std::string reply = std::move(layer.captured());
  dropServerField(reply);
  if (ec) return fail(Error(fmt::format("websocket: handshake: {}", ec.message())));
  // A blocking send: the reply is small and the socket is fresh.
  std::size_t off = 0;
  while (off < reply.size()) {
    const ssize_t sent = ::send(impl->fd(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("write", ErrorCode(errno, boost::system::system_category())));
    }
    off += static_cast<std::size_t>(sent);
  }
  return std::make_shared<WebSocketConn>(std::move(impl));
}

}  // namespace tolvane::base::http
