// Serving until a signal, and the orderly shutdown that follows it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"

namespace tolvane {

// The interrupt and termination signals, delivered into a queue of capacity
// one instead of their default action. Install once, on the main thread;
// the subscription lasts for the life of the process.
class SignalQueue {
 public:
  // Subscribes SIGINT and SIGTERM (a self-pipe written by the handler).
  static SignalQueue& subscribe();
  // The descriptor that becomes readable when a signal is queued.
  int fd() const { return readFd_; }
  // Takes the queued signal, blocking until one arrives.
  int take();

 private:
  SignalQueue() = default;
  int readFd_ = -1;
};

// The signal's name in the shutdown line: "interrupt", "terminated".
std::string_view signalName(int signal);

// The shutdown hook: stops the engines and closes the database within
// whatever the drain left of the budget in `ctx`.
using ShutdownHook = std::function<void(const base::Context& ctx)>;

// Serves `listener` until the server loop fails (its error is returned at
// once, with no shutdown steps) or a signal arrives. On a signal: logs
// "shutdown: received <name>; draining in-flight requests (timeout <d>)",
// clears the ready flag, drains within `drainTimeout` (logging "shutdown:
// graceful drain did not finish within <d>: <err>" when it runs out), runs
// `hook` (may be empty) with the same deadline, waits for the server loop,
// logs "shutdown: complete" and returns no error.
base::Result<> serveHTTP(base::http::Server& server, base::http::Listener listener, SignalQueue& signals,
                         std::chrono::nanoseconds drainTimeout, const ShutdownHook& hook);

}  // namespace tolvane
