// The project Docker proxy's overhead against the engine itself, both
// reached by the same client over the same kind of socket, with an engine
// that answers each request after 1 ms. Each run reports the proxied time as
// a multiple of the direct time measured in the same run ("x_direct"; aim:
// at most 1.2 for /_ping and the 50-container list of which 10 are the
// project's) and, for a 64 MiB log stream, the proxied throughput as a
// fraction of the direct one ("of_direct"; aim: at least 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "dockerproxy/docker_proxy_test_support.h"

namespace {

using tolvane::test::ProxyRig;
using tolvane::testing::HttpTestClient;

constexpr int kRounds = 20;

double timeRequests(const std::string& socket, const std::string& target) {
  HttpTestClient client(socket);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = client.get(target);
    if (!r || r->status != 200) throw std::runtime_error("request failed: " + target);
    benchmark::DoNotOptimize(r->body);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void seedContainers(ProxyRig& rig) {
  for (int i = 0; i < 50; ++i) {
    tolvane::testing::FakeEngineContainer c{.Id = fmt::format("{:064x}", 0xb000 + i), .Name = fmt::format("c{}", i),
                                            .Image = "nginx:1.25", .ImageID = tolvane::test::kNginxID};
    if (i % 5 == 0) c.Labels = {{std::string(tolvane::kProjectRootLabel), rig.root}};
    rig.engine.addContainer(c);
  }
  rig.engine.setDelay(std::chrono::milliseconds(1));
}

void compare(benchmark::State& state, const std::string& target) {
  ProxyRig rig;
  seedContainers(rig);
  rig.serve();
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    direct += timeRequests(rig.engine.socketPath(), target);
    proxied += timeRequests(rig.socket, target);
  }
  state.counters["x_direct"] = proxied / direct;
}

void BM_ProxyPing(benchmark::State& state) { compare(state, "/_ping"); }
void BM_ProxyContainerList(benchmark::State& state) { compare(state, "/containers/json?all=1"); }

void BM_ProxyLogStream(benchmark::State& state) {
  ProxyRig rig;
  constexpr std::size_t kTotal = 64 << 20;
  rig.engine.setLogStream(kTotal, 64 << 10);
  rig.serve();
  auto stream = [](const std::string& socket) {
    HttpTestClient client(socket);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.get("/containers/web/logs?follow=1&stdout=1");
    if (!r || r->body.size() != kTotal) throw std::runtime_error("log stream failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    direct += stream(rig.engine.socketPath());
    proxied += stream(rig.socket);
  }
  state.counters["of_direct"] = direct / proxied;
  state.counters["MiB_per_s"] = 64.0 * static_cast<double>(state.iterations()) / proxied;
}

BENCHMARK(BM_ProxyPing)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyContainerList)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyLogStream)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
