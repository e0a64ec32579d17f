// The in-memory snapshot of the enabled accounts: the live record that the
// shell, file, domain and administrator checks read on every request.
//
// Records are immutable once published: a reload swaps in a new table, and
// the one change made to a single account (its password hash, after a
// sign-in moved it to bcrypt) replaces that record. A record obtained from
// here therefore never changes under its holder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/user.h"

namespace tolvane {

// The record of `username` (exact, case-sensitive), or nullptr when the
// account is not in the snapshot (disabled, deleted or unknown). Costs one
// hash lookup under the snapshot's read lock; nothing is copied.
std::shared_ptr<const User> getUser(std::string_view username);

// A copy of every record, by user name, taken under the read lock.
std::map<std::string, User> getUsersSnapshot();

// Replaces the snapshot with the enabled accounts of the store, loaded with
// a limit of 10 s of its own; on failure the old snapshot stays and the
// store's error is returned. "user database is not initialized" before the
// store is open.
base::Result<void> reloadUsersFromStore();

// Swaps in a snapshot built from `users` (keyed by user name, plain-text
// passwords cleared, effective permissions computed once). The reload uses
// it; tests load accounts with it without a store.
void replaceUserSnapshot(std::vector<User> users);

// Replaces the stored password hash of one account in the snapshot (after a
// sign-in upgraded it); nothing when the account is not there.
void setSnapshotPasswordHash(std::string_view username, std::string passwordHash);

// The live checks, without copying the record: the account is in the
// snapshot, enabled (unless `requireEnabled` is false), and ...
// ... holds `permission` among its effective permissions (computed once per
// record from it and the role table, which does not change after start-up).
bool liveUserHasPermission(std::string_view username, std::string_view permission, bool requireEnabled = true);
// ... has the role "admin" in any letter case.
bool liveUserIsAdmin(std::string_view username);

}  // namespace tolvane
