// The Compose build route of a project terminal's Docker proxy. The
// terminal's docker and docker-compose wrappers post every Compose command
// that may build or touch project resources here first: the command is
// parsed against fixed allow-lists, held to the user's command rules,
// rendered and validated inside the project sandbox, and the images its
// services lack are built by `docker compose build` inside the sandbox,
// against a private socket that reaches the Engine unfiltered. The wrapper
// then runs the user's command with building switched off, so everything
// else passes the filtering proxy.
//
// Threads: each request runs on the lease server's thread; a build serves
// its private socket from one thread of its own, joined before the build
// returns. Two builds of one project never overlap: the Compose lock key
// "terminal-build:" plus the proxy's root is taken by try-lock, never
// waited for.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "sandbox/compose_validation.h"
#include "store/user.h"

namespace tolvane {

class projectDockerProxy;

// The most of a build request's body that is read.
inline constexpr std::size_t kComposeBuildBodyLimit = 64 * 1024;

// A build request as `parseTerminalComposeBuild` understood it.
struct terminalComposeBuildRequest {
  std::string dir;                     // working directory, links resolved, inside the root
  std::vector<std::string> args;       // "docker", "compose", then the rest as sent
  std::vector<std::string> globalArgs; // Compose's global options before the verb, values included
  std::vector<std::string> buildArgs;  // "build" and the pass-through build options; empty: never builds
  std::vector<std::string> services;   // the service names given after the verb
  bool build = false;                  // rebuild every selected service
  bool noBuild = false;                // --no-build was given
  std::string verb;
  bool withDependencies = false;       // add what the selected services depend on
  bool removesVolumes = false;         // down/rm with a volume option, run with --rm
};

// Parses the NUL-separated body the wrappers post (working directory,
// "docker", then every argument, each followed by one NUL) for a proxy on
// `root`. Refusals: "Invalid project Compose build request", "Assigned
// project directory is unavailable", "Compose working directory is
// unavailable", "Compose working directory must stay within the assigned
// project", "Only Docker Compose builds are supported here", "Compose
// option %s requires a value", "Unsupported project Compose operation",
// "Unsupported project Compose up option: %s", "Unsupported project Compose
// option: %s" (a run-only option elsewhere), "Unsupported project Compose
// build option: %s", "Invalid boolean value for %s", "Compose --build and
// --no-build cannot be combined", "Compose run requires a service".
base::Result<terminalComposeBuildRequest> parseTerminalComposeBuild(std::string_view body, std::string_view root);

// Whether `user`'s terminal command rules allow the command `args`
// ("docker", "compose", ...): always with terminal access "full"; else
// some allow rule and no deny rule (the user's own lists replacing the
// global ones independently) is a word-for-word prefix of it, once each
// rule is split, has a leading sudo resolved to its project command and
// "docker-compose" spelled "docker compose".
bool projectComposeCLIAllowed(const std::vector<std::string>& args, const User& user);

// The services of a model's "services" object that `request` selects: those
// named, else every service without a "profiles" list and every one with an
// active profile ("--profile" in `globalArgs`; "*" activates every list);
// with `withDependencies`, the keys of each one's "depends_on", recursively.
std::set<std::string> terminalComposeBuildServices(const base::json::Value& services,
                                                   const terminalComposeBuildRequest& request);

// What a build printed (standard output and error together) and, when it
// did not succeed, why.
struct composeBuildOutcome {
  std::string output;
  std::optional<base::Error> error;
};

// Runs "docker compose -f - ... <buildArgs>" for `model` inside the project
// sandbox of `proxy`'s root with write access, the model's bytes on
// standard input, in a private runtime "/tmp/tolv-build-*" (a "state"
// directory, a client "config.json" and "docker.sock", served with the
// proxy's unfiltered forwarding to the Engine). Bounded by the command
// time limit from `ctx`, after waiting (within that limit) for a command
// slot when slots are configured. The runtime, its server and the slot are
// gone when this returns. The proxy must be connected.
composeBuildOutcome runComposeBuild(const base::Context& ctx, projectDockerProxy& proxy,
                                    const validatedComposeModel& model, const std::vector<std::string>& buildArgs);

// The handler of POST /tolvane/compose-build for `user` (the live record the
// proxy's gate just checked). Answers once: refusals in the Engine's error
// form (400, 403, 409), 204 when nothing needs building, else the build's
// redacted output as text, 200 or 422 ending with "Project image build
// failed: <error>". Keeps the validated model as the proxy's Compose model
// whatever the verb.
void composeBuild(projectDockerProxy& proxy, base::http::ResponseWriter& w, base::http::Request& r, const User& user);

}  // namespace tolvane
