#include "daemons/nginx_service.h"

#include <unistd.h>

#include <string>

#include "base/fsx/fsx.h"
#include "daemons/nginx_request.h"

namespace tolvane {
namespace {

// Output for the console that started this mode; a closed stream is no
// reason to stop.
void writeFd(int fd, std::string_view s) { (void)base::fsx::writeAll(fd, s); }

}  // namespace

int dispatchNginxAPIService(std::istream& input) {
  // Reading stops at the cap, so a longer request fails to decode.
  std::string body(kNginxRequestMaxBytes, '\0');
  input.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(input.gcount()));
  auto request = decodeNginxInternalRequest(body);
  if (!request) {
    writeFd(STDERR_FILENO, "Invalid Nginx API request: " + request.error().message() + "\n");
    return 2;
  }
  auto lines = executeNginxInternalRequest(request->Operation, request->Action, request->Domain, request->Upstream,
                                           request->Email, request->Upload);
  if (lines) {
    for (const auto& line : *lines) writeFd(STDOUT_FILENO, line + "\n");
    return 0;
  }
  writeFd(STDERR_FILENO, lines.error().message() + "\n");
  return 1;
}

}  // namespace tolvane
