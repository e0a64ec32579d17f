/*
 * Works out which rights really apply to a user, in one project and across the account. Project
 * rights are cleaned up and checked, and bad values are reported as errors. The account-level
 * functions never fail: administrators get the highest level, and a stored value that is not
 * recognised falls to "none". Nothing here keeps state or changes its input.
 */
#include "access/permissions.h"

#include <algorithm>

#include "base/text/strings.h"
#include "server/config_env.h"

namespace tolvane {
namespace {

namespace text = base::text;

bool isAdminRole(const User& user) { return text::equalFold(user.Role, "admin"); }

std::string normalizedAccess(std::string_view value, std::string_view blank) {
  std::string v = text::toLower(text::trimSpace(value));
  // Text made only of blanks counts as blank too, because the test comes after trimming.
  return v.empty() ? std::string(blank) : v;
}

bool isNoneReadWrite(std::string_view v) { return v == "none" || v == "read" || v == "write"; }

}  // namespace

base::Result<ProjectPermissions> normalizeProjectPermissions(const ProjectPermissions& permissions) {
  ProjectPermissions out;
  out.ProjectID = permissions.ProjectID;
  out.GlobalAccess = normalizedAccess(permissions.GlobalAccess, "read");
  out.FileAccess = normalizedAccess(permissions.FileAccess, "read");
  out.GitAccess = normalizedAccess(permissions.GitAccess, "none");
  out.DockerAccess = normalizedAccess(permissions.DockerAccess, "none");
  if (out.GlobalAccess != "read" && out.GlobalAccess != "write") {
    return base::fail("global access must be read or write");
  }
  if (!isNoneReadWrite(out.FileAccess)) return base::fail("files access must be none, read, or write");
  if (!isNoneReadWrite(out.GitAccess)) return base::fail("git access must be none, read, or write");
  if (!isNoneReadWrite(out.DockerAccess)) return base::fail("docker access must be none, read, or write");
  // Runs after the checks, so a global "write" does not hide a bad value: with files access "rw"
  // the call still fails.
  if (out.GlobalAccess == "write") {
    out.FileAccess = out.GitAccess = out.DockerAccess = "write";
  }
  return out;
}

std::string userTerminalAccess(const User& user) {
  if (isAdminRole(user)) return "full";
  if (user.TerminalAccess.empty()) return "read";
  // The match is exact, without trimming or case folding, so a stored "Write" ends up as "none".
  if (user.TerminalAccess == "read" || user.TerminalAccess == "write" || user.TerminalAccess == "full") {
    return user.TerminalAccess;
  }
  return "none";
}

std::string userFilesAccess(const User& user) {
  if (isAdminRole(user)) return "write";
  if (user.FilesAccess.empty()) return "read";
  if (user.FilesAccess == "read" || user.FilesAccess == "write") return user.FilesAccess;
  return "none";
}

std::string userAutopullAccess(const User& user) {
  // A blank value gives "none" here, unlike terminal and file access, where blank means "read".
  if (isAdminRole(user) || text::equalFold(text::trimSpace(user.AutopullAccess), "enabled")) return "enabled";
  return "none";
}

std::string userVolumeAccess(const User& user) {
  if (isAdminRole(user) || text::equalFold(text::trimSpace(user.VolumeAccess), "remove")) return "remove";
  return "none";
}

// STUB (access control): the permissions granted by the capability levels
// arrive with the permission model; until then only the role contributes.
std::vector<std::string> effectivePermissions(const User& user) {
  std::vector<std::string> out;
  const auto& roles = roleTable();
  auto role = roles.find(user.Role);
  if (role == roles.end()) return out;
  const bool admin = isAdminRole(user);
  for (const auto& p : role->second.Permissions) {
    // Only the start of the string counts: "file:read" is dropped for a non-administrator, while
    // "profile:read" stays.
    if (!admin && (p.starts_with("shell:") || p.starts_with("file:") || p.starts_with("domain:"))) continue;
    // Keeps the first of any repeats, so the result follows the order of the role's own list.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace tolvane
