/*
 * Lets signed-in users read and change their own account, answering reads from the user snapshot
 * and writing changes through the SQL user store. A change is validated, checked against the
 * current password and hashed first; the store write and the snapshot reload then run together
 * under accountMutex, and the user's sessions are adjusted once the lock is released. The project
 * reload takes the same lock for its snapshot reload and runs the registered hooks after it.
 * Handlers look the acting user up by the X-Username header, and a name the snapshot does not hold
 * gets a 404.
 */
#include "access/account.h"

#include "access/otp.h"
#include "access/password_hashing.h"
#include "access/project_access.h"
#include "access/request_auth.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "base/mail/address.h"
#include "base/text/strings.h"
#include "server/api_response.h"
#include "store/user_store.h"

namespace tolvane {

namespace http = base::http;
using base::text::trimSpace;

namespace {

// Account bodies are a few short texts; anything near this is not one.
constexpr size_t kAccountBodyLimit = 1 << 20;

}  // namespace

// Created on first use, so a caller in another source file gets a constructed mutex whatever the
// initialisation order. It is not recursive: code holding it must not call updateAccountSettings
// or reloadAccountProjects, which lock it themselves.
std::mutex& accountMutex() {
  static std::mutex mu;
  return mu;
}

// Callers must go on with the returned values, not the raw input: the name comes back trimmed and
// the address without any display name.
base::Result<ValidatedAccountUpdate> validateAccountUpdate(std::string_view username, std::string_view password,
                                                           std::string_view email) {
  ValidatedAccountUpdate out;
  out.username = std::string(trimSpace(username));
  if (out.username.empty()) return base::fail("username is required");
  if (auto chars = checkUsernameCharacters(out.username); !chars) return base::fail(std::move(chars.error()));
  const std::string_view trimmedEmail = trimSpace(email);
  if (trimmedEmail.empty()) return base::fail("email is required");
  auto parsed = base::mail::parseAddress(trimmedEmail);
  if (!parsed) return base::fail("email address is invalid");
  out.email = std::move(parsed->address);
  // Trimming serves only the blank test; a password with spaces around it is kept exactly as sent.
  if (!password.empty() && trimSpace(password).empty()) return base::fail("password cannot be blank");
  out.password = std::string(password);
  return out;
}

void getAccountSettings(http::ResponseWriter& w, http::Request& r) {
  auto user = getUser(r.headers().get("X-Username"));
  if (!user) {
    writeAPIError(w, 404, "User not found");
    return;
  }
  // Only these three fields are copied out, which keeps the password hash in the user record from
  // reaching the reply.
  writeAPIData(w, 200, "", base::json::encode(AccountSettingsResponse{user->Username, user->Email, user->Role}));
}

void updateAccountSettings(http::ResponseWriter& w, http::Request& r) {
  const std::string currentName(r.headers().get("X-Username"));
  if (currentName.empty()) {
    writeAPIError(w, 401, "Unauthorized");
    return;
  }
  UpdateAccountRequest req;
  auto body = r.readBody(kAccountBodyLimit);
  if (!body || !base::json::decodeFirst(*body, req)) {
    writeAPIError(w, 400, "Invalid request body");
    return;
  }
  auto update = validateAccountUpdate(req.Username, req.Password, req.Email);
  if (!update) {
    writeAPIError(w, 400, update.error().message());
    return;
  }
  // This record predates the change. Its role is still right for the session refresh and the reply
  // below, because this handler does not alter roles.
  auto user = getUser(currentName);
  if (!user) {
    writeAPIError(w, 404, "User not found");
    return;
  }

  // A rename alone needs no password; a new address (other than in letter
  // case) or a new password does.
  const bool sameEmail = base::text::equalFold(trimSpace(update->email), trimSpace(user->Email));
  if ((!sameEmail || !update->password.empty()) &&
      !verifyPassword(user->PasswordHash, req.CurrentPassword).match) {
    writeAPIError(w, 403, "Current password is incorrect");
    return;
  }
  // The bypass address signs in without a code: an account may keep it, but
  // no account may take it for itself.
  if (!sameEmail && otpBypassAllowed(update->email)) {
    // A changed address has already required the current password above, so only someone who knows
    // it can learn that an address is reserved.
    writeAPIError(w, 400, "email address is reserved");
    return;
  }
  // Empty means the password stays as it is; the store call receives it in that form, and the
  // session step below tests it again. Hashing is costly by design, so it happens before the lock
  // is taken and does not hold up other account work.
  std::string newHash;
  if (!update->password.empty()) {
    auto hashed = hashPassword(update->password);
    if (!hashed) {
      writeAPIError(w, 500, "Unable to hash password");
      return;
    }
    newHash = std::move(*hashed);
  }

  base::Result<void> changed;
  {
    std::lock_guard lock(accountMutex());
    const SQLUserStore* store = userStore();
    if (store == nullptr || !store->db) {
      changed = base::fail("user database is not initialized");
    } else {
      changed = store->UpdateOwnAccount(r.context(), currentName, update->username, update->email, newHash);
    }
    // The reload follows only a successful write. Its failure lands in the same result, so either
    // failure ends in an error reply before sessions are touched.
    if (changed) changed = reloadUsersFromStore();
  }
  if (!changed) {
    // Wrapped errors match too, so the store may add context to them. Anything unrecognised, a
    // missing database included, gets a general text without the store's details.
    if (changed.error().isOrWraps(errStoreDuplicate)) {
      writeAPIError(w, 409, "Username or email already exists");
    } else if (changed.error().isOrWraps(errStoreNotFound)) {
      writeAPIError(w, 404, "User not found");
    } else {
      writeAPIError(w, 500, "Unable to update account settings");
    }
    return;
  }

  // Must come before the revocation, which looks for sessions under the new name: after a rename
  // from ann to anna, sessions still filed under ann would be missed.
  refreshActiveSessions(currentName, update->username, user->Role);
  if (!newHash.empty()) {
    // Whoever else held a session on the old password loses it; the browser
    // (or token) that made the change stays signed in.
    SessionRef current = httpSessionFromRequest(r);
    // A request without a session passes an empty ID, naming no session to keep.
    revokeOtherUserSessions(update->username, current ? std::string_view(current->ID) : std::string_view());
  }
  writeAPIData(w, 200, "Account settings updated",
               base::json::encode(AccountSettingsResponse{update->username, update->email, user->Role}));
}

void getAccountRepositories(http::ResponseWriter& w, http::Request& r) {
  auto user = getUser(r.headers().get("X-Username"));
  if (!user) {
    writeAPIError(w, 404, "User not found");
    return;
  }
  writeAPIData(w, 200, "", resolvedRepositoriesJSON(*user));
}

// The request body is not read and nothing is stored; the handler only picks the right refusal or
// returns the current projects.
void updateAccountRepositories(http::ResponseWriter& w, http::Request& r) {
  const std::string_view name = r.headers().get("X-Username");
  if (name.empty()) {
    writeAPIError(w, 401, "Unauthorized");
    return;
  }
  if (!isAdminRequest(r)) {
    writeAPIError(w, 403, "Administrator access is required to update repository access");
    return;
  }
  auto user = getUser(name);
  if (!user) {
    writeAPIError(w, 404, "User not found");
    return;
  }
  writeAPIData(w, 200, "Administrator access already includes every project; assignments were ignored",
               resolvedRepositoriesJSON(*user));
}

namespace {

std::vector<std::function<void()>>& accountReloadHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void addAccountReloadHook(std::function<void()> hook) { accountReloadHooks().push_back(std::move(hook)); }

// The lock covers the snapshot reload alone, so a hook may take accountMutex without deadlock.
// Hooks run in the order they were registered and see the new assignments; after a failed reload
// none of them runs.
void reloadAccountProjects(http::ResponseWriter& w, http::Request& r) {
  base::Result<void> reloaded;
  {
    std::lock_guard lock(accountMutex());
    reloaded = reloadUsersFromStore();
  }
  if (!reloaded) {
    writeAPIError(w, 500, "Unable to reload users from the database");
    return;
  }
  for (const auto& hook : accountReloadHooks()) hook();
  // Looked up after the reload, so an account that has since left the database gets a 404 here.
  auto user = getUser(r.headers().get("X-Username"));
  if (!user) {
    writeAPIError(w, 404, "User not found");
    return;
  }
  const size_t count = user->Repositories.size();
  std::string data;
  base::json::Writer out(data);
  out.beginObject();
  out.key("count");
  out.number(count);
  out.key("repositories");
  // The list is already encoded JSON, so it goes in unquoted.
  out.raw(resolvedRepositoriesJSON(*user));
  out.endObject();
  writeAPIData(w, 200, fmt::format("Reloaded {} project(s) from the server", count), std::move(data));
}

}  // namespace tolvane
