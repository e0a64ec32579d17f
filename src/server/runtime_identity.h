// The operating-system account the console runs as and prepares the managed
// root for, resolved from the settings, the service unit file or the current
// process, and published process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "server/file_policy.h"

namespace tolvane {

struct runtimeIdentity {
  std::string Username;
  std::string Group;
  int64_t UID = -1;
  int64_t GID = -1;
  bool GroupWrite = false;
  std::string ModePolicy;  // "private", "group", "public" or "" (derived)
  std::string Source;      // "environment", "systemd unit <path>", "current process user"

  // The policy row: ModePolicy when set, else "group" with GroupWrite, else
  // "private"; GID is the identity's.
  filePolicy policy() const;
  mode_t DirMode() const { return policy().DirMode; }
  mode_t FileMode() const { return policy().FileMode; }
  // "user:group (uid:gid)", the form of every log line and message.
  std::string String() const;
};

// Decides the identity: TOLVANE_SERVICE_USER/TOLVANE_SERVICE_GROUP, else the
// unit file's User=/Group=, else the current process user. A configured
// account that cannot be built logs two warning lines and falls back to the
// current process user. Publishes nothing.
base::Result<runtimeIdentity> resolveRuntimeIdentity();

// Looks the account (and the group, when given) up and fills the record.
base::Result<runtimeIdentity> buildRuntimeIdentity(std::string_view user, std::string_view group,
                                                    std::string_view source);

// Sets ModePolicy from TOLVANE_FILE_MODE_POLICY; a bad value returns the
// identity unchanged with the error.
base::Result<runtimeIdentity> applyConfiguredModePolicy(runtimeIdentity identity);

// "", "private", "group" or "public" after trimming and lower-casing, else
// `TOLVANE_FILE_MODE_POLICY="x" is not one of private, group, public`.
base::Result<std::string> parseFileModePolicy(std::string_view value);

// The User= and Group= of a systemd unit file (later lines win; "#" and ";"
// lines are comments). `found` is true when a non-empty user was read.
struct UnitFileIdentity {
  std::string user;
  std::string group;
  bool found = false;
};
UnitFileIdentity runtimeIdentityFromUnitFile(const std::string& path);

// Publishes a copy of the identity (replacing an earlier one).
void setRuntimeIdentity(const runtimeIdentity& identity);
// A copy of the published identity and whether one was published.
std::pair<runtimeIdentity, bool> currentRuntimeIdentity();

// The policy of the published runtime identity, or "private" with GID -1
// before the first publication.
filePolicy currentFilePolicy();

}  // namespace tolvane
