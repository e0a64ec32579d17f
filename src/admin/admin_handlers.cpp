/*
 * Answers the account, role and configuration requests of the administrators. A request's path id
 * and body are checked before the store is touched, and the helpers that fail write the reply
 * themselves, so a handler that gets an empty result only returns. A change then goes to the store
 * first, next into the in-memory snapshot and the cached overview through reloadUsersAndCaches,
 * and after that to the account's sessions. That order matters because the sessions are rewritten
 * from the reloaded snapshot. The accounts sent back are read from the store, not copied from the
 * request.
 */
#include "admin/admin_handlers.h"

#include <algorithm>
#include <utility>

#include "access/otp.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/mail/address.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "server/config_env.h"
#include "server/operations_registry.h"
#include "server/roles.h"
#include "store/permissions.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
namespace text = base::text;
using base::Error;

std::function<void()> clearOverviewSnapshotCache;

// ---- the administrators' frame -------------------------------------------------

base::Result<void> reloadUsersAndCaches() {
  // A failed reload returns before the hook runs, so the cached overview stays together with the
  // old snapshot. Clearing the cache first would let a request in between fill it again from the
  // old users.
  if (auto reloaded = reloadUsersFromStore(); !reloaded) return reloaded;
  // Calling an empty std::function throws std::bad_function_call, hence the test.
  if (clearOverviewSnapshotCache) clearOverviewSnapshotCache();
  return {};
}

// A null result means that the reply has already been written; the caller must return without
// writing another.
const SQLUserStore* adminStore(http::ResponseWriter& w, std::string_view action) {
  const SQLUserStore* store = userStore();
  if (store == nullptr) writeAdminStoreError(w, action, Error("user database is not initialized"));
  return store;
}

// ---- accounts -------------------------------------------------------------------

namespace {

// The address of TOLVANE_OTP_BYPASS_EMAIL signs in without a code; it may
// stay on the account that holds it, and no other account may take it.
constexpr const char* kBypassAddressReserved = "email address is reserved by TOLVANE_OTP_BYPASS_EMAIL";

// The text becomes the prefix, a colon and the cause, as in "operations capability: access must be
// none or read".
Error prefixed(std::string_view prefix, Error cause) { return Error::wrapPrefix(prefix, std::move(cause)); }

// The levels of a request, each through its normaliser; the first failure
// carries the field's prefix.
base::Result<void> normalizeCapabilities(const AdminUserRequest& in, bool isAdmin, UserWrite& out) {
  // The eight normalisers have all run by the time the loop starts, and the loop picks the error
  // to report. With both a bad scheduler level and a bad files level, the scheduler's is returned,
  // because it stands first in the table. A new capability needs one row here: its prefix, the
  // member it fills and its normaliser's result.
  struct Level {
    std::string_view prefix;
    std::string UserWrite::*target;
    base::Result<std::string> value;
  } levels[] = {
      {"scheduler capability", &UserWrite::SchedulerAccess, normalizeCapabilityAccess(in.SchedulerAccess, true, isAdmin)},
      {"daemon capability", &UserWrite::DaemonAccess, normalizeCapabilityAccess(in.DaemonAccess, true, isAdmin)},
      {"operations capability", &UserWrite::OperationsAccess,
       normalizeCapabilityAccess(in.OperationsAccess, false, isAdmin)},
      {"reports capability", &UserWrite::ReportsAccess, normalizeCapabilityAccess(in.ReportsAccess, false, isAdmin)},
      {"terminal capability", &UserWrite::TerminalAccess, normalizeOperationsAccess(in.TerminalAccess, true, isAdmin)},
      {"files capability", &UserWrite::FilesAccess, normalizeOperationsAccess(in.FilesAccess, false, isAdmin)},
      {"auto-pull capability", &UserWrite::AutopullAccess, normalizeAutopullAccess(in.AutopullAccess, isAdmin)},
      {"volume removal capability", &UserWrite::VolumeAccess, normalizeVolumeAccess(in.VolumeAccess, isAdmin)},
  };
  for (auto& level : levels) {
    // Levels already copied stay in `out` on this path, so the caller has to drop `out` after a
    // failure, as validateAdminUserRequest does.
    if (!level.value) return base::fail(prefixed(level.prefix, std::move(level.value.error())));
    // `level.target` is a pointer to member, so this assigns the field of `out` that the row
    // names.
    out.*level.target = std::move(*level.value);
  }
  return {};
}

// Accepts projects in two forms, plain ids or entries with rights, and the entries win. A request
// with ids 3 and 5 and one entry for project 7 ends with project 7 alone.
base::Result<void> assignProjects(const AdminUserRequest& in, bool isAdmin, UserWrite& out) {
  // Administrators reach every project without assignments.
  if (isAdmin) return {};
  if (in.ProjectPermissions.empty()) {
    // ProjectPermissions stays empty here, which marks the ids as carrying no rights of their own.
    out.ProjectIDs = in.ProjectIDs;
    return {};
  }
  out.ProjectIDs.reserve(in.ProjectPermissions.size());
  out.ProjectPermissions.reserve(in.ProjectPermissions.size());
  for (const auto& entry : in.ProjectPermissions) {
    // The entry is normalised before its id is looked at, so an entry with id 0 and access "none"
    // reports the access, not the id.
    auto normalized = normalizeProjectPermissions(entry);
    if (!normalized) return base::fail(std::move(normalized.error()));
    if (normalized->ProjectID < 1) return base::fail("project id must be positive");
    // Searches the ids accepted so far: with entries for 4 and 4, the first is stored and the
    // second is found and refused. The scan is linear for each entry.
    if (std::find(out.ProjectIDs.begin(), out.ProjectIDs.end(), normalized->ProjectID) != out.ProjectIDs.end()) {
      return base::fail(fmt::format("project {} is assigned more than once", normalized->ProjectID));
    }
    // Both lists grow in step, so the same index means the same project in each.
    out.ProjectIDs.push_back(normalized->ProjectID);
    out.ProjectPermissions.push_back(std::move(*normalized));
  }
  return {};
}

}  // namespace

base::Result<UserWrite> validateAdminUserRequest(const AdminUserRequest& request, bool creating) {
  UserWrite out;
  out.Username = text::trimSpace(request.Username);
  if (out.Username.empty()) return base::fail("username is required");
  // Runs on the trimmed name: " kim " passes as "kim", while a tab inside "k\tm" is refused.
  if (auto chars = checkUsernameCharacters(out.Username); !chars) return base::fail(std::move(chars.error()));

  const std::string_view email = text::trimSpace(request.Email);
  if (email.empty()) return base::fail("email is required");
  auto address = base::mail::parseAddress(email);
  if (!address) return base::fail("email address is invalid");
  out.Email = std::move(address->address);

  out.Role = text::toLower(text::trimSpace(request.Role));
  // The lookup and the message use the folded key, so " Root " is reported as unknown role "root".
  if (!roleTable().contains(out.Role)) return base::fail(fmt::format("unknown role {}", text::quote(out.Role)));

  if (creating && request.Password.empty()) return base::fail("password is required");
  if (!creating && !request.Enabled.has_value()) return base::fail("enabled is required when updating a user");
  // Bytes, not characters: bcrypt's own measure.
  if (!request.Password.empty() && request.Password.size() < 8) {
    return base::fail("password must be at least 8 characters");
  }

  // The default applies to creation alone, because an update without the member has been refused
  // above.
  out.Enabled = request.Enabled.value_or(true);
  out.AWSWhitelistEnabled = request.AWSWhitelistEnabled;
  const bool isAdmin = out.Role == "admin";

  // `isAdmin` goes into each normaliser so that an administrator gets fixed levels whatever was
  // sent; even the mode "bogus" then yields "all" instead of an error.
  auto domains = normalizeDomainAccess(request.DomainAccessMode, request.DomainNames, isAdmin);
  if (!domains) return base::fail(std::move(domains.error()));
  out.DomainAccessMode = std::move(domains->Mode);
  out.DomainNames = std::move(domains->Names);
  auto domainLevel = normalizeDomainAccessLevel(request.DomainAccessLevel, isAdmin);
  if (!domainLevel) return base::fail(prefixed("domain access level", std::move(domainLevel.error())));
  out.DomainAccessLevel = std::move(*domainLevel);

  if (auto levels = normalizeCapabilities(request, isAdmin, out); !levels) return base::fail(std::move(levels.error()));
  out.TerminalCmdAllow = request.TerminalCmdAllow;
  out.TerminalCmdDeny = request.TerminalCmdDeny;
  if (auto projects = assignProjects(request, isAdmin, out); !projects) {
    return base::fail(std::move(projects.error()));
  }

  // Hashing is slow by design and comes last, so a request that fails an earlier check never pays
  // for it. An empty PasswordHash tells later code that no new password was given.
  if (!request.Password.empty()) {
    auto hash = base::crypto::bcryptHash(request.Password, kPasswordBcryptCost);
    // A password over bcrypt's 72 bytes ends here, and the handlers answer it with 400 like any
    // other refused field.
    if (!hash) return base::fail(prefixed("hash password", std::move(hash.error())));
    out.PasswordHash = std::move(*hash);
  }
  return out;
}

void listAdminUsers(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = adminStore(w, "list users");
  if (store == nullptr) return;
  auto users = store->ListAdminUsers(r.context());
  if (!users) return writeAdminStoreError(w, "list users", users.error());
  writeAdminData(w, 200, "", *users);
}

void getAdminUser(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = adminStore(w, "load user");
  if (store == nullptr) return;
  auto user = store->GetAdminUser(r.context(), *id);
  if (!user) return writeAdminStoreError(w, "load user", user.error());
  writeAdminData(w, 200, "", *user);
}

void createAdminUser(http::ResponseWriter& w, http::Request& r) {
  AdminUserRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto user = validateAdminUserRequest(request, true);
  if (!user) return writeAPIError(w, 400, user.error().message());
  // A new account cannot already hold the reserved address, so no stored account needs to be
  // compared, unlike in updateAdminUser.
  if (otpBypassAllowed(user->Email)) return writeAPIError(w, 400, kBypassAddressReserved);
  const SQLUserStore* store = adminStore(w, "create user");
  if (store == nullptr) return;
  auto id = store->CreateUser(r.context(), *user);
  if (!id) return writeAdminStoreError(w, "create user", id.error());
  // The account is stored from here on; a failed reload or re-read answers with an error but does
  // not undo the creation.
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  auto created = store->GetAdminUser(r.context(), *id);
  if (!created) return writeAdminStoreError(w, "load created user", created.error());
  writeAdminData(w, 201, "User created", *created);
}

void updateAdminUser(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  AdminUserRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto user = validateAdminUserRequest(request, false);
  if (!user) return writeAPIError(w, 400, user.error().message());
  const SQLUserStore* store = adminStore(w, "update user");
  if (store == nullptr) return;
  // The stored account is read only when the new address is the reserved one. If the account
  // already has it, the update goes on; otherwise it would be taking it over.
  if (otpBypassAllowed(user->Email)) {
    auto current = store->GetAdminUser(r.context(), *id);
    if (!current) return writeAdminStoreError(w, "load user", current.error());
    if (!otpBypassAllowed(current->Email)) return writeAPIError(w, 400, kBypassAddressReserved);
  }
  // The result describes the account before the write. The session calls below need it beside the
  // new name and role, so that a rename still reaches sessions opened under the old name.
  auto previous = store->UpdateUser(r.context(), *id, *user);
  if (!previous) return writeAdminStoreError(w, "update user", previous.error());
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  // Sessions are rewritten from the snapshot the reload has just built.
  stopOperationsTerminals(*previous);
  // Only the presence of a hash is tested, so sending the current password again also ends the
  // sessions. A change of role alone takes the other branch and keeps them.
  if (!user->PasswordHash.empty() || !user->Enabled) {
    revokeUserSessions(*previous);
  } else {
    refreshActiveSessions(*previous, user->Username, user->Role);
  }
  auto updated = store->GetAdminUser(r.context(), *id);
  if (!updated) return writeAdminStoreError(w, "load updated user", updated.error());
  writeAdminData(w, 200, "User updated", *updated);
}

void deleteAdminUser(http::ResponseWriter& w, http::Request& r) {
  auto id = adminPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = adminStore(w, "load user");
  if (store == nullptr) return;
  auto user = store->GetAdminUser(r.context(), *id);
  if (!user) return writeAdminStoreError(w, "load user", user.error());
  // The account is loaded first because the path gives an id while the header gives a name. The
  // comparison is exact apart from blanks around the header's value.
  if (text::trimSpace(r.headers().get("X-Username")) == user->Username) {
    return writeAPIError(w, 409, "You cannot delete your own active account");
  }
  auto deleted = store->DeleteUser(r.context(), *id);
  if (!deleted) return writeAdminStoreError(w, "delete user", deleted.error());
  if (auto reloaded = reloadUsersAndCaches(); !reloaded) return writeAdminStoreError(w, "reload users", reloaded.error());
  // Runs after the reload, so the snapshot no longer holds the account when its sessions end.
  revokeUserSessions(*deleted);
  writeAPIResponse(w, 200, APIResponse{.success = true, .message = "User deleted"});
}

void listAdminRoles(http::ResponseWriter& w, http::Request&) {
  // The table is ordered by key already (std::map, byte order).
  const RoleTable& roles = roleTable();
  std::vector<AdminRoleRecord> list;
  list.reserve(roles.size());
  for (const auto& [key, role] : roles) list.push_back(AdminRoleRecord{key, role.Name, role.Permissions});
  writeAdminData(w, 200, "", list);
}

void getAdminConfig(http::ResponseWriter& w, http::Request&) {
  writeAdminData(w, 200, "", AdminConfigResponse{std::string(text::trimSpace(appConfig().RootPath))});
}

}  // namespace tolvane
