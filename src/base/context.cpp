/*
 * Implements contexts as chains of immutable-looking states that carry values, with a separate
 * shared node for cancellation. A node ends once, through CancelNode::cancel, whether the cause is
 * a cancel function, a parent's callback, the deadline timer or a caller that notices the deadline
 * has passed. Ending it wakes the waiters and runs the registered callbacks, and child contexts
 * are themselves such callbacks, which is how an end travels down the tree. Value lookups walk the
 * parent chain and do not touch the nodes.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sched/scheduler.h"

namespace tolvane::base {

const ErrorKind errContextCanceled{"context canceled"};
const ErrorKind errContextDeadlineExceeded{"context deadline exceeded"};

namespace internal {

// The cancellation state shared by a cancellable context and the value
// contexts derived from it. A context with no node never ends.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  // Not held while callbacks run, since they may lock this same node.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once, in the same locked step that sets `err`, so whoever sees it true
  // under `mu` also finds the reason.
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because DoneRegistration uses 0 for "nothing registered".
  std::uint64_t nextId = 1;
  // Set while the callbacks run, so `DoneRegistration::reset` can wait for them.
  bool running = false;
  std::thread::id runningThread;
  // Link to the parent's node; dropped once this node ends.
  DoneRegistration parentLink;
  std::optional<std::uint64_t> timerId;

  void cancel(const Error& why);
  // Ends the node when its deadline has passed; true when the node is done.
  bool checkDeadline();
};

struct ContextState {
  std::shared_ptr<const ContextState> parent;  // for values
  // Compared by address, which is why each key must be one lasting object.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelNode> node;  // empty: never ends
};

}  // namespace internal

using internal::CancelNode;
using internal::ContextState;

namespace {

// Deadlines are timers of the shared background scheduler: its one thread
// fires every deadline in the process.
sched::TimerID armDeadline(Clock::time_point when, std::weak_ptr<CancelNode> weak) {
  // The timer holds the node weakly, so a pending deadline does not keep a dropped context alive.
  return sched::Scheduler::shared().schedule(when, [weak = std::move(weak)] {
    auto node = weak.lock();
    if (!node) return;
    {
      std::lock_guard nodeLock(node->mu);
      // This timer has fired, so cancel() must not find its id and try to cancel it.
      node->timerId.reset();
    }
    node->cancel(Error(errContextDeadlineExceeded, "context deadline exceeded"));
  });
}

Error canceledError() { return Error(errContextCanceled, "context canceled"); }

}  // namespace

// The first caller wins and its reason stays; later calls return without effect. The caller's
// thread runs the callbacks.
void CancelNode::cancel(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> toRun;
  std::optional<std::uint64_t> timer;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = why;
    // Taking the whole map under the lock settles each race with reset(): a callback is either
    // still in `callbacks` and can be erased, or it is here and will run.
    toRun.swap(callbacks);
    running = true;
    runningThread = std::this_thread::get_id();
    timer = timerId;
    timerId.reset();
  }
  cv.notify_all();
  if (timer) sched::Scheduler::shared().cancel(*timer);
  // Runs unlocked: a child's callback locks this node to copy its error, and would deadlock
  // otherwise.
  for (auto& [id, fn] : toRun) fn();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  cv.notify_all();
  // Detach from the parent last: this may run inside the parent's own
  // callback loop, which `reset` recognises and does not wait for.
  parentLink.reset();
}

// Lets a reader or waiter end an expired node itself instead of depending on the timer thread. The
// lock is released before cancel() takes it again; if another thread ends the node in between,
// true is still correct.
bool CancelNode::checkDeadline() {
  {
    std::lock_guard lock(mu);
    if (done) return true;
    if (!deadline || Clock::now() < *deadline) return false;
  }
  cancel(Error(errContextDeadlineExceeded, "context deadline exceeded"));
  return true;
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far, which may block while that one is running.
    reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneRegistration::reset() {
  if (id_ == 0) return;
  // Clearing the id first makes a second reset() return at once.
  std::uint64_t id = std::exchange(id_, 0);
  auto node = node_.lock();
  node_.reset();
  if (!node) return;
  std::unique_lock lock(node->mu);
  if (node->callbacks.erase(id) > 0) return;
  // Already taken for running: wait until the callbacks have finished,
  // unless we are one of them.
  if (node->running && node->runningThread != std::this_thread::get_id()) {
    node->cv.wait(lock, [&] { return !node->running; });
  }
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

// Not a plain read: on an expired deadline it ends the node, and so may run callbacks on the
// calling thread.
bool Context::done() const {
  auto& node = state_->node;
  return node && node->checkDeadline();
}

std::optional<Error> Context::err() const {
  auto& node = state_->node;
  if (!node || !node->checkDeadline()) return std::nullopt;
  std::lock_guard lock(node->mu);
  return node->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  auto& node = state_->node;
  if (!node) return std::nullopt;
  std::lock_guard lock(node->mu);
  return node->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

void Context::wait() const { waitUntil(Clock::time_point::max()); }

bool Context::waitFor(Duration timeout) const {
  auto now = Clock::now();
  // Compares against the room left, because now + timeout would overflow for huge timeouts; those
  // become "no time limit".
  auto when = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return waitUntil(when);
}

bool Context::waitUntil(Clock::time_point when) const {
  auto& node = state_->node;
  if (!node) {
    // Never ends: just sleep until the time comes.
    static std::mutex mu;
    // Nobody notifies this one, and the constant false predicate sends spurious wakeups back to
    // sleep.
    static std::condition_variable never;
    std::unique_lock lock(mu);
    if (when == Clock::time_point::max()) {
      never.wait(lock, [] { return false; });
    } else {
      never.wait_until(lock, when, [] { return false; });
    }
    return false;
  }
  std::unique_lock lock(node->mu);
  for (;;) {
    if (node->done) return true;
    auto until = when;
    // Sleeps until the earlier time: with `when` in 1 s and the deadline in 300 ms it wakes after
    // 300 ms and returns true.
    if (node->deadline && *node->deadline < until) until = *node->deadline;
    if (until == Clock::time_point::max()) {
      node->cv.wait(lock);
      continue;
    }
    if (node->cv.wait_until(lock, until) == std::cv_status::timeout || Clock::now() >= until) {
      if (node->done) return true;
      if (node->deadline && Clock::now() >= *node->deadline) {
        // checkDeadline locks `mu` itself, and the mutex is not recursive.
        lock.unlock();
        node->checkDeadline();
        return true;
      }
      if (Clock::now() >= when) return false;
    }
  }
}

DoneRegistration Context::onDone(std::function<void()> callback) const {
  auto& node = state_->node;
  if (!node) return {};
  // Ends an expired node first, so the callback runs now rather than waiting for the timer.
  node->checkDeadline();
  {
    std::unique_lock lock(node->mu);
    // Testing and inserting under one lock means cancel() cannot slip between them and leave the
    // callback behind.
    if (!node->done) {
      std::uint64_t id = node->nextId++;
      node->callbacks.emplace(id, std::move(callback));
      return DoneRegistration(node, id);
    }
  }
  callback();
  return {};
}

// Starts at the context itself, so the nearest value hides an ancestor's under the same key.
const void* Context::lookup(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  // Does nothing when the context is already gone.
  if (auto node = node_.lock()) node->cancel(canceledError());
}

namespace internal {

// The one place that builds contexts from their private parts.
struct ContextAccess {
  static std::pair<Context, CancelFunc> cancellable(const Context& parent,
                                                    std::optional<Clock::time_point> deadline) {
    auto node = std::make_shared<CancelNode>();
    auto parentDeadline = parent.deadline();
    // A child cannot outlast its parent: 5 s under a parent with 2 s left becomes 2 s, while 1 s
    // stays 1 s.
    if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) deadline = parentDeadline;
    node->deadline = deadline;

    auto state = std::make_shared<ContextState>();
    state->parent = parent.state_;
    state->node = node;

    // Follow the parent: end with the parent's error. Weak on both sides, so
    // a child that is dropped unfinished keeps nothing alive.
    std::weak_ptr<CancelNode> weak = node;
    std::weak_ptr<CancelNode> weakParent = parent.state_->node;
    auto link = parent.onDone([weak, weakParent] {
      auto n = weak.lock();
      if (!n) return;
      // Stands when the parent's node can no longer be locked for its error.
      Error why = canceledError();
      if (auto p = weakParent.lock()) {
        std::lock_guard lock(p->mu);
        if (p->err) why = *p->err;
      }
      n->cancel(why);
    });
    {
      std::lock_guard lock(node->mu);
      // If the parent had already ended, onDone ran the callback at once, so the node is done and
      // there is no link to keep.
      if (!node->done) node->parentLink = std::move(link);
    }
    if (deadline && !node->done) {
      if (Clock::now() >= *deadline) {
        node->cancel(Error(errContextDeadlineExceeded, "context deadline exceeded"));
      } else {
        auto id = armDeadline(*deadline, node);
        std::lock_guard lock(node->mu);
        // The node may have ended while the timer was being armed. cancel() had no id to take
        // then, so the timer is cancelled here.
        if (node->done) {
          sched::Scheduler::shared().cancel(id);
        } else {
          node->timerId = id;
        }
      }
    }
    return {Context(state), CancelFunc(node)};
  }

  static Context derived(const Context& parent, const void* key, std::shared_ptr<const void> value,
                         bool keepCancellation) {
    auto state = std::make_shared<ContextState>();
    state->parent = parent.state_;
    state->key = key;
    state->value = std::move(value);
    // Shares the parent's node instead of making a child, so both end together. Left empty, the
    // context never ends, yet lookups still reach the parent's values.
    if (keepCancellation) state->node = parent.state_->node;
    return Context(state);
  }
};

}  // namespace internal

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return internal::ContextAccess::cancellable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  return internal::ContextAccess::cancellable(parent, deadline);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
  auto now = Clock::now();
  // Same overflow guard as in waitFor; a nearer deadline on the parent still wins.
  auto when = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return withDeadline(parent, when);
}

Context withoutCancel(const Context& parent) {
  return internal::ContextAccess::derived(parent, nullptr, nullptr, false);
}

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return internal::ContextAccess::derived(parent, key, std::move(value), true);
}

}  // namespace tolvane::base
