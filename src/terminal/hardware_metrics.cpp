/*
 * Turns raw host readings into the figures the dashboard shows. CPU and memory come from text
 * under /proc, disk and GPU from short, time-limited runs of df and nvidia-smi. Small helpers
 * return an empty optional for anything that can't be read, and the collectors answer that with
 * zero or empty fields, so a missing source spoils only its own metric. Nothing is kept between
 * calls: CPU usage needs two readings of growing counters, so that collector sleeps between them
 * on the calling thread. The snapshot runs the collectors one after another, so their waits add
 * up.
 */
#include "terminal/hardware_metrics.h"

#include <sched.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "base/context.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/text/strings.h"
#include "base/text/time.h"

namespace tolvane {
namespace {

namespace text = base::text;

// The /proc/stat counters usually advance 100 times a second, so this gap covers about 12 ticks
// per processor; a much shorter one would make usage jump in coarse steps.
constexpr auto kCPUSample = std::chrono::milliseconds(120);
constexpr auto kDfLimit = std::chrono::seconds(5);
constexpr auto kGPULimit = std::chrono::seconds(2);

// Accepts digits only, from first to last character: "2x0" stops early at the x, a sign or blank
// is refused, and a number above 64 bits sets the error code.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> readText(const std::string& path) {
  auto content = base::fsx::readFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// A whole of 0 gives 0 instead of dividing by zero. For example, 2048 of 3072 gives 66.67.
double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : internal::round2(static_cast<double>(part) / static_cast<double>(whole) * 100);
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This call fails when the kernel's processor mask is larger than the fixed-size set; the count
  // of all processors then takes its place.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  // The library may answer 0 when it doesn't know the count, hence the floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The counters run from boot, so one sample says nothing about current load; only the difference
// of two does.
std::optional<internal::CPUTimes> sampleCPU() {
  auto stat = readText("/proc/stat");
  if (!stat) return std::nullopt;
  return internal::parseCPUStat(*stat);
}

// Standard output of a short run of a host program; none when it fails.
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args,
                                        std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  base::Defer release(cancel);
  base::exec::RunOptions options;
  options.outputLimit = 1 << 20;
  options.pipeWait = std::chrono::seconds(1);
  auto ran = base::exec::run(ctx, base::exec::Command{.path = program, .args = std::move(args)}, options);
  // Both layers are checked: a run can yield a result that still carries an error, and its output
  // must not be parsed as a table.
  if (!ran || ran->error) return std::nullopt;
  return std::move(ran->output);
}

}  // namespace

namespace internal {

double round2(double v) { return std::round(v * 100) / 100; }

// Writes to `error` only on failure. "cpu  10 0 5 80 5 0" gives idle 80 + 5 = 85 and total 100.
std::optional<CPUTimes> parseCPUStat(std::string_view stat, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<CPUTimes> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const std::string_view first = stat.substr(0, stat.find('\n'));
  // The blank after "cpu" matters: it tells the line for all processors from "cpu0", "cpu1" and so
  // on.
  if (!first.starts_with("cpu ")) return fail("cpu stat unavailable");
  std::vector<std::string_view> words = text::fields(first);
  std::vector<uint64_t> numbers;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto n = parseUint(words[i]);
    if (!n) return fail(fmt::format("cpu stat value {:?} does not read", std::string(words[i])));
    numbers.push_back(*n);
  }
  // The first four numbers are user, nice, system and idle. A fifth, the time spent waiting for
  // I/O, is counted as idle when present.
  if (numbers.size() < 4) return fail("cpu stat incomplete");
  CPUTimes t;
  t.idle = numbers[3] + (numbers.size() > 4 ? numbers[4] : 0);
  for (uint64_t n : numbers) t.total += n;
  return t;
}

}  // namespace internal

// The unit is picked from the exact count before rounding, so 1048575 prints as "1024.0 KB" and
// not as "1.0 MB".
std::string formatBytes(uint64_t n) {
  const double v = static_cast<double>(n);
  if (n >= (uint64_t{1} << 30)) return fmt::format("{:.2f} GB", v / static_cast<double>(uint64_t{1} << 30));
  if (n >= (uint64_t{1} << 20)) return fmt::format("{:.1f} MB", v / static_cast<double>(uint64_t{1} << 20));
  if (n >= 1024) return fmt::format("{:.1f} KB", v / 1024);
  return fmt::format("{} B", n);
}

HardwareCPUMetric collectCPUMetric() {
  HardwareCPUMetric m;
  m.Cores = usableCores();
  if (auto load = readText("/proc/loadavg")) {
    std::vector<double> values;
    std::vector<std::string_view> words = text::fields(*load);
    // The words after the third in /proc/loadavg are task counts and a process id, not loads.
    for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
      if (auto v = parseReal(words[i])) values.push_back(*v);
    }
    m.LoadAverage = std::move(values);
  }
  auto before = sampleCPU();
  std::this_thread::sleep_for(kCPUSample);
  auto after = sampleCPU();
  // The counters are unsigned, so equal or falling totals must be ruled out before subtracting and
  // dividing; usage then stays 0.
  if (before && after && after->total > before->total) {
    // The I/O wait part can go down between readings, and the subtraction would wrap to a huge
    // number. With total up 48 and idle up 36, usage is 25.
    const double idle = after->idle >= before->idle ? static_cast<double>(after->idle - before->idle) : 0;
    const double total = static_cast<double>(after->total - before->total);
    m.UsagePercent = internal::round2((1 - idle / total) * 100);
  }
  return m;
}

// An unreadable source leaves the text fields empty, while a readable text without the expected
// lines gives "0 B".
HardwareMemoryMetric memoryMetricFromMeminfo(const std::optional<std::string>& meminfo) {
  HardwareMemoryMetric m;
  if (!meminfo) return m;
  std::map<std::string, uint64_t, std::less<>> values;
  for (std::string_view line : text::split(*meminfo, "\n")) {
    std::vector<std::string_view> words = text::fields(line);
    if (words.size() < 2) continue;
    std::string_view key = words[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    auto v = parseUint(words[1]);
    if (!v) continue;
    // The file's kB are units of 1024 bytes. When a key repeats, its last readable value wins.
    values.insert_or_assign(std::string(key), *v * 1024);
  }
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second;
  };
  m.TotalBytes = get("MemTotal");
  m.AvailableBytes = get("MemAvailable");
  if (m.AvailableBytes == 0) m.AvailableBytes = get("MemFree") + get("Buffers") + get("Cached");
  // Available memory at or above the total would make the unsigned difference wrap, so used
  // becomes 0.
  m.UsedBytes = m.AvailableBytes < m.TotalBytes ? m.TotalBytes - m.AvailableBytes : 0;
  m.Used = formatBytes(m.UsedBytes);
  m.Total = formatBytes(m.TotalBytes);
  m.Available = formatBytes(m.AvailableBytes);
  m.UsagePercent = percent(m.UsedBytes, m.TotalBytes);
  return m;
}

HardwareMemoryMetric collectMemoryMetric() { return memoryMetricFromMeminfo(readText("/proc/meminfo")); }

HardwareDiskMetric collectDiskMetric(const std::string& path) {
  HardwareDiskMetric m;
  m.Path = path;
  // -P keeps each file system on one line, however long its device name, and -k fixes the block
  // size at 1024 bytes.
  auto out = runForOutput("df", {"-kP", path}, kDfLimit);
  if (!out) return m;
  std::vector<std::string_view> lines = text::split(text::trimSpace(*out), "\n");
  if (lines.size() < 2) return m;
  std::vector<std::string_view> words = text::fields(lines.back());
  // A full row has six columns: device, blocks, used, available, capacity and mount point.
  if (words.size() < 6) return m;
  auto total = parseUint(words[1]);
  auto used = parseUint(words[2]);
  auto free = parseUint(words[3]);
  // All three numbers must read before any is stored, so the metric is never half filled.
  if (!total || !used || !free) return m;
  m.TotalBytes = *total * 1024;
  m.UsedBytes = *used * 1024;
  m.FreeBytes = *free * 1024;
  m.Total = formatBytes(m.TotalBytes);
  m.Used = formatBytes(m.UsedBytes);
  m.Free = formatBytes(m.FreeBytes);
  // This is used over total. It can be lower than the capacity df prints, which leaves reserved
  // blocks out of the whole.
  m.UsagePercent = percent(m.UsedBytes, m.TotalBytes);
  return m;
}

HardwareGPUMetric collectGPUMetric() {
  HardwareGPUMetric m;
  auto out = runForOutput("nvidia-smi",
                          {"--query-gpu=name,utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"},
                          kGPULimit);
  if (!out) {
    m.UnavailableReason = "No NVIDIA GPU detected";
    return m;
  }
  const std::string_view trimmed = text::trimSpace(*out);
  const std::string_view first = trimmed.substr(0, trimmed.find('\n'));
  std::vector<std::string_view> parts = text::split(first, ",");
  if (parts.size() < 4) {
    m.UnavailableReason = "GPU metrics unavailable";
    return m;
  }
  // A field that isn't a number counts as 0 and doesn't make the GPU unavailable.
  auto real = [&](std::size_t i) { return parseReal(text::trimSpace(parts[i])).value_or(0); };
  m.Name = std::string(text::trimSpace(parts[0]));
  m.UsagePercent = internal::round2(real(1));
  // With nounits the memory figures are bare MiB counts, so 1024 becomes 1073741824 bytes.
  const double used = real(2) * 1024 * 1024;
  const double total = real(3) * 1024 * 1024;
  // Converting a negative double to an unsigned integer is undefined, so the sign is tested first.
  m.MemoryUsedBytes = used > 0 ? static_cast<uint64_t>(used) : 0;
  m.MemoryTotalBytes = total > 0 ? static_cast<uint64_t>(total) : 0;
  m.MemoryUsed = formatBytes(m.MemoryUsedBytes);
  m.MemoryTotal = formatBytes(m.MemoryTotalBytes);
  if (m.MemoryTotalBytes > 0) m.MemoryUsagePercent = percent(m.MemoryUsedBytes, m.MemoryTotalBytes);
  m.Available = true;
  return m;
}

HardwareSnapshot collectHardwareSnapshot() {
  HardwareSnapshot s;
  s.CPU = collectCPUMetric();
  s.Memory = collectMemoryMetric();
  s.Disk = collectDiskMetric("/");
  s.GPU = collectGPUMetric();
  s.Timestamp = text::formatRFC3339(std::chrono::system_clock::now(), text::Zone::local);
  return s;
}

}  // namespace tolvane
