// The standard log: one line per event on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), no levels. Areas prefix their
// own text ("startup: ...", "auth: ..."). Each line is written with a single
// write, so lines from concurrent threads never interleave.
//
// Mask secrets before they reach a line; the log never does it for you.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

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
