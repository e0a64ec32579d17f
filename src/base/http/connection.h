// One server connection. Internal to src/base/http (it pulls in Asio).
//
// A connection is owned by one side at a time:
//  - the I/O side (its strand on the I/O threads) while it waits for a
//    request and reads the request's header asynchronously, so an idle
//    keep-alive connection costs a socket and a small buffer, no thread;
//  - a worker thread from the moment a header is complete. The worker runs
//    the handler, reads the body and writes the reply on the socket itself
//    (blocking, each wait bounded), and then reads the next request on the
//    same thread when it is already buffered or arrives within
//    kKeepAliveWindow. Only when the connection goes quiet does it hand the
//    socket back to the I/O side. A steady stream of requests therefore
//    costs no thread hand-off per request.
//
// While a worker owns the socket, the descriptor watch (io_threads.h) tells
// the connection when the peer hangs up, and the request's context is
// cancelled then.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context.h"
#include "base/http/io_threads.h"
#include "base/http/request_parser.h"
#include "base/http/response.h"

namespace tolvane::base::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Strand = asio::strand<asio::io_context::executor_type>;
using Protocol = asio::generic::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Strand>;
using ErrorCode = boost::system::error_code;

class ServerImpl;

// A socket failure as the handler sees it: "EOF", "use of closed network
// connection", "write: i/o timeout" (a deadline passed), or "op: errno text".
Error netError(std::string_view op, const ErrorCode& ec);

// How long a worker waits on a quiet keep-alive connection for the client's
// next request before handing the connection back to the I/O side. Long
// enough for a client that sends its next request as soon as it has read a
// reply; short enough that a worker is not held by a client that has
// finished.
inline constexpr auto kKeepAliveWindow = std::chrono::milliseconds(5);
// A handler that leaves more than this of the request body unread gets its
// connection closed rather than drained.
inline constexpr std::size_t kMaxPostHandlerReadBytes = 256 * 1024;
// After a reply that leaves unread request bytes behind, the write side is
// shut first and the socket closed this much later, so the client reads the
// reply before a reset can destroy it.
inline constexpr auto kLingerDelay = std::chrono::milliseconds(500);

class Conn final : public std::enable_shared_from_this<Conn>, public FdWatchTarget {
 public:
  Conn(std::shared_ptr<ServerImpl> srv, Socket sock, std::string remote, int family);
  ~Conn() override;

  // From the accept loop: reads the first request (its header deadline runs
  // from now).
  void start();
  // Graceful shutdown, from any thread: closes the connection if it is
  // waiting for a request; one being served closes after its reply.
  void closeIfIdle();
  // From any thread: cancels the request in progress and cuts the socket.
  void kill();
  Strand executor() const { return strand_; }

  // ---- For the reply writer and the body source (the worker thread) ----
  // Sends every byte of `parts`; each wait for the socket is bounded by the
  // write deadline. Returns the failure, if any.
  ErrorCode sendAll(std::span<iovec> parts);
  Result<std::size_t> bodyRead(char* p, std::size_t n);
  void bodyTooLarge() { tooLarge_ = true; }
  // Deals with a body the handler left unread before the reply starts;
  // false when the connection cannot be reused.
  bool settleUnreadBody();
  Result<HijackedConn> hijack();
  const std::string& remote() const { return remote_; }
  ServerImpl& server() { return *srv_; }

  void onFdEvents(std::uint32_t events) override;

 private:
  // Who holds the socket.
  enum class Owner { io, worker, closed, away };
  // What the I/O side is doing with it.
  enum class Phase { idle, header, closing, away, closed };
  // How a worker lets go of the connection.
  enum class Release { keepIdle, keepPartial, linger, close };
  // How a served request leaves the connection.
  enum class Served { next, linger, close, taken };

  // ---- I/O side (the strand) ----
  void waitForRequest();
  void readHeader();
  void onHeader(const ErrorCode& ec);
  void toWorker();
  void attach(Release how, std::chrono::steady_clock::duration headerLeft);
  void refuseAsync(HeaderRefusal why);
  void lingerClose();
  void closeNow();
  void armTimer(std::chrono::steady_clock::duration d, bool headerDeadline);
  void cancelTimer();

  // ---- worker side ----
  void serve();
  // Serves the parsed request.
  Served serveRequest();
  // Reads the next request's header, as long as bytes keep coming within
  // the keep-alive window. nullopt: a header is ready.
  std::optional<Release> readNextHeader();
  // Answers a refused request; the connection then closes gently.
  Served refuse(int status, std::string_view body);
  void release(Release how);
  // Cancels the request's context. The function is copied under mu_ and
  // called outside it: cancelling runs whatever the handler hung on the
  // context, which must not run under the connection's lock.
  void cancelRequest();
  void setRecvTimeout(std::chrono::nanoseconds d);
  void setBlocking(bool on);

  // ---- either side, with mu_ held ----
  // Closes the descriptor the socket was released to, if any, and marks the
  // connection closed, so kill() and the descriptor watch leave it alone.
  void closeFdLocked();

  std::shared_ptr<ServerImpl> srv_;
  Socket sock_;
  // The socket's strand, kept apart so other threads can post to it
  // without touching the socket object.
  const Strand strand_;
  Timer timer_;
  const std::string remote_;
  const int family_;
  int fd_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  // The reply's head and held-back body, kept from reply to reply while a
  // worker serves the connection.
  std::string replyHead_;
  std::string replyBody_;

  // Ownership, shared with kill() and the descriptor watch.
  std::mutex mu_;
  Owner owner_ = Owner::io;
  bool killed_ = false;
  bool peerGone_ = false;
  CancelFunc reqCancel_;

  // I/O side state.
  Phase phase_ = Phase::idle;
  std::uint64_t timerGen_ = 0;

  // Worker side state.
  FdWatch watch_;
  std::chrono::nanoseconds recvTimeout_{-1};
  bool sendTimeoutSet_ = false;
  bool blocking_ = false;
  std::optional<std::chrono::steady_clock::time_point> headerStart_;
  bool bodyDone_ = false;
  std::optional<Error> bodyErr_;
  std::int64_t bodyLength_ = 0;  // -1: chunked
  std::uint64_t bodyRead_ = 0;
  bool tooLarge_ = false;
  bool continueNeeded_ = false;
  bool continueSent_ = false;
  bool replyStarted_ = false;
  bool hijacked_ = false;
  bool writeFailed_ = false;
};

}  // namespace tolvane::base::http::internal
