// Accepting connections on one listener. Internal to src/base/http.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>

#include "base/http/connection.h"

namespace tolvane::base::http::internal {

using Acceptor = asio::basic_socket_acceptor<Protocol, Strand>;

class ServerImpl;

// Accepts on one listening socket, on the I/O threads, until closed or until
// the socket fails for good. When the process runs out of descriptors it
// accepts and at once closes the newest connection (with a descriptor held
// in reserve for just that), logs that once, and goes on, so the loop never
// stops and the backlog never fills with connections nobody answers.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(ServerImpl& srv, std::string shown, std::string unixPath);
  ~AcceptLoop();

  // Takes over the listening descriptor.
  Result<> open(int fd);
  void start();
  // From any thread: stops accepting and closes the socket.
  void close();
  // Blocks until the loop ends; its result.
  Result<> wait();

 private:
  void accept();
  void onAccept(const ErrorCode& ec, Socket sock);
  enum class Refusal { refused, nonePending, failed };
  // Accepts the newest pending connection on the reserved descriptor and
  // closes it.
  Refusal refuseNewest();
  void finish(Result<> r);

  ServerImpl& srv_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::string shown_;
  std::string unixPath_;
  // The listening socket's address family, which every accepted socket
  // shares: asked once here rather than once per connection.
  int family_ = AF_UNSPEC;
  int spareFd_ = -1;
  bool closing_ = false;
  bool reportedFull_ = false;
  std::chrono::milliseconds backoff_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> result_;
};

// The peer of `fd` as "ip:port" ("[::1]:port" for IPv6, IPv4-mapped
// addresses shown as IPv4), "@" for a Unix-domain socket.
std::string peerAddress(int fd);

}  // namespace tolvane::base::http::internal
