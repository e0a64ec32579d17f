#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/http/cookie.h"
#include "base/log.h"

namespace tolvane::base::http {

const ErrorKind errServerClosed{"http: Server closed"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Protocol = asio::generic::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, Strand>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using ErrorCode = boost::system::error_code;

// A handler that leaves more than this of the request body unread gets its
// connection closed rather than drained.
constexpr std::size_t kMaxPostHandlerReadBytes = 256 * 1024;
// After a reply that leaves unread request bytes behind, the write side is
// shut first and the socket closed this much later, so the client reads the
// reply before a reset can destroy it.
constexpr auto kLingerDelay = std::chrono::milliseconds(500);
// Spare I/O threads: header parsing is cheap, handlers run elsewhere.
constexpr int kIoThreads = 2;
// Idle workers exit after this.
constexpr auto kWorkerIdle = std::chrono::seconds(60);

// ---- addresses ---------------------------------------------------------------

std::string formatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  switch (sa->sa_family) {
    case AF_INET: {
      auto* a = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    case AF_INET6: {
      auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        in_addr v4;
        std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
      }
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      if (a->sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE];
        host += '%';
        host += ::if_indextoname(a->sin6_scope_id, ifname) ? std::string(ifname)
                                                           : std::to_string(a->sin6_scope_id);
      }
      return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    case AF_UNIX:
      return "@";
    default:
      return "";
  }
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

Error netError(std::string_view op, const ErrorCode& ec) {
  if (ec == asio::error::eof) return Error(errEOF, "EOF");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(errNetClosed, "use of closed network connection");
  }
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(op, "", ec.value());
  return Error(fmt::format("{}: {}", op, ec.message()));
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "Date" values change once a second; format each second once per thread.
std::string_view currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cachedSecond) {
    cachedSecond = sec;
    cached = httpDate(now);
  }
  return cached;
}

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// ---- workers -------------------------------------------------------------------

// Threads for handlers: a task gets an idle worker or a new thread, so a
// handler that blocks never holds up another; workers idle for a minute exit.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool* pool = new WorkerPool();  // leaked: workers may outlive statics
    return *pool;
  }

  void submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Every queued task needs a distinct idle worker, or a new one.
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: the task waits for a busy worker to come free.
      log::printf("http: cannot start a worker thread: {}", e.what());
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kWorkerIdle, [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

}  // namespace

// ---- listeners -------------------------------------------------------------------

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      network_(std::move(o.network_)),
      address_(std::move(o.address_)),
      unixPath_(std::move(o.unixPath_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    network_ = std::move(o.network_);
    address_ = std::move(o.address_);
    unixPath_ = std::move(o.unixPath_);
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  }
  unixPath_.clear();
}

int Listener::releaseFd() {
  unixPath_.clear();
  return std::exchange(fd_, -1);
}

namespace internal {
struct ListenerAccess {
  static Listener make(int fd, std::string network, std::string address, std::string unixPath) {
    return Listener(fd, std::move(network), std::move(address), std::move(unixPath));
  }
};
}  // namespace internal

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  HostPort out;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    out.host.assign(addr.substr(1, close - 1));
    out.port.assign(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host.assign(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    out.port.assign(addr.substr(colon + 1));
  }
  return out;
}

Result<Listener> bindAndListen(int family, const sockaddr* sa, socklen_t len, bool dualStack,
                               const std::string& shown) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(Error::lastErrno(fmt::format("listen tcp {}: socket", shown)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("listen tcp {}: bind", shown), "", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("listen tcp {}: listen", shown), "", e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return internal::ListenerAccess::make(fd, "tcp", formatSockaddr(reinterpret_cast<sockaddr*>(&bound)), "");
}

}  // namespace

Result<Listener> listenTCP(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  unsigned port = 0;
  {
    const std::string& p = hp->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
      return fail(fmt::format("listen tcp: address {}: invalid port", addr));
    }
  }
  const std::string shown(addr);

  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, else IPv4 alone.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    auto l = bindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true, shown);
    if (l || !(l.error().hasErrno(EAFNOSUPPORT) || l.error().hasErrno(EADDRNOTAVAIL) ||
               l.error().hasErrno(EPROTONOSUPPORT))) {
      return l;
    }
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    return bindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, shown);
  }

  sockaddr_in a4{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    return bindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, shown);
  }
  sockaddr_in6 a6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return bindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, false, shown);
  }
  // A name: take its first IPv4 address, else its first address.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res); rc != 0) {
    return fail(fmt::format("listen tcp: lookup {}: {}", hp->host,
                            rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc)));
  }
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  int family = pick->ai_family;
  ::freeaddrinfo(res);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return bindAndListen(family, reinterpret_cast<sockaddr*>(&ss), len, false, shown);
}

Result<Listener> listenUnix(std::string_view path) {
  const std::string op = fmt::format("listen unix {}", path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return fail(Error::fromErrno(op + ": bind", "", EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::lastErrno(op + ": socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(op + ": bind", "", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return fail(Error::fromErrno(op + ": listen", "", e));
  }
  return internal::ListenerAccess::make(fd, "unix", std::string(path), std::string(path));
}

// ---- the server ------------------------------------------------------------------

namespace internal {

class Conn;
class AcceptLoop;

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o), work(ioc.get_executor()) {
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  Result<> serve(Listener l);
  Result<> shutdown(const Context& ctx);
  void close();
  void destroy();

  void newConn(Socket sock);
  void untrack(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  void handlerStarted() {
    std::lock_guard lock(mu);
    ++activeHandlers;
  }
  void handlerEnded() {
    std::lock_guard lock(mu);
    --activeHandlers;
    cv.notify_all();
  }
  bool shuttingDown() const { return shuttingDownFlag.load(std::memory_order_acquire); }

  const Handler handler;
  const ServerOptions opts;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<bool> shuttingDownFlag{false};
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<AcceptLoop>> listeners;
  std::size_t activeHandlers = 0;
};

// One server connection. Everything but the handler runs on the
// connection's strand; the handler's thread reaches the socket only by
// posting an operation to the strand and waiting for it (`await`), so the
// socket is never used from two threads at once.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerImpl> srv, Socket sock, std::string remote)
      : srv_(std::move(srv)), sock_(std::move(sock)), timer_(sock_.get_executor()), remote_(std::move(remote)) {}

  // Strand side.
  void start();
  void closeNow();
  // From any thread.
  void postCloseIfIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::idle) self->closeNow();
    });
  }
  void postCloseNow() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }
  Strand executor() { return sock_.get_executor(); }

  // Handler side (the worker thread).
  void runHandler();
  Result<std::size_t> bodyRead(char* p, std::size_t n);
  void bodyTooLarge() { tooLarge_ = true; }
  // Deals with a body the handler left unread before the reply starts;
  // false when the connection cannot be reused.
  bool settleUnreadBody();
  Result<HijackedConn> hijack();
  template <class Buffers>
  ErrorCode writeAll(const Buffers& bufs) {
    return await([&](auto done) { asio::async_write(sock_, bufs, std::move(done)); }).first;
  }
  const std::string& remote() const { return remote_; }
  ServerImpl& server() { return *srv_; }

 private:
  enum class Phase { idle, header, active, closing, closed, hijacked };

  template <class Start>
  std::pair<ErrorCode, std::size_t> await(Start&& start);

  void startReadWait();
  void onReadable(const ErrorCode& ec);
  void beginHeader();
  void onHeader(const ErrorCode& ec);
  void dispatch();
  void afterRequest(bool keepAlive, bool linger);
  void startWatch();
  void replyAndClose(std::string_view status, std::string_view body);
  void lingerClose();
  void armTimer(std::chrono::nanoseconds d, bool headerDeadline);
  void cancelTimer() {
    ++timerGen_;
    timer_.cancel();
    timerArmed_ = false;
  }
  void cancelRequest() { reqCancel_(); }

  std::shared_ptr<ServerImpl> srv_;
  Socket sock_;
  Timer timer_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remote_;

  // Strand state.
  Phase phase_ = Phase::idle;
  bool readWait_ = false;
  bool timerArmed_ = false;
  std::uint64_t timerGen_ = 0;
  std::function<void()> pendingHijack_;
  CancelFunc reqCancel_;
  std::atomic<bool> peerGone_{false};

  // The request being handled; written on the strand before the worker
  // starts, then owned by the worker.
  std::optional<Request> req_;

  // Handler-thread state of the request body.
  bool bodyDone_ = false;
  std::optional<Error> bodyErr_;
  std::int64_t bodyLength_ = 0;  // -1: chunked
  std::uint64_t bodyRead_ = 0;
  bool tooLarge_ = false;
  bool continueNeeded_ = false;
  bool continueSent_ = false;
  bool replyStarted_ = false;
  bool hijacked_ = false;

  // The handler thread's wait for strand operations.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool waitDone_ = false;
  ErrorCode waitEc_;
  std::size_t waitN_ = 0;
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Result<std::size_t> readSome(char* buf, std::size_t n) override { return c_->bodyRead(buf, n); }
  void noteTooLarge() override { c_->bodyTooLarge(); }

 private:
  std::shared_ptr<Conn> c_;
};

// The server's own ResponseWriter: buffers, frames and sends the reply.
class ConnWriter final : public ResponseWriter, public Flusher, public Hijacker {
 public:
  ConnWriter(Conn& c, Request& r) : c_(c), req_(r), isHead_(r.method() == "HEAD") {
    if (r.protoMinor() == 0) {
      closeAfter_ = !headerHasToken(r.headers(), "Connection", "keep-alive");
    } else {
      closeAfter_ = headerHasToken(r.headers(), "Connection", "close");
    }
  }

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Result<std::size_t> write(std::string_view data) override;
  Flusher* flusher() override { return this; }
  Hijacker* hijacker() override { return this; }
  void flush() override;
  Result<HijackedConn> hijack() override;

  void finish();
  void panic(std::string_view what);
  bool keepAlive() const { return !closeAfter_; }
  bool linger() const { return linger_; }

 private:
  Result<> sendOut(bool final, std::string_view extra);
  void buildHead(bool final, std::string_view firstBytes);

  Conn& c_;
  Request& req_;
  const bool isHead_;
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool linger_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<Error> writeErr_;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string buf_;
  std::string head_;
};

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(ServerImpl& srv, std::string shown, std::string unixPath)
      : srv_(srv),
        strand_(asio::make_strand(srv.ioc)),
        acceptor_(strand_),
        retry_(strand_),
        shown_(std::move(shown)),
        unixPath_(std::move(unixPath)) {}

  Result<> open(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int family = ss.ss_family;
    ErrorCode ec;
    acceptor_.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(netError("listen", ec));
    }
    return {};
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->closing_ = true;
      ErrorCode ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
      if (!self->unixPath_.empty()) ::unlink(self->unixPath_.c_str());
    });
  }

  // Blocks until the loop ends; its result.
  Result<> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  void accept() {
    if (closing_) return finish(fail(errServerClosed, "http: Server closed"));
    acceptor_.async_accept(asio::make_strand(srv_.ioc),
                           [self = shared_from_this()](const ErrorCode& ec, Socket sock) {
                             self->onAccept(ec, std::move(sock));
                           });
  }

  void onAccept(const ErrorCode& ec, Socket sock) {
    if (closing_) return finish(fail(errServerClosed, "http: Server closed"));
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) return accept();
      bool temporary = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                       ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      if (!temporary) {
        ErrorCode ignored;
        acceptor_.close(ignored);
        if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
        return finish(fail(Error::wrapPrefix(fmt::format("accept {}", shown_), netError("accept", ec))));
      }
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      log::printf("http: Accept error: {}; retrying in {}", netError("accept", ec), formatDuration(backoff_));
      retry_.expires_after(backoff_);
      retry_.async_wait([self = shared_from_this()](const ErrorCode&) { self->accept(); });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    srv_.newConn(std::move(sock));
    accept();
  }

  void finish(Result<> r) {
    std::lock_guard lock(mu_);
    if (!result_) result_ = std::move(r);
    cv_.notify_all();
  }

  ServerImpl& srv_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::string shown_;
  std::string unixPath_;
  bool closing_ = false;
  std::chrono::milliseconds backoff_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> result_;
};

// ---- ServerImpl ------------------------------------------------------------------

Result<> ServerImpl::serve(Listener l) {
  std::string path = l.unixPath();
  std::string shown = l.network() + " " + l.address();
  int fd = l.releaseFd();
  if (fd < 0) return fail("http: serve of a closed listener");
  auto loop = std::make_shared<AcceptLoop>(*this, std::move(shown), path);
  if (auto ok = loop->open(fd); !ok) return ok;
  {
    std::lock_guard lock(mu);
    if (shuttingDown()) {
      loop->close();
      return fail(errServerClosed, "http: Server closed");
    }
    listeners.push_back(loop);
  }
  loop->start();
  auto result = loop->wait();
  {
    std::lock_guard lock(mu);
    std::erase(listeners, loop);
    cv.notify_all();
  }
  return result;
}

void ServerImpl::newConn(Socket sock) {
  int fd = sock.native_handle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Notice peers that vanished without a word while their connection idles.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int secs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(sock), peerAddress(fd));
  {
    std::lock_guard lock(mu);
    if (shuttingDown()) return;  // the socket closes with `conn`
    conns.insert(conn);
  }
  asio::post(conn->executor(), [conn] { conn->start(); });
}

Result<> ServerImpl::shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<AcceptLoop>> ls;
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::lock_guard lock(mu);
    shuttingDownFlag.store(true, std::memory_order_release);
    ls = listeners;
    cs.assign(conns.begin(), conns.end());
  }
  for (auto& l : ls) l->close();
  // Connections busy with a request close themselves once it is answered.
  for (auto& c : cs) c->postCloseIfIdle();
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  for (;;) {
    if (conns.empty() && listeners.empty()) return {};
    if (ctx.done()) {
      auto err = ctx.err();
      return fail(err ? *err : Error("context canceled"));
    }
    cv.wait(lock);
  }
}

void ServerImpl::close() {
  std::vector<std::shared_ptr<AcceptLoop>> ls;
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::lock_guard lock(mu);
    closed = true;
    shuttingDownFlag.store(true, std::memory_order_release);
    ls = listeners;
    cs.assign(conns.begin(), conns.end());
  }
  for (auto& l : ls) l->close();
  for (auto& c : cs) c->postCloseNow();
}

void ServerImpl::destroy() {
  close();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return activeHandlers == 0 && conns.empty(); });
  }
  work.reset();
  for (auto& t : threads) t.join();
  threads.clear();
}


// ---- Conn: the strand side -----------------------------------------------------------

void Conn::start() {
  // The first request's header must arrive within the limit from acceptance.
  armTimer(srv_->opts.readHeaderTimeout, true);
  phase_ = Phase::idle;
  startReadWait();
}

void Conn::armTimer(std::chrono::nanoseconds d, bool headerDeadline) {
  if (d <= std::chrono::nanoseconds::zero()) return;  // no header deadline configured
  auto gen = ++timerGen_;
  timerArmed_ = true;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen, headerDeadline](const ErrorCode& ec) {
    if (ec || gen != self->timerGen_) return;
    self->timerArmed_ = false;
    if (headerDeadline) {
      if (self->phase_ == Phase::idle || self->phase_ == Phase::header) self->closeNow();
    } else if (self->phase_ == Phase::closing) {
      self->closeNow();
    }
  });
}

void Conn::startReadWait() {
  readWait_ = true;
  sock_.async_wait(Socket::wait_read,
                   [self = shared_from_this()](const ErrorCode& ec) { self->onReadable(ec); });
}

// One readiness wait serves three purposes: waiting for the next request on
// an idle connection, noticing a client that went away while its handler
// runs, and being cancelled for a take-over.
void Conn::onReadable(const ErrorCode& ec) {
  readWait_ = false;
  if (pendingHijack_) {
    auto finish = std::move(pendingHijack_);
    pendingHijack_ = nullptr;
    finish();
    return;
  }
  switch (phase_) {
    case Phase::idle:
      if (ec) return closeNow();
      if (!timerArmed_) armTimer(srv_->opts.readHeaderTimeout, true);
      beginHeader();
      return;
    case Phase::active: {
      if (ec) return;
      char c;
      ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request is already coming: stop watching
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return startReadWait();
      peerGone_ = true;
      cancelRequest();
      return;
    }
    default:
      return;
  }
}

void Conn::beginHeader() {
  phase_ = Phase::header;
  parser_.emplace();
  // The limit is meant for header fields; leave slack for the request line.
  std::size_t limit = (srv_->opts.maxHeaderBytes == 0 ? std::size_t{1} << 20 : srv_->opts.maxHeaderBytes) + 4096;
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onHeader(ec); });
}

void Conn::onHeader(const ErrorCode& ec) {
  if (phase_ != Phase::header) return;
  cancelTimer();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      return replyAndClose("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    }
    bool protocolError = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (protocolError) return replyAndClose("400 Bad Request", "400 Bad Request");
    return closeNow();  // the client went away or timed out: nobody to answer
  }
  dispatch();
}

void Conn::dispatch() {
  auto& msg = parser_->get();
  Request req;
  req.setMethod(std::string(msg.method_string()));
  if (!req.setTarget(msg.target())) return replyAndClose("400 Bad Request", "400 Bad Request");
  unsigned version = msg.version();
  if (version != 10 && version != 11) {
    return replyAndClose("505 HTTP Version Not Supported", "505 HTTP Version Not Supported");
  }
  req.setProtoMinor(static_cast<int>(version % 10));
  for (const auto& f : msg) req.headers().add(f.name_string(), f.value());
  auto hosts = req.headers().values("Host");
  if (hosts.size() > 1) return replyAndClose("400 Bad Request", "400 Bad Request: too many Host headers");
  if (hosts.empty() && version == 11 && req.host().empty()) {
    return replyAndClose("400 Bad Request", "400 Bad Request: missing required Host header");
  }
  if (req.host().empty() && !hosts.empty()) req.setHost(std::string(hosts.front()));

  bodyDone_ = parser_->is_done();
  bodyErr_.reset();
  bodyRead_ = 0;
  tooLarge_ = false;
  continueSent_ = false;
  replyStarted_ = false;
  hijacked_ = false;
  continueNeeded_ = false;
  if (auto expect = req.headers().get("Expect"); !expect.empty()) {
    if (version != 11 || !equalFold(expect, "100-continue")) {
      return replyAndClose("417 Expectation Failed", "417 Expectation Failed");
    }
    continueNeeded_ = !bodyDone_;
  }
  if (parser_->chunked()) {
    bodyLength_ = -1;
  } else {
    auto cl = parser_->content_length();
    bodyLength_ = cl ? static_cast<std::int64_t>(*cl) : 0;
  }
  req.setContentLength(bodyLength_);
  req.setBodySource(std::make_unique<ConnBody>(shared_from_this()));
  req.setRemoteAddr(remote_);
  auto [ctx, cancel] = withCancel(Context::background());
  req.setContext(std::move(ctx));
  reqCancel_ = cancel;
  req_.emplace(std::move(req));

  phase_ = Phase::active;
  srv_->handlerStarted();
  WorkerPool::instance().submit([self = shared_from_this()] { self->runHandler(); });
  if (bodyDone_) startReadWait();
}

void Conn::afterRequest(bool keepAlive, bool linger) {
  reqCancel_ = CancelFunc();
  if (phase_ != Phase::active) return;  // closed while the handler ran
  if (!keepAlive || peerGone_ || srv_->shuttingDown()) {
    if (linger) return lingerClose();
    return closeNow();
  }
  parser_.reset();
  phase_ = Phase::idle;
  if (buf_.size() > 0) {
    armTimer(srv_->opts.readHeaderTimeout, true);
    beginHeader();
  } else if (!readWait_) {
    startReadWait();
  }
  // Otherwise the watch still pending doubles as the wait for the next request.
}

void Conn::startWatch() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::active && !self->readWait_ && !self->pendingHijack_ && !self->peerGone_) {
      self->startReadWait();
    }
  });
}

void Conn::replyAndClose(std::string_view status, std::string_view body) {
  phase_ = Phase::closing;
  auto msg = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, body));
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
  if (phase_ == Phase::closed || phase_ == Phase::hijacked) return;
  bool wasActive = phase_ == Phase::active;
  phase_ = Phase::closed;
  cancelTimer();
  ErrorCode ec;
  sock_.shutdown(Socket::shutdown_both, ec);
  sock_.close(ec);
  if (wasActive) cancelRequest();
  srv_->untrack(shared_from_this());
}

// ---- Conn: the handler side ------------------------------------------------------------

template <class Start>
std::pair<ErrorCode, std::size_t> Conn::await(Start&& start) {
  {
    std::lock_guard lock(waitMu_);
    waitDone_ = false;
  }
  asio::post(sock_.get_executor(), [this, self = shared_from_this(), &start] {
    start([this, self](const ErrorCode& ec, std::size_t n) {
      std::lock_guard lock(waitMu_);
      waitEc_ = ec;
      waitN_ = n;
      waitDone_ = true;
      waitCv_.notify_one();
    });
  });
  std::unique_lock lock(waitMu_);
  waitCv_.wait(lock, [this] { return waitDone_; });
  return {waitEc_, waitN_};
}

void Conn::runHandler() {
  bool keep = false;
  bool linger = false;
  {
    Request& req = *req_;
    ConnWriter w(*this, req);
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
  cancelRequest();
  req_.reset();
  if (hijacked_) return;  // the strand no longer owns anything of this connection
  asio::post(sock_.get_executor(),
             [self = shared_from_this(), keep, linger] { self->afterRequest(keep, linger); });
  srv_->handlerEnded();
}

Result<std::size_t> Conn::bodyRead(char* p, std::size_t n) {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (bodyErr_) return std::unexpected(*bodyErr_);
  if (bodyDone_ || n == 0) return std::size_t{0};
  if (continueNeeded_ && !continueSent_ && !replyStarted_) {
    continueSent_ = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = writeAll(asio::buffer(k100.data(), k100.size())); ec) {
      bodyErr_ = netError("write", ec);
      return std::unexpected(*bodyErr_);
    }
  }
  for (;;) {
    auto [ec, unused] = await([&](auto done) {
      auto& body = parser_->get().body();
      body.data = p;
      body.size = n;
      body.more = true;
      bhttp::async_read_some(sock_, buf_, *parser_, std::move(done));
    });
    (void)unused;
    std::size_t got = n - parser_->get().body().size;
    bodyRead_ += got;
    ErrorCode err = ec == bhttp::error::need_buffer ? ErrorCode{} : ec;
    if (err) {
      if (err == bhttp::error::partial_message || err == bhttp::error::end_of_stream || err == asio::error::eof) {
        bodyErr_ = Error(errUnexpectedEOF, "unexpected EOF");
      } else if (err.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        bodyErr_ = Error(fmt::format("http: malformed request body: {}", err.message()));
      } else {
        bodyErr_ = netError("read", err);
      }
      if (got > 0) return got;
      return std::unexpected(*bodyErr_);
    }
    if (parser_->is_done()) {
      bodyDone_ = true;
      startWatch();
    }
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
  std::optional<Result<HijackedConn>> out;
  await([&](auto done) {
    auto finish = [this, &out, done]() mutable {
      if (phase_ != Phase::active) {
        out = fail(errNetClosed, "use of closed network connection");
        done(ErrorCode{}, 0);
        return;
      }
      cancelTimer();
      ErrorCode ec;
      int fd = sock_.release(ec);
      if (ec) {
        out = fail(netError("hijack", ec));
        done(ErrorCode{}, 0);
        return;
      }
      phase_ = Phase::hijacked;
      // Asio left the descriptor non-blocking; the new owner expects a plain socket.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::string buffered(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
      out.emplace(HijackedConn(fd, std::move(buffered), remote_));
      srv_->untrack(shared_from_this());
      done(ErrorCode{}, 0);
    };
    if (readWait_) {
      pendingHijack_ = std::move(finish);
      ErrorCode ec;
      sock_.cancel(ec);
    } else {
      finish();
    }
  });
  if (out->has_value()) {
    hijacked_ = true;
    srv_->handlerEnded();
  }
  return std::move(*out);
}

// ---- ConnWriter ------------------------------------------------------------------------

void ConnWriter::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  if (hijacked_) {
    log::print("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  if (auto cl = header_.get("Content-Length"); !cl.empty()) {
    std::int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      log::printf("http: invalid Content-Length of \"{}\"", cl);
      header_.del("Content-Length");
    }
  }
}

Result<std::size_t> ConnWriter::write(std::string_view data) {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) return std::size_t{0};
  if (!bodyAllowedForStatus(status_)) return fail(errBodyNotAllowed, std::string(errBodyNotAllowed.name));
  if (writeErr_) return std::unexpected(*writeErr_);
  if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_)) {
    return fail(errContentLength, std::string(errContentLength.name));
  }
  written_ += data.size();
  if (isHead_) return data.size();
  if (buf_.size() + data.size() <= kReplyBufferBytes) {
    buf_.append(data);
    return data.size();
  }
  if (auto ok = sendOut(false, data); !ok) return std::unexpected(ok.error());
  return data.size();
}

void ConnWriter::flush() {
  if (hijacked_ || writeErr_) return;
  if (!wroteHeader_) writeHeader(200);
  if (!committed_ || !buf_.empty()) (void)sendOut(false, {});
}

Result<HijackedConn> ConnWriter::hijack() {
  if (hijacked_) return fail(errHijacked, "http: connection has been hijacked");
  if (wroteHeader_ || committed_) return fail("http: cannot take over a connection whose reply was started");
  auto conn = c_.hijack();
  if (conn) hijacked_ = true;
  return conn;
}

void ConnWriter::finish() {
  if (hijacked_) return;
  if (aborted_) {
    closeAfter_ = true;
    return;
  }
  if (!wroteHeader_) writeHeader(200);
  if (writeErr_) {
    closeAfter_ = true;
    return;
  }
  (void)sendOut(true, {});
  if (declared_ >= 0 && !isHead_ && bodyAllowedForStatus(status_) &&
      written_ < static_cast<std::uint64_t>(declared_)) {
    closeAfter_ = true;  // the client still waits for bytes that will never come
  }
}

void ConnWriter::panic(std::string_view what) {
  log::printf("http: panic serving {}: {}", c_.remote(), what);
  if (hijacked_) return;
  closeAfter_ = true;
  if (committed_) {
    aborted_ = true;  // cut the reply short so the client sees it broke
    return;
  }
  header_.clear();
  buf_.clear();
  wroteHeader_ = false;
  status_ = 200;
  declared_ = -1;
  written_ = 0;
  httpError(*this, statusText(500), 500);
}

Result<> ConnWriter::sendOut(bool final, std::string_view extra) {
  std::array<asio::const_buffer, 6> bufs;
  std::size_t nb = 0;
  if (!committed_) {
    buildHead(final, buf_.empty() ? extra : std::string_view(buf_));
    bufs[nb++] = asio::buffer(head_);
  }
  char sizeLine[24];
  std::size_t bodyLen = buf_.size() + extra.size();
  if (bodyLen > 0) {
    if (chunked_) {
      auto r = fmt::format_to_n(sizeLine, sizeof sizeLine, "{:x}\r\n", bodyLen);
      bufs[nb++] = asio::buffer(sizeLine, r.size);
    }
    if (!buf_.empty()) bufs[nb++] = asio::buffer(buf_);
    if (!extra.empty()) bufs[nb++] = asio::buffer(extra.data(), extra.size());
    if (chunked_) bufs[nb++] = asio::buffer("\r\n", 2);
  }
  if (final && chunked_) bufs[nb++] = asio::buffer("0\r\n\r\n", 5);
  if (nb == 0) return {};
  auto ec = c_.writeAll(std::span<const asio::const_buffer>(bufs.data(), nb));
  buf_.clear();
  if (ec) {
    writeErr_ = netError("write", ec);
    closeAfter_ = true;
    return std::unexpected(*writeErr_);
  }
  return {};
}

void ConnWriter::buildHead(bool final, std::string_view firstBytes) {
  committed_ = true;
  if (!c_.settleUnreadBody()) {
    closeAfter_ = true;
    linger_ = true;
  }
  if (c_.server().shuttingDown()) closeAfter_ = true;
  if (headerHasToken(header_, "Connection", "close")) closeAfter_ = true;
  header_.del("Transfer-Encoding");
  if (bodyAllowedForStatus(status_)) {
    if (isHead_) {
      if (final && declared_ < 0 && written_ > 0) header_.set("Content-Length", std::to_string(written_));
    } else if (declared_ >= 0) {
      // The handler's own length frames the body.
    } else if (final) {
      header_.set("Content-Length", std::to_string(buf_.size()));
    } else if (req_.protoMinor() >= 1) {
      chunked_ = true;
      header_.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0 without a length: the body ends with the connection
    }
    if (!firstBytes.empty() && !header_.has("Content-Type") && !header_.has("Content-Encoding")) {
      header_.set("Content-Type", detectContentType(firstBytes));
    }
  }
  if (closeAfter_) {
    header_.set("Connection", "close");
  } else if (req_.protoMinor() == 0) {
    header_.set("Connection", "keep-alive");
  }
  if (!header_.has("Date")) header_.set("Date", currentDate());

  head_.clear();
  head_.reserve(256);
  head_.append(req_.protoMinor() == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head_.append(std::to_string(status_)).push_back(' ');
  if (auto text = statusText(status_); !text.empty()) {
    head_.append(text);
  } else {
    head_.append("status code ").append(std::to_string(status_));
  }
  head_.append("\r\n");
  for (const auto& f : header_) {
    if (!validHeaderName(f.key)) continue;
    head_.append(f.key).append(": ");
    for (char ch : f.value) head_.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    head_.append("\r\n");
  }
  head_.append("\r\n");
}

}  // namespace internal

// ---- Server ----------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<internal::ServerImpl>(std::move(handler), options)) {}

Server::~Server() { impl_->destroy(); }

Result<> Server::serve(Listener listener) {
  auto impl = impl_;
  return impl->serve(std::move(listener));
}

Result<> Server::shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

void Server::close() { impl_->close(); }

}  // namespace tolvane::base::http
