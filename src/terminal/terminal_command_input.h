// The input state of one /ws/terminal connection: whether a command runs,
// the typed input waiting for it, the terminal size, and how to cancel it.
// At most one terminal command runs per connection (`begin` ... `end`).
//
// Input typed while a command runs through pipes waits in `pending` and is
// dropped when it ends: only a command attached to a pseudo-terminal reads
// typed input, and this build starts none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvane {

class wsConn;

// The most typed input kept waiting, and the largest one message may carry.
inline constexpr std::size_t kTerminalInputBytes = 65536;

class terminalCommandInput {
 public:
  terminalCommandInput() = default;
  ~terminalCommandInput();
  terminalCommandInput(const terminalCommandInput&) = delete;
  terminalCommandInput& operator=(const terminalCommandInput&) = delete;

  // Marks a command active; false when one is, or the connection is closing.
  bool begin();
  // Takes over a running command's pseudo-terminal (its file descriptor) and
  // writes the pending input to it at once.
  void attach(int tty);
  // Ignored without an active command; straight to an attached terminal;
  // else queued while the queue stays within 64 KiB (a larger text is
  // dropped whole).
  void write(std::string_view text);
  // Stores the size when both lie in 1..1000, truncated to whole numbers.
  void resize(double rows, double cols);
  // The command ended: nothing is active, attached, pending or cancellable.
  void end();
  // The connection is closing: cancels the command, closes its terminal and
  // refuses new commands. Returns whether a command was active.
  bool close();
  // The running command's cancel action. When the connection is already
  // closing it runs at once instead.
  void setCancel(std::function<void()> cancel);

  bool closed() const;
  std::uint16_t rows() const;
  std::uint16_t cols() const;
  std::size_t pendingBytes() const;

 private:
  void closeTTYLocked();

  mutable std::mutex mu_;
  bool active_ = false;
  bool closed_ = false;
  int tty_ = -1;
  std::string pending_;
  std::uint16_t rows_ = 24;
  std::uint16_t cols_ = 80;
  std::function<void()> cancel_;
};

// The connection's input state, made on first use.
std::shared_ptr<terminalCommandInput> inputForTerminal(const wsConn* conn);
// Forgets the connection's input state.
void forgetTerminalInput(const wsConn* conn);

}  // namespace tolvane
