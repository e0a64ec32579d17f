// What a container started for a project may ask for when whoever starts it
// is not an administrator (non-administrators' Compose files, the console's
// own deployments and repairs): no elevated privileges, no host
// namespaces or networking, no special runtimes or kernel settings, no host
// files outside the project root, and only plain local networks and
// volumes. Plain functions: no state; only the path check touches the file
// system (to resolve links and probe paths).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace tolvane {

// The settings of one container that the policy judges. Texts are empty
// when not given.
struct containerSecurityProfile {
  std::string Service;  // the Compose service; empty for a Docker HostConfig
  bool Privileged = false;
  bool PublishAllPorts = false;
  std::string Runtime;
  std::string CgroupParent;
  bool HasSysctls = false;
  // Refused options present, in the order found ("CapAdd", "Buildssh", ...).
  std::vector<std::string> Features;
  std::string NetworkMode;
  std::string PidMode, IpcMode, UTSMode, UsernsMode, CgroupnsMode;
  // (kind, host path) pairs that must lie inside the root; kinds: "bind",
  // "build", "dockerfile", "secret", "config".
  std::vector<std::pair<std::string, std::string>> Paths;
};

// The profile of service `name` (its object `service`) of a rendered
// Compose model (`model`, whose top-level "secrets" and "configs" are
// consulted). Refuses `service "x" has an unreadable volume entry` and
// `service "x" has a bind mount with no source`.
base::Result<containerSecurityProfile> composeServiceSecurityProfile(std::string_view name,
                                                                     const base::json::Value& service,
                                                                     const base::json::Value& model);

// The profile of a Docker Engine HostConfig object. Refuses "Invalid bind
// mount", "Invalid Docker mount", "Unsupported Docker mount type".
base::Result<containerSecurityProfile> dockerHostConfigSecurityProfile(const base::json::Value& hostConfig);

// No error when the container is allowed under `projectRoot`; else the first
// refusal, followed by ` (service "x")` for a Compose service. Costs one
// path check per entry of Paths.
base::Result<void> evaluateContainerSecurity(std::string_view projectRoot, const containerSecurityProfile& profile);

// No error when `path` lies inside `root` with every link on its existing
// part resolved inside the root (a path that does not exist yet passes when
// its existing ancestors do). Failures: "Project root is unavailable", "path
// escapes the project root", "path could not be verified within the project
// root". Opens one confined directory handle on the root.
base::Result<void> projectPathWithinRoot(std::string_view root, std::string_view path);

// A network creation body (Docker's JSON) a project may send: a bridge
// network without driver options, swarm features or fixed subnets.
base::Result<void> safeProjectNetwork(const base::json::Value& body);

// A local volume without driver options.
base::Result<void> safeProjectVolume(std::string_view driver, std::string_view scope,
                                     const std::vector<std::pair<std::string, std::string>>& options);

// The non-external volumes and networks declared by a rendered Compose
// model, volumes first: `Volume "x" uses a Docker driver or driver options
// that require admin host access`, `Network "x": <network refusal>`.
base::Result<void> validateProjectComposeResources(const base::json::Value& model);

}  // namespace tolvane
