// Host ports of a project that clash with ports published by the user's
// other projects (or by other services of the same project): every project
// the user may see with Docker rights is scanned, its published ports
// grouped by port and protocol, and each group reports the bindings that
// reach a binding of the current project through overlapping host
// addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "docker/compose_services.h"
#include "store/user.h"

namespace tolvane {

// One binding taking part in a clash.
struct ComposePortConflictUse {
  std::string ProjectName;
  std::string ComposeFile;  // relative to the project root, "/" separators
  std::string ServiceName;
  int64_t TargetPort = 0;
  std::string HostIP;  // as written, trimmed

  bool operator==(const ComposePortConflictUse&) const = default;
};

// One clash: two or more bindings of one host port and protocol.
struct ComposePortConflict {
  int64_t PublishedPort = 0;
  std::string Protocol;
  std::vector<ComposePortConflictUse> Uses;

  bool operator==(const ComposePortConflict&) const = default;
};

// A binding during the scan, with the canonical root of its project.
struct composePortConflictCandidate {
  ComposePortConflictUse use;
  std::string ProjectRootPath;
};

// The clashes of the current project (`currentDir`, its Compose file
// `currentComposeFile` relative to it, its ports `current` just loaded) with
// the projects of `user` on which the user has Docker read, sorted by port
// then protocol, each clash's uses by project, service and host; and
// whether every such project could be read (discovery, `resolveComposeFile`
// and the configuration loader all succeeded). Never fails; runs Compose
// through the supervisor's configuration cache.
std::pair<std::vector<ComposePortConflict>, bool> detectProjectComposePortConflicts(
    const base::Context& ctx, std::string_view username, std::string_view currentDir,
    std::string_view currentComposeFile, const User& user, const std::vector<ComposeServicePort>& current);

// Another project's ports: the supervisor's configuration loader, else the
// file read from disk as YAML; when both fail, the loader's error.
base::Result<std::vector<ComposeServicePort>> loadComposePortsForConflictScan(const base::Context& ctx,
                                                                              std::string_view composeFile);

// "*" for every address ("", "*", "0.0.0.0", "::"), else the address
// trimmed, without brackets, in lower case.
std::string normalizedComposeHostBinding(std::string_view host);

// Either binds every address, or both bind the same one.
bool composeHostBindingsOverlap(std::string_view a, std::string_view b);

// Root, service, target port and normalised host, joined by NUL: one
// binding counted once however often it is listed.
std::string composePortCandidateKey(const composePortConflictCandidate& candidate);

// The candidates of one port and protocol that reach a binding of the
// project at `currentRoot` (canonical) through overlapping addresses, in
// their order; empty unless there are two or more.
std::vector<composePortConflictCandidate> selectedComposeConflictComponent(
    const std::vector<composePortConflictCandidate>& candidates, std::string_view currentRoot);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ComposePortConflictUse> {
  using T = tolvane::ComposePortConflictUse;
  static constexpr auto list = std::make_tuple(
      field("project_name", &T::ProjectName), field("compose_file", &T::ComposeFile),
      field("service_name", &T::ServiceName), field("target_port", &T::TargetPort, omitEmpty),
      field("host_ip", &T::HostIP, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::ComposePortConflict> {
  using T = tolvane::ComposePortConflict;
  static constexpr auto list = std::make_tuple(field("published_port", &T::PublishedPort),
                                               field("protocol", &T::Protocol), field("uses", &T::Uses));
};
