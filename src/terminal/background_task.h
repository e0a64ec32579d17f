// Work a WebSocket handler starts beside its read loop.
#pragma once

#include <functional>
#include <string_view>

namespace tolvane {

// Runs `task` on a thread of its own that nobody joins; what it throws is
// logged ("<name>: uncaught exception: ...") and ends only that thread.
// False, with the failure logged and nothing run, when no thread can be
// started.
bool startBackgroundTask(std::string_view name, std::function<void()> task);

}  // namespace tolvane
