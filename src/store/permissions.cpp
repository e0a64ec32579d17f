/*
 * Turns free-form access strings into canonical levels, and stored accounts into the levels,
 * permission strings and domain decisions that apply to them. The normalisers handle incoming
 * values and return an error for an unknown one; the functions that read a User cannot fail and
 * treat an unrecognised level as granting nothing. capabilityPermissions turns the levels into
 * strings, and effectivePermissions merges these with what the role table lists for the role.
 * Nothing is modified or cached here, so each answer reflects the User passed in.
 */
#include "store/permissions.h"

#include <algorithm>

#include "base/text/strings.h"
#include "server/domain_name.h"
#include "server/roles.h"

namespace tolvane {
namespace {

namespace text = base::text;

// Blankness is tested after trimming, so "  " yields the fallback and " Write " yields "write". An
// unknown word passes through unchanged, so each caller must still check the result against its
// own list.
std::string normalizedAccess(std::string_view value, std::string_view blank) {
  std::string v = text::toLower(text::trimSpace(value));
  return v.empty() ? std::string(blank) : v;
}

// Exact match: expects a value that went through normalizedAccess, since "Write" or an empty
// string is refused.
bool isNoneReadWrite(std::string_view v) { return v == "none" || v == "read" || v == "write"; }

void appendUnique(std::vector<std::string>& out, std::string_view p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
}

}  // namespace

// The role is compared as stored, without trimming it first.
bool isAdminUser(const User& user) { return text::equalFold(user.Role, "admin"); }

base::Result<std::string> normalizeCapabilityAccess(std::string_view value, bool allowWrite, bool isAdmin) {
  // Returns before the value is looked at, so for an administrator even an unknown word is not an
  // error.
  if (isAdmin) return std::string(allowWrite ? "write" : "read");
  std::string v = normalizedAccess(value, "none");
  // A "write" that is not allowed is rejected, not lowered to "read".
  if (v == "none" || v == "read" || (allowWrite && v == "write")) return v;
  return base::fail(allowWrite ? "access must be none, read, or write" : "access must be none or read");
}

base::Result<std::string> normalizeOperationsAccess(std::string_view value, bool allowFull, bool isAdmin) {
  if (isAdmin) return std::string(allowFull ? "full" : "write");
  std::string v = normalizedAccess(value, "read");
  if (v == "read" || v == "write" || (allowFull && v == "full")) return v;
  return base::fail(std::string("access must be read or write") + (allowFull ? ", or full" : ""));
}

base::Result<std::string> normalizeAutopullAccess(std::string_view value, bool isAdmin) {
  if (isAdmin) return std::string("enabled");
  std::string v = normalizedAccess(value, "none");
  if (v == "none" || v == "enabled") return v;
  return base::fail("access must be none or enabled");
}

base::Result<std::string> normalizeVolumeAccess(std::string_view value, bool isAdmin) {
  if (isAdmin) return std::string("remove");
  std::string v = normalizedAccess(value, "none");
  if (v == "none" || v == "remove") return v;
  return base::fail("access must be none or remove");
}

base::Result<std::string> normalizeDomainAccessLevel(std::string_view value, bool isAdmin) {
  if (isAdmin) return std::string("write");
  std::string v = normalizedAccess(value, "read");
  if (v == "read" || v == "write") return v;
  return base::fail("domain access level must be read or write");
}

base::Result<DomainAccess> normalizeDomainAccess(std::string_view mode, const std::vector<std::string>& names,
                                                 bool isAdmin) {
  if (isAdmin) return DomainAccess{"all", {}};
  std::string m = normalizedAccess(mode, "none");
  // The names are dropped unchecked, so a malformed one causes no error in these modes.
  if (m == "none" || m == "all") return DomainAccess{std::move(m), {}};
  if (m != "assigned") return base::fail("domain access must be none, all, or assigned");
  DomainAccess out{std::move(m), {}};
  for (const auto& name : names) {
    auto d = normalizeNginxDomain(name);
    if (!d) return base::fail(base::Error::wrap("assigned " + d.error().message(), d.error()));
    // Repeats are judged on the normalised form, so two spellings that normalise alike are stored
    // once. A single bad name has already failed the whole call.
    appendUnique(out.Names, *d);
  }
  std::sort(out.Names.begin(), out.Names.end());
  // Reached with no names only when the input list was empty, since each valid name leaves an
  // entry.
  if (out.Names.empty()) return base::fail("assigned domain access requires at least one domain");
  return out;
}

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
  // Raising comes after validation, so global "write" does not hide an invalid git or Docker
  // value. With global "read" the others stand on their own: git "write" is kept.
  if (out.GlobalAccess == "write") {
    out.FileAccess = out.GitAccess = out.DockerAccess = "write";
  }
  return out;
}

// Stored text is matched exactly, so "Write" gives "none", while an empty field gives "read".
std::string userTerminalAccess(const User& user) {
  if (isAdminUser(user)) return "full";
  if (user.TerminalAccess.empty()) return "read";
  if (user.TerminalAccess == "read" || user.TerminalAccess == "write" || user.TerminalAccess == "full") {
    return user.TerminalAccess;
  }
  return "none";
}

std::string userFilesAccess(const User& user) {
  if (isAdminUser(user)) return "write";
  if (user.FilesAccess.empty()) return "read";
  if (user.FilesAccess == "read" || user.FilesAccess == "write") return user.FilesAccess;
  return "none";
}

std::string userAutopullAccess(const User& user) {
  if (isAdminUser(user) || text::equalFold(text::trimSpace(user.AutopullAccess), "enabled")) return "enabled";
  return "none";
}

std::string userVolumeAccess(const User& user) {
  if (isAdminUser(user) || text::equalFold(text::trimSpace(user.VolumeAccess), "remove")) return "remove";
  return "none";
}

std::vector<std::string> capabilityPermissions(const User& user) {
  std::vector<std::string> out;
  // Write implies read, so both strings are added; a level other than these two adds nothing.
  auto readWrite = [&](const std::string& level, std::string_view read, std::string_view write) {
    if (level == "read") {
      out.emplace_back(read);
    } else if (level == "write") {
      out.emplace_back(read);
      out.emplace_back(write);
    }
  };
  readWrite(user.SchedulerAccess, "scheduler:read", "scheduler:write");
  readWrite(user.DaemonAccess, "daemon:read", "daemon:write");
  if (user.OperationsAccess == "read") out.emplace_back("operations:read");
  if (user.ReportsAccess == "read") out.emplace_back("reports:read");
  // Only the exact role "admin" forces the domain level here, unlike the
  // case-blind administrator test elsewhere.
  if (auto level = normalizeDomainAccessLevel(user.DomainAccessLevel, user.Role == "admin")) {
    // The level went through the normaliser, so a blank one still grants "domain:read" and an
    // unknown one grants nothing. The access mode plays no part here; which domains are reachable
    // is decided by userCanViewDomain.
    readWrite(*level, "domain:read", "domain:write");
  }
  const std::string terminal = userTerminalAccess(user);
  // Handled apart because readWrite knows no "full" and would add nothing for it.
  if (terminal == "full") {
    out.insert(out.end(), {"shell:read", "shell:write", "shell:full"});
  } else {
    readWrite(terminal, "shell:read", "shell:write");
  }
  readWrite(userFilesAccess(user), "file:read", "file:write");
  if (userAutopullAccess(user) == "enabled") out.emplace_back("autopull:manage");
  if (userVolumeAccess(user) == "remove") out.emplace_back("volume:destroy");
  return out;
}

std::vector<std::string> effectivePermissions(const User& user) {
  std::vector<std::string> out;
  const auto& roles = roleTable();
  if (auto role = roles.find(user.Role); role != roles.end()) {
    const bool admin = isAdminUser(user);
    for (const auto& p : role->second.Permissions) {
      // For other users these must come from the account's own levels: a role listing "file:write"
      // with files access "read" yields just "file:read".
      if (!admin && isOperationsPermission(p)) continue;
      appendUnique(out, p);
    }
  }
  for (const auto& p : capabilityPermissions(user)) appendUnique(out, p);
  return out;
}

bool domainWithinBase(std::string_view domain, std::string_view base) {
  const std::string d = text::toLower(text::trimSpace(domain));
  const std::string b = text::toLower(text::trimSpace(base));
  if (d == b) return true;
  // The character before the suffix must be a dot. With base "example.com" (11 characters),
  // "api.example.com" (15) has '.' at index 3 and matches; "badexample.com" (14) has 'd' at index
  // 2 and does not. The size test guarantees that such a character exists.
  return d.size() > b.size() && d.ends_with(b) && d[d.size() - b.size() - 1] == '.';
}

bool userCanViewDomain(std::string_view domain, const User& user) {
  if (isAdminUser(user) || user.DomainAccessMode == "all") return true;
  if (user.DomainAccessMode != "assigned") return false;
  // An empty name list matches nothing, so "assigned" without names sees no domain.
  return std::any_of(user.DomainNames.begin(), user.DomainNames.end(),
                     [&](const std::string& base) { return domainWithinBase(domain, base); });
}

bool isOperationsPermission(std::string_view permission) {
  return permission.starts_with("shell:") || permission.starts_with("file:") || permission.starts_with("domain:");
}

bool userCanWriteDomain(std::string_view domain, const User& user) {
  // The level alone is not enough: "write" with mode "none" is still refused, because the domain
  // must be visible first.
  return userCanViewDomain(domain, user) && (isAdminUser(user) || user.DomainAccessLevel == "write");
}

}  // namespace tolvane
