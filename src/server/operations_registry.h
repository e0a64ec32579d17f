// Who is acting, and the per-user operations generation that ends a user's
// terminals and commands when the account changes or its sessions are
// revoked.
//
// Every admitted API request carries an `operationsActor` in its context,
// holding the user's generation at admission. Raising the generation
// (`stopOperationsTerminals`) closes the user's registered operations
// WebSockets, cancels the user's registered commands, and makes a command
// registered later with the old generation cancel itself at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/request.h"

namespace tolvane {

// The acting user of a request.
struct operationsActor {
  std::string username;
  // The user's operations generation when the context was made.
  uint64_t generation = 0;
  bool forceSandbox = false;
  bool hardenGitConfig = false;
};

// The actor carried by `ctx`, or nullptr.
const operationsActor* operationsActorFrom(const base::Context& ctx);
// `ctx` carrying `actor`.
base::Context withOperationsActor(const base::Context& ctx, operationsActor actor);

// The user's current generation (0 when never raised), read under the
// registry's mutex.
uint64_t operationsGeneration(std::string_view username);

// The request's context carrying an actor named by its "X-Username" header,
// with that user's current generation and both flags off. Never fails.
base::Context operationsRequestContext(const base::http::Request& request);

// Under the registry's mutex: raises the user's generation (name matched as
// given), closes every connection registered for the user and cancels every
// command registered for the user. The close and cancel actions must not
// block.
void stopOperationsTerminals(std::string_view username);

// Registers an operations WebSocket of the user; `closeConnection` cuts its
// network connection. Returns the action that unregisters it.
std::function<void()> ownOperationsConnection(std::string_view username, std::function<void()> closeConnection);

// Registers a running command of the user with its cancel action. When
// `generation` is not the user's current one the command was admitted
// before a stop, and `cancel` runs at once. Returns the action that
// unregisters it.
std::function<void()> ownOperationsCommand(std::string_view username, std::string command,
                                           std::function<void()> cancel, uint64_t generation);

// The cancel action `username` registered for `command` (the operation
// identifier) through `ownOperationsCommand`, or an empty function when the
// user registered none. Copied out under the registry's mutex, so the caller
// runs it after the lock is released.
std::function<void()> lookupOperationsCommand(std::string_view username, std::string_view command);

}  // namespace tolvane
