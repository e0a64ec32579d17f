// Context: cancellation, deadlines and request-scoped values, passed down every
// call that may block.
//
// A context is a cheap handle (one shared pointer). A derived context ends
// when its parent ends, when its own cancel function runs, or when its
// deadline passes; it then reports `errContextCanceled` ("context canceled")
// or `errContextDeadlineExceeded` ("context deadline exceeded") and runs the
// callbacks registered with `onDone`. Waiting on a context never polls.
//
//   auto [ctx, cancel] = withTimeout(parent, 5s);
//   Defer release(cancel);            // like `defer cancel()`
//   if (ctx.waitFor(1s)) return *ctx.err();
//
// `withoutCancel` makes the detached form: it keeps the parent's values but
// never ends with it, for work that must outlive its request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "base/error.h"

namespace tolvane::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

extern const ErrorKind errContextCanceled;          // "context canceled"
extern const ErrorKind errContextDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextState;
struct CancelNode;
struct ContextAccess;
}

// The identity of one context value. Define keys as namespace-scope constants:
//   inline const ContextKey<OperationsActor> operationsActorKey;
template <class T>
struct ContextKey {};

// Unregisters an `onDone` callback when destroyed (or on `reset`). Once it
// returns, the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<internal::CancelNode> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::weak_ptr<internal::CancelNode> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, holds no values.
  static Context background();

  // True once the context has ended.
  bool done() const;
  // Why it ended; empty while it runs.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (never negative); empty without a deadline.
  std::optional<Duration> remaining() const;

  // Block until the context ends. Returns at once when it already has.
  void wait() const;
  // Block until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Duration timeout) const;
  // Block until the context ends or `when` comes; true when it ended.
  bool waitUntil(Clock::time_point when) const;

  // Run `callback` once when the context ends, on the thread that ends it
  // (at once, on this thread, when it already has). Keep callbacks short and
  // non-blocking: they typically interrupt a blocking call.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> callback) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

 private:
  friend struct internal::ContextAccess;

  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  const void* lookup(const void* key) const;

  std::shared_ptr<internal::ContextState> state_;
};

// Ends a context made by `withCancel`/`withTimeout`/`withDeadline` with
// "context canceled". Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct internal::ContextAccess;
  explicit CancelFunc(std::weak_ptr<internal::CancelNode> n) : node_(std::move(n)) {}
  std::weak_ptr<internal::CancelNode> node_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);
// Keeps `parent`'s values; never ends because `parent` does, has no deadline.
Context withoutCancel(const Context& parent);

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context withValue(const Context& parent, const ContextKey<T>& key, T value) {
  return withValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Runs a function when the scope ends: `Defer release(cancel);`.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { f_(); }

 private:
  F f_;
};

}  // namespace tolvane::base
