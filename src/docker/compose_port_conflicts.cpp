/*
 * Sorts the published ports of the user's projects into groups by port and protocol, then cuts
 * each group down to the bindings linked to the current project. The caller supplies the current
 * project's ports; other projects are located, resolved and loaded one by one, and a failure there
 * only clears the completeness flag. Two maps share the group key, one holding candidates and the
 * other the identities already counted. Both sides of the root comparison go through the same
 * canonicalising call, since a plain string compare decides which bindings are the current
 * project's.
 */
#include "docker/compose_port_conflicts.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "access/project_access.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "docker/compose_discovery.h"
#include "docker/compose_inspection.h"
#include "docker/compose_lock.h"
#include "git/project_adoption.h"

namespace tolvane {
namespace {

using base::text::trimSpace;

// Any other level, the empty string included, ranks 0 and keeps the project out of the scan.
int dockerRank(std::string_view level) {
  if (level == "read") return 1;
  if (level == "write") return 2;
  return 0;
}

}  // namespace

std::string normalizedComposeHostBinding(std::string_view host) {
  // Blanks go first, as a leading one would hide the bracket from the loops: " [FE80::1] " becomes
  // "FE80::1" here and "fe80::1" below.
  host = trimSpace(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = base::text::toLower(host);
  if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::") return "*";
  return h;
}

bool composeHostBindingsOverlap(std::string_view a, std::string_view b) {
  const std::string na = normalizedComposeHostBinding(a), nb = normalizedComposeHostBinding(b);
  return na == "*" || nb == "*" || na == nb;
}

std::string composePortCandidateKey(const composePortConflictCandidate& candidate) {
  // Without separators, service "web1" on 80 and "web" on 180 would both read "web180". The
  // project name is left out so that one folder assigned under two names counts once.
  std::string key = candidate.ProjectRootPath;
  key.push_back('\0');
  key += candidate.use.ServiceName;
  key.push_back('\0');
  key += std::to_string(candidate.use.TargetPort);
  key.push_back('\0');
  key += normalizedComposeHostBinding(candidate.use.HostIP);
  return key;
}

std::vector<composePortConflictCandidate> selectedComposeConflictComponent(
    const std::vector<composePortConflictCandidate>& candidates, std::string_view currentRoot) {
  std::vector<bool> marked(candidates.size(), false);
  std::deque<size_t> walk;
  bool seeded = false;
  // Each current binding is a seed that marks itself and all it overlaps. A seed that meets
  // nothing stays unmarked and is not reported.
  for (size_t s = 0; s < candidates.size(); ++s) {
    if (candidates[s].ProjectRootPath != currentRoot) continue;
    seeded = true;
    for (size_t o = 0; o < candidates.size(); ++o) {
      if (o == s || !composeHostBindingsOverlap(candidates[s].use.HostIP, candidates[o].use.HostIP)) continue;
      marked[s] = true;
      marked[o] = true;
      walk.push_back(o);
    }
  }
  // A group without the current project is a clash among others and is dropped.
  if (!seeded) return {};
  while (!walk.empty()) {
    const size_t taken = walk.front();
    walk.pop_front();
    for (size_t o = 0; o < candidates.size(); ++o) {
      if (marked[o] || !composeHostBindingsOverlap(candidates[taken].use.HostIP, candidates[o].use.HostIP)) continue;
      marked[o] = true;
      walk.push_back(o);
    }
  }
  std::vector<composePortConflictCandidate> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (marked[i]) out.push_back(candidates[i]);
  }
  if (out.size() < 2) return {};
  return out;
}

base::Result<std::vector<ComposeServicePort>> loadComposePortsForConflictScan(const base::Context& ctx,
                                                                              std::string_view composeFile) {
  auto config = loadComposeWatcherConfig(ctx, composeFile);
  if (config) return (*config)->Ports;
  // The fallback's own errors are dropped, so the caller sees why the loader failed.
  if (auto text = base::fsx::readFile(std::string(composeFile))) {
    if (auto ports = parseComposeYAMLServicePorts(*text)) return ports;
  }
  return base::fail(std::move(config.error()));
}

std::pair<std::vector<ComposePortConflict>, bool> detectProjectComposePortConflicts(
    const base::Context& ctx, std::string_view username, std::string_view currentDir,
    std::string_view currentComposeFile, const User& user, const std::vector<ComposeServicePort>& current) {
  const std::string currentRoot = canonicalDiscoveredProjectPath(currentDir);
  bool complete = true;
  std::map<std::pair<int64_t, std::string>, std::vector<composePortConflictCandidate>> groups;
  std::map<std::pair<int64_t, std::string>, std::set<std::string>> seen;

  for (const auto& repository : user.Repositories) {
    // Skipped projects leave `complete` alone. The current project also enters only through its
    // entry here; without one no clash is found.
    if (dockerRank(effectiveProjectPermissions(user, repository).DockerAccess) < 1) continue;
    const std::string root = canonicalDiscoveredProjectPath(repository.ProjectRootPath);
    std::vector<ComposeServicePort> ports;
    std::string composeFile;
    if (root == currentRoot) {
      ports = current;
      composeFile = std::string(currentComposeFile);
    } else {
      auto located = discoverProjectComposeFile(repository.ProjectRootPath);
      if (!located) {
        complete = false;
        continue;
      }
      // Discovery succeeded but gave no path, so there is nothing to load and the scan still
      // counts as complete.
      if (located->path.empty()) continue;
      auto resolved = resolveComposeFile(username, located->path);
      if (!resolved) {
        complete = false;
        continue;
      }
      auto loaded = loadComposePortsForConflictScan(ctx, *resolved);
      if (!loaded) {
        complete = false;
        continue;
      }
      ports = std::move(*loaded);
      composeFile = located->relative;
    }
    for (const auto& port : ports) {
      // Port 0 would otherwise gather unrelated services in one group and report them as a clash.
      if (port.PublishedPort < 1 || port.PublishedPort > 65535) continue;
      std::string protocol = base::text::toLower(trimSpace(port.Protocol));
      if (protocol.empty()) protocol = "tcp";
      const auto key = std::make_pair(port.PublishedPort, protocol);
      composePortConflictCandidate candidate{
          {repository.ProjectName, composeFile, port.ServiceName, port.TargetPort, std::string(trimSpace(port.HostIP))},
          root};
      if (!seen[key].insert(composePortCandidateKey(candidate)).second) continue;
      groups[key].push_back(std::move(candidate));
    }
  }

  std::vector<ComposePortConflict> conflicts;
  for (const auto& [key, candidates] : groups) {
    auto component = selectedComposeConflictComponent(candidates, currentRoot);
    if (component.size() < 2) continue;
    ComposePortConflict conflict{key.first, key.second, {}};
    for (auto& c : component) conflict.Uses.push_back(std::move(c.use));
    std::sort(conflict.Uses.begin(), conflict.Uses.end(), [](const auto& a, const auto& b) {
      if (a.ProjectName != b.ProjectName) return a.ProjectName < b.ProjectName;
      if (a.ServiceName != b.ServiceName) return a.ServiceName < b.ServiceName;
      return a.HostIP < b.HostIP;
    });
    conflicts.push_back(std::move(conflict));
  }
  // The map already orders by port, then protocol.
  return {std::move(conflicts), complete};
}

}  // namespace tolvane
