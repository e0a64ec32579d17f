// The administrators' API for accounts, roles and the configuration view,
// and what every administrators' handler shares beyond the API's request
// helpers: the store it works on and the refresh of the in-memory state
// after a change.
//
// The handlers sit behind the administrator guard, which has already set
// "X-Username" to the caller. Every reply is an APIResponse with
// "Content-Type: application/json"; failures carry their text in `error`
// and an empty `message`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "store/records.h"
#include "store/user_store.h"

namespace tolvane {

// ---- the administrators' frame -------------------------------------------------
// The request helpers every handler shares (decodeAdminJSON, adminPathID,
// writeAdminStoreError) are in server/api_request.h.

// Clears the cached Docker overview, so that per-user project usage follows
// a change of users or projects at once. Installed once by the overview's
// owner at start-up, before the server serves; empty until then, and an
// empty hook has nothing to clear.
extern std::function<void()> clearOverviewSnapshotCache;

// After any change of users or projects: reloads the user snapshot from the
// store (its error is returned and the old snapshot stays), then clears the
// cached Docker overview.
base::Result<void> reloadUsersAndCaches();

// The process-wide store, or nullptr after answering the failure of
// `action` as a failed store call (500) when the store has not been opened.
const SQLUserStore* adminStore(base::http::ResponseWriter& w, std::string_view action);

// ---- accounts -------------------------------------------------------------------

// The body of POST /api/admin/users and PUT /api/admin/users/{id}. Optional
// members tell a missing member (or null) from false or an empty list.
struct AdminUserRequest : CapabilityLevels {
  std::string Username;
  std::string Email;
  // Never trimmed; required when creating, optional when changing.
  std::string Password;
  std::string Role;
  // Required when changing; absent on creation means enabled.
  std::optional<bool> Enabled;
  std::optional<bool> AWSWhitelistEnabled;
  std::string DomainAccessMode;
  std::vector<std::string> DomainNames;
  std::string DomainAccessLevel;
  // Absent: the global terminal command rules apply.
  std::optional<std::vector<std::string>> TerminalCmdAllow;
  std::optional<std::vector<std::string>> TerminalCmdDeny;
  // Projects with default rights; ignored when ProjectPermissions is not
  // empty.
  std::vector<int64_t> ProjectIDs;
  std::vector<tolvane::ProjectPermissions> ProjectPermissions;
};

// Checks and normalises an account request, in this order (the first
// failure is returned, its text being the reply's message): user name
// (trimmed, required, no space, tab, CR or LF), e-mail (trimmed, required,
// one RFC 5322 address whose bare address is kept), role (trimmed,
// lower-cased, a key of the role table), password required when
// `creating`, `enabled` required when not, a given password at least 8
// bytes; then the domain access and the capability levels through their
// normalisers (administrators get the fixed administrator levels and no
// project assignments), the projects, and finally the bcrypt hash of a
// given password (cost 12, so a request with a password costs ~250 ms).
base::Result<UserWrite> validateAdminUserRequest(const AdminUserRequest& request, bool creating);

// One entry of the role list.
struct AdminRoleRecord {
  std::string Key;
  std::string Name;
  std::vector<std::string> Permissions;
};

// The configuration view: the managed root and nothing else.
struct AdminConfigResponse {
  std::string RootPath;
};

// GET /api/admin/users: every account, enabled or not, in user-name order.
void listAdminUsers(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/admin/users/{id}.
void getAdminUser(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/admin/users: 201 "User created" with the stored account.
void createAdminUser(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/admin/users/{id}: 200 "User updated". Closes the account's
// operations terminals; a new password or a disabled account ends all its
// sessions and tokens, any other change rewrites them to the new values.
void updateAdminUser(base::http::ResponseWriter& w, base::http::Request& r);
// DELETE /api/admin/users/{id}: 200 "User deleted" and the account's
// sessions revoked. The caller's own account is refused with 409.
void deleteAdminUser(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/admin/roles: the role table in ascending key order.
void listAdminRoles(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/admin/config: the managed root path.
void getAdminConfig(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::AdminUserRequest> {
  using T = tolvane::AdminUserRequest;
  static constexpr auto list = std::tuple_cat(
      std::make_tuple(field("username", &T::Username), field("email", &T::Email), field("password", &T::Password),
                      field("role", &T::Role), field("enabled", &T::Enabled),
                      field("aws_whitelist_enabled", &T::AWSWhitelistEnabled),
                      field("domain_access_mode", &T::DomainAccessMode), field("domain_names", &T::DomainNames),
                      field("domain_access_level", &T::DomainAccessLevel)),
      tolvane::kCapabilityLevelFields,
      std::make_tuple(field("terminal_cmd_allow", &T::TerminalCmdAllow),
                      field("terminal_cmd_deny", &T::TerminalCmdDeny), field("project_ids", &T::ProjectIDs),
                      field("project_permissions", &T::ProjectPermissions)));
};

template <>
struct tolvane::base::json::Fields<tolvane::AdminRoleRecord> {
  using T = tolvane::AdminRoleRecord;
  static constexpr auto list =
      std::make_tuple(field("key", &T::Key), field("name", &T::Name), field("permissions", &T::Permissions));
};

template <>
struct tolvane::base::json::Fields<tolvane::AdminConfigResponse> {
  using T = tolvane::AdminConfigResponse;
  static constexpr auto list = std::make_tuple(field("root_path", &T::RootPath));
};
