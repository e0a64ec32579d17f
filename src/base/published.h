// A value that one writer publishes (usually start-up) and any thread reads:
// readers take a copy under a shared lock, so a later publication never
// tears a read. Made for values read now and then (probe results, the
// runtime identity), not for hot paths: every read copies.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvane::base {

template <class T>
class Published {
 public:
  // Replaces the value; readers see the old or the new one whole.
  void publish(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
    set_ = true;
  }

  // A copy of the value and whether one was published; before the first
  // publication a default-constructed T and false.
  std::pair<T, bool> get() const {
    std::shared_lock lock(mu_);
    if (!set_) return {T{}, false};
    return {value_, true};
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
  bool set_ = false;
};

}  // namespace tolvane::base
