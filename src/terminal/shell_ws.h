// /ws/shell: one long-lived interactive shell per connection. Keystrokes go
// to the shell, its output comes back the moment it is read. Administrators
// get an unconfined shell with the administrators' command environment,
// other users with full terminal access the project's sandboxed shell. This
// build has no pseudo-terminals and no sandbox, so every shell fails to
// start and the connection closes after saying why.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "terminal/terminal_services.h"

namespace tolvane {

// The largest client message read on /ws/shell; a larger one ends the
// connection.
inline constexpr std::uint64_t kShellReadLimit = 1024 * 1024;
// Output is forwarded in reads of at most this many bytes, each sent at once.
inline constexpr std::size_t kShellOutputChunk = 1024;

// The console's end of a started shell: its output, its input and its
// process. `read` runs on the output relay only, `write` on the read loop
// only.
class ShellTerminal {
 public:
  virtual ~ShellTerminal() = default;
  // Blocks until output arrives; 0 at end of file.
  virtual base::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual base::Result<void> write(std::string_view data) = 0;
  virtual base::exec::ProcessRef process() const = 0;
  // Waits for the process to end (after a kill).
  virtual void wait() = 0;
  // Closes the console's input end; the output end stays readable until the
  // relay has drained it.
  virtual void close() = 0;
};

// Starts a prepared shell command. The default asks the sandbox's
// `startProjectTerminalPTY`, which this build answers with "unsupported".
using ShellTerminalStarter =
    std::function<base::Result<std::unique_ptr<ShellTerminal>>(const StreamCommand& command)>;

// Replaces the starter, so the protocol can run over a pipe pair in tests;
// an empty function restores the default.
void setShellTerminalStarterForTesting(ShellTerminalStarter starter);

// The handler of /ws/shell (no route guard). Admission answers plain 403:
// "Forbidden: Shell write access required" (no session with "shell:write"),
// "Forbidden: Terminal Full access required" (neither role "admin" nor full
// terminal access), "Forbidden" (a `project_root_path` that is not the
// user's, or a `ws_path` outside the user's file scope).
void handleShellWebSocket(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
