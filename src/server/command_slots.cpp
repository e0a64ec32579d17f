#include "server/command_slots.h"

#include <memory>

namespace tolvane {
namespace {

std::unique_ptr<CommandSlots>& slotsHolder() {
  static std::unique_ptr<CommandSlots> holder;
  return holder;
}

}  // namespace

base::Result<> CommandSlots::acquire(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return {};
    }
  }
  // The callback may run at once on this thread, so it must be registered
  // without holding mu_; it is destroyed after the lock below is released.
  bool ended = false;
  auto registration = ctx.onDone([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ended; });
    if (free_ > 0) {
      --free_;
      return {};
    }
  }
  registration.reset();
  return base::fail(*ctx.err());
}

void CommandSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

CommandSlots* commandSlots() { return slotsHolder().get(); }

void setCommandSlotCount(int64_t slots) {
  slotsHolder() = slots > 0 ? std::make_unique<CommandSlots>(slots) : nullptr;
}

}  // namespace tolvane
