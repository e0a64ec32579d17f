// The server's shared state: its handler and options, the connections it
// tracks, its listeners, and the shutdown and close logic. Internal to
// src/base/http.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/http/connection.h"
#include "base/http/server.h"

namespace tolvane::base::http::internal {

class AcceptLoop;

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Handler h, ServerOptions o);

  Result<> serve(Listener l);
  Result<> shutdown(const Context& ctx);
  void close();
  // Closes, then waits until no worker holds a connection of this server.
  void destroy();

  // The accept loop's new connection; `family` is its address family.
  void newConn(Socket sock, std::string remote, int family);
  // A connection closed or was taken over.
  void untrack(const std::shared_ptr<Conn>& c);
  // Counts the connections a worker holds (taken-over ones excluded).
  void workerStarted();
  void workerEnded();

  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  // The most bytes a request line and header block may take.
  std::size_t headerLimit() const { return headerLimit_; }

  const Handler handler;
  const ServerOptions opts;

 private:
  // Raises the shutdown flag and closes the listeners; the connections open
  // at that moment.
  std::vector<std::shared_ptr<Conn>> stopAccepting();

  const std::size_t headerLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> shuttingDown_{false};
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<AcceptLoop>> listeners_;
  std::size_t workers_ = 0;
};

}  // namespace tolvane::base::http::internal
