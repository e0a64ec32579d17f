// The cost of redacting Compose output (what validation, the supervisor and
// the Compose build do to every failure text, and the line-keeping form to
// whole build logs) over 1 MiB and 16 MiB of typical output: build lines
// with a secret-looking assignment every tenth line. Each run reports its
// throughput ("MiB_per_s") and, for 16 MiB, its time as a multiple of the
// 1 MiB run of the same form measured in the same run ("x_1MiB"): a
// redaction that stays linear reads about 16, one that went quadratic far
// beyond 20. The aim is at least 50 MiB/s in a release build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "sandbox/compose_command.h"

namespace {

std::string composeOutput(size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (size_t line = 0; out.size() < bytes; ++line) {
    if (line % 10 == 9) {
      out += "web-1  | DB_PASSWORD=s3cr3t-value-" + std::to_string(line) + "\n";
    } else {
      out += "#12 [web 4/7] RUN npm ci --omit=dev  # step " + std::to_string(line) + " done in 0.4s\n";
    }
  }
  return out;
}

template <class F>
double secondsOf(const std::string& text, F redact) {
  const auto start = std::chrono::steady_clock::now();
  auto r = redact(text);
  benchmark::DoNotOptimize(r);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
void runRedaction(benchmark::State& state, F redact) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string text = composeOutput(mib << 20);
  // The 1 MiB baseline of this form, measured now under the same load.
  const std::string small = composeOutput(size_t{1} << 20);
  double baseline = 0;
  for (int i = 0; i < 5; ++i) baseline += secondsOf(small, redact);
  baseline /= 5;
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    total += secondsOf(text, redact);
    ++runs;
  }
  if (runs == 0) return;
  const double each = total / static_cast<double>(runs);
  state.counters["MiB_per_s"] = static_cast<double>(text.size()) / (1 << 20) / each;
  if (baseline > 0) state.counters["x_1MiB"] = each / baseline;
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * runs);
}

void BM_RedactComposeTerminalOutput(benchmark::State& state) {
  runRedaction(state, [](const std::string& t) { return tolvane::redactComposeTerminalOutput(t); });
}
BENCHMARK(BM_RedactComposeTerminalOutput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_RedactComposeOutput(benchmark::State& state) {
  runRedaction(state, [](const std::string& t) { return tolvane::redactComposeOutput(t); });
}
BENCHMARK(BM_RedactComposeOutput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
