/*
 * Gives tests blocking HTTP and WebSocket clients, plus a server that runs a handler on its own
 * thread. Both clients connect through dial, which takes a Unix socket path or a numeric IP
 * address with a port. Blocking reads and writes on the connected socket are bounded either by a
 * Guard, which has a shared watchdog thread shut the socket down when time runs out, or by a
 * polled deadline in readUntilClose. An HTTP reply is read as a head first and then as body
 * pieces, with the parser and the buffer kept between the calls.
 */
#include "support/http_test_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/sched/detached.h"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using Socket = asio::generic::stream_protocol::socket;
using ErrorCode = boost::system::error_code;
using base::Result;
using base::fail;

namespace {

// Allocated once and never deleted, so a socket that is closed during static destruction still has
// its context.
asio::io_context& ioContext() {
  // Blocking calls never run the context; it only owns the sockets.
  static auto* io = new asio::io_context();
  return *io;
}

// Shuts a socket down when a blocking call on it overruns, which wakes the
// call with an error.
class Watchdog {
 public:
  // Never deleted, because the detached thread goes on using it until the process ends.
  static Watchdog& instance() {
    static auto* w = new Watchdog();
    return *w;
  }

  // Returns the key for disarm. Keys are not file descriptors, which the system reuses; they count
  // up, so an old key cannot hit a newer entry. The notify lets a sleeping thread take the new
  // deadline into account.
  std::uint64_t arm(int fd) {
    std::lock_guard lock(mu_);
    auto id = next_++;
    entries_.emplace(id, Entry{fd, std::chrono::steady_clock::now() + kClientTimeout});
    // Without its thread no overrun is caught; the next arm tries again.
    if (!started_) started_ = base::sched::startDetached("test client watchdog", [this] { run(); }).has_value();
    cv_.notify_one();
    return id;
  }

  // An entry that has already expired is gone, and erasing it again does nothing. Shutdowns happen
  // under the same lock, so once this returns none can follow for this id.
  void disarm(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  // Each pass shuts down what is overdue and then sleeps until the nearest deadline, but for one
  // second at most: with deadlines 300 ms and 5 s away it sleeps 300 ms. The wait releases mu_, so
  // arm and disarm can get in meanwhile.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto it = entries_.begin(); it != entries_.end();) {
        // Shuts down without closing: the descriptor still belongs to the client, whose blocked
        // call then returns.
        if (it->second.deadline <= now) {
          ::shutdown(it->second.fd, SHUT_RDWR);
          it = entries_.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      cv_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  bool started_ = false;
};

// Covers the blocking calls in one scope. Make it after any reconnect, since it keeps the
// descriptor it was given.
class Guard {
 public:
  explicit Guard(int fd) : id_(Watchdog::instance().arm(fd)) {}
  ~Guard() { Watchdog::instance().disarm(id_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::uint64_t id_;
};

base::Error err(std::string_view what, const ErrorCode& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

Result<Socket> dial(const std::string& address) {
  Socket sock(ioContext());
  ErrorCode ec;
  if (!address.empty() && address.front() == '/') {
    sock.connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(address)), ec);
  } else {
    // The last colon separates the port, so IPv6 works in brackets: "[::1]:8080" gives the host
    // "::1" and the port 8080. make_address takes numeric addresses only and looks up no names;
    // the port must be a number, as std::stoi throws otherwise.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("bad address " + address);
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail(err("address", ec));
    auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    sock.connect(asio::generic::stream_protocol::endpoint(asio::ip::tcp::endpoint(ip, port)), ec);
  }
  if (ec) return fail(err("connect " + address, ec));
  return sock;
}

// A Unix socket path is no valid Host value, so such requests name localhost.
std::string hostFor(const std::string& address) {
  return !address.empty() && address.front() == '/' ? std::string("localhost") : address;
}

}  // namespace

// ---- HTTP ----------------------------------------------------------------------------

struct HttpTestClient::Impl {
  std::string address;
  std::optional<Socket> sock;
  // May hold bytes read beyond the current reply header or reply, so it lives as long as the
  // connection, while the parser is made anew for each reply.
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  int opened = 0;
  // Set from the last reply header: the connection may not carry another request.
  bool closeAfter = false;

  int fd() { return sock->native_handle(); }
};

HttpTestClient::HttpTestClient(std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
}
HttpTestClient::~HttpTestClient() = default;
HttpTestClient::HttpTestClient(HttpTestClient&&) noexcept = default;
HttpTestClient& HttpTestClient::operator=(HttpTestClient&&) noexcept = default;

// Starts afresh: the old connection is closed and its leftover bytes are dropped, so they cannot
// be taken for the start of a new reply. Only successful connects are counted.
Result<> HttpTestClient::connect() {
  close();
  auto sock = dial(impl_->address);
  if (!sock) return std::unexpected(sock.error());
  impl_->sock.emplace(std::move(*sock));
  impl_->buf.clear();
  impl_->closeAfter = false;
  ++impl_->opened;
  return {};
}

bool HttpTestClient::connected() const { return impl_->sock.has_value(); }
int HttpTestClient::connectionsOpened() const { return impl_->opened; }

// Errors go into `ec` and are ignored, as the peer may be gone already. Dropping the parser ends a
// reply in progress, so readBodySome fails afterwards.
void HttpTestClient::close() {
  if (impl_->sock) {
    ErrorCode ec;
    impl_->sock->shutdown(Socket::shutdown_both, ec);
    impl_->sock->close(ec);
    impl_->sock.reset();
  }
  impl_->parser.reset();
}

// Connects when there is no connection, but unlike sendRequest it does not look at closeAfter, so
// raw bytes still go out on a connection whose last reply announced a close.
Result<> HttpTestClient::writeRaw(std::string_view bytes) {
  if (!impl_->sock) {
    if (auto ok = connect(); !ok) return ok;
  }
  Guard guard(impl_->fd());
  ErrorCode ec;
  asio::write(*impl_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return fail(err("write", ec));
  return {};
}

Result<> HttpTestClient::sendRequest(std::string_view method, std::string_view target, const HeaderList& headers,
                                     std::string_view body) {
  if (!impl_->sock || impl_->closeAfter) {
    if (auto ok = connect(); !ok) return ok;
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool framed = false;
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    req.insert(k, v);
    framed = framed || base::http::equalFold(k, "Content-Length") || base::http::equalFold(k, "Transfer-Encoding");
    hasHost = hasHost || base::http::equalFold(k, "Host");
  }
  if (!hasHost) req.set(bhttp::field::host, hostFor(impl_->address));
  req.body().assign(body);
  // Adds a Content-Length only when there is a body and the caller gave no framing header. A
  // caller's own framing goes out unchanged, so a test can send a length that does not match.
  if (!framed && !body.empty()) req.prepare_payload();
  Guard guard(impl_->fd());
  ErrorCode ec;
  bhttp::write(*impl_->sock, req, ec);
  if (ec) return fail(err("write request", ec));
  return {};
}

Result<HttpResponse> HttpTestClient::readHead(bool headRequest) {
  if (!impl_->sock) return fail("not connected");
  auto& p = impl_->parser.emplace();
  // Lifts Beast's default body limit, which would end a long stream with an error.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may announce a length but carries no body; without the skip, the parser would
  // wait for bytes that do not come.
  if (headRequest) p.skip(true);
  Guard guard(impl_->fd());
  ErrorCode ec;
  // This may also read part of the body into buf, where readBodySome picks it up.
  bhttp::read_header(*impl_->sock, impl_->buf, p, ec);
  if (ec) {
    close();
    return fail(err("read reply header", ec));
  }
  HttpResponse out;
  out.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) out.headers.add(f.name_string(), f.value());
  out.chunked = p.chunked();
  impl_->closeAfter = !p.get().keep_alive();
  return out;
}

// Returns the next piece of the body, at most 64 KiB, as soon as there is one; an empty string
// means the end. Each call has its own time limit, so a long stream may last longer than one limit
// as long as pieces keep coming.
Result<std::string> HttpTestClient::readBodySome() {
  auto& p = impl_->parser;
  if (!p || !impl_->sock) return fail("no reply in progress");
  std::string out(64 * 1024, '\0');
  Guard guard(impl_->fd());
  // A read may consume only chunk framing and yield no bytes. The loop then reads on, since an
  // empty result would look like the end.
  while (!p->is_done()) {
    p->get().body().data = out.data();
    p->get().body().size = out.size();
    p->get().body().more = true;
    ErrorCode ec;
    bhttp::read_some(*impl_->sock, impl_->buf, *p, ec);
    // Beast lowers size to the room left: 65536 minus 65000 left means 536 bytes arrived.
    std::size_t got = out.size() - p->get().body().size;
    // need_buffer only says that the output space is used up; the bytes in it are good.
    if (ec && ec != bhttp::error::need_buffer) {
      close();
      return fail(err("read reply body", ec));
    }
    if (got > 0) {
      out.resize(got);
      return out;
    }
  }
  if (impl_->closeAfter) close();
  return std::string();
}

// Sends, reads the head and joins the pieces until the empty one. A failure midway returns the
// error without the part already read.
Result<HttpResponse> HttpTestClient::request(std::string_view method, std::string_view target,
                                             const HeaderList& headers, std::string_view body) {
  if (auto ok = sendRequest(method, target, headers, body); !ok) return std::unexpected(ok.error());
  auto head = readHead(method == "HEAD");
  if (!head) return head;
  for (;;) {
    auto part = readBodySome();
    if (!part) return std::unexpected(part.error());
    if (part->empty()) break;
    head->body += *part;
  }
  return head;
}

// Begins with what earlier reads left in buf, then reads the socket directly. One deadline covers
// the whole wait, so a server that keeps sending does not extend it.
Result<std::string> HttpTestClient::readUntilClose() {
  if (!impl_->sock) return fail("not connected");
  std::string out(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  impl_->buf.clear();
  int fd = impl_->fd();
  auto deadline = std::chrono::steady_clock::now() + kClientTimeout;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out waiting for the server to close");
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline is checked again.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached at an orderly end (0) and at errors such as a reset; both count as closed, and the
    // bytes so far are returned.
    close();
    return out;
  }
}

// Discards whatever the server still sends; false after a timeout or without a connection.
bool HttpTestClient::waitClosedByServer() { return readUntilClose().has_value(); }

// ---- WebSocket ---------------------------------------------------------------------

struct WsTestClient::Impl {
  explicit Impl(Socket s) : stream(std::move(s)) {}
  ws::stream<Socket> stream;
  beast::flat_buffer buf;
  // Filled by read when it fails with a close frame received; empty until then.
  std::optional<int> code;
  std::string reason;
  int fd() { return stream.next_layer().native_handle(); }
};

WsTestClient::WsTestClient() = default;
WsTestClient::~WsTestClient() {
  if (impl_) drop();
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(std::string address, std::string target,
                                                            const HeaderList& headers) {
  auto sock = dial(address);
  if (!sock) return std::unexpected(sock.error());
  std::unique_ptr<WsTestClient> c(new WsTestClient());
  c->impl_ = std::make_unique<Impl>(std::move(*sock));
  // The decorator runs when the handshake request is built, so it must be set before the
  // handshake. It keeps its own copy of the headers, and set lets the last of several equal names
  // win.
  c->impl_->stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  Guard guard(c->impl_->fd());
  ws::response_type res;
  ErrorCode ec;
  c->impl_->stream.handshake(res, hostFor(address), target, ec);
  if (ec) return fail(fmt::format("websocket handshake: {} (status {})", ec.message(), res.result_int()));
  return c;
}

Result<> WsTestClient::writeText(std::string_view data) {
  Guard guard(impl_->fd());
  ErrorCode ec;
  // The message type is a lasting setting of the stream, so both write methods set it each time.
  impl_->stream.text(true);
  impl_->stream.write(asio::buffer(data.data(), data.size()), ec);
  if (ec) return fail(err("websocket write", ec));
  return {};
}

Result<> WsTestClient::writeBinary(std::string_view data) {
  Guard guard(impl_->fd());
  ErrorCode ec;
  impl_->stream.binary(true);
  impl_->stream.write(asio::buffer(data.data(), data.size()), ec);
  if (ec) return fail(err("websocket write", ec));
  return {};
}

Result<WsMessage> WsTestClient::read() {
  Guard guard(impl_->fd());
  ErrorCode ec;
  // Beast appends to the buffer, so without this the previous message would come first in the next
  // one.
  impl_->buf.clear();
  impl_->stream.read(impl_->buf, ec);
  if (ec) {
    // The server's close frame may have arrived even when answering it failed.
    if (auto& r = impl_->stream.reason(); r.code != ws::close_code::none) {
      impl_->code = static_cast<int>(r.code);
      impl_->reason = std::string(r.reason.data(), r.reason.size());
    }
    return fail(err("websocket read", ec));
  }
  WsMessage m;
  m.text = impl_->stream.got_text();
  m.data.assign(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  return m;
}

// Sends the close frame and waits for the peer's, dropping messages that arrive in between. It
// does not fill closeCode; only read does.
Result<> WsTestClient::close(int code, std::string_view reason) {
  Guard guard(impl_->fd());
  ErrorCode ec;
  ws::close_reason cr(static_cast<ws::close_code>(code), reason);
  impl_->stream.close(cr, ec);
  if (ec) return fail(err("websocket close", ec));
  return {};
}

// Ends the connection without a close frame, so the peer sees it break off. The open check makes a
// repeated call harmless, as when the destructor follows an explicit drop.
void WsTestClient::drop() {
  ErrorCode ec;
  auto& s = impl_->stream.next_layer();
  if (s.is_open()) {
    s.shutdown(Socket::shutdown_both, ec);
    s.close(ec);
  }
}

std::optional<int> WsTestClient::closeCode() const { return impl_->code; }
std::string WsTestClient::closeReason() const { return impl_->reason; }

// With a small buffer the peer's sends back up sooner while the test does not read. The kernel may
// adjust the value.
void WsTestClient::setReceiveBuffer(int bytes) {
  ::setsockopt(impl_->fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// ---- in-process server ---------------------------------------------------------------

TestServer::TestServer(base::http::Handler handler, base::http::ServerOptions opts)
    : server_(std::move(handler), opts) {
  // Listens before the thread starts, so the address is known and clients can connect as soon as
  // the constructor returns. Port 0 takes a free one.
  auto l = base::http::listenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  address_ = l->address();
  // The server thread writes result_, so it may be read only after the thread is joined.
  thread_ = std::thread([this, l = std::move(*l)]() mutable { result_ = server_.serve(std::move(l)); });
}

// The close must come first: the join waits for serve to return.
TestServer::~TestServer() {
  server_.close();
  if (thread_.joinable()) thread_.join();
}

// Waits for serve to return but does not close the server, so something else must end it. A second
// call returns the same result at once.
Result<> TestServer::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace tolvane::testing
