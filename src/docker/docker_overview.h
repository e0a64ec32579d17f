// The Docker overview: the host's container, image and disk counters and,
// for every user, the CPU and memory taken by each assigned project's
// containers. One cached snapshot, rebuilt in the background, so that a
// page never waits for Docker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "store/records.h"
#include "terminal/hardware_metrics.h"  // formatBytes, shared with the dashboard

namespace tolvane {

// The host counters.
struct DockerOverview {
  int64_t RunningContainers = 0;
  int64_t TotalContainers = 0;
  int64_t TotalImages = 0;
  std::string DiskUsage;  // the "Total" line's third field; "" when none
  bool operator==(const DockerOverview&) const = default;
};

// The usage of one project's containers.
struct ProjectResourceUsage {
  std::string ProjectName;
  std::string CPUUsage = "0.00%";
  std::string MemoryUsage = "0 MB";
  double CPUPercent = 0;
  uint64_t MemoryBytes = 0;
  int64_t ContainerCount = 0;
  // "Running", "No running containers", "Compose unavailable", "Stats
  // unavailable".
  std::string Status;
  bool operator==(const ProjectResourceUsage&) const = default;
};

// The cached whole. Never changed once stored, only replaced.
struct OverviewSnapshot {
  DockerOverview overview;
  std::map<std::string, std::vector<ProjectResourceUsage>> projectUsage;  // by user name
  std::chrono::system_clock::time_point updatedAt{};  // zero before the first refresh
};

// The four host counters, their commands run at once; a command that fails
// leaves its counter at 0 (or "").
DockerOverview collectDockerOverview();

// The usage of the project of one assignment: its Compose file discovered,
// "compose -f FILE ps -q" in the file's directory (without the console's
// secrets), then "docker stats --no-stream" of the containers listed.
ProjectResourceUsage getProjectResourceUsage(const RepositoryConfig& repository);

// "12.5%" → 12.5; "", "--" and other text → 0.
double parseCPUPercent(std::string_view text);
// "1.5GiB" → 1610612736, "512kB" → 512000, "0B" → 0, "12" → 12; text
// without a number → 0.
uint64_t parseMemoryToBytes(std::string_view text);

// Every user's projects measured one after another, then the counters.
OverviewSnapshot buildOverviewSnapshot();

// Builds a snapshot (outside the lock) and stores it; unforced, an equal
// snapshot leaves the stored one, its time included.
void refreshOverviewCache(bool force);

// The stored snapshot; refreshed with force first when none is stored.
OverviewSnapshot getOverviewSnapshot();

// Forgets the stored snapshot, so that the next reader refreshes.
void clearOverviewSnapshot();

// Once at start-up: one forced refresh, done before it returns, then an
// unforced refresh every TOLVANE_OVERVIEW_INTERVAL (missed ticks dropped)
// for the life of the process. A second call changes nothing.
void startOverviewWatcher();

// For tests: stops the watcher's refreshes; true once none runs.
bool stopOverviewWatcherForTesting();

// GET /api/docker/overview: Docker read on some project, else 403 "Docker
// access is not enabled for any assigned project".
void getDockerOverview(base::http::ResponseWriter& w, base::http::Request& r);

// GET /api/docker/project-usage: "index:read" or "shell:read", else 403
// "Required permission: index:read or shell:read"; non-administrators see
// only projects where they have Docker read.
void getProjectResourceUsageList(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::DockerOverview> {
  using T = tolvane::DockerOverview;
  static constexpr auto list =
      std::make_tuple(field("running_containers", &T::RunningContainers), field("total_containers", &T::TotalContainers),
                      field("total_images", &T::TotalImages), field("disk_usage", &T::DiskUsage));
};

template <>
struct tolvane::base::json::Fields<tolvane::ProjectResourceUsage> {
  using T = tolvane::ProjectResourceUsage;
  static constexpr auto list = std::make_tuple(
      field("project_name", &T::ProjectName), field("cpu_usage", &T::CPUUsage), field("memory_usage", &T::MemoryUsage),
      field("cpu_percent", &T::CPUPercent), field("memory_bytes", &T::MemoryBytes),
      field("container_count", &T::ContainerCount), field("status", &T::Status, omitEmpty));
};
