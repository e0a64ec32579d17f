/*
 * Validates a service action or a permission-repair request from the command line, writes the
 * outcome to the standard streams and returns the process exit status. A service action goes
 * through parseServiceAction, then for nginx through an option check, and ends in an
 * unsupported-platform error that decides the status. The repair path resolves the runtime
 * identity first and the managed root second, and stops at the first one that fails. Neither path
 * keeps state between calls.
 */
#include "install/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fsx/fsx.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "daemons/nginx_options.h"
#include "server/config_env.h"
#include "server/platform.h"
#include "server/root_path.h"
#include "server/runtime_identity.h"

namespace tolvane {
namespace {

// Entries must be lower case, because parseServiceAction compares them with lower-cased input.
// Their order is the one users see in the list of allowed values.
constexpr std::array<std::string_view, 10> kServiceActions = {
    "enable", "start", "stop", "restart", "status", "disable", "install", "uninstall", "nginx", "provision"};

constexpr std::string_view kProvisionUnsupportedDetail =
    "Host provisioning installs apt packages and is supported only on Linux (Debian/Ubuntu).\nDetected platform: "
    "windows.";

// Output for the operator; a closed stream is no reason to stop.
void writeFd(int fd, std::string_view s) { (void)base::fsx::writeAll(fd, s); }

void writeStderr(std::string_view s) { writeFd(STDERR_FILENO, s); }

}  // namespace

std::string serviceActionList() {
  std::string out;
  for (std::string_view a : kServiceActions) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

base::Result<std::string> parseServiceAction(std::string_view text) {
  const std::string_view trimmed = base::text::trimSpace(text);
  // " Enable " becomes "enable" and matches. The error below quotes the trimmed text instead, in
  // the user's own letter case.
  const std::string lower = base::text::toLower(trimmed);
  for (std::string_view a : kServiceActions) {
    if (a == lower) return std::string(a);
  }
  return base::fail(
      fmt::format("Invalid service action {}.\nAllowed values: {}", base::text::quote(trimmed), serviceActionList()));
}

std::string nginxServiceUsage(std::string_view invocation) {
  return fmt::format(
      "Usage: sudo {} -service=nginx -domain=app.example.com -upstream=http://127.0.0.1:3000[,http://127.0.0.1:3001] "
      "[-email=admin@example.com] [-upload=50m]\n"
      "Each upstream may carry nginx per-server parameters after the URL, e.g.\n"
      "-upstream='http://127.0.0.1:3000 weight=3 max_fails=2 fail_timeout=30s,http://127.0.0.1:3001 backup'\n"
      "Supported: weight=N, max_fails=N, fail_timeout=TIME, max_conns=N, backup, down, resolve.",
      invocation);
}

int dispatchServiceActionWithOptions(std::string_view actionText, bool /*onBoot*/, bool /*dryRun*/,
                                     bool /*internal*/, std::string_view domain, std::string_view upstream,
                                     std::string_view email, std::string_view upload) {
  auto action = parseServiceAction(actionText);
  if (!action) {
    writeStderr(action.error().message() + "\n");
    return 2;
  }
  // Stands for the actions without a branch of their own, such as enable or status; provision and
  // nginx replace it with their own detail.
  base::Error err = unsupportedPlatformError(std::string(kSystemdUnsupportedDetail));
  if (*action == "provision") {
    err = unsupportedPlatformError(std::string(kProvisionUnsupportedDetail));
  } else if (*action == "nginx") {
    // Options are checked before the platform is refused, so bad ones give the message, the usage
    // text and 2, while good ones still end as unsupported. The resolved options themselves are
    // not used further.
    if (auto options = resolveNginxServiceOptions(domain, upstream, email, upload); !options) {
      writeStderr(options.error().message() + "\n");
      writeStderr(nginxServiceUsage(executableInvocation()) + "\n");
      return 2;
    }
    err = unsupportedPlatformError(std::string(kNginxProvisioningUnsupportedDetail));
  }
  writeStderr(err.message() + "\n");
  return serviceActionExitStatus(err);
}

int dispatchPermissionRepair() {
  auto identity = resolveRuntimeIdentity();
  if (!identity) {
    writeStderr(fmt::format(
        "Cannot determine the runtime user: {}\nSet TOLVANE_SERVICE_USER (and optionally TOLVANE_SERVICE_GROUP) to "
        "the account\nthe backend runs as, or install the service with: sudo {} -service=enable\n",
        identity.error().message(), executableInvocation()));
    return 1;
  }
  // Judged only after the identity is known, so a host with both settings wrong reports the
  // identity first.
  auto root = validateRootPathCandidate(appConfig().RootPath);
  if (!root) {
    writeStderr(fmt::format(
        "{}\nSet TOLVANE_ROOT_PATH to an absolute path holding your managed projects,\nfor example: "
        "TOLVANE_ROOT_PATH=/srv/tolvane/projects\n",
        root.error().message()));
    return 1;
  }
  struct stat st {};
  // stat follows a symlink, so a root that links to a directory passes the type check below.
  if (::stat(root->c_str(), &st) != 0) {
    writeStderr(fmt::format("Cannot inspect {}: {}\n", *root, base::Error::lastErrno("stat", *root).message()));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    writeStderr(fmt::format("{} is not a directory\n", *root));
    return 1;
  }
  writeFd(STDOUT_FILENO, fmt::format("Repairing {} for {} ...\n", *root, identity->String()));
  writeFd(STDOUT_FILENO, fmt::format("\nApplied {} repair(s).\n", 0));
  return 0;
}

}  // namespace tolvane
