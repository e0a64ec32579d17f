/*
 * This code opens listening sockets and runs the loop that accepts connections from them.
 * `listenTCP` and `listenUnix` turn an address into a `Listener`, which owns the descriptor and,
 * for a Unix socket, the file on disk. An `AcceptLoop` takes over such a descriptor with `open`,
 * then `start` begins accepting and each connection is handed to the server. Its state is touched
 * on one strand, so it needs no lock; only the final result, which `wait` blocks for, is guarded
 * by a mutex. Running out of descriptors slows the loop but does not end it.
 */
#include "base/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/http/accept_loop.h"
#include "base/http/server.h"
#include "base/http/server_impl.h"
#include "base/log.h"
#include "base/text/duration.h"

namespace tolvane::base::http {

namespace {

// Gives "host:port", with brackets around an IPv6 host. A Unix socket gives "@" whatever its path,
// and an unknown family gives an empty string.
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
      // A socket that takes both families reports IPv4 peers as mapped IPv6 addresses. The last
      // four of the 16 bytes are the IPv4 address, so the peer is shown in the same form as on a
      // plain IPv4 socket.
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        in_addr v4;
        std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
      }
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      // A link-local address is ambiguous without its interface. The name is appended after '%',
      // or the number when the interface has no name any more.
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

}  // namespace

// ---- listeners -------------------------------------------------------------------

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      network_(std::move(o.network_)),
      address_(std::move(o.address_)),
      unixPath_(std::move(o.unixPath_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check a self-assignment would close the very descriptor it is meant to keep.
  if (this != &o) {
    close();
    // Leaves -1 behind, so the destructor of `o` neither closes the descriptor nor removes the
    // socket file.
    fd_ = std::exchange(o.fd_, -1);
    network_ = std::move(o.network_);
    address_ = std::move(o.address_);
    unixPath_ = std::move(o.unixPath_);
  }
  return *this;
}

Listener::~Listener() { close(); }

// Can be called repeatedly. The socket file is removed only while the descriptor is still owned,
// so an object that was moved from or released leaves it alone.
void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  }
  unixPath_.clear();
}

int Listener::releaseFd() {
  // The caller takes over the socket file together with the descriptor. The path is wiped here, so
  // it has to be read before this call.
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

// Splits at the port colon without looking at the port's digits, which `listenTCP` checks. An
// empty host is accepted and later means every interface.
Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  HostPort out;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    // For "[h]:80" the bracket closes at index 2, so the host is the one character from index 1
    // and the port starts at index 4.
    out.host.assign(addr.substr(1, close - 1));
    out.port.assign(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host.assign(addr.substr(0, colon));
    // The split was made at the last colon, so another one in the host means an IPv6 address
    // without brackets, where the port cannot be told from the address.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    out.port.assign(addr.substr(colon + 1));
  }
  return out;
}

// Shared last step of every TCP case. `shown` is the address as the caller wrote it and is used
// only in error messages.
Result<Listener> bindAndListen(int family, const sockaddr* sa, socklen_t len, bool dualStack,
                               const std::string& shown) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(Error::lastErrno(fmt::format("listen tcp {}: socket", shown)));
  // Lets a restarted server bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Set explicitly either way, because the default depends on the system's configuration.
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    // Saved first, since `close` may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("listen tcp {}: bind", shown), "", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("listen tcp {}: listen", shown), "", e));
  }
  // The address is read back from the socket because port 0 lets the kernel choose; the listener
  // then reports the real port.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return internal::ListenerAccess::make(fd, "tcp", formatSockaddr(reinterpret_cast<sockaddr*>(&bound)), "");
}

}  // namespace

// Tries the host as empty, then as an IPv4 literal, an IPv6 literal and last as a name, so a
// literal never causes a lookup.
Result<Listener> listenTCP(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  unsigned port = 0;
  {
    const std::string& p = hp->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // `from_chars` stops at the first non-digit, so "80x" is caught by `end` and "70000" by the
    // limit. Port 0 passes.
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
    // Falls back only when the machine has no usable IPv6. Other errors, such as a port already in
    // use, are returned, since retrying with IPv4 would hide them.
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
  // Restricting the type gives one entry per address instead of one for each socket type.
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
  // `pick` points into the list, so the address is copied out before the list is freed.
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  int family = pick->ai_family;
  ::freeaddrinfo(res);
  // The lookup was made without a service, so the port still has to be filled in, at the place the
  // family dictates.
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
  // One byte must remain for the terminating zero, which the zeroed struct supplies. With a
  // `sun_path` of 108 bytes, the longest path is 107.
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
  // By now `bind` has created the socket file, so a failure here removes it. A failed `bind`
  // leaves the path alone, because whatever is there was not created by this call.
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return fail(Error::fromErrno(op + ": listen", "", e));
  }
  // The path is passed twice: once as the address to show and once as the file that `close`
  // removes.
  return internal::ListenerAccess::make(fd, "unix", std::string(path), std::string(path));
}

// ---- accepting ---------------------------------------------------------------------

namespace internal {

// Gives an empty string when the peer address cannot be read, for example because the peer has
// already gone.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Acceptor and retry timer share one strand, so their handlers never overlap even with several I/O
// threads. The spare descriptor is held in reserve for `refuseNewest`, which gives it up when the
// table is full.
AcceptLoop::AcceptLoop(ServerImpl& srv, std::string shown, std::string unixPath)
    : srv_(srv),
      strand_(asio::make_strand(ioContext())),
      acceptor_(strand_),
      retry_(strand_),
      shown_(std::move(shown)),
      unixPath_(std::move(unixPath)),
      spareFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

AcceptLoop::~AcceptLoop() {
  if (spareFd_ >= 0) ::close(spareFd_);
}

// Takes ownership of `fd` in either outcome: on failure it is closed here. The family is asked
// from the socket itself, so the same code serves TCP and Unix listeners.
Result<> AcceptLoop::open(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  family_ = ss.ss_family;
  ErrorCode ec;
  acceptor_.assign(Protocol(family_, family_ == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(netError("listen", ec));
  }
  return {};
}

void AcceptLoop::start() {
  // The posted handler holds a strong reference, so the loop must already be owned by a
  // shared_ptr.
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
}

void AcceptLoop::close() {
  asio::post(strand_, [self = shared_from_this()] {
    // Set before anything is cancelled. The pending accept or timer handler runs later on the same
    // strand, sees the flag and calls `finish`, which releases `wait`.
    self->closing_ = true;
    ErrorCode ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
    if (!self->unixPath_.empty()) ::unlink(self->unixPath_.c_str());
  });
}

// Blocks the calling thread until the loop has ended. The result is copied, so several callers can
// each get it.
Result<> AcceptLoop::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void AcceptLoop::accept() {
  if (closing_) return finish(fail(errServerClosed, "http: Server closed"));
  // Each connection gets a strand of its own and so runs independently of the others and of this
  // loop. Only one accept is outstanding at a time.
  acceptor_.async_accept(asio::make_strand(ioContext()),
                         [self = shared_from_this()](const ErrorCode& ec, Socket sock) {
                           self->onAccept(ec, std::move(sock));
                         });
}

// Gives up the spare descriptor to make room for one accept, closes that connection at once and
// takes the spare back. The client sees a closed connection instead of waiting in the queue.
AcceptLoop::Refusal AcceptLoop::refuseNewest() {
  if (spareFd_ < 0) return Refusal::failed;
  ::close(spareFd_);
  spareFd_ = -1;
  const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  // Kept before the calls below can change errno.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  // Another thread may have taken the free slot, leaving -1. Later calls then report failure until
  // `onAccept` has reopened the spare.
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return Refusal::refused;
  // A full table fails an accept before it looks for a connection, so there
  // may have been none to refuse.
  return err == EAGAIN || err == EWOULDBLOCK ? Refusal::nonePending : Refusal::failed;
}

void AcceptLoop::onAccept(const ErrorCode& ec, Socket sock) {
  if (closing_) return finish(fail(errServerClosed, "http: Server closed"));
  if (ec) {
    // The connection vanished before it was accepted or a signal came in between; neither says
    // anything about the listener, so the next accept follows at once.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) return accept();
    // The process limit and the system-wide limit are separate errors, and both count as a full
    // table.
    const bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    if (outOfDescriptors) {
      // Logged once for each shortage; the flag is cleared by the next successful accept.
      if (!reportedFull_) {
        reportedFull_ = true;
        log::printf("http: Accept error: {}; refusing new connections until descriptors are free",
                    netError("accept", ec));
      }
      switch (refuseNewest()) {
        case Refusal::refused:
          return accept();
        case Refusal::nonePending:
          // With a full table a new accept would fail at once even without a client, and the loop
          // would spin. Waiting until the socket is readable puts it to sleep until a connection
          // is there.
          acceptor_.async_wait(Acceptor::wait_read, [self = shared_from_this()](const ErrorCode&) { self->accept(); });
          return;
        case Refusal::failed:
          break;
      }
    }
    const bool temporary = outOfDescriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    // Any other error is final: the loop closes the socket, removes its file and reports the cause
    // through `wait`.
    if (!temporary) {
      ErrorCode ignored;
      acceptor_.close(ignored);
      if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
      return finish(fail(Error::wrapPrefix(fmt::format("accept {}", shown_), netError("accept", ec))));
    }
    // The delay doubles from 5 ms: 10, 20 and so on up to 640, then stays at 1000. A successful
    // accept sets it back to 0.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    if (!outOfDescriptors) {
      log::printf("http: Accept error: {}; retrying in {}", netError("accept", ec), text::formatDuration(backoff_));
    }
    retry_.expires_after(backoff_);
    // The error code is ignored because a cancelled timer has to reach `accept` too, where
    // `closing_` ends the loop.
    retry_.async_wait([self = shared_from_this()](const ErrorCode&) { self->accept(); });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  reportedFull_ = false;
  // Recovers the spare if reopening it failed during a shortage.
  if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string remote = peerAddress(sock.native_handle());
  srv_.newConn(std::move(sock), std::move(remote), family_);
  accept();
}

void AcceptLoop::finish(Result<> r) {
  std::lock_guard lock(mu_);
  // The first result stands, so a later call cannot replace the error that ended the loop.
  if (!result_) result_ = std::move(r);
  cv_.notify_all();
}

}  // namespace internal

}  // namespace tolvane::base::http
