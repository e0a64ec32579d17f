/*
 * Maps a policy name to its modes and umask and renders them as text. Sharing and the git value
 * depend on Name, while Setgid depends on the DirMode bits.
 */
#include "server/file_policy.h"

#include <sys/stat.h>

#include <fmt/core.h>


namespace tolvane {

bool filePolicy::Setgid() const { return (DirMode & S_ISGID) != 0; }

bool filePolicy::Sharing() const { return Name == "group" || Name == "public"; }

std::string filePolicy::UmaskString() const { return fmt::format("{:04o}", Umask); }

std::string filePolicy::String() const {
  return fmt::format("{} (dirs {}, files {:04o}, umask {})", Name, formatDirMode(DirMode), FileMode & 0777,
                     UmaskString());
}

std::string filePolicy::sharedRepositoryValue() const {
  if (Name == "group") return "group";
  if (Name == "public") return "all";
  return "";
}

// In each row the umask agrees with the modes: for "group", 0777 without 0007 is 0770 and 0666
// without 0007 is 0660.
filePolicy filePolicyByName(std::string_view name) {
  if (name == "group") return {"group", 0770 | S_ISGID, 0660, 0770, 0007, -1};
  if (name == "public") return {"public", 0755 | S_ISGID, 0644, 0755, 0022, -1};
  return {"private", 0750, 0640, 0750, 0027, -1};
}

// 0755 with the sticky bit gives "1755"; file type bits are dropped.
std::string formatDirMode(mode_t mode) {
  unsigned v = mode & 0777;
  if (mode & S_ISUID) v |= 04000;
  if (mode & S_ISGID) v |= 02000;
  if (mode & S_ISVTX) v |= 01000;
  return fmt::format("{:04o}", v);
}

}  // namespace tolvane
