/*
 * Works out the health of a Compose project from what the Compose command prints. The rendered
 * configuration gives the services that ought to exist, with a plain list of names as fallback,
 * and is kept in a process-wide cache guarded by a mutex. The container list is then grouped by
 * service and compared with that configuration, and an optional TCP probe adds issues for
 * published ports that do not answer. The remaining functions work on the resulting issue list:
 * they mark failures that follow from a failing dependency, pick out finished one-shot jobs and
 * build summaries.
 */
#include "docker/compose_inspection.h"

#include <fmt/core.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>

#include "base/fsx/fsx.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "sandbox/compose_command.h"
#include "server/tune_config.h"

namespace tolvane {
namespace {

using base::text::trimSpace;
using Clock = std::chrono::system_clock;

// The age limit bounds how long a change that leaves the Compose file itself untouched, such as
// one in an environment file, can stay unnoticed. An entry exactly five minutes old is still used.
constexpr auto kConfigCacheTTL = std::chrono::minutes(5);

struct WatcherNetwork {
  std::string name;
};
struct WatcherHealthcheck {
  bool disable = false;
  // Kept as raw JSON because Compose allows a string or a list here, and only whether it is null
  // matters.
  base::json::Value test;
};
struct WatcherDeploy {
  // Optional, so that an absent count can be told from an explicit 0, which removes the service
  // from the inspection.
  std::optional<int64_t> replicas;
};
struct WatcherDependency {
  std::string condition;
};
struct WatcherService {
  std::optional<int64_t> scale;
  std::map<std::string, std::string> labels;
  std::vector<base::json::Value> ports;
  std::string networkMode;
  std::optional<WatcherHealthcheck> healthcheck;
  // Only the keys are used. The values are raw JSON, since a network may be attached with options
  // or with null.
  std::map<std::string, base::json::Value> networks;
  std::optional<WatcherDeploy> deploy;
  std::map<std::string, WatcherDependency> dependsOn;
};
struct WatcherConfig {
  std::map<std::string, WatcherNetwork> networks;
  std::map<std::string, WatcherService> services;
};

}  // namespace
}  // namespace tolvane

// These tables tie JSON keys to members for the decoder. They stand outside the unnamed namespace
// because a template can be specialised only in a namespace that encloses it, and they must come
// before the first decode that uses them.
template <>
struct tolvane::base::json::Fields<tolvane::WatcherNetwork> {
  static constexpr auto list = std::make_tuple(field("name", &tolvane::WatcherNetwork::name));
};
template <>
struct tolvane::base::json::Fields<tolvane::WatcherHealthcheck> {
  using T = tolvane::WatcherHealthcheck;
  static constexpr auto list = std::make_tuple(field("disable", &T::disable), field("test", &T::test));
};
template <>
struct tolvane::base::json::Fields<tolvane::WatcherDeploy> {
  static constexpr auto list = std::make_tuple(field("replicas", &tolvane::WatcherDeploy::replicas));
};
template <>
struct tolvane::base::json::Fields<tolvane::WatcherDependency> {
  static constexpr auto list = std::make_tuple(field("condition", &tolvane::WatcherDependency::condition));
};
template <>
struct tolvane::base::json::Fields<tolvane::WatcherService> {
  using T = tolvane::WatcherService;
  static constexpr auto list = std::make_tuple(
      field("scale", &T::scale), field("labels", &T::labels), field("ports", &T::ports),
      field("network_mode", &T::networkMode), field("healthcheck", &T::healthcheck), field("networks", &T::networks),
      field("deploy", &T::deploy), field("depends_on", &T::dependsOn));
};
template <>
struct tolvane::base::json::Fields<tolvane::WatcherConfig> {
  using T = tolvane::WatcherConfig;
  static constexpr auto list = std::make_tuple(field("networks", &T::networks), field("services", &T::services));
};
// The keys here and in the next table are capitalised, as the "ps" output writes them, unlike the
// lower-case keys of the configuration. Both must match the command's spelling.
template <>
struct tolvane::base::json::Fields<tolvane::composeWatcherPublisher> {
  using T = tolvane::composeWatcherPublisher;
  static constexpr auto list = std::make_tuple(field("URL", &T::URL), field("TargetPort", &T::TargetPort),
                                               field("PublishedPort", &T::PublishedPort),
                                               field("Protocol", &T::Protocol));
};
template <>
struct tolvane::base::json::Fields<tolvane::composeWatcherPSRow> {
  using T = tolvane::composeWatcherPSRow;
  static constexpr auto list = std::make_tuple(
      field("Service", &T::Service), field("Name", &T::Name), field("State", &T::State), field("Health", &T::Health),
      field("ExitCode", &T::ExitCode), field("Labels", &T::Labels), field("Networks", &T::Networks),
      field("Publishers", &T::Publishers));
};

namespace tolvane {
namespace {

// Size and modification time are those of the Compose file when the entry was stored; a difference
// in either makes the entry stale. The configuration is shared and const, so a caller may go on
// using it after the entry is erased.
struct ConfigCacheEntry {
  std::shared_ptr<const composeProjectConfig> config;
  uint64_t size = 0;
  Clock::time_point modified;
  Clock::time_point cachedAt;
};

struct ConfigCache {
  std::mutex mu;
  std::map<std::string, ConfigCacheEntry, std::less<>> entries;
  std::function<Clock::time_point()> now;  // guarded by mu
};

// The object is deliberately not destroyed, so the cache stays usable while other static objects
// are torn down at exit. Its creation on first use is thread-safe.
ConfigCache& configCache() {
  static auto* c = new ConfigCache;
  return *c;
}

// Call with mu held. A replacement clock runs under that lock and so must not call back into the
// cache, which would deadlock.
Clock::time_point cacheNow(const ConfigCache& c) { return c.now ? c.now() : Clock::now(); }

// Zero or a negative setting means 30 seconds. The limit applies to each command, so an inspection
// that runs several can take longer in total.
std::chrono::nanoseconds readTimeout() {
  auto t = tuneConfig().projectReadTimeout;
  return t <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(30) : t;
}

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, with no hyphen in front.
// A warning mixed into the list of names is dropped as soon as it contains a blank or a colon.
bool safeServiceName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

void sortStrings(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

}  // namespace

// Skips log lines printed ahead of the JSON by looking for the first line that starts with a brace
// or a bracket. The result runs from there to the end of the output, so a document of several
// lines stays whole; for "note" followed by {"a":1} it is {"a":1}. Output without such a line
// gives an empty string.
std::string extractJSONDocument(std::string_view output) {
  output = trimSpace(output);
  if (output.empty()) return "";
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view t = trimSpace(line);
    if (t.starts_with('{') || t.starts_with('[')) return std::string(trimSpace(output.substr(start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

// Reads the services twice: first to learn which ones others wait on to complete, then to build
// the definitions. One port that cannot be decoded fails the whole parse, which sends
// loadComposeWatcherConfig to its fallback.
base::Result<composeProjectConfig> parseComposeWatcherConfig(std::string_view output) {
  const std::string document = extractJSONDocument(output);
  if (document.empty()) return base::fail("Compose did not return JSON configuration");
  WatcherConfig raw;
  if (auto r = base::json::decode(document, raw); !r) {
    return base::fail(base::Error::wrap("decode Compose watcher configuration: " + r.error().message(), r.error()));
  }
  if (raw.services.empty()) return base::fail("Compose configuration contains no services");
  // This needs its own pass because the fact is stated by the dependent, not by the job. If web
  // waits for migrate to complete, migrate comes first in the map and would be built before web is
  // seen.
  std::set<std::string> completesOnce;
  for (const auto& [name, service] : raw.services) {
    for (const auto& [dependency, spec] : service.dependsOn) {
      if (base::text::equalFold(trimSpace(spec.condition), "service_completed_successfully")) {
        completesOnce.insert(dependency);
      }
    }
  }
  composeProjectConfig config;
  for (const auto& [name, service] : raw.services) {
    // A count of 0 in either place drops the service with its ports. It must stay out of Names as
    // well, or its lack of containers would be reported as missing.
    if (service.scale && *service.scale == 0) continue;
    if (service.deploy && service.deploy->replicas && *service.deploy->replicas == 0) continue;
    for (const auto& entry : service.ports) {
      auto ports = parseNormalizedComposePort(name, entry);
      if (!ports) {
        return base::fail(base::Error::wrap(
            fmt::format("decode port for service {}: {}", base::text::quote(name), ports.error().message()),
            ports.error()));
      }
      config.Ports.insert(config.Ports.end(), ports->begin(), ports->end());
    }
    // This test comes after the ports are collected: a service that opts out of watching still
    // counts in Ports, though not in Names or Services.
    if (auto it = service.labels.find("tolvane.watch"); it != service.labels.end()) {
      const std::string v = base::text::toLower(trimSpace(it->second));
      if (v == "ignore" || v == "disabled" || v == "false" || v == "off") continue;
    }
    composeServiceDefinition d;
    d.Name = name;
    d.CompletesOnce = completesOnce.contains(name);
    d.NetworkMode = std::string(trimSpace(service.networkMode));
    if (service.healthcheck && !service.healthcheck->disable && !service.healthcheck->test.isNull()) {
      d.HasHealthcheck = true;
    }
    for (const auto& [dependency, spec] : service.dependsOn) d.DependsOn.push_back(dependency);
    for (const auto& [key, value] : service.networks) {
      // The key is only the name used inside the file, while the container list shows the
      // network's real name. With key "backend" and top-level name "shop_backend", the expected
      // network is "shop_backend"; without a name the key itself is used.
      std::string network = key;
      if (auto top = raw.networks.find(key); top != raw.networks.end()) {
        std::string_view n = trimSpace(top->second.name);
        if (!n.empty()) network = std::string(n);
      }
      d.ExpectedNetworks.push_back(std::move(network));
    }
    sortStrings(d.DependsOn);
    sortStrings(d.ExpectedNetworks);
    config.Names.push_back(name);
    config.Services.emplace(name, std::move(d));
  }
  sortStrings(config.Names);
  config.Ports = sortAndDeduplicateComposePorts(std::move(config.Ports));
  return config;
}

// The set removes duplicates and puts the names in byte order, the same order the full
// configuration has.
std::vector<std::string> parseComposeServiceNames(std::string_view output) {
  std::set<std::string> names;
  for (std::string_view line : base::text::split(output, "\n")) {
    line = trimSpace(line);
    if (safeServiceName(line)) names.emplace(line);
  }
  return {names.begin(), names.end()};
}

// Accepts both shapes of the output, one array of rows or one object after another, by decoding
// values until the text is used up. Two objects on two lines take two rounds and give two rows; an
// array of two gives the same rows in one.
base::Result<std::vector<composeWatcherPSRow>> parseComposePSRows(std::string_view output) {
  // Blank output means that there are no containers and is a success, whereas text without any
  // JSON is an error.
  if (trimSpace(output).empty()) return std::vector<composeWatcherPSRow>{};
  const std::string document = extractJSONDocument(output);
  if (document.empty()) return base::fail("Compose returned an unsupported service status format");
  std::vector<composeWatcherPSRow> rows;
  std::string_view rest = document;
  auto decodeFailure = [](const base::Error& e) {
    return base::fail(base::Error::wrap("decode Compose service status: " + e.message(), e));
  };
  while (!trimSpace(rest).empty()) {
    rest = trimSpace(rest);
    size_t consumed = 0;
    auto value = base::json::parseFirst(rest, &consumed);
    if (!value) return decodeFailure(value.error());
    if (rest.starts_with('[')) {
      std::vector<composeWatcherPSRow> list;
      if (auto r = base::json::decodeValue(*value, list); !r) return decodeFailure(r.error());
      rows.insert(rows.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    } else if (rest.starts_with('{')) {
      composeWatcherPSRow row;
      if (auto r = base::json::decodeValue(*value, row); !r) return decodeFailure(r.error());
      rows.push_back(std::move(row));
    } else {
      return base::fail("Compose returned an unsupported service status format");
    }
    // Without progress the same text would be parsed again for ever.
    if (consumed == 0) break;
    rest.remove_prefix(std::min(consumed, rest.size()));
  }
  return rows;
}

// Returns null for every kind of miss, and erases an entry found to be stale. The file is examined
// before the lock is taken, so a slow disk does not hold up other users of the cache.
std::shared_ptr<const composeProjectConfig> lookupComposeConfigCache(std::string_view composeFile) {
  auto info = base::fsx::stat(std::string(composeFile));
  if (!info) return nullptr;
  auto& c = configCache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(composeFile);
  if (it == c.entries.end()) return nullptr;
  if (info->size != it->second.size || info->modTime != it->second.modified) {
    c.entries.erase(it);
    return nullptr;
  }
  if (cacheNow(c) - it->second.cachedAt <= kConfigCacheTTL) return it->second.config;
  c.entries.erase(it);
  return nullptr;
}

// A file that cannot be examined is simply not cached, as there would be no size or time to check
// the entry against later. An earlier entry for the same path is replaced.
void storeComposeConfigCache(std::string_view composeFile, std::shared_ptr<const composeProjectConfig> config) {
  auto info = base::fsx::stat(std::string(composeFile));
  if (!info) return;
  auto& c = configCache();
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(std::string(composeFile),
                             ConfigCacheEntry{std::move(config), info->size, info->modTime, cacheNow(c)});
}

// An empty function brings back the system clock. Entries already stored keep their times, so
// their age is then measured by the new clock.
void setComposeConfigCacheClock(std::function<Clock::time_point()> now) {
  auto& c = configCache();
  std::lock_guard lock(c.mu);
  c.now = std::move(now);
}

void clearComposeConfigCache() {
  auto& c = configCache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

// Tries the cache, then the full JSON configuration, then the bare service names. Fallback
// definitions carry nothing but the name, so the inspection can still tell missing or stopped
// containers but knows no expected networks or dependencies.
base::Result<std::shared_ptr<const composeProjectConfig>> loadComposeWatcherConfig(const base::Context& ctx,
                                                                                   std::string_view composeFile) {
  if (auto cached = lookupComposeConfigCache(composeFile)) return cached;
  std::shared_ptr<const composeProjectConfig> config;
  auto rendered = runComposeWatcherCommand(ctx, composeFile, readTimeout(), {"config", "--format", "json"});
  // Holds the reason the full configuration failed, whether the command or the parsing. It is what
  // gets reported if the fallback command fails too.
  std::optional<base::Error> first = rendered.error;
  if (!first) {
    auto parsed = parseComposeWatcherConfig(rendered.stdoutText);
    if (parsed) {
      config = std::make_shared<const composeProjectConfig>(std::move(*parsed));
    } else {
      first = std::move(parsed.error());
    }
  }
  if (!config) {
    auto listed = runComposeWatcherCommand(ctx, composeFile, readTimeout(), {"config", "--services"});
    if (listed.error) return base::fail(base::Error::wrap("compose config: " + first->message(), *first));
    auto names = parseComposeServiceNames(listed.stdoutText);
    if (names.empty()) return base::fail("compose config returned no services");
    composeProjectConfig fallback;
    for (const auto& name : names) {
      composeServiceDefinition d;
      d.Name = name;
      fallback.Services.emplace(name, std::move(d));
    }
    fallback.Names = std::move(names);
    // Ports are optional in the fallback: if the file cannot be read or parsed, Ports gets nothing
    // and the load still succeeds.
    if (auto text = base::fsx::readFile(std::string(composeFile))) {
      if (auto ports = parseComposeYAMLServicePorts(*text)) fallback.Ports = std::move(*ports);
    }
    config = std::make_shared<const composeProjectConfig>(std::move(fallback));
  }
  // Full and fallback configurations are both cached; the failures above return before this point,
  // so the next call tries again.
  storeComposeConfigCache(composeFile, config);
  return config;
}

// Any failure to load the configuration or list the containers ends the inspection, so a result is
// never built from half the data. Port probing runs last because it needs both.
base::Result<composeProjectInspection> inspectComposeProjectServices(const base::Context& ctx,
                                                                    std::string_view composeFile) {
  auto config = loadComposeWatcherConfig(ctx, composeFile);
  if (!config) return base::fail(std::move(config.error()));
  auto listed = runComposeWatcherCommand(ctx, composeFile, readTimeout(), {"ps", "--all", "--format", "json"});
  if (listed.error) return base::fail(base::Error::wrap("compose ps: " + listed.error->message(), *listed.error));
  auto rows = parseComposePSRows(listed.stdoutText);
  if (!rows) return base::fail(std::move(rows.error()));
  composeProjectInspection inspection = classifyComposeServices(*config, *rows);
  if (tuneConfig().projectPortProbeEnabled) {
    auto probed = probeComposeServicePorts(ctx, **config, *rows);
    inspection.Issues.insert(inspection.Issues.end(), probed.begin(), probed.end());
    // Being stable, the sort keeps a service's classification issue ahead of the probe issues
    // appended after it.
    std::stable_sort(inspection.Issues.begin(), inspection.Issues.end(),
                     [](const auto& a, const auto& b) { return a.service < b.service; });
  }
  return inspection;
}

// ---- Classification ---------------------------------------------------------

ProjectComposeServiceIssue composeServiceIssue(std::string_view service, std::string_view state,
                                               std::string_view health, int64_t exitCode) {
  ProjectComposeServiceIssue issue;
  issue.service = std::string(service);
  // A blank state becomes "unknown" and falls through to the last branch, which makes the reason
  // "unknown" too. The comparisons below expect lower case, which classifyComposeServices
  // provides.
  issue.state = state.empty() ? "unknown" : std::string(state);
  issue.health = std::string(health);
  issue.exit_code = exitCode;
  // Health is tested before state, so an unhealthy container gets this reason while its state
  // stays "running". markCollateralFailures relies on that state.
  if (health == "unhealthy") {
    issue.reason = "health check failed";
  } else if (issue.state == "exited") {
    issue.reason = fmt::format("exited with code {}", exitCode);
  } else if (issue.state == "restarting") {
    issue.reason = "restart loop";
  } else if (issue.state == "created") {
    issue.reason = "container not started";
  } else if (issue.state == "dead") {
    issue.reason = "container dead";
  } else if (issue.state == "paused") {
    issue.reason = "container paused";
  } else if (issue.state == "removing") {
    issue.reason = "container being removed";
  } else {
    issue.reason = issue.state;
  }
  return issue;
}

// Returns the expected networks that the row's comma-separated list lacks: with a and b expected
// and "a, c" attached, the result is b. A service with its own network mode is not checked, since
// it does not join networks in the usual way.
std::vector<std::string> detachedComposeNetworks(const composeServiceDefinition& definition,
                                                 const composeWatcherPSRow& row) {
  if (!definition.NetworkMode.empty() || definition.ExpectedNetworks.empty()) return {};
  std::set<std::string, std::less<>> attached;
  for (std::string_view part : base::text::split(row.Networks, ",")) {
    part = trimSpace(part);
    if (!part.empty()) attached.emplace(part);
  }
  std::vector<std::string> missing;
  for (const auto& n : definition.ExpectedNetworks) {
    if (!attached.contains(n)) missing.push_back(n);
  }
  return missing;
}

// Walks the configured names, not the containers, so a service without any container is noticed
// and containers of unconfigured services are ignored. Each service yields at most one issue,
// however many containers it has.
composeProjectInspection classifyComposeServices(std::shared_ptr<const composeProjectConfig> config,
                                                 const std::vector<composeWatcherPSRow>& rows) {
  composeProjectInspection out;
  // The pointers refer to elements of rows, which outlive this local map.
  std::map<std::string, std::vector<const composeWatcherPSRow*>, std::less<>> groups;
  for (const auto& row : rows) {
    std::string_view key = trimSpace(row.Service);
    if (key.empty() || row.oneOff()) continue;
    groups[std::string(key)].push_back(&row);
  }
  out.ServiceCount = static_cast<int64_t>(config->Names.size());
  for (const auto& name : config->Names) {
    const auto defIt = config->Services.find(name);
    const composeServiceDefinition empty{.Name = name};
    const composeServiceDefinition& definition = defIt == config->Services.end() ? empty : defIt->second;
    auto group = groups.find(name);
    if (group == groups.end()) {
      out.Issues.push_back({name, "missing", "", 0, "container missing", false});
      continue;
    }
    // A later failing container overwrites an earlier one's issue, but a sound one does not clear
    // it. With one replica exited with code 1 and another running, the service is counted as
    // running and also has an issue.
    std::optional<ProjectComposeServiceIssue> issue;
    bool running = false, lacksHealth = false;
    for (const composeWatcherPSRow* row : group->second) {
      const std::string state = base::text::toLower(trimSpace(row->State));
      const std::string health = base::text::toLower(trimSpace(row->Health));
      // Takes precedence over the network check: an unhealthy container is reported as such even
      // if it is also detached.
      if (state == "running" && health == "unhealthy") {
        running = true;
        issue = composeServiceIssue(name, state, health, row->ExitCode);
      } else if (state == "running") {
        running = true;
        if (health.empty()) lacksHealth = true;
        auto missing = detachedComposeNetworks(definition, *row);
        if (!missing.empty()) {
          std::string reason = "not attached to ";
          for (size_t i = 0; i < missing.size(); ++i) reason += (i ? ", " : "") + missing[i];
          issue = ProjectComposeServiceIssue{name, "detached", health, 0, reason, false};
        }
      } else if (state == "exited" && row->ExitCode == 0 && definition.CompletesOnce) {
        // A one-shot job that has done its work.
      } else {
        issue = composeServiceIssue(name, state, health, row->ExitCode);
      }
    }
    if (issue) out.Issues.push_back(std::move(*issue));
    // Counts services, not containers: three running replicas add one.
    if (running) ++out.RunningServices;
    if (lacksHealth) out.ServicesWithoutHealthcheck.push_back(name);
  }
  sortStrings(out.ServicesWithoutHealthcheck);
  std::stable_sort(out.Issues.begin(), out.Issues.end(),
                   [](const auto& a, const auto& b) { return a.service < b.service; });
  out.Config = std::move(config);
  return out;
}

// Probes only running containers that have neither a configured health check nor a reported
// health, because for those nothing else shows whether the service answers.
std::vector<ProjectComposeServiceIssue> probeComposeServicePorts(const base::Context& ctx,
                                                                 const composeProjectConfig& config,
                                                                 const std::vector<composeWatcherPSRow>& rows) {
  std::set<std::string> probed;
  std::vector<ProjectComposeServiceIssue> issues;
  for (const auto& row : rows) {
    const std::string service(trimSpace(row.Service));
    if (service.empty() || row.oneOff()) continue;
    auto def = config.Services.find(service);
    if (def == config.Services.end() || def->second.HasHealthcheck) continue;
    if (base::text::toLower(trimSpace(row.State)) != "running" || !trimSpace(row.Health).empty()) continue;
    for (const auto& publisher : row.Publishers) {
      if (!base::text::equalFold(trimSpace(publisher.Protocol), "tcp") || publisher.PublishedPort <= 0) continue;
      std::string host(trimSpace(publisher.URL));
      // These addresses mean "listen on all interfaces" and are not proper destinations, so the
      // probe goes to loopback.
      if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
      // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8080
      // becomes "[::1]:8080".
      const std::string address = host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", host, publisher.PublishedPort)
                                      : fmt::format("{}:{}", host, publisher.PublishedPort);
      if (!probed.insert(service + "|" + address).second) continue;
      if (!composeProbeTCP(ctx, address)) {
        issues.push_back({service, "port_unreachable", "", 0,
                          fmt::format("published port {} is not accepting connections", publisher.PublishedPort),
                          false});
        // One unreachable port is enough for this container. Other containers of the same service
        // are still examined.
        break;
      }
    }
  }
  return issues;
}

// Tries each address the host resolves to until one accepts a connection. All attempts share one
// deadline, set after the lookup, and a bad address or a failed lookup counts as not open.
bool composeProbeTCP(const base::Context& ctx, std::string_view address) {
  auto limit = tuneConfig().projectHealthCheckTimeout;
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(3);
  // The last colon is the one before the port, as an IPv6 host contains others: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed for the lookup.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = false;
  for (addrinfo* ai = found; ai != nullptr && !open && !ctx.done(); ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded
    // below.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      // Waits in short slices so that an ended context is noticed.
      while (!ctx.done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // With 250 ms left, the waits are at most 100, 100 and 50 ms, with the context checked
        // before each.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n < 0 && errno != EINTR) break;
        // A slice that ran out or was interrupted by a signal is no verdict, so the loop goes
        // round again.
        if (n <= 0) continue;
        // A socket also becomes writable when the connection fails, so SO_ERROR must be read to
        // tell success from, say, a refusal.
        int soError = 0;
        socklen_t len = sizeof soError;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
        break;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return open;
}

// Follows DependsOn to any depth: if web needs api and api needs db, web gives api and db. The
// visited set stops cycles from recursing for ever. A dependency without a definition is returned
// but not followed further.
std::vector<std::string> composeTransitiveDependencies(const composeProjectConfig& config, std::string_view service) {
  std::set<std::string> visited;
  std::function<void(std::string_view)> walk = [&](std::string_view name) {
    auto it = config.Services.find(std::string(name));
    if (it == config.Services.end()) return;
    for (const auto& dependency : it->second.DependsOn) {
      if (visited.insert(dependency).second) walk(dependency);
    }
  };
  walk(service);
  return {visited.begin(), visited.end()};
}

// Marks an issue as collateral when a direct or indirect dependency of its service also has one:
// if db has exited and web is unhealthy because of it or not, web is marked. Works on a copy and
// keeps the order.
std::vector<ProjectComposeServiceIssue> markCollateralFailures(const std::vector<ProjectComposeServiceIssue>& issues,
                                                               const composeProjectConfig& config) {
  if (issues.size() < 2 || config.Services.empty()) return issues;
  std::set<std::string> failing;
  for (const auto& i : issues) failing.insert(i.service);
  std::vector<ProjectComposeServiceIssue> out = issues;
  for (auto& issue : out) {
    // Only containers that are up but not answering properly qualify. A service that is missing,
    // exited or detached has a fault of its own and stays unmarked.
    if (issue.state != "running" && issue.state != "port_unreachable") continue;
    for (const auto& dependency : composeTransitiveDependencies(config, issue.service)) {
      if (failing.contains(dependency)) {
        issue.collateral = true;
        break;
      }
    }
  }
  return out;
}

// Picks the services in started that exited with code 0. classifyComposeServices raises no issue
// for such an exit when the configuration marks the job as completing once, so what arrives here
// are jobs it did not mark.
std::vector<std::string> learnCompletedOneShots(const std::set<std::string>& started,
                                                const std::vector<ProjectComposeServiceIssue>& issues) {
  std::set<std::string> out;
  if (started.empty()) return {};
  for (const auto& i : issues) {
    if (i.state == "exited" && i.exit_code == 0 && started.contains(i.service)) out.insert(i.service);
  }
  return {out.begin(), out.end()};
}

// Gives, for example, "db: exited with code 1; web: health check failed", in the order of the
// issues, and an empty string when there are none.
std::string summarizeComposeIssues(const std::vector<ProjectComposeServiceIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    if (!out.empty()) out += "; ";
    out += i.service + ": " + i.reason;
  }
  return out;
}

// A service can have several issues, such as one from classification and one from probing, but is
// named once; the names come out sorted.
std::vector<std::string> composeIssueServices(const std::vector<ProjectComposeServiceIssue>& issues) {
  std::set<std::string> names;
  for (const auto& i : issues) names.insert(i.service);
  return {names.begin(), names.end()};
}

}  // namespace tolvane
