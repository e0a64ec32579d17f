// Helpers for the server's unit tests: a scoped environment and a captured
// standard log.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/executable.h"

namespace tolvane {

// Sets variables for one test and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects log lines (without time stamps) while alive.
class LogCapture {
 public:
  LogCapture() {
    base::log::setSinkForTesting([this](std::string_view line) {
      std::string text = testing::stripLogTimes(std::string(line));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(text);
    });
  }
  ~LogCapture() { base::log::setSinkForTesting({}); }
  std::vector<std::string> lines;
};

}  // namespace tolvane
