// How the Compose supervisor sees one project's stack: what the project
// declares (its watched services, their dependencies, health checks,
// networks and published ports, rendered by Compose and cached per file)
// and what runs now (one status row per container), combined into the list
// of failing services with their reasons. The port-conflict scan shares the
// configuration cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "docker/compose_services.h"

namespace tolvane {

// One watched service.
struct composeServiceDefinition {
  std::string Name;
  std::vector<std::string> DependsOn;  // sorted
  // Another service waits for this one with "service_completed_successfully":
  // it is a job that runs once and exits.
  bool CompletesOnce = false;
  bool HasHealthcheck = false;  // a health check in force
  std::string NetworkMode;      // trimmed; "" when none
  std::vector<std::string> ExpectedNetworks;  // Docker network names, sorted
};

// A project's parsed configuration; shared read-only once loaded.
struct composeProjectConfig {
  std::map<std::string, composeServiceDefinition> Services;  // watched services only
  std::vector<std::string> Names;                            // their names, sorted
  std::vector<ComposeServicePort> Ports;                     // sorted, without repeats
};

// One published port of a container in `compose ps` output.
struct composeWatcherPublisher {
  std::string URL;
  int64_t TargetPort = 0;
  int64_t PublishedPort = 0;
  std::string Protocol;
};

// One container in `compose ps --all --format json` output.
struct composeWatcherPSRow {
  std::string Service, Name, State, Health;
  int64_t ExitCode = 0;
  std::string Labels;
  std::string Networks;  // comma-separated
  std::vector<composeWatcherPublisher> Publishers;

  // Made by Compose for a one-off command, not for the service itself.
  bool oneOff() const { return Labels.find("com.docker.compose.oneoff=True") != std::string::npos; }
};

// One failing service, as the supervisor publishes it.
struct ProjectComposeServiceIssue {
  std::string service;
  std::string state;   // the container's, or "missing", "detached", "port_unreachable"
  std::string health;  // lower case
  int64_t exit_code = 0;
  std::string reason;
  // Explained by a failing service it depends on; repairs leave it alone.
  bool collateral = false;

  bool operator==(const ProjectComposeServiceIssue&) const = default;
};

// The result of one inspection.
struct composeProjectInspection {
  int64_t ServiceCount = 0;
  int64_t RunningServices = 0;
  std::vector<ProjectComposeServiceIssue> Issues;  // by service name
  std::vector<std::string> ServicesWithoutHealthcheck;
  std::shared_ptr<const composeProjectConfig> Config;
};

// The supervisor's view of a stack: the configuration (cached), then
// `compose ps --all --format json` under TOLVANE_PROJECT_READ_TIMEOUT, the
// classification and, when TOLVANE_PROJECT_PORT_PROBE_ENABLED, the port
// probes (their issues after the classification's for the same service).
// Failures: those of `loadComposeWatcherConfig` unchanged, "compose ps: %w",
// those of `parseComposePSRows`.
base::Result<composeProjectInspection> inspectComposeProjectServices(const base::Context& ctx,
                                                                    std::string_view composeFile);

// The configuration of `composeFile`: from the per-process cache while the
// entry is at most 5 min old and the file keeps its size and modification
// time; else `config --format json`, falling back to `config --services`
// (bare definitions, ports read from the file itself) when that fails.
// Stored in the cache; the cache's lock is never held while Compose runs.
// Failures: "compose config: %w" (the JSON route's error),
// "compose config returned no services".
base::Result<std::shared_ptr<const composeProjectConfig>> loadComposeWatcherConfig(const base::Context& ctx,
                                                                                   std::string_view composeFile);

// The cache's two halves. The key is the path text exactly as given.
std::shared_ptr<const composeProjectConfig> lookupComposeConfigCache(std::string_view composeFile);
void storeComposeConfigCache(std::string_view composeFile, std::shared_ptr<const composeProjectConfig> config);
// For tests: the clock that ages cache entries (the system clock when empty),
// and emptying the cache.
void setComposeConfigCacheClock(std::function<std::chrono::system_clock::time_point()> now);
void clearComposeConfigCache();

// The watched services of `config --format json` output. Failures: "Compose
// did not return JSON configuration", "decode Compose watcher configuration:
// %w", "Compose configuration contains no services", "decode port for
// service %q: %w".
base::Result<composeProjectConfig> parseComposeWatcherConfig(std::string_view output);

// The safe service names of `config --services` output, sorted, once each.
std::vector<std::string> parseComposeServiceNames(std::string_view output);

// The rows of `ps --format json` output: one array, or one object per line;
// blank output is no rows. Failures: "Compose returned an unsupported
// service status format", "decode Compose service status: %w".
base::Result<std::vector<composeWatcherPSRow>> parseComposePSRows(std::string_view output);

// The output from the first line that begins with "{" or "[" (trimmed) to
// its end; "" when there is none.
std::string extractJSONDocument(std::string_view output);

// ---- Classification ---------------------------------------------------------

// Counts, failing services and services without a health status of the
// rows against the configuration.
composeProjectInspection classifyComposeServices(std::shared_ptr<const composeProjectConfig> config,
                                                 const std::vector<composeWatcherPSRow>& rows);

// The issue a container's own state gives.
ProjectComposeServiceIssue composeServiceIssue(std::string_view service, std::string_view state,
                                               std::string_view health, int64_t exitCode);

// The expected networks the row's container is not attached to; none for a
// service with its own network mode.
std::vector<std::string> detachedComposeNetworks(const composeServiceDefinition& definition,
                                                 const composeWatcherPSRow& row);

// Probes the published TCP ports of running containers of services without
// a health check, each address once per service; a port that does not
// answer is an issue.
std::vector<ProjectComposeServiceIssue> probeComposeServicePorts(const base::Context& ctx,
                                                                 const composeProjectConfig& config,
                                                                 const std::vector<composeWatcherPSRow>& rows);

// Whether a TCP connection to "host:port" ("[v6]:port") opens within
// TOLVANE_PROJECT_HEALTH_CHECK_TIMEOUT and before `ctx` ends. Sends nothing.
bool composeProbeTCP(const base::Context& ctx, std::string_view address);

// A copy of `issues` in which running (unhealthy) and port-unreachable
// services that depend, directly or not, on another failing service are
// marked collateral.
std::vector<ProjectComposeServiceIssue> markCollateralFailures(const std::vector<ProjectComposeServiceIssue>& issues,
                                                               const composeProjectConfig& config);

// Every service `service` depends on, directly or through others, sorted.
std::vector<std::string> composeTransitiveDependencies(const composeProjectConfig& config, std::string_view service);

// The services of `started` that now show "exited" with code 0, sorted.
std::vector<std::string> learnCompletedOneShots(const std::set<std::string>& started,
                                                const std::vector<ProjectComposeServiceIssue>& issues);

// "service: reason" for each issue, joined by "; ".
std::string summarizeComposeIssues(const std::vector<ProjectComposeServiceIssue>& issues);

// The distinct service names of the issues, sorted.
std::vector<std::string> composeIssueServices(const std::vector<ProjectComposeServiceIssue>& issues);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ProjectComposeServiceIssue> {
  using T = tolvane::ProjectComposeServiceIssue;
  static constexpr auto list =
      std::make_tuple(field("service", &T::service), field("state", &T::state), field("health", &T::health, omitEmpty),
                      field("exit_code", &T::exit_code, omitEmpty), field("reason", &T::reason),
                      field("collateral", &T::collateral, omitEmpty));
};
