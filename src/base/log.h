// The standard log: one line per event on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), no levels. Areas prefix their
// own text ("startup: ...", "auth: ..."). Each line is written with a single
// write, so lines from concurrent threads never interleave.
//
// Mask secrets before they reach a line; the log never does it for you.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tolvane::base::sched {
class Scheduler;
}  // namespace tolvane::base::sched

namespace tolvane::base::log {

// Writes `message` as one line (a trailing newline is added when missing).
void print(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1 (see exitProcess).
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Collapses a burst of one kind of failure into one line a minute. A
// failing database can fail thousands of writes a second, and a line for
// each would bury everything else in the log (and fill the disk).
//
// The first line of a kind is written at once and opens a minute; further
// lines of that kind within the minute are only counted. When the minute
// ends with some counted, the last of them is written with " (N more in the
// last minute)" appended, and the next minute opens; a minute that ends
// with none counted closes the kind, so its next line is written at once
// again. A kind is whatever text tells the failures apart (an area and the
// error, say). Thread-safe; costs a map lookup under one lock per line, an
// entry and a timer of the scheduler per kind seen in the last minute, and
// nothing once the failures stop.
class RepeatFilter {
 public:
  // The ends of minutes are timers of `scheduler` (the process-wide one
  // unless a test gives its own, with a clock it moves).
  explicit RepeatFilter(std::chrono::nanoseconds window = std::chrono::minutes(1),
                        sched::Scheduler* scheduler = nullptr);
  // Cancels the timers; what was counted and not written yet is dropped.
  ~RepeatFilter();
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // Writes `message` now, or counts it (see above).
  void print(std::string_view kind, std::string_view message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Replaces where lines go (the whole line, prefix and newline included);
// an empty function restores standard error. For tests.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace tolvane::base::log

namespace tolvane::base {

// Flushes standard output and error, then ends the process at once with
// `status`: no static destructors run, so live threads cannot trip over
// objects destroyed under them.
[[noreturn]] void exitProcess(int status);

}  // namespace tolvane::base
