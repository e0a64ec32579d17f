/*
 * Carries typed input to the command running on a connection. A command's life goes from `begin`
 * to `end`, with text queued until `attach` supplies a descriptor; `close` is final, as nothing
 * resets `closed_`. One mutex guards each state, another the map that finds it by connection.
 */
#include "terminal/terminal_command_input.h"

#include <unistd.h>

#include <cerrno>
#include <map>

namespace tolvane {
namespace {

// A write may accept only part of the data, so the loop continues with the rest and retries after
// a signal.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal has gone; the reader will notice
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct InputMap {
  std::mutex mu;
  std::map<const wsConn*, std::shared_ptr<terminalCommandInput>> states;
};

InputMap& inputs() {
  static InputMap* m = new InputMap;  // never destroyed: commands may outlive main
  return *m;
}

}  // namespace

terminalCommandInput::~terminalCommandInput() { closeTTYLocked(); }

void terminalCommandInput::closeTTYLocked() {
  if (tty_ >= 0) ::close(tty_);
  tty_ = -1;
}

bool terminalCommandInput::begin() {
  std::lock_guard lock(mu_);
  if (active_ || closed_) return false;
  active_ = true;
  return true;
}

// Queued text is flushed under the lock that `write` takes, so newly typed text cannot overtake
// it.
void terminalCommandInput::attach(int tty) {
  std::lock_guard lock(mu_);
  closeTTYLocked();
  tty_ = tty;
  if (!pending_.empty()) {
    writeAll(tty_, pending_);
    pending_.clear();
  }
}

void terminalCommandInput::write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  if (tty_ >= 0) {
    writeAll(tty_, text);
    return;
  }
  // With 65535 bytes waiting, a two-byte text is dropped, yet a later single byte still fits.
  if (pending_.size() + text.size() <= kTerminalInputBytes) pending_.append(text);
}

void terminalCommandInput::resize(double rows, double cols) {
  // NaN fails both comparisons and is ignored with everything else out of range.
  if (!(rows >= 1 && rows <= 1000 && cols >= 1 && cols <= 1000)) return;
  std::lock_guard lock(mu_);
  // The range test above makes the cast fit; 24.9 becomes 24.
  rows_ = static_cast<std::uint16_t>(rows);
  cols_ = static_cast<std::uint16_t>(cols);
}

void terminalCommandInput::end() {
  std::lock_guard lock(mu_);
  active_ = false;
  closeTTYLocked();
  pending_.clear();
  // Keeps a later `close` from cancelling a command that has already ended.
  cancel_ = nullptr;
}

bool terminalCommandInput::close() {
  std::function<void()> cancel;
  bool wasActive = false;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    closeTTYLocked();
    closed_ = true;
    // Only read here: the command stays active until its own `end`.
    wasActive = active_;
  }
  // A cancel only ends a context; run outside the lock all the same.
  if (cancel) cancel();
  return wasActive;
}

// Whichever of this and `close` takes the lock second runs the action, so a command starting
// during the close is still cancelled.
void terminalCommandInput::setCancel(std::function<void()> cancel) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  if (cancel) cancel();
}

bool terminalCommandInput::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint16_t terminalCommandInput::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

std::uint16_t terminalCommandInput::cols() const {
  std::lock_guard lock(mu_);
  return cols_;
}

std::size_t terminalCommandInput::pendingBytes() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// The caller shares ownership, so a command holding the state can go on using it after the
// connection is forgotten.
std::shared_ptr<terminalCommandInput> inputForTerminal(const wsConn* conn) {
  InputMap& m = inputs();
  std::lock_guard lock(m.mu);
  auto& slot = m.states[conn];
  if (!slot) slot = std::make_shared<terminalCommandInput>();
  return slot;
}

void forgetTerminalInput(const wsConn* conn) {
  InputMap& m = inputs();
  std::lock_guard lock(m.mu);
  m.states.erase(conn);
}

}  // namespace tolvane
