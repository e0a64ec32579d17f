#include "daemons/nginx_service.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/fsx/fsx.h"
#include "daemons/nginx_request.h"
#include "server/platform.h"

namespace tolvane {
namespace {

// Output for the operator; a closed stream is no reason to stop.
void writeStderr(std::string_view s) { (void)base::fsx::writeAll(STDERR_FILENO, s); }

}  // namespace

int dispatchNginxAPIService(std::istream& input) {
  // One byte past the cap tells an over-long request from one that fits.
  std::string body(kNginxRequestMaxBytes + 1, '\0');
  input.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(input.gcount()));
  auto request = decodeNginxInternalRequest(body);
  if (!request) {
    writeStderr("Invalid Nginx API request: " + request.error().message() + "\n");
    return 2;
  }
  // Carrying a request out needs the provisioning host, which this platform
  // does not have.
  writeStderr(unsupportedPlatformError(std::string(kNginxProvisioningUnsupportedDetail)).message() + "\n");
  return 1;
}

}  // namespace tolvane
