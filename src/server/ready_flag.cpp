/*
 * Keeps one atomic flag; its release stores and acquire loads let a reader seeing true also see
 * earlier start-up writes.
 */
#include "server/ready_flag.h"

#include <atomic>

namespace tolvane {
namespace {
std::atomic<bool> ready{false};
}  // namespace

void setReadyFlag() { ready.store(true, std::memory_order_release); }
void clearReadyFlag() { ready.store(false, std::memory_order_release); }
bool readyFlag() { return ready.load(std::memory_order_acquire); }

}  // namespace tolvane
