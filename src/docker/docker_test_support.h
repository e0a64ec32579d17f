// Helpers for the Docker subsystem's unit tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "server/server_test_support.h"
#include "server/tune_config.h"

namespace tolvane {

// Tuning settings for one test: sets the variables and reloads the
// settings, and puts both back afterwards.
class ScopedTune {
 public:
  ScopedTune(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    env_.emplace(vars);
    loadTuneConfig();
  }
  ~ScopedTune() {
    env_.reset();
    loadTuneConfig();
  }
  ScopedTune(const ScopedTune&) = delete;
  ScopedTune& operator=(const ScopedTune&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace tolvane
