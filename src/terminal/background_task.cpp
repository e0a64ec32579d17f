/*
 * Starts a detached thread that owns its copy of the name and the task, so both outlive the
 * caller; exceptions stop inside the thread, because one that left it would end the whole process.
 */
#include "terminal/background_task.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tolvane {

bool startBackgroundTask(std::string_view name, std::function<void()> task) {
  try {
    std::thread([name = std::string(name), task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        base::log::printf("{}: uncaught exception: {}", name, e.what());
      } catch (...) {
        base::log::printf("{}: uncaught exception of unknown type", name);
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    base::log::printf("{}: cannot start a thread: {}", name, e.what());
    return false;
  }
}

}  // namespace tolvane
