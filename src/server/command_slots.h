// The optional global limit on concurrently running buffered commands
// (TOLVANE_MAX_CONCURRENT_COMMANDS): a counting semaphore taken by buffered
// terminal commands, scheduled commands and sandboxed Compose builds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace tolvane {

class CommandSlots {
 public:
  explicit CommandSlots(int64_t slots) : free_(slots), capacity_(slots) {}
  CommandSlots(const CommandSlots&) = delete;
  CommandSlots& operator=(const CommandSlots&) = delete;

  // Takes a slot, waiting while none is free; fails with the context's error
  // when it ends first (no slot is then held).
  base::Result<> acquire(const base::Context& ctx);
  // Gives back a slot taken by `acquire`.
  void release();

  int64_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  const int64_t capacity_;
};

// The semaphore, or nullptr when there is no limit (the setting is 0).
CommandSlots* commandSlots();

// Creates the semaphore with `slots` slots (none when not above 0). Called
// once by `loadTuneConfig`, before other threads run.
void setCommandSlotCount(int64_t slots);

}  // namespace tolvane
