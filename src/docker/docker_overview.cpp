/*
 * Measures Docker on the host and per project by running docker commands, and keeps the result as
 * one immutable snapshot behind a shared pointer. refreshOverviewCache builds a snapshot and swaps
 * it in; the watcher calls it at an interval, and getOverviewSnapshot calls it when nothing is
 * stored. The two HTTP handlers work on copies and check the caller's rights at request time. A
 * zero updatedAt marks "nothing stored" throughout. Failed docker commands become zero counters or
 * a status text instead of errors.
 */
#include "docker/docker_overview.h"

#include <fmt/core.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "access/project_access.h"
#include "access/request_auth.h"
#include "access/user_snapshot.h"
#include "base/path/path.h"
#include "base/sched/periodic.h"
#include "base/text/strings.h"
#include "docker/compose_discovery.h"
#include "git/git_exec.h"
#include "server/api_response.h"
#include "server/tune_config.h"
#include "terminal/buffered_command.h"

namespace tolvane {
namespace {

// The stored snapshot, replaced whole under the write lock.
struct OverviewCache {
  // Guards the pointer `stored`; the snapshot behind it is const and needs no lock of its own.
  std::shared_mutex mu;
  // Starts as an empty snapshot, not null, so readers can dereference it without a check.
  std::shared_ptr<const OverviewSnapshot> stored = std::make_shared<const OverviewSnapshot>();
};

// Allocated once and not freed, so a refresh still running at process exit does not meet a
// destroyed mutex.
OverviewCache& cache() {
  static auto* c = new OverviewCache;
  return *c;
}

// Lines of the trimmed output of a successful command; 0 otherwise.
int64_t countLines(const CommandOutput& out) {
  if (!out.ok()) return 0;
  std::string_view text = base::text::trimSpace(out.output);
  if (text.empty()) return 0;
  // Trimming removed any final newline, so lines are newlines plus one: "a\nb\n" becomes "a\nb"
  // and counts 2.
  int64_t n = 1;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// Leaves updatedAt out: it is set anew by each build, so comparing it would make equal
// measurements look different.
bool sameUsage(const OverviewSnapshot& a, const OverviewSnapshot& b) {
  return a.overview == b.overview && a.projectUsage == b.projectUsage;
}

// Turns levels into numbers that can be compared with >=; any other text ranks 0, below read.
int dockerRank(std::string_view level) {
  if (level == "read") return 1;
  if (level == "write") return 2;
  return 0;
}

// Returns a reference, so that startOverviewWatcher can assign through it. The pointer has no
// lock: calls that start and stop the watcher must not overlap.
base::sched::PeriodicEngine*& watcher() {
  static base::sched::PeriodicEngine* engine = nullptr;
  return engine;
}

}  // namespace

// The percent sign is removed only as the very last character. What remains must be a number to
// its end: "12x%" leaves "12x", where strtod stops at the x, and gives 0.
double parseCPUPercent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  const std::string s(base::text::trimSpace(text));
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? v : 0;
}

namespace {
// Does not trim: strtod skips leading blanks, but a trailing one leaves `end` short and gives 0,
// so callers trim first.
double parseFloatOrZero(std::string_view text) {
  const std::string s(text);
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? v : 0;
}

// Drops the fraction. Negative values are caught first because converting a double such as -5 to
// an unsigned type is undefined.
uint64_t toCount(double v) { return v <= 0 ? 0 : static_cast<uint64_t>(v); }
}  // namespace

uint64_t parseMemoryToBytes(std::string_view text) {
  const std::string s(base::text::trimSpace(base::text::toUpper(text)));
  if (s.empty() || s == "0" || s == "0B") return 0;
  // The first matching suffix wins, and all units end in "B", so the plain "B" must stay last:
  // otherwise "5MB" would leave "5M", which reads as 0. The keys are upper case to match the
  // upper-cased text.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"KIB", 1024.0},          {"MIB", 1048576.0},        {"GIB", 1073741824.0}, {"TIB", 1099511627776.0},
      {"KB", 1000.0},           {"MB", 1000000.0},         {"GB", 1000000000.0},  {"TB", 1000000000000.0},
      {"B", 1.0}};
  for (const auto& [unit, factor] : kUnits) {
    if (!std::string_view(s).ends_with(unit)) continue;
    std::string_view number = base::text::trimSpace(std::string_view(s).substr(0, s.size() - unit.size()));
    if (number.ends_with('I')) number.remove_suffix(1);
    return toCount(parseFloatOrZero(number) * factor);
  }
  return toCount(parseFloatOrZero(s));
}

DockerOverview collectDockerOverview() {
  // Each call starts its own thread, so the four commands overlap and the wait is roughly that of
  // the slowest. The lambda owns its arguments because `run` returns before the command ends.
  auto run = [](std::vector<std::string> args) {
    return std::async(std::launch::async, [args = std::move(args)] { return executeCommand("docker", args); });
  };
  auto running = run({"ps", "-q"});
  auto total = run({"ps", "-a", "-q"});
  auto images = run({"images", "-q"});
  auto df = run({"system", "df", "--format", "table"});
  DockerOverview o;
  o.RunningContainers = countLines(running.get());
  o.TotalContainers = countLines(total.get());
  o.TotalImages = countLines(images.get());
  const CommandOutput disk = df.get();
  if (disk.ok()) {
    for (std::string_view line : base::text::split(disk.output, "\n")) {
      if (line.find("Total") == std::string_view::npos) continue;
      auto fields = base::text::fields(line);
      if (fields.size() >= 3) o.DiskUsage = std::string(fields[2]);
      break;
    }
  }
  return o;
}

ProjectResourceUsage getProjectResourceUsage(const RepositoryConfig& repository) {
  ProjectResourceUsage u;
  // A name that is not blank is kept untrimmed, since getProjectResourceUsageList compares it
  // exactly with the user's record.
  u.ProjectName = base::text::trimSpace(repository.ProjectName).empty() ? "Unnamed project" : repository.ProjectName;
  // Stands unless a later step replaces it; the return for an empty container list relies on it.
  u.Status = "No running containers";
  auto file = discoverProjectComposeFile(resolveRepositoryRootPath(repository));
  if (!file || file->path.empty()) {
    u.Status = "Compose unavailable";
    return u;
  }
  // Compose interpolates the project's file from the environment: keep the
  // console's secrets out of it.
  const std::vector<std::string> args = {"compose", "-f", file->path, "ps", "-q"};
  BufferedCommandResult listed = runBufferedCommandResultWithStdinAndEnvDisplay(
      base::path::dir(file->path), "docker", args, tuneConfig().commandTimeout, "", std::nullopt,
      stripSensitiveGitEnv(processEnvironment()), "docker", args);
  if (listed.error) {
    u.Status = "Compose unavailable";
    return u;
  }
  // --no-stream takes one sample and exits, where docker would otherwise keep printing. The bar in
  // the format is what the loop below splits on.
  std::vector<std::string> stats = {"stats", "--no-stream", "--format", "{{.CPUPerc}}|{{.MemUsage}}"};
  const size_t fixed = stats.size();
  for (std::string_view line : base::text::split(base::text::trimSpace(listed.output), "\n")) {
    line = base::text::trimSpace(line);
    if (!line.empty()) stats.emplace_back(line);
  }
  // With no container named, docker stats would measure every running container on the host, so
  // the project must stop here.
  if (stats.size() == fixed) return u;
  CommandOutput measured = executeCommand("docker", stats);
  if (!measured.ok()) {
    u.Status = "Stats unavailable";
    return u;
  }
  for (std::string_view line : base::text::split(measured.output, "\n")) {
    line = base::text::trimSpace(line);
    if (line.empty()) continue;
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    // Memory comes as "used / limit": "1.50%|20MiB / 2GiB" adds 1.5 to the CPU sum and 20971520
    // bytes. Without a slash the whole text is taken.
    std::string_view memory = line.substr(bar + 1);
    memory = base::text::trimSpace(memory.substr(0, memory.find('/')));
    // A sum over containers, so it can pass 100: two at 80% give 160.
    u.CPUPercent += parseCPUPercent(line.substr(0, bar));
    u.MemoryBytes += parseMemoryToBytes(memory);
    ++u.ContainerCount;
  }
  u.CPUUsage = fmt::format("{:.2f}%", u.CPUPercent);
  u.MemoryUsage = formatBytes(u.MemoryBytes);
  // If no line could be split, the count is still 0 and the initial status remains.
  if (u.ContainerCount > 0) u.Status = "Running";
  return u;
}

OverviewSnapshot buildOverviewSnapshot() {
  OverviewSnapshot s;
  for (const auto& [name, user] : getUsersSnapshot()) {
    // Creates the entry even for a user without repositories, who then has an empty list.
    auto& list = s.projectUsage[name];
    for (const auto& repo : user.Repositories) list.push_back(getProjectResourceUsage(repo));
  }
  s.overview = collectDockerOverview();
  s.updatedAt = std::chrono::system_clock::now();
  return s;
}

void refreshOverviewCache(bool force) {
  // Built before the lock is taken, as the docker commands can be slow and would hold up every
  // reader.
  auto built = std::make_shared<const OverviewSnapshot>(buildOverviewSnapshot());
  auto& c = cache();
  std::unique_lock lock(c.mu);
  // Keeping the stored snapshot keeps its time, which thus tells when the figures last changed.
  // The zero-time test lets a first snapshot in even if all its figures are empty.
  if (!force && c.stored->updatedAt != std::chrono::system_clock::time_point{} && sameUsage(*c.stored, *built)) {
    return;
  }
  c.stored = std::move(built);
}

OverviewSnapshot getOverviewSnapshot() {
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.stored->updatedAt != std::chrono::system_clock::time_point{}) return *c.stored;
  }
  // The shared lock was released with its block: refreshOverviewCache locks the same mutex
  // exclusively and would wait for this very thread. Readers that find the cache empty together
  // each build a snapshot.
  refreshOverviewCache(true);
  std::shared_lock lock(c.mu);
  return *c.stored;
}

void clearOverviewSnapshot() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.stored = std::make_shared<const OverviewSnapshot>();
}

void startOverviewWatcher() {
  // The pointer stays set after stopOverviewWatcherForTesting, so a stopped watcher is not started
  // again by this call.
  if (watcher() != nullptr) return;
  refreshOverviewCache(true);
  // One run at a time by the engine's own rule; a tick that comes while a
  // refresh runs is dropped, not queued.
  watcher() = new base::sched::PeriodicEngine("docker: overview watcher", tuneConfig().overviewInterval,
                                              [](const base::Context&) { refreshOverviewCache(false); });
  watcher()->start();
}

bool stopOverviewWatcherForTesting() {
  if (watcher() == nullptr) return true;
  return watcher()->stop(base::Context::background());
}

void getDockerOverview(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!userHasAnyProjectFeatureAccess(r.headers().get("X-Username"), "docker", "read")) {
    writeAPIError(w, 403, "Docker access is not enabled for any assigned project");
    return;
  }
  const OverviewSnapshot s = getOverviewSnapshot();
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(s.overview)});
}

void getProjectResourceUsageList(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string username(r.headers().get("X-Username"));
  if (!hasPermission(username, "index:read") && !hasPermission(username, "shell:read")) {
    writeAPIError(w, 403, "Required permission: index:read or shell:read");
    return;
  }
  const OverviewSnapshot s = getOverviewSnapshot();
  std::vector<ProjectResourceUsage> list;
  // A user added since the last refresh has no entry yet and starts from an empty list.
  if (auto it = s.projectUsage.find(username); it != s.projectUsage.end()) list = it->second;
  auto user = getUser(username);
  // Rights come from the current user record, not the snapshot, so a changed permission counts at
  // the next request though the figures are older.
  if (user && !base::text::equalFold(user->Role, "admin")) {
    std::vector<ProjectResourceUsage> visible;
    for (auto& usage : list) {
      for (const auto& repo : user->Repositories) {
        if (repo.ProjectName == usage.ProjectName &&
            dockerRank(effectiveProjectPermissions(*user, repo).DockerAccess) >= 1) {
          visible.push_back(usage);
          // One match is enough; going on would list the usage twice if two assignments share a
          // project name.
          break;
        }
      }
    }
    list = std::move(visible);
  }
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(list)});
}

}  // namespace tolvane
