// Errors of features this platform cannot offer or that need the superuser,
// and two small helpers for messages and path checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane {

// The kind of errors for features this build does not support. Its detail
// (`UnsupportedPlatformDetail`) is also the message.
extern const base::ErrorKind errUnsupportedPlatform;
// The kind of errors for service actions that need root. Its detail
// (`PrivilegesRequiredDetail`) names the action.
extern const base::ErrorKind errPrivilegesRequired;

struct UnsupportedPlatformDetail : base::ErrorDetail {
  explicit UnsupportedPlatformDetail(std::string d) : detail(std::move(d)) {}
  std::string detail;
};

struct PrivilegesRequiredDetail : base::ErrorDetail {
  explicit PrivilegesRequiredDetail(std::string a) : action(std::move(a)) {}
  std::string action;  // a service action such as "install"
};

// The detail texts this build reports.
inline constexpr std::string_view kSystemdUnsupportedDetail =
    "Systemd service management is supported only on Linux systems using systemd.\nDetected platform: windows.\n"
    "Run the backend directly, or supervise it with this platform's service manager (launchd on macOS, the Service "
    "Control Manager on Windows).";
inline constexpr std::string_view kNginxProvisioningUnsupportedDetail =
    "NGINX provisioning is supported only on Linux systems using systemd.\nDetected platform: windows.";
inline constexpr std::string_view kNginxHostProvisioningUnsupportedDetail =
    "Nginx host provisioning is supported only on Linux systems using systemd.";
inline constexpr std::string_view kUpdateApplyUnsupportedDetail =
    "Applying an update is supported only on Linux systems using systemd.\nDetected platform: windows.";

// An errUnsupportedPlatform error; its message is the detail, or the generic
// systemd sentence when the detail is empty.
base::Error unsupportedPlatformError(std::string detail);
// An errPrivilegesRequired error: "This action requires root
// privileges.\nRun: sudo <invocation> -service=<action>".
base::Error privilegesRequiredError(std::string action);

// The exit status of a failed service action: 3 for (a wrap of) an
// unsupported-platform error, 4 for privileges required, else 1.
int serviceActionExitStatus(const base::Error& err);

// This program's command name for hints: "./" and the path relative to the
// working directory when the executable lies below it, else its absolute
// path ("tolvane" when even that is unknown).
std::string executableInvocation();

// Whether `target` lies at or below `base`, judged on the cleaned texts
// (links are not resolved); false when one is absolute and the other not.
bool pathWithinBase(std::string_view base, std::string_view target);

}  // namespace tolvane
