// The HTTP/1.1 server: serving listeners, graceful shutdown.
//
// Threads: a few I/O threads (one per core, at most four, shared by every
// server of the process) accept connections and read request headers
// asynchronously, so an idle keep-alive connection costs a socket and a
// small buffer, not a thread. Once a request's header is in, a worker
// thread (from a pool that grows on demand and lets idle workers go) takes
// the connection over: it runs the handler with blocking semantics (the
// handler may read the body, write the reply and block for as long as its
// work takes), writes the reply on the socket itself, and reads the next
// request on the same connection when it follows closely. A connection that
// goes quiet returns to the I/O threads.
//
// Replies: the body is buffered up to kReplyBufferBytes. A handler that
// returns within that gets a Content-Length reply; one that writes more, or
// flushes, streams the rest chunked (or as-is under a Content-Length it set
// itself). Keep-alive is the default; "Connection: close" from either side
// ends the connection after the reply. A body the handler left unread is
// drained up to 256 KiB after the reply is started; past that the
// connection is closed instead.
//
// Time limits:
//  - the request header block must arrive within `readHeaderTimeout`,
//    counted from the connection's acceptance for its first request and
//    from the first byte of each later one; the connection is closed
//    silently otherwise;
//  - a request body that delivers no byte for `readHeaderTimeout` ends its
//    request: body reads fail, the request's context ends and the
//    connection is closed after the reply;
//  - a reply write that makes no progress for `writeTimeout` fails, the
//    request's context ends and the connection is closed.
// An idle keep-alive connection has no limit.
//
// Refusals, each answered in plain text and followed by closing the
// connection: a header block larger than `maxHeaderBytes` (plus 4 KiB of
// slack for the request line), or a single header name or value of 65,534
// bytes or more, gets 431; a Transfer-Encoding other than exactly "chunked"
// gets 501 "Unsupported transfer encoding"; a malformed request line or
// field, two differing lengths, or a length beside chunking gets 400.
//
// The request's context ends when the client hangs up while its handler
// runs.
//
// A handler that throws is logged ("http: panic serving <addr>: <what>")
// and answered 500 when nothing was sent yet; otherwise the connection is
// cut. The server goes on serving either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/http/listener.h"
#include "base/http/response.h"

namespace tolvane::base::http {

namespace internal {
class ServerImpl;
}  // namespace internal

// "http: Server closed": serve ended because of shutdown or close.
extern const ErrorKind errServerClosed;

// How much of a reply is held back in the hope of sending it with a
// Content-Length.
inline constexpr std::size_t kReplyBufferBytes = 64 * 1024;

struct ServerOptions {
  // Zero or less: no limit (then a stalled body has none either).
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(30);
  // Zero: the default, 1 MiB.
  std::size_t maxHeaderBytes = 1 << 20;
  // How long a reply write may wait for the client to take more bytes.
  // Zero or less: no limit.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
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
  // listener, from as many threads as there are listeners. When the process
  // runs out of descriptors, the newest connections are refused (logged
  // once) and serving goes on.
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
