/*
 * Works out which account the server acts for and keeps the answer for the whole process.
 * resolveRuntimeIdentity picks names from the environment, the unit file or the running process,
 * and buildRuntimeIdentity turns them into ids through the passwd and group databases. Resolution
 * and publication are separate steps: a result takes effect only once it is passed to
 * setRuntimeIdentity, and currentFilePolicy then derives file modes from the published copy. The
 * lookups share withBuffer, which supplies and grows the memory they fill.
 */
#include "server/runtime_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/published.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/env.h"
#include "server/platform.h"

namespace tolvane {
namespace {

using base::Error;
using base::text::quote;

// An account as the system reports it; ids as decimal text.
struct Account {
  std::string name;
  std::string uid;
  std::string gid;
};

struct GroupInfo {
  std::string name;
  std::string gid;
};

// The reentrant lookups want a caller buffer whose size is only a hint.
template <class Call>
int withBuffer(Call call) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is then the starting size.
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buf(size);
    int rc = call(buf);
    // ERANGE means the buffer was too small. Doubling from 16384, the last try uses 32 MiB, since
    // 16 MiB is not yet above the limit; an ERANGE there goes back to the caller.
    if (rc != ERANGE || size > (size_t{1} << 24)) return rc;
    size *= 2;
  }
}

// Copies everything out, because the strings of `pw` lie in the buffer that withBuffer frees after
// the call.
base::Result<Account> accountFromPasswd(const passwd* pw) {
  return Account{pw->pw_name, std::to_string(pw->pw_uid), std::to_string(pw->pw_gid)};
}

base::Result<Account> lookupUser(const std::string& name) {
  // Starts as the failure: a lookup that returns 0 with a null result means no such user and
  // leaves this text in place.
  base::Result<Account> out = base::fail("user: unknown user " + name);
  int rc = withBuffer([&](std::vector<char>& buf) {
    passwd pw{};
    passwd* res = nullptr;
    int r = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (r == 0 && res != nullptr) out = accountFromPasswd(res);
    return r;
  });
  // Some systems report a missing entry as ENOENT or ESRCH, so these keep the unknown-user error;
  // other codes mean the lookup itself failed.
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    return base::fail(Error::fromErrno(fmt::format("user: lookup username {}", name), "", rc));
  }
  return out;
}

base::Result<Account> lookupCurrentUser() {
  // The real uid, not the effective one, so a set-uid start would still name the invoking user.
  const uid_t uid = ::getuid();
  base::Result<Account> out = base::fail(fmt::format("user: unknown userid {}", uid));
  int rc = withBuffer([&](std::vector<char>& buf) {
    passwd pw{};
    passwd* res = nullptr;
    int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (r == 0 && res != nullptr) out = accountFromPasswd(res);
    return r;
  });
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    return base::fail(Error::fromErrno(fmt::format("user: lookup userid {}", uid), "", rc));
  }
  return out;
}

base::Result<GroupInfo> lookupGroup(const std::string& name) {
  base::Result<GroupInfo> out = base::fail("group: unknown group " + name);
  int rc = withBuffer([&](std::vector<char>& buf) {
    group gr{};
    group* res = nullptr;
    int r = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (r == 0 && res != nullptr) out = GroupInfo{res->gr_name, std::to_string(res->gr_gid)};
    return r;
  });
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    return base::fail(Error::fromErrno(fmt::format("group: lookup groupname {}", name), "", rc));
  }
  return out;
}

// The return code is dropped: a missing group and a failed lookup both give an empty result, and
// the caller then shows the number.
std::optional<std::string> groupNameById(gid_t gid) {
  std::optional<std::string> out;
  withBuffer([&](std::vector<char>& buf) {
    group gr{};
    group* res = nullptr;
    int r = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
    if (r == 0 && res != nullptr) out = std::string(res->gr_name);
    return r;
  });
  return out;
}

// A function-local static is built on first use, so it works even from another file's static
// initialiser.
base::Published<runtimeIdentity>& published() {
  static base::Published<runtimeIdentity> p;
  return p;
}

}  // namespace

filePolicy runtimeIdentity::policy() const {
  std::string name = ModePolicy;
  if (name.empty()) name = GroupWrite ? "group" : "private";
  filePolicy p = filePolicyByName(name);
  p.GID = GID;
  return p;
}

std::string runtimeIdentity::String() const {
  return fmt::format("{}:{} ({}:{})", Username, Group, UID, GID);
}

// Empty text is valid and means that policy() derives the mode. " Group " gives "group", while the
// error quotes the value as given.
base::Result<std::string> parseFileModePolicy(std::string_view value) {
  std::string v = base::text::toLower(base::text::trimSpace(value));
  if (v.empty() || v == "private" || v == "group" || v == "public") return v;
  return base::fail(fmt::format("TOLVANE_FILE_MODE_POLICY={} is not one of private, group, public", quote(value)));
}

base::Result<runtimeIdentity> applyConfiguredModePolicy(runtimeIdentity identity) {
  auto raw = lookupAppEnv("TOLVANE_FILE_MODE_POLICY");
  // An unset variable is treated as empty text, so it clears ModePolicy instead of failing.
  auto policy = parseFileModePolicy(raw ? *raw : std::string());
  if (!policy) return base::fail(policy.error());
  identity.ModePolicy = *policy;
  return identity;
}

base::Result<runtimeIdentity> buildRuntimeIdentity(std::string_view user, std::string_view groupName,
                                                    std::string_view source) {
  runtimeIdentity id;
  id.Username = user;
  id.Group = groupName;
  id.Source = source;
  auto account = lookupUser(std::string(user));
  if (!account) {
    return base::fail(Error::wrap(fmt::format("lookup service user {}: {}", quote(user), account.error().message()),
                                  account.error()));
  }
  auto uid = base::text::parseInt64(account->uid);
  if (!uid) {
    return base::fail(Error::wrap(fmt::format("service user {} has non-numeric uid {}: {}", quote(user),
                                              quote(account->uid), uid.error().message()),
                                  uid.error()));
  }
  auto primary = base::text::parseInt64(account->gid);
  if (!primary) {
    return base::fail(Error::wrap(fmt::format("service user {} has non-numeric gid {}: {}", quote(user),
                                              quote(account->gid), primary.error().message()),
                                  primary.error()));
  }
  id.UID = *uid;
  if (groupName.empty()) {
    // A primary group without a name is shown by its number, such as "1200".
    id.Group = groupNameById(static_cast<gid_t>(*primary)).value_or(account->gid);
    id.GID = *primary;
    return id;
  }
  auto group = lookupGroup(std::string(groupName));
  if (!group) {
    return base::fail(Error::wrap(
        fmt::format("lookup service group {}: {}", quote(groupName), group.error().message()), group.error()));
  }
  auto gid = base::text::parseInt64(group->gid);
  if (!gid) {
    return base::fail(Error::wrap(fmt::format("service group {} has non-numeric gid {}: {}", quote(groupName),
                                              quote(group->gid), gid.error().message()),
                                  gid.error()));
  }
  id.GID = *gid;
  // A configured group other than the user's primary one turns group write on: primary 1000 with
  // group 1200 gives true, 1000 with 1000 gives false.
  id.GroupWrite = *gid != *primary;
  if (auto forced = lookupAppEnv("TOLVANE_SERVICE_GROUP_WRITE")) {
    // Text that is not a boolean leaves the derived value.
    if (auto b = base::text::parseBool(base::text::trimSpace(*forced))) id.GroupWrite = *b;
  }
  return applyConfiguredModePolicy(std::move(id));
}

// An unreadable file yields the default record with `found` false, just like one without a user.
// Section headers are not tracked, so the keys count wherever they stand.
UnitFileIdentity runtimeIdentityFromUnitFile(const std::string& path) {
  UnitFileIdentity out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return out;
  const std::string content = buf.str();
  for (std::string_view raw : base::text::split(content, "\n")) {
    std::string_view line = base::text::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::text::trimSpace(line.substr(0, eq));
    std::string_view value = base::text::trimSpace(line.substr(eq + 1));
    if (key == "User") out.user = value;
    if (key == "Group") out.group = value;
  }
  // Judged at the end, so a last empty "User=" undoes an earlier name.
  out.found = !out.user.empty();
  return out;
}

base::Result<runtimeIdentity> resolveRuntimeIdentity() {
  std::string user = appEnv("TOLVANE_SERVICE_USER");
  std::string group = appEnv("TOLVANE_SERVICE_GROUP");
  std::string source = "environment";
  if (user.empty()) {
    const std::string unitPath = systemdUnitPath();
    UnitFileIdentity unit = runtimeIdentityFromUnitFile(unitPath);
    if (unit.found) {
      user = unit.user;
      // A group from the environment outranks the unit file's even when the user comes from the
      // unit.
      if (group.empty()) group = unit.group;
      source = "systemd unit " + unitPath;
    }
  }
  if (!user.empty()) {
    auto built = buildRuntimeIdentity(user, group, source);
    if (built) return built;
    base::log::printf("startup: WARNING configured service identity is unusable: {}", built.error().message());
    base::log::printf(
        "startup:   falling back to the user this process is running as. To use {}, create it with: sudo {} "
        "-service=enable",
        quote(user), executableInvocation());
  }
  auto current = lookupCurrentUser();
  if (!current) {
    return base::fail(Error::wrap("determine current user: " + current.error().message(), current.error()));
  }
  // The empty group selects the account's primary group, so a configured group does not carry over
  // to this account.
  return buildRuntimeIdentity(current->name, "", "current process user");
}

void setRuntimeIdentity(const runtimeIdentity& identity) {
  published().publish(identity);
}

std::pair<runtimeIdentity, bool> currentRuntimeIdentity() {
  return published().get();
}

// Worked out anew on each call, so a later setRuntimeIdentity shows at the next one.
filePolicy currentFilePolicy() {
  auto [identity, ok] = currentRuntimeIdentity();
  if (!ok) return filePolicyByName("private");
  return identity.policy();
}

}  // namespace tolvane
