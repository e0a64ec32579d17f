// SMS settings for one test: every TOLVANE_SMS_ setting unset under both
// prefixes, then the test's own values; all restored afterwards.
#pragma once

#include <optional>
#include <string>

#include "server/server_test_support.h"

namespace tolvane::test {

class SMSEnv {
 public:
  explicit SMSEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars = {}) {
    for (const char* name : {"PROVIDER", "FROM", "TWILIO_ACCOUNT_SID", "TWILIO_AUTH_TOKEN", "TWILIO_BASE_URL",
                             "HTTP_URL", "HTTP_TOKEN"}) {
      env_.set(std::string("TOLVANE_SMS_") + name, std::nullopt);
      env_.set(std::string("QUENDRILL_SMS_") + name, std::nullopt);
    }
    for (const auto& [k, v] : vars) env_.set(k, v);
  }
  void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

 private:
  ScopedEnv env_;
};

}  // namespace tolvane::test
