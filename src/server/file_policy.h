// The file-mode policy: the modes, umask and group with which every writer
// under the managed root creates directories and files, and whether git
// repositories are shared with the group. The policy in force is the
// published runtime identity's (currentFilePolicy, server/runtime_identity.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>


namespace tolvane {

struct filePolicy {
  std::string Name;       // "private", "group" or "public"
  mode_t DirMode = 0;     // may carry S_ISGID
  mode_t FileMode = 0;
  mode_t ExecMode = 0;    // files that must stay executable
  int Umask = 0;
  int64_t GID = -1;       // group of shared entries; -1 without a published identity

  // True when DirMode carries the set-group-ID flag.
  bool Setgid() const;
  // True for "group" and "public".
  bool Sharing() const;
  // The umask as four octal digits ("0027").
  std::string UmaskString() const;
  // "private (dirs 0750, files 0640, umask 0027)".
  std::string String() const;
  // core.sharedRepository: "" (private), "group" or "all" (public).
  std::string sharedRepositoryValue() const;
};

// The row of the policy table for `name`; unknown names give "private".
// GID is -1.
filePolicy filePolicyByName(std::string_view name);

// The permission bits plus 4000/2000/1000 for set-user-ID, set-group-ID and
// sticky, as at least four octal digits: 0770|S_ISGID prints "2770".
std::string formatDirMode(mode_t mode);

}  // namespace tolvane
