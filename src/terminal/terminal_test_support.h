// Helpers for the terminal's tests: a shell on pipes, a log capture safe for
// lines written by runner threads, and the command limit set for one test.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/log.h"
#include "server/server_test_support.h"
#include "server/tune_config.h"
#include "terminal/shell_ws.h"
#include "support/executable.h"
#include "support/http_test_client.h"

namespace tolvane::terminal_testing {

// A shell on a pipe pair, in place of the pseudo-terminal this build lacks:
// standard output and error on one pipe, input on another.
class PipeShell : public ShellTerminal {
 public:
  explicit PipeShell(base::exec::Process p) : process_(std::move(p)) {}
  base::Result<std::size_t> read(char* buffer, std::size_t size) override {
    return process_.readStdout(buffer, size);
  }
  base::Result<void> write(std::string_view data) override { return process_.writeStdin(data); }
  base::exec::ProcessRef process() const override { return process_.ref(); }
  void wait() override { (void)process_.wait(); }
  void close() override { process_.closeStdin(); }

 private:
  base::exec::Process process_;
};

// Collects log lines (without time stamps) from any thread.
class ThreadSafeLog {
 public:
  ThreadSafeLog() {
    base::log::setSinkForTesting([this](std::string_view line) {
      std::string text = testing::stripLogTimes(std::string(line));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
      cv_.notify_all();
    });
  }
  ~ThreadSafeLog() { base::log::setSinkForTesting({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (at most the clients' time-out) for a line containing `part`.
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kClientTimeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool contains(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds; false when the clients' time-out passed
// first (a guard against a hanging test, not a measurement).
template <class Pred>
bool waitUntil(Pred done) {
  const auto giveUp = std::chrono::steady_clock::now() + testing::kClientTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sets tuning variables and reloads the tuning settings for one test; the
// defaults come back afterwards.
class ScopedTuning {
 public:
  explicit ScopedTuning(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars)
      : env_(vars) {
    loadTuneConfig();
  }
  ~ScopedTuning() {
    for (const char* name : {"TOLVANE_COMMAND_TIMEOUT", "TOLVANE_MAX_CONCURRENT_COMMANDS"}) {
      env_.set(name, std::nullopt);
    }
    loadTuneConfig();
  }

 private:
  ScopedEnv env_;
};

// One terminal WebSocket message: its text and, when it parses, its JSON.
struct WsMessage {
  std::string raw;
  base::json::Value v;
  // A string member, or "" when it is missing or not a string.
  std::string member(std::string_view key) const {
    const base::json::Value* m = v.find(key);
    auto s = m != nullptr ? m->asString() : std::nullopt;
    return s ? std::string(*s) : std::string();
  }
  std::string type() const { return member("type"); }
  std::string message() const { return member("message"); }
  std::string time() const { return member("time"); }
};

// The next message; a failed read or a text that is not JSON fails the
// test and leaves `raw` (and `v`) empty.
inline WsMessage readWsMessage(testing::WsTestClient& c) {
  auto m = c.read();
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  WsMessage out;
  if (!m) return out;
  out.raw = m->data;
  auto parsed = base::json::parse(m->data);
  EXPECT_TRUE(parsed.has_value()) << m->data.substr(0, 200);
  if (parsed) out.v = std::move(*parsed);
  return out;
}

// Every message up to and including the first of type `last`, stopping
// early at a failed read.
inline std::vector<WsMessage> readWsMessagesUntil(testing::WsTestClient& c, const std::string& last) {
  std::vector<WsMessage> out;
  for (int i = 0; i < 100000; ++i) {
    out.push_back(readWsMessage(c));
    if (out.back().type() == last || out.back().raw.empty()) break;
  }
  return out;
}

}  // namespace tolvane::terminal_testing
