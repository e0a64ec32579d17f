// Listening sockets: made here, served by a Server (server.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tolvane::base::http {

namespace internal {
struct ListenerAccess;
}  // namespace internal

// A listening socket, not yet served. Move-only; closes its socket when
// destroyed unless a server took it.
class Listener {
 public:
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address: "127.0.0.1:43567", "[::]:51800", or the socket path.
  const std::string& address() const { return address_; }
  // "tcp" or "unix".
  const std::string& network() const { return network_; }
  // Closes the socket (a Unix socket's file is removed).
  void close();

  // For the server: gives up the descriptor. The Unix socket path stays to
  // be removed by whoever closes it.
  int releaseFd();
  const std::string& unixPath() const { return unixPath_; }

 private:
  friend struct internal::ListenerAccess;
  Listener(int fd, std::string network, std::string address, std::string unixPath)
      : fd_(fd), network_(std::move(network)), address_(std::move(address)), unixPath_(std::move(unixPath)) {}

  int fd_ = -1;
  std::string network_;
  std::string address_;
  std::string unixPath_;
};

// Listens on "host:port". An empty host listens on every interface, IPv6 and
// IPv4 together (falling back to IPv4 alone where IPv6 is unavailable); port
// 0 picks a free port. Errors read like "listen tcp :51800: bind: address
// already in use".
Result<Listener> listenTCP(std::string_view addr);
// Listens on a Unix-domain socket at `path` (which must not exist yet).
Result<Listener> listenUnix(std::string_view path);

}  // namespace tolvane::base::http
