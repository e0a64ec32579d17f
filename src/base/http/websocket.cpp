#include "base/http/websocket.h"

#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tolvane::base::http {

const ErrorKind errWSCloseSent{"websocket: close sent"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Protocol = asio::generic::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;
using ErrorCode = boost::system::error_code;

// How long a connection whose owners have all let go may take to send what
// was queued (and finish its closing handshake) before it is cut.
constexpr auto kDrainOnRelease = std::chrono::seconds(5);
// After our close frame went out, how long the peer may take to close its
// side before the socket is closed anyway.
constexpr auto kTeardownWait = std::chrono::seconds(2);

// The I/O threads of every WebSocket connection in the process.
class WsIo {
 public:
  static WsIo& instance() {
    static auto* io = new WsIo();  // leaked: connections may outlive statics
    return *io;
  }
  asio::io_context ioc;

 private:
  WsIo() : work_(ioc.get_executor()) {
    for (int i = 0; i < 2; ++i) std::thread([this] { ioc.run(); }).detach();
  }
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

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

// The socket under the WebSocket stream. It exists for its teardown: the
// library's own waits for the peer's end of stream without limit, so a peer
// that never closes would hold a failed read (and its thread) forever. This
// one waits at most kTeardownWait.
class WsSocket {
 public:
  using executor_type = Strand;

  explicit WsSocket(Socket s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  Socket& socket() { return s_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return s_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_.async_write_some(b, std::forward<Handler>(h));
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return s_.read_some(b);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, ErrorCode& ec) {
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    ErrorCode ec;
    auto n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, ErrorCode& ec) {
    if (!capturing_) return s_.write_some(b, ec);
    ec = {};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer cb(*it);
      captured_.append(static_cast<const char*>(cb.data()), cb.size());
      n += cb.size();
    }
    return n;
  }

  // While capturing, synchronous writes (the handshake reply) are kept
  // instead of sent, so the reply can be edited first.
  void capture(bool on) { capturing_ = on; }
  std::string& captured() { return captured_; }

  friend void beast_close_socket(WsSocket& s) {
    ErrorCode ec;
    s.s_.close(ec);
  }

  friend void teardown(beast::role_type, WsSocket& s, ErrorCode& ec) {
    s.s_.shutdown(Socket::shutdown_both, ec);
    s.s_.close(ec);
    ec = {};
  }

  template <class Handler>
  friend void async_teardown(beast::role_type, WsSocket& s, Handler&& handler) {
    auto op = std::make_shared<TeardownOp<std::decay_t<Handler>>>(s.s_, std::forward<Handler>(handler));
    op->start();
  }

 private:
  // Shut our side, drain until the peer's end of stream or the deadline,
  // close, then report success (the close itself already happened).
  template <class Handler>
  struct TeardownOp : std::enable_shared_from_this<TeardownOp<Handler>> {
    TeardownOp(Socket& s, Handler h) : sock(s), timer(s.get_executor()), handler(std::move(h)) {}
    void start() {
      ErrorCode ec;
      sock.shutdown(Socket::shutdown_send, ec);
      timer.expires_after(kTeardownWait);
      timer.async_wait([self = this->shared_from_this()](const ErrorCode&) { self->finish(); });
      drain();
    }
    void drain() {
      sock.async_read_some(asio::buffer(buf), [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
        if (ec) return self->finish();
        self->drain();
      });
    }
    void finish() {
      if (done) return;
      done = true;
      timer.cancel();
      ErrorCode ec;
      sock.close(ec);
      asio::post(sock.get_executor(), [h = std::move(handler)]() mutable { h(ErrorCode{}); });
    }
    Socket& sock;
    Timer timer;
    Handler handler;
    std::array<char, 2048> buf;
    bool done = false;
  };

  Socket s_;
  bool capturing_ = false;
  std::string captured_;
};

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

}  // namespace

namespace internal {

class WsImpl : public std::enable_shared_from_this<WsImpl> {
 public:
  WsImpl(Socket sock, std::string remote, std::size_t limit)
      : ws(WsSocket(std::move(sock))), guard_(ws.get_executor()), remote_(std::move(remote)), limit_(limit) {}

  bws::stream<WsSocket> ws;

  const std::string& remote() const { return remote_; }

  Result<> enqueue(MessageType type, std::string_view data, std::optional<bws::close_reason> close) {
    {
      std::lock_guard lock(qmu_);
      if (deadErr_) return std::unexpected(*deadErr_);
      if (closeQueued_) return fail(errWSCloseSent, "websocket: close sent");
      if (queued_ > 0 && queued_ + data.size() > limit_) {
        deadErr_ = Error(fmt::format("websocket: client too slow: more than {} bytes waiting to be sent", limit_));
        Error e = *deadErr_;
        postCloseSocket();
        return fail(std::move(e));
      }
      queued_ += data.size();
      if (close) closeQueued_ = true;
      queue_.push_back(Out{type, std::string(data), std::move(close)});
    }
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->pump(); });
    return {};
  }

  Result<Message> read() {
    Message msg;
    std::unique_lock lock(rmu_);
    rdone_ = false;
    lock.unlock();
    asio::post(ws.get_executor(), [self = shared_from_this(), &msg] {
      self->rbuf_.emplace(msg.data);
      self->ws.async_read(*self->rbuf_, [self, &msg](const ErrorCode& ec, std::size_t) {
        self->rbuf_.reset();
        std::optional<Error> err;
        if (!ec) {
          msg.type = self->ws.got_text() ? MessageType::text : MessageType::binary;
        } else {
          err = self->readError(ec);
        }
        std::lock_guard lock(self->rmu_);
        self->rerr_ = std::move(err);
        self->rdone_ = true;
        self->rcv_.notify_one();
      });
    });
    lock.lock();
    rcv_.wait(lock, [&] { return rdone_; });
    if (rerr_) return std::unexpected(*rerr_);
    return msg;
  }

  void setReadLimit(std::uint64_t n) {
    asio::post(ws.get_executor(), [self = shared_from_this(), n] {
      self->ws.read_message_max(static_cast<std::size_t>(n));
    });
  }

  void postCloseSocket() {
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  // The last owner let go: send what is queued, then close.
  void release() {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      self->released_ = true;
      if (self->idle()) return self->closeSocket();
      self->guard_.expires_after(kDrainOnRelease);
      self->guard_.async_wait([self](const ErrorCode& ec) {
        if (!ec) self->closeSocket();
      });
    });
  }

 private:
  struct Out {
    MessageType type;
    std::string data;
    std::optional<bws::close_reason> close;
  };

  bool idle() {
    std::lock_guard lock(qmu_);
    return !writing_ && queue_.empty();
  }

  void pump() {
    if (writing_ || closed_) return;
    Out* next = nullptr;
    {
      std::lock_guard lock(qmu_);
      if (!queue_.empty()) next = &queue_.front();
    }
    if (next == nullptr) {
      if (released_) closeSocket();
      return;
    }
    writing_ = true;
    if (next->close) {
      ws.async_close(*next->close, [self = shared_from_this()](const ErrorCode& ec) { self->onSent(ec, true); });
    } else {
      ws.text(next->type == MessageType::text);
      ws.async_write(asio::buffer(next->data),
                     [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onSent(ec, false); });
    }
  }

  void onSent(const ErrorCode& ec, bool wasClose) {
    writing_ = false;
    {
      std::lock_guard lock(qmu_);
      if (!queue_.empty()) {
        queued_ -= queue_.front().data.size();
        queue_.pop_front();
      }
    }
    if (ec || wasClose) {
      // After our close the handshake has ended the connection; after a
      // failed write nothing more can be sent.
      {
        std::lock_guard lock(qmu_);
        if (!deadErr_) deadErr_ = ec && !wasClose ? ioError("write", ec) : closedLocally();
      }
      closeSocket();
      return;
    }
    pump();
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    localClosed_ = true;
    {
      std::lock_guard lock(qmu_);
      if (!deadErr_) deadErr_ = closedLocally();
    }
    guard_.cancel();
    auto& sock = ws.next_layer().socket();
    ErrorCode ignored;
    sock.shutdown(Socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Error readError(const ErrorCode& ec) {
    if (ec == bws::error::closed) {
      const auto& reason = ws.reason();
      int code = static_cast<int>(reason.code);
      if (code == 0) code = 1005;  // a close frame without a code
      return closeError(code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (localClosed_) return closedLocally();
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return closeError(1006, "unexpected EOF").withKind(errUnexpectedEOF);
    }
    if (ec == bws::error::message_too_big) return Error("websocket: read limit exceeded");
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return closedLocally();
    return ioError("read", ec);
  }

  Timer guard_;
  std::string remote_;
  const std::size_t limit_;

  // The outgoing queue: filled by writers on any thread, drained on the strand.
  std::mutex qmu_;
  std::deque<Out> queue_;
  std::size_t queued_ = 0;
  bool closeQueued_ = false;
  std::optional<Error> deadErr_;

  // Strand state.
  bool writing_ = false;
  bool closed_ = false;
  bool released_ = false;
  std::atomic<bool> localClosed_{false};

  // The reader's buffer (over the message being read) and wait.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rbuf_;
  std::mutex rmu_;
  std::condition_variable rcv_;
  bool rdone_ = false;
  std::optional<Error> rerr_;
};

}  // namespace internal

WebSocketConn::WebSocketConn(std::shared_ptr<internal::WsImpl> impl) : impl_(std::move(impl)) {}
WebSocketConn::~WebSocketConn() { impl_->release(); }

Result<Message> WebSocketConn::read() { return impl_->read(); }
Result<> WebSocketConn::writeText(std::string_view data) {
  return impl_->enqueue(MessageType::text, data, std::nullopt);
}
Result<> WebSocketConn::writeBinary(std::string_view data) {
  return impl_->enqueue(MessageType::binary, data, std::nullopt);
}
Result<> WebSocketConn::close(int code, std::string_view reason) {
  if (reason.size() > 123) reason = reason.substr(0, 123);
  return impl_->enqueue(MessageType::binary, {},
                        bws::close_reason(static_cast<bws::close_code>(code), reason));
}
void WebSocketConn::closeNow() { impl_->postCloseSocket(); }
void WebSocketConn::setReadLimit(std::uint64_t bytes) { impl_->setReadLimit(bytes); }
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

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(taken->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  const int family = ss.ss_family;
  Socket sock(asio::make_strand(WsIo::instance().ioc));
  ErrorCode ec;
  sock.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), taken->fd(), ec);
  if (ec) return fail(ioError("websocket", ec));
  taken->release();

  auto impl = std::make_shared<internal::WsImpl>(std::move(sock), taken->remoteAddr(), writeQueueLimit);
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method());
  req.target(r.requestURI());
  req.version(10 + r.protoMinor());
  for (const auto& f : h) req.insert(f.key, f.value);
  impl->ws.read_message_max(0);
  // The handshake above is ours to bound (there is none); the closing
  // handshake must not wait forever for a silent peer.
  bws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = bws::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  auto& layer = impl->ws.next_layer();
  layer.capture(true);
  impl->ws.accept(req, ec);
  layer.capture(false);
  dropServerField(layer.captured());
  ErrorCode sent;
  asio::write(layer.socket(), asio::buffer(layer.captured()), sent);
  layer.captured().clear();
  if (ec) return fail(Error(fmt::format("websocket: handshake: {}", ec.message())));
  if (sent) return fail(ioError("write", sent));
  return std::make_shared<WebSocketConn>(std::move(impl));
}

}  // namespace tolvane::base::http
