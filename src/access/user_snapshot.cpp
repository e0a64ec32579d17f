/*
 * Holds accounts in one process-wide hash table that leads from user name to an immutable entry:
 * the record and the permissions computed when it was published. Single lookups and permission
 * checks copy a shared pointer under the read lock and use it after release. Writers build a new
 * table or a new entry and put it in place under the exclusive lock, so a reader sees the old
 * state or the new one, not a mixture.
 */
#include "access/user_snapshot.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/text/strings.h"
#include "store/permissions.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

constexpr auto kReloadTimeout = std::chrono::seconds(10);

// A record and what it grants, computed once when the record is published.
struct Entry {
  User user;
  std::vector<std::string> permissions;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Table = std::unordered_map<std::string, std::shared_ptr<const Entry>, StringHash, std::equal_to<>>;

struct Snapshot {
  std::shared_mutex mu;
  Table users;
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

std::shared_ptr<const Entry> makeEntry(User user) {
  auto e = std::make_shared<Entry>();
  // Must precede the move below, which leaves `user` without usable contents.
  e->permissions = effectivePermissions(user);
  e->user = std::move(user);
  return e;
}

std::shared_ptr<const Entry> findEntry(std::string_view username) {
  Snapshot& s = snapshot();
  std::shared_lock lock(s.mu);
  auto it = s.users.find(username);
  return it == s.users.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<const User> getUser(std::string_view username) {
  auto e = findEntry(username);
  if (!e) return nullptr;
  // Points at the record but shares ownership of the whole entry, so the handle keeps both alive
  // without copying.
  return std::shared_ptr<const User>(e, &e->user);
}

std::map<std::string, User> getUsersSnapshot() {
  Snapshot& s = snapshot();
  std::shared_lock lock(s.mu);
  std::map<std::string, User> out;
  for (const auto& [name, e] : s.users) out.emplace(name, e->user);
  return out;
}

void replaceUserSnapshot(std::vector<User> users) {
  Table fresh;
  fresh.reserve(users.size());
  for (auto& u : users) {
    u.Password.clear();
    // The key is copied out first because the order in which call arguments are evaluated is not
    // fixed, and `u` is moved from in the same call. If a name occurs twice, the later record
    // wins.
    std::string name = u.Username;
    fresh.insert_or_assign(std::move(name), makeEntry(std::move(u)));
  }
  Snapshot& s = snapshot();
  std::unique_lock lock(s.mu);
  s.users.swap(fresh);
  // The old table is freed after the lock is released.
  lock.unlock();
}

base::Result<void> reloadUsersFromStore() {
  const SQLUserStore* store = userStore();
  if (store == nullptr) return base::fail("user database is not initialized");
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kReloadTimeout);
  // Releases the timeout on every way out, including the failed load.
  base::Defer release(cancel);
  auto loaded = store->LoadActiveUsers(ctx);
  if (!loaded) return base::fail(loaded.error());
  std::vector<User> users;
  users.reserve(loaded->size());
  for (auto& stored : *loaded) users.push_back(std::move(stored.User));
  replaceUserSnapshot(std::move(users));
  return {};
}

void setSnapshotPasswordHash(std::string_view username, std::string passwordHash) {
  Snapshot& s = snapshot();
  std::unique_lock lock(s.mu);
  auto it = s.users.find(username);
  if (it == s.users.end()) return;
  // Readers may be using the old entry without a lock, so it is copied instead of being changed in
  // place. The computed permissions come along with the copy.
  auto copy = std::make_shared<Entry>(*it->second);
  copy->user.PasswordHash = std::move(passwordHash);
  it->second = std::move(copy);
}

bool liveUserHasPermission(std::string_view username, std::string_view permission, bool requireEnabled) {
  auto e = findEntry(username);
  if (!e || (requireEnabled && !e->user.Enabled)) return false;
  // No lock is held during this search; the entry cannot change and `e` keeps it alive.
  return std::find(e->permissions.begin(), e->permissions.end(), permission) != e->permissions.end();
}

bool liveUserIsAdmin(std::string_view username) {
  auto e = findEntry(username);
  return e && e->user.Enabled && isAdminUser(e->user);
}

}  // namespace tolvane
