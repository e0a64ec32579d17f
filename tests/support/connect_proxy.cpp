/*
 * Accepts loopback connections on one thread and gives each client a thread of its own, which
 * reads the CONNECT head, looks the target up in a fixed route table and then copies bytes both
 * ways until one side ends. The accept thread, the client threads and the owner share one Impl: a
 * mutex guards the recorded targets, the descriptors and the thread list, and an atomic flag tells
 * the loops to stop. Sockets stay open until destruction, which stops accepting first, then wakes
 * the clients, joins them and closes the descriptors last.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvane::testing {

struct ConnectProxy::Impl {
  // Filled before the accept thread starts and not changed afterwards, so client threads read it
  // without the lock.
  std::map<std::string, int> routes;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> targets;
  // Client and upstream sockets alike. Client threads do not close them, so the destructor can
  // shut each one down without hitting a reused descriptor number.
  std::vector<int> openFds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void track(int fd) {
    std::lock_guard lock(mu);
    openFds.push_back(fd);
  }

  // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a vanished peer into a
  // false return instead of a SIGPIPE that would kill the test process.
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    // A head may arrive in several pieces; one that reaches 65536 bytes without its blank line is
    // dropped unanswered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string firstLine = head.substr(0, head.find("\r\n"));
    std::string target;
    if (firstLine.rfind("CONNECT ", 0) == 0) {
      // For "CONNECT api.example.com:443 HTTP/1.1" the name starts at 8 and the next space is at
      // 27, so 19 characters are taken. Another method leaves the target empty, which is still
      // recorded.
      target = firstLine.substr(8, firstLine.find(' ', 8) - 8);
    }
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    auto route = routes.find(target);
    int upstream = route == routes.end() ? -1 : connectLoopback(route->second);
    if (upstream < 0) {
      const std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      writeAll(client, no.data(), no.size());
      return;
    }
    track(upstream);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!writeAll(client, ok.data(), ok.size())) return;
    // Bytes the client sent after the CONNECT head belong to the tunnel.
    const std::string rest = head.substr(end + 4);
    if (!rest.empty() && !writeAll(upstream, rest.data(), rest.size())) return;

    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping) {
      // The 200 ms timeout lets an idle tunnel notice `stopping`.
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // End of stream or an error on one side is passed to the other as a write shutdown, and
        // the tunnel ends.
        if (n <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          return;
        }
        if (!writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy(std::map<std::string, int> routes) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back into
  // `addr`.
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect proxy: cannot listen on loopback");
  }
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    while (!impl->stopping) {
      int client = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (impl->stopping) return;
        continue;
      }
      impl->track(client);
      // Held while the thread is started and stored, so the list is consistent when the destructor
      // takes it.
      std::lock_guard lock(impl->mu);
      impl->threads.emplace_back([impl, client] { impl->serve(client); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // Must be set before the listener is shut down: the failing accept4 then sees the flag and
  // returns instead of retrying. Once the acceptor is joined, no new client can appear.
  impl_->stopping = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // The threads are moved out so that the joins run without the lock; a client thread may still
    // need it to record its target or track a socket.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->openFds) ::close(fd);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace tolvane::testing
