// The Docker probe: whether this process can drive Docker, and what the
// operator should do when it cannot. Taken once at start-up (cached for the
// health endpoint), afresh by the doctor, and in part by the bootstrap's
// socket stage. Nothing here changes the host.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "server/runtime_identity.h"

namespace tolvane {

// The local socket of the Docker daemon.
inline constexpr std::string_view kDockerSocketPath = "/var/run/docker.sock";

// The outcome of one probe; every failure is a field, never an error.
struct dockerAvailability {
  bool CLIFound = false;
  std::string CLIPath;          // where docker was found; "" when not found
  bool DaemonReachable = false;  // `docker info` succeeded
  bool ComposeAvailable = false;  // `docker compose version` succeeded (tried only with a daemon)
  bool PermissionDenied = false;  // the failed `docker info` said access was denied
  std::string SocketGroup;       // group owning the local socket; "" when not determined
  bool InGroup = false;          // the service identity belongs to SocketGroup
  // The lookup error without docker, the server version with a daemon, else
  // the failed `docker info`'s output (or its run error when it printed
  // nothing).
  std::string Detail;

  // One line: "docker CLI not found on PATH", "permission denied accessing
  // the Docker daemon", "Docker daemon unreachable", "available" or "Docker
  // available, but the compose plugin is missing" (first that holds).
  std::string Summary() const;
  // CLIFound and DaemonReachable; a missing Compose plugin still counts.
  bool Usable() const;
  // Advice for the operator of `identity`, lines separated by "\n"; empty
  // when Docker and Compose both work.
  std::string Remedy(const runtimeIdentity& identity) const;
};

// One probe under `ctx`: looks docker up, inspects the socket, runs
// `docker info --format {{.ServerVersion}}` and, when that answers,
// `docker compose version`, each within 10 s (plus 3 s for its pipes).
// Costs at most two child processes; never fails.
dockerAvailability probeDockerAvailability(const base::Context& ctx, const runtimeIdentity& identity);

// True when `text`, lower-cased, contains "permission denied".
bool isDockerPermissionDenied(std::string_view text);

// The group owning the local socket and whether `identity` is a member of
// it (its primary group or a supplementary one). With DOCKER_HOST set the
// local socket is not the daemon's: "" and false without looking. A socket
// that cannot be inspected also gives "" and false.
std::pair<std::string, bool> inspectDockerSocket(const runtimeIdentity& identity);

// Stores `availability` for cachedDockerAvailability (replacing any earlier one).
void recordDockerAvailability(const dockerAvailability& availability);

// A copy of the recorded probe and whether one was recorded.
std::pair<dockerAvailability, bool> cachedDockerAvailability();

// Probes, records and writes the start-up lines ("startup: docker ..." or
// "startup: WARNING docker unavailable: ..." with the remedy). Never fails.
void logDockerAvailability(const base::Context& ctx, const runtimeIdentity& identity);

}  // namespace tolvane
