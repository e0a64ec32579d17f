/*
 * Keeps sign-ins in two hash tables, one keyed by session ID and one by token, whose entries share
 * immutable session objects. One lock guards both, so revoking by ID or user and refreshing change
 * them in a single step. The lookups that test expiry copy a shared pointer under the read lock
 * and consult the replaceable clock after releasing it. Changes of name or role put fresh copies
 * in place, so a held reference keeps its old contents.
 */
#include "access/sessions.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "access/user_snapshot.h"
#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/text/strings.h"
#include "server/operations_registry.h"
#include "server/roles.h"
#include "server/tune_config.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

constexpr auto kSessionSweepPeriod = std::chrono::minutes(15);

// Together with std::equal_to<> this lets find take a string_view directly, without building a
// std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using SessionTable = std::unordered_map<std::string, SessionRef, StringHash, std::equal_to<>>;

// The session table and the token table share one lock.
struct Tables {
  std::shared_mutex mu;
  SessionTable sessions;
  SessionTable tokens;
};

Tables& tables() {
  static Tables t;
  return t;
}

SessionClock::time_point systemNow() { return SessionClock::now(); }
// Atomic because the clock may be swapped while other threads read it. Relaxed loads suffice,
// since no other data is published through the pointer.
std::atomic<SessionNowFunc> gNow{&systemNow};

}  // namespace

void setSessionClockForTesting(SessionNowFunc now) { gNow.store(now ? now : &systemNow); }
SessionClock::time_point sessionNow() { return gNow.load(std::memory_order_relaxed)(); }

base::Result<std::string> generateSessionID() {
  auto bytes = base::crypto::randomBytes(32);
  if (!bytes) return base::fail(bytes.error());
  return base::crypto::hexEncode(*bytes);
}

base::Result<std::string> generateAuthToken() {
  auto bytes = base::crypto::randomBytes(32);
  if (!bytes) return base::fail(bytes.error());
  return base::crypto::base64Encode(*bytes, base::crypto::Base64::rawUrl);
}

SessionRef createSession(std::string_view username) {
  auto id = generateSessionID();
  if (!id) {
    base::log::printf("session id generation failed: {}", id.error().message());
    return nullptr;
  }
  auto user = getUser(username);
  if (!user) return nullptr;
  auto s = std::make_shared<Session>();
  s->ID = std::move(*id);
  s->Username = std::string(username);
  s->Role = user->Role;
  s->Permissions = effectivePermissions(*user);
  s->AWSWhitelistEnabled = user->AWSWhitelistEnabled;
  s->Created = sessionNow();
  // Derived from the stored Created, not from a second clock reading, so the difference is exactly
  // the timeout: with 24 hours, a session made at 10:00 ends at 10:00 the next day.
  s->Expires = s->Created + std::chrono::duration_cast<SessionClock::duration>(tuneConfig().sessionTimeout);
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  // Other threads can reach the object only from here on, so all its fields must be filled in
  // before this insertion.
  t.sessions.insert_or_assign(s->ID, s);
  return s;
}

void registerTokenSession(std::string token, SessionRef session) {
  if (token.empty() || !session) return;
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  t.tokens.insert_or_assign(std::move(token), std::move(session));
}

SessionRef getSession(std::string_view id) {
  Tables& t = tables();
  SessionRef found;
  {
    std::shared_lock lock(t.mu);
    auto it = t.sessions.find(id);
    if (it == t.sessions.end()) return nullptr;
    found = it->second;
  }
  if (sessionNow() <= found->Expires) return found;
  // A shared lock cannot be upgraded to an exclusive one, so the entry has to be searched for
  // again. Holding `found` keeps the old object alive, so the pointer comparison cannot match a
  // new object at a reused address.
  std::unique_lock lock(t.mu);
  // Only the expired object we saw goes: a refresh may have replaced it.
  if (auto it = t.sessions.find(id); it != t.sessions.end() && it->second == found) t.sessions.erase(it);
  return nullptr;
}

SessionRef lookupTokenSession(std::string_view token) {
  if (token.empty()) return nullptr;
  Tables& t = tables();
  SessionRef found;
  {
    std::shared_lock lock(t.mu);
    auto it = t.tokens.find(token);
    if (it == t.tokens.end()) return nullptr;
    found = it->second;
  }
  if (!found || sessionNow() >= found->Expires) return nullptr;
  return found;
}

SessionRef registeredSession(std::string_view id) {
  Tables& t = tables();
  std::shared_lock lock(t.mu);
  auto it = t.sessions.find(id);
  return it == t.sessions.end() ? nullptr : it->second;
}

void deleteSession(std::string_view id) {
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  if (auto it = t.sessions.find(id); it != t.sessions.end()) t.sessions.erase(it);
}

void revokeSessionByID(std::string_view id) {
  if (id.empty()) return;
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  if (auto it = t.sessions.find(id); it != t.sessions.end()) t.sessions.erase(it);
  // Tokens are not indexed by session, so the whole table is scanned. Comparing IDs instead of
  // pointers also catches a token that holds a different copy of the same session.
  std::erase_if(t.tokens, [&](const auto& entry) { return entry.second && entry.second->ID == id; });
}

void revokeSessionByToken(std::string_view token) {
  if (token.empty()) return;
  Tables& t = tables();
  // Keeps the ID string alive while revokeSessionByID erases the table entries, which may be the
  // last other owners of the session.
  SessionRef session;
  {
    // The read lock ends with this block because revokeSessionByID takes the same non-recursive
    // lock exclusively; calling it with the lock held would deadlock.
    std::shared_lock lock(t.mu);
    auto it = t.tokens.find(token);
    if (it != t.tokens.end()) session = it->second;
  }
  if (session) {
    revokeSessionByID(session->ID);
    return;
  }
  std::unique_lock lock(t.mu);
  if (auto it = t.tokens.find(token); it != t.tokens.end()) t.tokens.erase(it);
}

void revokeUserSessions(std::string_view username) {
  // Runs before the table lock is taken, so the terminal registry is not called with sessions
  // locked.
  stopOperationsTerminals(username);
  const std::string_view name = base::text::trimSpace(username);
  if (name.empty()) return;
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  auto ofUser = [&](const auto& entry) { return entry.second && entry.second->Username == name; };
  std::erase_if(t.sessions, ofUser);
  std::erase_if(t.tokens, ofUser);
}

void revokeOtherUserSessions(std::string_view username, std::string_view keepID) {
  const std::string_view name = base::text::trimSpace(username);
  if (name.empty()) return;
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  // With sessions A and B of one user and keepID A, B and its tokens go while A and its tokens
  // stay.
  auto other = [&](const auto& entry) {
    return entry.second && entry.second->Username == name && entry.second->ID != keepID;
  };
  std::erase_if(t.sessions, other);
  std::erase_if(t.tokens, other);
}

// The snapshot must already hold the new record when this is called, or the fallback to the role's
// own list applies. The rights are worked out once, before the lock, and shared by all the
// replacements. If neither the user nor the role is found, the permission list ends up empty.
void refreshActiveSessions(std::string_view oldUsername, std::string_view newUsername, std::string_view role) {
  std::vector<std::string> permissions;
  bool aws = false;
  if (auto user = getUser(newUsername)) {
    permissions = effectivePermissions(*user);
    aws = user->AWSWhitelistEnabled;
  } else if (auto r = roleTable().find(std::string(role)); r != roleTable().end()) {
    permissions = r->second.Permissions;
  }
  auto replacement = [&](const Session& old) {
    auto s = std::make_shared<Session>(old);
    s->Username = std::string(newUsername);
    s->Role = std::string(role);
    s->Permissions = permissions;
    s->AWSWhitelistEnabled = aws;
    return SessionRef(std::move(s));
  };

  Tables& t = tables();
  std::unique_lock lock(t.mu);
  // Maps each old object to its copy, so a token that shared an object with a cookie session
  // shares the replacement too. The keys are compared but not dereferenced, so the old object may
  // be freed meanwhile.
  std::unordered_map<const Session*, SessionRef> replaced;
  for (auto& [id, session] : t.sessions) {
    if (!session || session->Username != oldUsername) continue;
    SessionRef copy = replacement(*session);
    // Has to come before the assignment below, which overwrites the pointer used as the key.
    replaced.emplace(session.get(), copy);
    session = std::move(copy);
  }
  for (auto& [token, session] : t.tokens) {
    if (!session) continue;
    if (auto it = replaced.find(session.get()); it != replaced.end()) {
      session = it->second;
    } else if (session->Username == oldUsername) {
      // Reached when the token's session is no longer in the session table, for instance after an
      // expired cookie lookup erased it; such a token gets a copy of its own.
      session = replacement(*session);
    }
  }
}

void sweepExpiredSessions() {
  const auto now = sessionNow();
  Tables& t = tables();
  std::unique_lock lock(t.mu);
  // One clock reading serves both tables. An entry whose Expires equals that reading is already
  // stale here.
  auto stale = [&](const auto& entry) { return !entry.second || entry.second->Expires <= now; };
  std::erase_if(t.sessions, stale);
  std::erase_if(t.tokens, stale);
}

void startSessionSweeper() {
  // Lives as long as the process; the first sweep comes one period in.
  static auto* sweeper = new base::sched::PeriodicEngine("auth: session sweeper", kSessionSweepPeriod,
                                                         [](const base::Context&) { sweepExpiredSessions(); });
  sweeper->start();
}

}  // namespace tolvane
