#include "base/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/http/accept_loop.h"
#include "base/http/server_impl.h"

namespace tolvane::base::http {

const ErrorKind errServerClosed{"http: Server closed"};

namespace internal {

namespace {

// The limit is meant for header fields; leave slack for the request line.
std::size_t headerLimitOf(const ServerOptions& o) {
  return (o.maxHeaderBytes == 0 ? std::size_t{1} << 20 : o.maxHeaderBytes) + 4096;
}

}  // namespace

ServerImpl::ServerImpl(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(o), headerLimit_(headerLimitOf(o)) {}

Result<> ServerImpl::serve(Listener l) {
  std::string path = l.unixPath();
  std::string shown = l.network() + " " + l.address();
  const int fd = l.releaseFd();
  if (fd < 0) return fail("http: serve of a closed listener");
  auto loop = std::make_shared<AcceptLoop>(*this, std::move(shown), path);
  if (auto ok = loop->open(fd); !ok) return ok;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown()) {
      loop->close();
      return fail(errServerClosed, "http: Server closed");
    }
    listeners_.push_back(loop);
  }
  loop->start();
  auto result = loop->wait();
  {
    std::lock_guard lock(mu_);
    std::erase(listeners_, loop);
    cv_.notify_all();
  }
  return result;
}

void ServerImpl::newConn(Socket sock, std::string remote, int family) {
  const int fd = sock.native_handle();
  if (family == AF_INET || family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Notice peers that vanished without a word while their connection idles.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int secs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(sock), std::move(remote), family);
  {
    std::lock_guard lock(mu_);
    if (shuttingDown()) return;  // the socket closes with `conn`
    conns_.insert(conn);
  }
  // Already on the connection's strand: the acceptor made the socket there.
  asio::post(conn->executor(), [conn] { conn->start(); });
}

void ServerImpl::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
  cv_.notify_all();
}

void ServerImpl::workerStarted() {
  std::lock_guard lock(mu_);
  ++workers_;
}

void ServerImpl::workerEnded() {
  std::lock_guard lock(mu_);
  --workers_;
  cv_.notify_all();
}

std::vector<std::shared_ptr<Conn>> ServerImpl::stopAccepting() {
  std::vector<std::shared_ptr<AcceptLoop>> ls;
  std::vector<std::shared_ptr<Conn>> cs;
  {
    // Under the lock, so a listener or connection added after this sees the
    // flag (serve and newConn look at it under the same lock) and no later
    // one is missed here.
    std::lock_guard lock(mu_);
    shuttingDown_.store(true, std::memory_order_release);
    ls = listeners_;
    cs.assign(conns_.begin(), conns_.end());
  }
  for (auto& l : ls) l->close();
  return cs;
}

Result<> ServerImpl::shutdown(const Context& ctx) {
  // Connections busy with a request close themselves once it is answered;
  // those a worker watches for a next request notice within the keep-alive
  // window.
  for (auto& c : stopAccepting()) c->closeIfIdle();
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (conns_.empty() && listeners_.empty()) return {};
    if (ctx.done()) {
      auto err = ctx.err();
      return fail(err ? *err : Error("context canceled"));
    }
    cv_.wait(lock);
  }
}

void ServerImpl::close() {
  for (auto& c : stopAccepting()) c->kill();
}

void ServerImpl::destroy() {
  close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return workers_ == 0 && conns_.empty(); });
}

}  // namespace internal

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
