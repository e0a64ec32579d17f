/*
 * Tracks each user's open connections and running commands so that they can all be stopped at
 * once. A request context captures the user's current generation; stopOperationsTerminals raises
 * it and calls every registered callback, and a command that arrives later with the old number is
 * cancelled on registration. Each registration returns a function that removes its entry, which
 * the owner must call when done. One mutex guards all of this and is held while callbacks run, so
 * a callback must not call back into the registry.
 */
#include "server/operations_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>


namespace tolvane {
namespace {

// The private key under which a context carries the actor.
const base::ContextKey<operationsActor> operationsActorKey;

struct UserOperations {
  // Number of stops so far; zero also stands for a user without an entry.
  uint64_t generation = 0;
  std::map<uint64_t, std::function<void()>> connections;
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> commands;
};

// With the transparent equality, this lets `users` be searched by string_view without building a
// string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, UserOperations, StringHash, std::equal_to<>> users;
  // Shared by connections and commands of all users, so an id is not reused.
  uint64_t nextID = 1;

  UserOperations& entryLocked(std::string_view username) {
    auto it = users.find(username);
    if (it == users.end()) it = users.emplace(std::string(username), UserOperations{}).first;
    return it->second;
  }
  // Drops a user's entry once it holds nothing worth keeping.
  void pruneLocked(std::string_view username) {
    auto it = users.find(username);
    // A raised generation keeps the entry alive: erasing it would reset the count to 0, and actors
    // from before the stop could pass as current.
    if (it != users.end() && it->second.generation == 0 && it->second.connections.empty() &&
        it->second.commands.empty()) {
      users.erase(it);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const operationsActor* operationsActorFrom(const base::Context& ctx) { return ctx.value(operationsActorKey); }

base::Context withOperationsActor(const base::Context& ctx, operationsActor actor) {
  return base::withValue(ctx, operationsActorKey, std::move(actor));
}

uint64_t operationsGeneration(std::string_view username) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.users.find(username);
  return it == r.users.end() ? 0 : it->second.generation;
}

// The generation is read now, so a stop between this request and its command is noticed.
base::Context operationsRequestContext(const base::http::Request& request) {
  const std::string_view username = request.headers().get("X-Username");
  return withOperationsActor(request.context(),
                             operationsActor{std::string(username), operationsGeneration(username), false, false});
}

void stopOperationsTerminals(std::string_view username) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Creates the entry if needed, so the stop counts even for a user with nothing running.
  UserOperations& u = r.entryLocked(username);
  ++u.generation;
  // Entries stay in the maps; removing them is left to the release functions.
  for (auto& [id, close] : u.connections) close();
  for (auto& [id, command] : u.commands) command.second();
}

std::function<void()> ownOperationsConnection(std::string_view username, std::function<void()> closeConnection) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = r.nextID++;
  r.entryLocked(username).connections.emplace(id, std::move(closeConnection));
  // Captures the name and id, not a reference, because the entry may be gone by then; a second
  // call does nothing.
  return [name = std::string(username), id] {
    Registry& reg = registry();
    std::lock_guard l(reg.mu);
    if (auto it = reg.users.find(name); it != reg.users.end()) it->second.connections.erase(id);
    reg.pruneLocked(name);
  };
}

std::function<void()> ownOperationsCommand(std::string_view username, std::string command,
                                           std::function<void()> cancel, uint64_t generation) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = r.nextID++;
  UserOperations& u = r.entryLocked(username);
  // An actor captured at generation 3 is stale once a stop has made it 4. As both sides hold the
  // mutex, a stop either finds the command in the map or is seen here.
  if (generation != u.generation) cancel();
  // Registered even when just cancelled, so the release function works the same way in both cases.
  u.commands.emplace(id, std::make_pair(std::move(command), std::move(cancel)));
  return [name = std::string(username), id] {
    Registry& reg = registry();
    std::lock_guard l(reg.mu);
    if (auto it = reg.users.find(name); it != reg.users.end()) it->second.commands.erase(id);
    reg.pruneLocked(name);
  };
}

std::function<void()> lookupOperationsCommand(std::string_view username, std::string_view command) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.users.find(username);
  if (it == r.users.end()) return {};
  // Ids ascend, so of several equal command texts the oldest one wins. The caller gets a copy that
  // stays callable after the entry is removed, or an empty function to test for.
  for (const auto& [id, entry] : it->second.commands) {
    if (entry.first == command) return entry.second;
  }
  return {};
}

}  // namespace tolvane
