// Nginx service control (status, start, stop, reload) arrives with the
// managed-daemons subsystem; start-up only needs the availability line.
#include "daemons/nginx_control.h"

#include "base/exec/exec.h"
#include "base/exec/probe.h"
#include "base/log.h"
#include "base/text/strings.h"

namespace tolvane {

void logNginxAvailability() {
  using namespace std::chrono_literals;
  auto nginx = base::exec::lookPath("nginx");
  if (!nginx) {
    base::log::print("startup: NGINX not installed (optional; configure it with -service=nginx)");
    return;
  }
  base::exec::ProbeOutput out;
  auto run = base::exec::runProbe(*nginx, {"-v"}, 5s, &out);
  if (!run) {
    base::log::printf("startup: WARNING NGINX was found at {} but its version check failed: {}", *nginx,
                      run.error().message());
    return;
  }
  base::log::printf("startup: NGINX available: {}", base::text::trimSpace(out.output));
}

}  // namespace tolvane
