// Threads nobody joins, and the guard every background thread runs under.
//
// A throw that leaves a thread's function ends the whole process
// (std::terminate). On a request's thread the server catches it and answers
// 500; background threads (mail, I/O loops, pool workers, timers) get the same
// treatment here: the throw is caught, logged, and only that piece of work is
// lost.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::sched {

// Runs `body` on the calling thread and returns true when it returned
// normally. When it throws, logs "<name>: uncaught exception: <what>" (or
// "... of unknown type") and returns false; nothing escapes. A loop that must
// survive a throw, such as an I/O thread, calls it again:
//   while (!runCatching("websocket io", [&] { ioc.run(); })) {}
bool runCatching(std::string_view name, const std::function<void()>& body) noexcept;

// Starts `body` on a new detached thread that runs it under runCatching, so
// a throw is logged and ends that thread only. `name` prefixes the log line
// and names the thread for `top -H` (cut to 15 bytes). Fails, without
// running anything, when the system refuses a new thread ("start <name>
// thread: resource temporarily unavailable"). Costs one thread creation;
// for short work that comes often prefer WorkerPool::shared().
Result<> startDetached(std::string_view name, std::function<void()> body);

}  // namespace tolvane::base::sched
