/*
 * Brings the process from its configuration to a managed root that has been proven writable, in a
 * fixed order of steps. The identity comes first because the ownership repair, the hints and part
 * of the tool report are worked out for that account. The root is then validated, created,
 * repaired and tested by an actual write. A failure in one of these steps ends the start with an
 * error, except a refused repair, which is logged and left for the write test to judge. The host
 * tools are reported last and cannot stop the start.
 */
#include "app/root_path_startup.h"

#include "base/context.h"
#include "base/log.h"
#include "daemons/nginx_control.h"
#include "git/git_identity.h"
#include "install/docker_preflight.h"
#include "install/git_remote_check.h"
#include "sandbox/sandbox_availability.h"
#include "server/config_env.h"
#include "server/platform.h"
#include "server/root_path.h"
#include "server/root_path_writecheck.h"
#include "server/runtime_identity.h"
#include "terminal/dashboard_sudo.h"

namespace tolvane {

using base::Error;

base::Result<std::string> prepareRootPathForStartup() {
  auto identity = resolveRuntimeIdentity();
  if (!identity) {
    return base::fail(Error::wrap(
        fmt::format("cannot determine the runtime user: {}\nSet TOLVANE_SERVICE_USER (and optionally "
                    "TOLVANE_SERVICE_GROUP) to the account\nthe backend runs as, or install the service with: sudo {} "
                    "-service=enable",
                    identity.error().message(), executableInvocation()),
        identity.error()));
  }
  base::log::printf("startup: runtime identity {} (from {})", identity->String(), identity->Source);
  setRuntimeIdentity(*identity);
  base::log::printf("startup: file mode policy {}", identity->policy().String());

  // The cleaned path is used only to create the directory; the preparation below starts again from
  // the configured text, and from there on report->Path is the root in use.
  const std::string& configured = appConfig().RootPath;
  auto cleaned = validateRootPathCandidate(configured);
  if (!cleaned) {
    return base::fail(Error::wrap(
        cleaned.error().message() +
            "\nSet TOLVANE_ROOT_PATH to an absolute path holding your managed projects,\nfor example: "
            "TOLVANE_ROOT_PATH=/srv/tolvane/projects",
        cleaned.error()));
  }
  if (auto created = ensureRootPathDirectory(*cleaned); !created) return base::fail(created.error());
  // No start-up lock is taken in this build, so there is nothing to release.

  auto report = validateAndPrepareRootPath(configured, *identity);
  if (!report) return base::fail(report.error());
  if (report->Created) base::log::printf("startup: created root path {}", report->Path);
  for (const auto& repair : report->Repairs) base::log::printf("startup: repaired {}", repair);
  // Repairs and a refusal can occur together, as some entries may be fixed before one is refused.
  // "Already owned correctly" is therefore logged only when neither happened.
  if (report->Repairs.empty() && !report->RepairRefused) {
    base::log::printf("startup: root path {} already owned correctly for {}", report->Path, identity->String());
  }
  if (report->RepairRefused) {
    base::log::printf("startup: WARNING could not fully align {} for {}: {}", report->Path, identity->String(),
                      report->RepairRefused->message());
    base::log::printf(
        "startup:   continuing; the write check decides whether this matters. Clear it with: sudo chown {}:{} {}",
        identity->Username, identity->Group, report->Path);
  }
  if (report->WorldAccessible) {
    base::log::printf(
        "startup: WARNING {} is accessible to all local users; tighten it with `chmod o= {}` if the projects it "
        "holds are sensitive",
        report->Path, report->Path);
  }

  // Leftovers of earlier checks go before the new check writes its own entry, so the two cannot be
  // confused.
  cleanStaleWriteChecks(report->Path);
  if (auto written = verifyRootPathWritable(report->Path); !written) {
    return base::fail(Error::wrap(fmt::format("write verification failed under {}: {}\n{}", report->Path,
                                              written.error().message(), writeFailureHint(report->Path, *identity)),
                                  written.error()));
  }
  base::log::printf("startup: write verification passed for {}", report->Path);

  // None of these calls returns a result that is looked at, so a missing Docker, Nginx or git
  // identity shows up in the log while the root is still returned.
  logDockerAvailability(base::Context::background(), *identity);
  logNginxAvailability();
  logDashboardSudoAvailability(base::Context::background());
  logProjectSandboxAvailability(base::Context::background(), *identity);
  logGitCommitIdentity();
  logGitRemoteCredentials();
  return report->Path;
}

}  // namespace tolvane
