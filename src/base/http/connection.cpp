#include "base/http/connection.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/http/reply_writer.h"
#include "base/http/server_impl.h"
#include "base/http/socket_io.h"
#include "base/http/worker_pool.h"
#include "base/log.h"

namespace tolvane::base::http::internal {

namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

Error netError(std::string_view op, const ErrorCode& ec) {
  if (ec == asio::error::eof) return Error(errEOF, "EOF");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(errNetClosed, "use of closed network connection");
  }
  if (ec == asio::error::timed_out) return Error(fmt::format("{}: i/o timeout", op));
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(op, "", ec.value());
  return Error(fmt::format("{}: {}", op, ec.message()));
}

namespace {

bool isProtocolError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The socket as Beast's synchronous algorithms read it: a blocking receive
// whose wait ends at the socket's receive time limit (reported as
// timed_out). With a deadline, later receives wait only for what is left of
// it, so a client that trickles bytes cannot stretch the wait.
class SocketReader {
 public:
  using SetTimeout = std::function<void(std::chrono::nanoseconds)>;

  SocketReader(int fd, std::optional<SteadyClock::time_point>* firstByte) : fd_(fd), firstByte_(firstByte) {}
  SocketReader(int fd, std::optional<SteadyClock::time_point>* firstByte, SteadyClock::time_point deadline,
               SetTimeout setTimeout)
      : fd_(fd), firstByte_(firstByte), deadline_(deadline), setTimeout_(std::move(setTimeout)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    if (setTimeout_ && !first_) {
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        ec = asio::error::timed_out;
        return 0;
      }
      setTimeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    first_ = false;
    const std::size_t got = recvSome(fd_, buffers, ec);
    if (got > 0) {
      if (firstByte_ != nullptr && !*firstByte_) *firstByte_ = SteadyClock::now();
    } else if (ec == asio::error::try_again || ec == asio::error::would_block) {
      ec = asio::error::timed_out;  // the receive time limit passed
    }
    return got;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<SteadyClock::time_point>* firstByte_;
  SteadyClock::time_point deadline_{};
  SetTimeout setTimeout_;
  bool first_ = true;
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<std::size_t> readSome(char* buf, std::size_t n) override { return c_.bodyRead(buf, n); }
  void noteTooLarge() override { c_.bodyTooLarge(); }

 private:
  Conn& c_;
};

std::string refusalReply(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, statusText(status), body);
}

std::pair<int, std::string_view> refusalOf(HeaderRefusal why) {
  switch (why) {
    case HeaderRefusal::tooLarge: return {431, "431 Request Header Fields Too Large"};
    case HeaderRefusal::unsupportedCoding: return {501, "Unsupported transfer encoding"};
    default: return {400, "400 Bad Request"};
  }
}

timeval toTimeval(std::chrono::nanoseconds d) {
  timeval tv{};
  if (d <= std::chrono::nanoseconds::zero()) return tv;  // zero: wait without limit
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d % std::chrono::seconds(1)).count());
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

}  // namespace

Conn::Conn(std::shared_ptr<ServerImpl> srv, Socket sock, std::string remote, int family)
    : srv_(std::move(srv)),
      sock_(std::move(sock)),
      strand_(sock_.get_executor()),
      timer_(strand_),
      remote_(std::move(remote)),
      family_(family),
      fd_(sock_.native_handle()) {}

Conn::~Conn() {
  if (fd_ >= 0 && !sock_.is_open()) ::close(fd_);
}

// ---- I/O side ------------------------------------------------------------------

void Conn::start() {
  // The first request's header must arrive within the limit from acceptance.
  armTimer(srv_->opts.readHeaderTimeout, true);
  parser_.emplace(srv_->headerLimit());
  phase_ = Phase::header;
  readHeader();
}

void Conn::waitForRequest() {
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    if (self->phase_ != Phase::idle) return;
    if (ec) return self->closeNow();
    // Later requests have their limit from their first byte.
    self->armTimer(self->srv_->opts.readHeaderTimeout, true);
    self->parser_.emplace(self->srv_->headerLimit());
    self->phase_ = Phase::header;
    self->readHeader();
  });
}

void Conn::readHeader() {
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onHeader(ec); });
}

void Conn::onHeader(const ErrorCode& ec) {
  if (phase_ != Phase::header) return;
  if (ec) {
    cancelTimer();
    if (isProtocolError(ec)) return refuseAsync(parser_->refusalFor(ec));
    return closeNow();  // the client went away or timed out: nobody to answer
  }
  toWorker();
}

void Conn::toWorker() {
  cancelTimer();
  ErrorCode ec;
  sock_.release(ec);
  if (ec) return closeNow();
  phase_ = Phase::away;  // nothing of the I/O side touches the socket now
  bool killed = false;
  {
    std::lock_guard lock(mu_);
    killed = killed_;
    if (killed) {
      closeFdLocked();
    } else {
      owner_ = Owner::worker;
      peerGone_ = false;
    }
  }
  if (killed) return srv_->untrack(shared_from_this());
  srv_->workerStarted();
  WorkerPool::shared().submit([self = shared_from_this()] { self->serve(); });
}

void Conn::attach(Release how, SteadyClock::duration headerLeft) {
  ErrorCode ec;
  sock_.assign(Protocol(family_, family_ == AF_UNIX ? 0 : IPPROTO_TCP), fd_, ec);
  blocking_ = false;  // Asio makes it non-blocking again for its own waits
  if (ec) {
    log::printf("http: cannot hand a connection back to the I/O threads: {}", ec.message());
    {
      std::lock_guard lock(mu_);
      closeFdLocked();
    }
    phase_ = Phase::closed;
    return srv_->untrack(shared_from_this());
  }
  switch (how) {
    case Release::keepIdle:
      phase_ = Phase::idle;
      waitForRequest();
      return;
    case Release::keepPartial:
      phase_ = Phase::header;
      armTimer(headerLeft, true);
      readHeader();
      return;
    default:
      lingerClose();
      return;
  }
}

void Conn::refuseAsync(HeaderRefusal why) {
  phase_ = Phase::closing;
  auto [status, body] = refusalOf(why);
  auto msg = std::make_shared<std::string>(refusalReply(status, body));
  asio::async_write(sock_, asio::buffer(*msg), [self = shared_from_this(), msg](const ErrorCode& ec, std::size_t) {
    if (self->phase_ != Phase::closing) return;
    if (ec) return self->closeNow();
    self->lingerClose();
  });
}

void Conn::lingerClose() {
  phase_ = Phase::closing;
  ErrorCode ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  armTimer(kLingerDelay, false);
}

void Conn::closeNow() {
  if (phase_ == Phase::closed || phase_ == Phase::away) return;
  phase_ = Phase::closed;
  cancelTimer();
  ErrorCode ec;
  sock_.shutdown(Socket::shutdown_both, ec);
  {
    std::lock_guard lock(mu_);
    sock_.close(ec);
    fd_ = -1;
    owner_ = Owner::closed;
  }
  srv_->untrack(shared_from_this());
}

void Conn::armTimer(SteadyClock::duration d, bool headerDeadline) {
  if (headerDeadline && srv_->opts.readHeaderTimeout <= std::chrono::nanoseconds::zero()) return;
  const auto gen = ++timerGen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen, headerDeadline](const ErrorCode& ec) {
    if (ec || gen != self->timerGen_) return;
    if (headerDeadline ? self->phase_ == Phase::header || self->phase_ == Phase::idle
                       : self->phase_ == Phase::closing) {
      self->closeNow();
    }
  });
}

void Conn::cancelTimer() {
  ++timerGen_;
  timer_.cancel();
}

// ---- from any thread -------------------------------------------------------------

void Conn::closeFdLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owner_ = Owner::closed;
}

void Conn::closeIfIdle() {
  std::lock_guard lock(mu_);
  if (owner_ != Owner::io) return;  // a worker closes it after the reply or when it goes quiet
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == Phase::idle) self->closeNow();
  });
}

void Conn::kill() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (killed_) return;
    killed_ = true;
    if (owner_ == Owner::worker) {
      cancel = reqCancel_;
      // Wakes the worker's blocked reads and writes; it closes the socket.
      ::shutdown(fd_, SHUT_RDWR);
    } else if (owner_ == Owner::io) {
      asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
    }
  }
  cancel();
}

void Conn::onFdEvents(std::uint32_t) {
  // Only hang-ups and errors are watched for: the peer is gone.
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (owner_ != Owner::worker) return;
    peerGone_ = true;
    cancel = reqCancel_;
  }
  cancel();
}

// ---- worker side -------------------------------------------------------------------

void Conn::cancelRequest() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = reqCancel_;
  }
  cancel();
}

void Conn::setBlocking(bool on) {
  if (blocking_ == on) return;
  int nonBlocking = on ? 0 : 1;
  ::ioctl(fd_, FIONBIO, &nonBlocking);
  blocking_ = on;
}

void Conn::setRecvTimeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  if (d == recvTimeout_) return;
  const timeval tv = toTimeval(d);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  recvTimeout_ = d;
}

void Conn::serve() {
  setBlocking(true);
  if (!sendTimeoutSet_ && srv_->opts.writeTimeout > std::chrono::nanoseconds::zero()) {
    const timeval tv = toTimeval(srv_->opts.writeTimeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sendTimeoutSet_ = true;
  }
  // Without the watch a vanished peer is noticed at the next read or write
  // only; serving goes on either way.
  (void)watch_.start(fd_, weak_from_this(), EPOLLRDHUP);
  for (;;) {
    switch (serveRequest()) {
      case Served::next: break;
      case Served::taken: return;
      case Served::linger: return release(Release::linger);
      case Served::close: return release(Release::close);
    }
    if (auto quiet = readNextHeader()) return release(*quiet);
  }
}

Conn::Served Conn::serveRequest() {
  RequestParser& p = *parser_;
  Request req = std::move(p.request());
  if (!req.setTarget(p.target())) return refuse(400, "400 Bad Request");
  const unsigned version = p.version();
  if (version != 10 && version != 11) return refuse(505, "505 HTTP Version Not Supported");
  req.setProtoMinor(static_cast<int>(version % 10));
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& f : req.headers()) {
    if (!equalFold(f.key, "Host")) continue;
    if (hosts++ == 0) host = f.value;
  }
  if (hosts > 1) return refuse(400, "400 Bad Request: too many Host headers");
  if (hosts == 0 && version == 11 && req.host().empty()) {
    return refuse(400, "400 Bad Request: missing required Host header");
  }
  if (req.host().empty() && hosts > 0) req.setHost(std::string(host));

  bodyDone_ = p.is_done();
  bodyErr_.reset();
  bodyRead_ = 0;
  tooLarge_ = false;
  continueSent_ = false;
  replyStarted_ = false;
  continueNeeded_ = false;
  writeFailed_ = false;
  if (auto expect = req.headers().get("Expect"); !expect.empty()) {
    if (version != 11 || !equalFold(expect, "100-continue")) return refuse(417, "417 Expectation Failed");
    continueNeeded_ = !bodyDone_;
  }
  if (p.chunked()) {
    bodyLength_ = -1;
  } else {
    auto cl = p.content_length();
    bodyLength_ = cl ? static_cast<std::int64_t>(*cl) : 0;
  }
  req.setContentLength(bodyLength_);
  req.setBodySource(std::make_unique<ConnBody>(*this));
  req.setRemoteAddr(remote_);
  auto [ctx, cancel] = withCancel(Context::background());
  req.setContext(std::move(ctx));
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    reqCancel_ = cancel;
    gone = peerGone_ || killed_;
  }
  if (gone) cancel();

  bool keep = false;
  bool linger = false;
  {
    ReplyWriter w(*this, req, replyHead_, replyBody_);
    try {
      srv_->handler(w, req);
    } catch (const std::exception& e) {
      w.panic(e.what());
    } catch (...) {
      w.panic("unknown exception");
    }
    w.finish();
    keep = w.keepAlive();
    linger = w.linger();
  }
  bool peerGone = false;
  {
    std::lock_guard lock(mu_);
    reqCancel_ = CancelFunc();
    peerGone = peerGone_ || killed_;
  }
  cancel();
  if (hijacked_) return Served::taken;
  if (!keep || peerGone || writeFailed_ || srv_->shuttingDown()) return linger ? Served::linger : Served::close;
  return Served::next;
}

Conn::Served Conn::refuse(int status, std::string_view body) {
  const std::string msg = refusalReply(status, body);
  iovec part = iov(msg);
  (void)sendAll(std::span<iovec>(&part, 1));
  return Served::linger;
}

std::optional<Conn::Release> Conn::readNextHeader() {
  parser_.emplace(srv_->headerLimit());
  headerStart_.reset();
  if (buf_.size() > 0) {
    headerStart_ = SteadyClock::now();
  } else if (srv_->shuttingDown()) {
    return Release::close;
  }
  setRecvTimeout(kKeepAliveWindow);
  SocketReader in(fd_, &headerStart_, SteadyClock::now() + kKeepAliveWindow,
                  [this](std::chrono::nanoseconds left) { setRecvTimeout(left); });
  for (;;) {
    ErrorCode ec;
    bhttp::read_header(in, buf_, *parser_, ec);
    if (!ec) return std::nullopt;
    if (ec == asio::error::timed_out) {
      {
        std::lock_guard lock(mu_);
        if (peerGone_ || killed_) return Release::close;
      }
      if (buf_.size() > 0) return Release::keepPartial;
      return srv_->shuttingDown() ? Release::close : Release::keepIdle;
    }
    if (isProtocolError(ec)) {
      auto [status, body] = refusalOf(parser_->refusalFor(ec));
      (void)refuse(status, body);
      return Release::linger;
    }
    return Release::close;  // end of stream, a reset, or a cut socket
  }
}

void Conn::release(Release how) {
  watch_.stop();
  SteadyClock::duration headerLeft{};
  if (how == Release::keepPartial && headerStart_) {
    headerLeft = std::max<SteadyClock::duration>(
        SteadyClock::duration::zero(),
        std::chrono::duration_cast<SteadyClock::duration>(srv_->opts.readHeaderTimeout) -
            (SteadyClock::now() - *headerStart_));
  }
  if (how == Release::keepIdle) {
    // An idle connection keeps no buffers.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    std::string().swap(replyHead_);
    std::string().swap(replyBody_);
  }
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // A shutdown that began after the last look at its flag found this
    // connection owned by the worker and left it alone: an idle connection
    // handed back now would then stay open for good.
    const bool idleInShutdown = how == Release::keepIdle && srv_->shuttingDown();
    if (how == Release::close || idleInShutdown || killed_ || owner_ != Owner::worker) {
      closeFdLocked();
      closed = true;
    } else {
      owner_ = Owner::io;
      // Posted under the lock, so a kill() that follows is queued behind it.
      asio::post(strand_,
                 [self = shared_from_this(), how, headerLeft] { self->attach(how, headerLeft); });
    }
  }
  srv_->workerEnded();
  if (closed) srv_->untrack(shared_from_this());
}

ErrorCode Conn::sendAll(std::span<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    msghdr m{};
    m.msg_iov = parts.data() + first;
    m.msg_iovlen = parts.size() - first;
    const ssize_t sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
      ErrorCode ec = timedOut ? ErrorCode(asio::error::timed_out) : ErrorCode(errno, boost::system::system_category());
      writeFailed_ = true;
      // A reader that stopped reading: the handler's work is for nobody.
      if (timedOut) cancelRequest();
      return ec;
    }
    std::size_t left = static_cast<std::size_t>(sent);
    while (left > 0 && first < parts.size()) {
      if (left >= parts[first].iov_len) {
        left -= parts[first].iov_len;
        ++first;
      } else {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
        left = 0;
      }
    }
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
  }
  return {};
}

Result<std::size_t> Conn::bodyRead(char* p, std::size_t n) {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (bodyErr_) return std::unexpected(*bodyErr_);
  if (bodyDone_ || n == 0) return std::size_t{0};
  if (continueNeeded_ && !continueSent_ && !replyStarted_) {
    continueSent_ = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec part = iov(k100);
    if (auto ec = sendAll(std::span<iovec>(&part, 1)); ec) {
      bodyErr_ = netError("write", ec);
      return std::unexpected(*bodyErr_);
    }
  }
  // A body that stops arriving ends its request: no byte for as long as a
  // header may take.
  setRecvTimeout(srv_->opts.readHeaderTimeout);
  SocketReader in(fd_, nullptr);
  for (;;) {
    parser_->setBodyTarget(p, n);
    ErrorCode ec;
    bhttp::read_some(in, buf_, *parser_, ec);
    const std::size_t got = parser_->bodyTaken();
    bodyRead_ += got;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (ec == asio::error::timed_out) {
        bodyErr_ = Error("http: request body read timed out");
        cancelRequest();
      } else if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                 ec == asio::error::eof) {
        bodyErr_ = Error(errUnexpectedEOF, "unexpected EOF");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        bodyErr_ = Error(fmt::format("http: malformed request body: {}", ec.message()));
      } else {
        bodyErr_ = netError("read", ec);
      }
      if (got > 0) return got;
      return std::unexpected(*bodyErr_);
    }
    if (parser_->is_done()) bodyDone_ = true;
    if (got > 0 || bodyDone_) return got;
  }
}

bool Conn::settleUnreadBody() {
  replyStarted_ = true;
  if (hijacked_) return true;
  if (bodyErr_) return false;
  if (bodyDone_) return true;
  // Without the go-ahead the client may never send the body.
  if (continueNeeded_ && !continueSent_) return false;
  if (tooLarge_) return false;
  if (bodyLength_ >= 0 && static_cast<std::uint64_t>(bodyLength_) - bodyRead_ >= kMaxPostHandlerReadBytes) {
    return false;
  }
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (total <= kMaxPostHandlerReadBytes) {
    auto n = bodyRead(scratch, sizeof scratch);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

Result<HijackedConn> Conn::hijack() {
  watch_.stop();
  {
    std::lock_guard lock(mu_);
    if (killed_ || owner_ != Owner::worker) return fail(errNetClosed, "use of closed network connection");
    owner_ = Owner::away;
  }
  // The new owner expects a plain blocking socket without time limits.
  setRecvTimeout(std::chrono::nanoseconds::zero());
  if (sendTimeoutSet_) {
    const timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    sendTimeoutSet_ = false;
  }
  setBlocking(true);
  std::string buffered(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  hijacked_ = true;
  const int fd = std::exchange(fd_, -1);
  srv_->workerEnded();
  srv_->untrack(shared_from_this());
  return HijackedConn(fd, std::move(buffered), remote_);
}

}  // namespace tolvane::base::http::internal
