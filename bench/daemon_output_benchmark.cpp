// Draining a chatty daemon: a supervised script that writes 1 GiB (half to
// standard output, half to standard error) against the same writer piped
// into `cat > /dev/null`, measured in the same run. "ratio_to_cat" is the
// daemon's drain time over cat's: the aim is at most 2 (at least half as
// fast as cat). "rss_growth_MiB" is how much the console's resident memory
// grew over the daemon's run: the collectors keep 64 KiB per stream, so it
// should stay flat (a few MiB at most, whatever the volume).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/exec/exec.h"
#include "daemons/supervisor.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kWriter = "head -c 536870912 /dev/zero; head -c 536870912 /dev/zero >&2";

double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_DaemonDrainsOutput(benchmark::State& state) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tolvane-daemon-bench-{:08x}", rd());
  fs::create_directories(dir);
  const fs::path script = dir / "chatty.sh";
  std::ofstream(script) << "#!/bin/bash\n" << kWriter << "\n";
  fs::permissions(script, fs::perms(0750));

  Daemon d;
  d.ID = 900000001;
  d.Name = "chatty";
  d.UnitName = "chatty.service";
  d.SourceType = "existing";
  d.TargetKind = "script";
  d.ExecutablePath = script.string();
  d.Managed = false;

  double catSeconds = 0;
  double daemonSeconds = 0;
  double growth = 0;
  for (auto _ : state) {
    base::exec::Command cat;
    cat.path = "/bin/bash";
    cat.args = {"-c", fmt::format("{{ {}; }} 2>&1 | cat > /dev/null", kWriter)};
    auto began = Clock::now();
    auto baseline = base::exec::run(base::Context::background(), cat);
    catSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!baseline || !baseline->ok()) state.SkipWithError("the cat baseline failed");

    const double before = residentMiB();
    began = Clock::now();
    daemonActionResult started = startManagedDaemon(d);
    if (!started.ok()) {
      state.SkipWithError(started.error->message().c_str());
      break;
    }
    while (managedDaemonRunning(d.ID)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemonSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    growth = residentMiB() - before;
    forgetManagedDaemon(d.ID);
  }
  state.counters["cat_s"] = catSeconds;
  state.counters["daemon_s"] = daemonSeconds;
  state.counters["ratio_to_cat"] = catSeconds > 0 ? daemonSeconds / catSeconds : 0;
  state.counters["rss_growth_MiB"] = growth;
  fs::remove_all(dir);
}
BENCHMARK(BM_DaemonDrainsOutput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvane
