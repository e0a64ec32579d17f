// The host's hardware figures the dashboard streams: CPU, memory, the root
// file system and the first NVIDIA GPU. A collector never fails: a missing
// source gives empty or zero values (no /proc: CPU usage 0, no load average,
// memory all zero; no df: the disk metric holds only its path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace tolvane {

struct HardwareCPUMetric {
  // Busy share over a 120 ms sample, two decimals.
  double UsagePercent = 0;
  // Logical processors this process may run on (its CPU affinity).
  int Cores = 0;
  // The 1, 5 and 15 minute load; none when /proc/loadavg is unreadable.
  std::optional<std::vector<double>> LoadAverage;
};

struct HardwareMemoryMetric {
  uint64_t UsedBytes = 0;
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  std::string Used;
  std::string Total;
  std::string Available;
  double UsagePercent = 0;
};

struct HardwareDiskMetric {
  std::string Path;
  uint64_t UsedBytes = 0;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  std::string Used;
  std::string Total;
  std::string Free;
  double UsagePercent = 0;
};

struct HardwareGPUMetric {
  bool Available = false;
  std::string Name;
  double UsagePercent = 0;
  uint64_t MemoryUsedBytes = 0;
  uint64_t MemoryTotalBytes = 0;
  std::string MemoryUsed;
  std::string MemoryTotal;
  double MemoryUsagePercent = 0;
  std::string UnavailableReason;
};

struct HardwareSnapshot {
  HardwareCPUMetric CPU;
  HardwareMemoryMetric Memory;
  HardwareDiskMetric Disk;
  HardwareGPUMetric GPU;
  // Local time, RFC 3339 with the zone offset, taken after the collectors.
  std::string Timestamp;
};

// All four metrics (the disk of "/"). Costs the 120 ms CPU sample plus up to
// 5 s for df and 2 s for nvidia-smi.
HardwareSnapshot collectHardwareSnapshot();

// Cores, load average and a usage sample of 120 ms.
HardwareCPUMetric collectCPUMetric();

// From /proc/meminfo; available falls back to free + buffers + cached when
// MemAvailable is missing or 0.
HardwareMemoryMetric collectMemoryMetric();
// The same from a meminfo text (nullopt: unreadable, all zero).
HardwareMemoryMetric memoryMetricFromMeminfo(const std::optional<std::string>& meminfo);

// "df -kP <path>" within 5 s: size, used and available of the file system
// holding `path`. Only `Path` is set when df fails or its output does not
// read.
HardwareDiskMetric collectDiskMetric(const std::string& path);

// The first GPU "nvidia-smi" reports within 2 s; `Available` false with the
// reason "No NVIDIA GPU detected" when it cannot run, "GPU metrics
// unavailable" when its line has fewer than four fields.
HardwareGPUMetric collectGPUMetric();

// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB" (binary units).
std::string formatBytes(uint64_t n);

namespace internal {
// The "cpu " line of /proc/stat as (idle, total); errors "cpu stat
// unavailable", "cpu stat incomplete" or a number that does not read.
struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
std::optional<CPUTimes> parseCPUStat(std::string_view stat, std::string* error = nullptr);
// Rounds half away from zero to two decimals.
double round2(double v);
}  // namespace internal

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::HardwareCPUMetric> {
  using T = tolvane::HardwareCPUMetric;
  static constexpr auto list = std::make_tuple(field("usage_percent", &T::UsagePercent), field("cores", &T::Cores),
                                               field("load_average", &T::LoadAverage));
};

template <>
struct tolvane::base::json::Fields<tolvane::HardwareMemoryMetric> {
  using T = tolvane::HardwareMemoryMetric;
  static constexpr auto list =
      std::make_tuple(field("used_bytes", &T::UsedBytes), field("total_bytes", &T::TotalBytes),
                      field("available_bytes", &T::AvailableBytes), field("used", &T::Used),
                      field("total", &T::Total), field("available", &T::Available),
                      field("usage_percent", &T::UsagePercent));
};

template <>
struct tolvane::base::json::Fields<tolvane::HardwareDiskMetric> {
  using T = tolvane::HardwareDiskMetric;
  static constexpr auto list =
      std::make_tuple(field("path", &T::Path), field("used_bytes", &T::UsedBytes),
                      field("total_bytes", &T::TotalBytes), field("free_bytes", &T::FreeBytes),
                      field("used", &T::Used), field("total", &T::Total), field("free", &T::Free),
                      field("usage_percent", &T::UsagePercent));
};

template <>
struct tolvane::base::json::Fields<tolvane::HardwareGPUMetric> {
  using T = tolvane::HardwareGPUMetric;
  static constexpr auto list = std::make_tuple(
      field("available", &T::Available), field("name", &T::Name, omitEmpty),
      field("usage_percent", &T::UsagePercent, omitEmpty),
      field("memory_used_bytes", &T::MemoryUsedBytes, omitEmpty),
      field("memory_total_bytes", &T::MemoryTotalBytes, omitEmpty),
      field("memory_used", &T::MemoryUsed, omitEmpty), field("memory_total", &T::MemoryTotal, omitEmpty),
      field("memory_usage_percent", &T::MemoryUsagePercent, omitEmpty),
      field("unavailable_reason", &T::UnavailableReason, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::HardwareSnapshot> {
  using T = tolvane::HardwareSnapshot;
  static constexpr auto list = std::make_tuple(field("cpu", &T::CPU), field("memory", &T::Memory),
                                               field("disk", &T::Disk), field("gpu", &T::GPU),
                                               field("timestamp", &T::Timestamp));
};
