/*
 * Builds typed errors for unsupported features and missing root rights, and maps them to exit
 * statuses. Each error carries a kind, which decides the status, and a detail object that callers
 * can read back after wrapping. The root hint names the running executable as the user could type
 * it from the current directory.
 */
#include "server/platform.h"

#include <unistd.h>

#include <climits>

#include "base/path/path.h"

namespace tolvane {

const base::ErrorKind errUnsupportedPlatform{"unsupported platform"};
const base::ErrorKind errPrivilegesRequired{"privileges required"};

base::Error unsupportedPlatformError(std::string detail) {
  // The text is copied here because `detail` is moved into the detail object below, which stays
  // empty when the generic sentence is used.
  std::string message = detail.empty()
                            ? std::string("Systemd service management is supported only on Linux systems using systemd.")
                            : detail;
  return base::Error(errUnsupportedPlatform, std::move(message))
      .withDetail(std::make_shared<UnsupportedPlatformDetail>(std::move(detail)));
}

base::Error privilegesRequiredError(std::string action) {
  std::string message =
      fmt::format("This action requires root privileges.\nRun: sudo {} -service={}", executableInvocation(), action);
  return base::Error(errPrivilegesRequired, std::move(message))
      .withDetail(std::make_shared<PrivilegesRequiredDetail>(std::move(action)));
}

int serviceActionExitStatus(const base::Error& err) {
  if (err.isOrWraps(errUnsupportedPlatform)) return 3;
  if (err.isOrWraps(errPrivilegesRequired)) return 4;
  return 1;
}

std::string executableInvocation() {
  char exe[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "tolvane";
  const std::string absolute(exe, static_cast<size_t>(n));
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return absolute;
  auto relative = base::path::rel(cwd, absolute);
  if (!relative || relative->starts_with("..")) return absolute;
  return "./" + *relative;
}

bool pathWithinBase(std::string_view base, std::string_view target) {
  auto relative = base::path::rel(base::path::clean(base), base::path::clean(target));
  if (!relative) return false;
  if (*relative == ".") return true;
  if (*relative == "..") return false;
  // The slash matters: "/srv/p/..b" gives "..b", an ordinary name inside "/srv/p", while "../q"
  // leads out.
  return !relative->starts_with("../");
}

}  // namespace tolvane
