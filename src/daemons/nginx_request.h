// The request the privileged Nginx mode reads on standard input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

inline constexpr size_t kNginxRequestMaxBytes = 64 * 1024;

struct nginxInternalRequest {
  std::string Operation;  // "apply", "delete" or "service"
  std::string Action;     // "start", "stop" or "restart" for "service"
  std::string Domain;
  std::string Upstream;
  std::string Email;
  std::string Upload;
};

// Decodes the first JSON value of `body` (members matched without regard to
// letter case, unknown members refused). A body longer than the cap fails.
base::Result<nginxInternalRequest> decodeNginxInternalRequest(std::string_view body);

}  // namespace tolvane
