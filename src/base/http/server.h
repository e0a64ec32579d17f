// The HTTP/1.1 server: listeners, serving, graceful shutdown.
//
// Threads: a small pool of I/O threads reads request headers
// asynchronously, so an idle keep-alive connection costs a socket and a
// buffer, not a thread. Each parsed request is handed to a worker thread
// (from a process-wide pool that grows on demand and lets idle workers go),
// where the handler runs with blocking semantics: it may read the body,
// write the reply and block for as long as its work takes.
//
// Replies: the body is buffered up to kReplyBufferBytes. A handler that
// returns within that gets a Content-Length reply; one that writes more, or
// flushes, streams the rest chunked (or as-is under a Content-Length it set
// itself). Keep-alive is the default; "Connection: close" from either side
// ends the connection after the reply. A body the handler left unread is
// drained up to 256 KiB after the reply is started; past that the
// connection is closed instead.
//
// Time limits: the request header block must arrive within
// `readHeaderTimeout`, counted from the connection's acceptance for its
// first request and from the first byte of each later one; the connection
// is closed silently otherwise. There are no other time limits. A header
// block larger than `maxHeaderBytes` (plus 4 KiB of slack for the request
// line) is answered 431.
//
// A handler that throws is logged ("http: panic serving <addr>: <what>")
// and answered 500 when nothing was sent yet; otherwise the connection is
// cut. The server goes on serving either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/response.h"

namespace tolvane::base::http {

namespace internal {
class ServerImpl;
struct ListenerAccess;
}  // namespace internal

// "http: Server closed": serve ended because of shutdown or close.
extern const ErrorKind errServerClosed;

// How much of a reply is held back in the hope of sending it with a
// Content-Length.
inline constexpr std::size_t kReplyBufferBytes = 64 * 1024;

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

struct ServerOptions {
  // Zero or less: no limit.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(30);
  // Zero: the default, 1 MiB.
  std::size_t maxHeaderBytes = 1 << 20;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server (as `close`) and waits for the handlers still running
  // on its connections; handlers of taken-over connections are not waited
  // for. A handler that ignores its context delays this.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `listener` until the server is shut down or closed (then fails
  // with errServerClosed) or the listener fails. Blocks; call it once per
  // listener, from as many threads as there are listeners.
  Result<> serve(Listener listener);

  // Graceful shutdown: closes the listeners, closes idle connections, and
  // waits until every request in progress has finished and its connection
  // closed, or until `ctx` ends (then returns ctx's error). Connections taken
  // over by a handler are neither closed nor waited for.
  Result<> shutdown(const Context& ctx);

  // Closes listeners and every connection now and ends the contexts of the
  // requests in progress; does not wait for their handlers.
  void close();

 private:
  std::shared_ptr<internal::ServerImpl> impl_;
};

}  // namespace tolvane::base::http
