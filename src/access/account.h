// Account self-service for signed-in users: their name, e-mail address and
// password, the projects assigned to them, and a reload of their
// assignments. Every handler sits behind the signed-in guard and takes the
// acting user from "X-Username".
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// Serialises an own-account change with its snapshot reload, the account
// reload, and the password-reset steps, so none of them sees another half
// done.
std::mutex& accountMutex();

// The body of PUT /api/account/settings (unknown members ignored).
struct UpdateAccountRequest {
  std::string Username;
  std::string Password;
  std::string Email;
  std::string CurrentPassword;
};

struct AccountSettingsResponse {
  std::string Username;
  std::string Email;
  std::string Role;
};

struct ValidatedAccountUpdate {
  std::string username;  // trimmed
  std::string email;     // the bare address
  std::string password;  // as sent; empty keeps the stored one
};

// Checks, in order: a user name (trimmed) is given ("username is required")
// and passes `checkUsernameCharacters` (no blank, tab, carriage return or
// line feed, no other control or format character); an e-mail is given ("email is required") and parses as
// one address, display-name forms included ("email address is invalid"); a
// non-empty password is not only white space ("password cannot be blank").
base::Result<ValidatedAccountUpdate> validateAccountUpdate(std::string_view username, std::string_view password,
                                                           std::string_view email);

// GET /api/account/settings.
void getAccountSettings(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/account/settings: changes name, address and password. A new
// address or a new password needs the current password. The user's live
// sessions follow a rename; a new password ends every other session of the
// user.
void updateAccountSettings(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/account/repositories.
void getAccountRepositories(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/account/repositories: refused for non-administrators; changes
// nothing for administrators, who reach every project already.
void updateAccountRepositories(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/account/reload: reloads the user snapshot, runs the reload
// hooks, and lists the user's projects. Sessions keep their permission lists.
void reloadAccountProjects(base::http::ResponseWriter& w, base::http::Request& r);

// Work that must follow a reload of the accounts' projects before the reply
// (the file browser's snapshot, for one). Start-up registers it, since those
// subsystems are built above this one; a hook reports its own failures and
// never changes the reply. Not synchronised: register before serving.
void addAccountReloadHook(std::function<void()> hook);

// The Docker overview's forced refresh, which an account settings update
// and a project reload run before they reply, so that the user's project
// usage follows at once. Installed by start-up (the overview is built above
// this layer); nothing runs while it is unset. Not synchronised: install
// before serving.
void setAccountOverviewRefresh(std::function<void()> refresh);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::UpdateAccountRequest> {
  using T = tolvane::UpdateAccountRequest;
  static constexpr auto list =
      std::make_tuple(field("username", &T::Username), field("password", &T::Password), field("email", &T::Email),
                      field("current_password", &T::CurrentPassword));
};

template <>
struct tolvane::base::json::Fields<tolvane::AccountSettingsResponse> {
  using T = tolvane::AccountSettingsResponse;
  static constexpr auto list =
      std::make_tuple(field("username", &T::Username), field("email", &T::Email), field("role", &T::Role));
};
