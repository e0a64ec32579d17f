#include "app/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "base/text/duration.h"
#include "server/ready_flag.h"

namespace tolvane {
namespace {

int gSignalWriteFd = -1;
// Capacity one: only the first signal is queued; later ones are dropped,
// and since the default action is replaced they end nothing either.
std::atomic<bool> gSignalQueued{false};

extern "C" void onSignal(int sig) {
  if (gSignalQueued.exchange(true)) return;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalWriteFd, &b, 1);
  errno = saved;
}

void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

SignalQueue& SignalQueue::subscribe() {
  static SignalQueue* q = [] {
    auto* queue = new SignalQueue();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) base::log::fatal("shutdown: cannot create the signal pipe");
    queue->readFd_ = fds[0];
    gSignalWriteFd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return queue;
  }();
  return *q;
}

int SignalQueue::take() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(readFd_, &b, 1);
    if (n == 1) return b;
    waitReadable(readFd_);
  }
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

base::Result<> serveHTTP(base::http::Server& server, base::http::Listener listener, SignalQueue& signals,
                         std::chrono::nanoseconds drainTimeout, const ShutdownHook& hook) {
  // The serve-result queue: one slot and a pipe that says it is filled, so
  // the loop's thread never blocks on it.
  int resultPipe[2];
  if (::pipe2(resultPipe, O_CLOEXEC) != 0) return base::fail(base::Error::lastErrno("pipe"));
  base::Result<> serveResult;
  std::thread loop([&server, &serveResult, wfd = resultPipe[1], l = std::move(listener)]() mutable {
    auto r = server.serve(std::move(l));
    if (!r && r.error().isOrWraps(base::http::errServerClosed)) r = {};
    serveResult = std::move(r);
    const unsigned char b = 1;
    (void)!::write(wfd, &b, 1);
  });
  auto closePipes = [&] {
    ::close(resultPipe[0]);
    ::close(resultPipe[1]);
  };

  pollfd fds[2] = {{resultPipe[0], POLLIN, 0}, {signals.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0 || errno != EINTR) break;
  }
  if (fds[0].revents != 0) {
    loop.join();
    closePipes();
    return serveResult;
  }

  const int sig = signals.take();
  const std::string timeoutText = base::text::formatDuration(drainTimeout);
  base::log::printf("shutdown: received {}; draining in-flight requests (timeout {})", signalName(sig), timeoutText);
  clearReadyFlag();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), drainTimeout);
  base::Defer release(cancel);
  if (auto drained = server.shutdown(ctx); !drained) {
    base::log::printf("shutdown: graceful drain did not finish within {}: {}", timeoutText, drained.error().message());
  }
  if (hook) hook(ctx);
  loop.join();
  closePipes();
  base::log::print("shutdown: complete");
  return {};
}

}  // namespace tolvane
