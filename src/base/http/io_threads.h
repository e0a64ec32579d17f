// The I/O threads shared by every HTTP server and WebSocket connection of the
// process, and the descriptor watch that runs on them. Internal to
// src/base/http: only its .cpp files include this header (it pulls in Asio).
//
// What runs here is short and never blocks: accepting, reading request
// headers of connections nobody serves at the moment, timers, and the
// descriptor watch's callbacks. Handlers run on worker threads.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace tolvane::base::http::internal {

// The process-wide I/O context. Its threads start on first use, one per core
// up to four; a throw escaping a completion handler is logged ("http io:
// uncaught exception: ...") and the thread goes on running.
boost::asio::io_context& ioContext();

// How many threads run `ioContext()` (at most 4, at least 1).
int ioThreadCount();

// Told about the epoll events of a watched descriptor. Called on an I/O
// thread; must not block.
class FdWatchTarget {
 public:
  virtual ~FdWatchTarget() = default;
  virtual void onFdEvents(std::uint32_t events) = 0;
};

// A registration of one descriptor with the process-wide watch: a second
// epoll set, polled from the I/O threads, that reports only what it is
// armed for. Connections use it to hear of a peer that hangs up while a
// worker owns the socket (EPOLLRDHUP) and of a socket that can take more
// bytes again (EPOLLOUT), without the wake-up on every arriving byte that a
// registration with Asio's own reactor would cost.
//
// Each `arm` is one-shot: after the target has been told once, nothing more
// is reported until the next `arm`. The target is held weakly: a target that
// is gone is simply not told. Use from one thread at a time (the owner of
// the descriptor); `onFdEvents` may run concurrently with `arm`.
class FdWatch {
 public:
  FdWatch() = default;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { stop(); }

  // Starts watching `fd` for `events` (EPOLLRDHUP, EPOLLOUT, ...; hang-ups
  // and errors are always reported). False when the kernel refused.
  bool start(int fd, std::weak_ptr<FdWatchTarget> target, std::uint32_t events);
  // Re-arms for `events` after a report (or changes what is watched).
  bool arm(std::uint32_t events);
  // Stops watching; afterwards the target is not told anything new (a report
  // already being delivered may still complete). Call before closing the
  // descriptor.
  void stop();
  bool active() const { return id_ != 0; }

 private:
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

}  // namespace tolvane::base::http::internal
