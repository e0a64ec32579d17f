/*
 * One Asio context, run by one to four threads, serves the whole process, and a second epoll set
 * is nested in it as an ordinary readable descriptor. `FdWatch` enters a target under a fresh id
 * and gives the kernel only that id. When the set turns readable, an I/O thread fetches the
 * events, looks the ids up and calls the targets that still exist. Both singletons are built on
 * first use and never destroyed.
 */
#include "base/http/io_threads.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>  // hardware_concurrency
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/log.h"
#include "base/sched/detached.h"

namespace tolvane::base::http::internal {

namespace asio = boost::asio;

namespace {

constexpr int kMaxIoThreads = 4;
// Ids are spread over the shards by remainder, so 1 and 17 share a lock while 1 and 2 do not.
constexpr int kWatchShards = 16;
constexpr int kWatchBatch = 64;

class IoThreads {
 public:
  static IoThreads& instance() {
    static auto* io = new IoThreads();  // leaked: connections may outlive statics
    return *io;
  }

  asio::io_context ioc;
  int threads = 1;

 private:
  IoThreads() : work_(ioc.get_executor()) {
    const unsigned cores = std::thread::hardware_concurrency();
    // A core count of 0 means unknown and counts as one; 16 cores give 4 threads.
    threads = std::clamp(static_cast<int>(cores == 0 ? 1 : cores), 1, kMaxIoThreads);
    for (int i = 0; i < threads; ++i) {
      // A throw out of a completion handler is logged and the thread runs on.
      auto started = sched::startDetached("http io", [this] {
        // `run` may be entered again after a handler threw, without a restart of the context.
        while (!sched::runCatching("http io", [this] { ioc.run(); })) {
        }
      });
      if (!started) log::fatalf("http: {}", started.error().message());
    }
  }
  // Keeps `run` from returning while there is nothing to do, which would end the threads.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The epoll set behind FdWatch. Its descriptor sits in Asio's reactor like
// any socket; when it turns readable one I/O thread collects the ready
// events and tells their targets.
class WatchSet {
 public:
  static WatchSet& instance() {
    static auto* w = new WatchSet();  // leaked, as the I/O threads
    return *w;
  }

  int epfd() const { return epfd_; }

  std::uint64_t add(std::weak_ptr<FdWatchTarget> target) {
    // Ids are not reused, so a late event of a stopped watch cannot reach another target. Counting
    // starts at 1 because 0 marks an inactive `FdWatch`. Relaxed order is enough for uniqueness;
    // the shard's mutex guards the map.
    const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    s.targets.emplace(id, std::move(target));
    return id;
  }

  void remove(std::uint64_t id) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    s.targets.erase(id);
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::weak_ptr<FdWatchTarget>> targets;
  };

  WatchSet() : desc_(IoThreads::instance().ioc) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) log::fatal("http: cannot create the descriptor watch");
    desc_.assign(epfd_);
    wait();
  }

  Shard& shard(std::uint64_t id) { return shards_[id % kWatchShards]; }

  void wait() {
    desc_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (!ec) collect();
      // An Asio wait reports once, so it is renewed each time, even after an error. Renewing after
      // `collect` also means that two threads never collect at once.
      wait();
    });
  }

  void collect() {
    std::array<epoll_event, kWatchBatch> events;
    for (;;) {
      // A timeout of 0 only fetches what is ready and never blocks the I/O thread.
      const int n = ::epoll_wait(epfd_, events.data(), kWatchBatch, 0);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<FdWatchTarget> target;
        {
          Shard& s = shard(events[i].data.u64);
          std::lock_guard lock(s.mu);
          auto it = s.targets.find(events[i].data.u64);
          // The strong reference keeps the target alive during the call below.
          if (it != s.targets.end()) target = it->second.lock();
        }
        // Called with the shard unlocked, so a target may start or stop a watch from here without
        // deadlocking.
        if (target) target->onFdEvents(events[i].events);
      }
      // A batch that is not full has emptied the ready list; a full one may have left more.
      if (n < kWatchBatch) return;
    }
  }

  int epfd_ = -1;
  asio::posix::stream_descriptor desc_;
  std::atomic<std::uint64_t> nextId_{1};
  std::array<Shard, kWatchShards> shards_;
};

}  // namespace

asio::io_context& ioContext() { return IoThreads::instance().ioc; }

int ioThreadCount() { return IoThreads::instance().threads; }

bool FdWatch::start(int fd, std::weak_ptr<FdWatchTarget> target, std::uint32_t events) {
  stop();
  WatchSet& set = WatchSet::instance();
  // The target is entered before the kernel knows the descriptor, since an event can arrive as
  // soon as `epoll_ctl` returns. If the kernel refuses, the entry is taken out again and the watch
  // stays inactive.
  const std::uint64_t id = set.add(std::move(target));
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(set.epfd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    set.remove(id);
    return false;
  }
  fd_ = fd;
  id_ = id;
  return true;
}

bool FdWatch::arm(std::uint32_t events) {
  if (id_ == 0) return false;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id_;
  // Modifying the entry also re-enables it after a one-shot report. A condition that already holds
  // is reported at once, so nothing is lost between report and re-arming.
  return ::epoll_ctl(WatchSet::instance().epfd(), EPOLL_CTL_MOD, fd_, &ev) == 0;
}

void FdWatch::stop() {
  // Makes a second stop harmless, as when the destructor follows an explicit call.
  if (id_ == 0) return;
  WatchSet& set = WatchSet::instance();
  epoll_event ev{};
  ::epoll_ctl(set.epfd(), EPOLL_CTL_DEL, fd_, &ev);
  set.remove(id_);
  id_ = 0;
  fd_ = -1;
}

}  // namespace tolvane::base::http::internal
