/*
 * Runs work so that a throw becomes a log line, either on the calling thread or on a new detached
 * one. startDetached wraps its body in runCatching and reports only a failure to create the
 * thread; what the body does later reaches the log, not the caller.
 */
#include "base/sched/detached.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tolvane::base::sched {

bool runCatching(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log::printf("{}: uncaught exception: {}", name, e.what());
  } catch (...) {
    log::printf("{}: uncaught exception of unknown type", name);
  }
  return false;
}

Result<> startDetached(std::string_view name, std::function<void()> body) {
  try {
    // The thread may outlive the caller's string, so the closure owns a copy of the name.
    std::thread([label = std::string(name), body = std::move(body)] {
      // The kernel keeps at most 15 bytes of a thread's name.
      (void)::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
      runCatching(label, body);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::fromErrno("start " + std::string(name) + " thread", "", e.code().value()));
  }
  return {};
}

}  // namespace tolvane::base::sched
