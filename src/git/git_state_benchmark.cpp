// The cost of one repository inspection (what GET /api/git/state runs every
// few seconds per open page) on a 10,000-file work tree with modified and
// untracked files, a stash and an upstream. The baseline is a plain
// `git status --porcelain=v2` of the same tree in the same run; the
// inspection reports its time as a multiple of it ("x_git_status").
//
// The inspection scans the tree twice (the change status and the conflict
// list) and starts about eight small processes besides, so a ratio far above
// 3 means time lost outside git (building environments, reading credential
// files).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "git/git_credentials.h"
#include "git/git_state.h"

namespace {

namespace fsx = tolvane::base::fsx;
namespace exec = tolvane::base::exec;
using tolvane::base::Context;

void gitOrDie(const std::string& dir, std::vector<std::string> args) {
  exec::Command cmd;
  cmd.path = "git";
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",       "HOME=/nonexistent",
      "GIT_CONFIG_NOSYSTEM=1",    "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_AUTHOR_NAME=Bench",    "GIT_AUTHOR_EMAIL=bench@example.com",
      "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=bench@example.com",
  };
  auto run = exec::run(Context::background(), cmd);
  if (!run || !run->ok()) {
    std::string joined;
    for (const auto& a : cmd.args) joined += " " + a;
    std::fprintf(stderr, "bench setup: git%s failed in %s: %s\n", joined.c_str(), dir.c_str(),
                 run ? run->errorOutput.c_str() : run.error().message().c_str());
    std::abort();
  }
}

// The generated tree, made once per run under a temporary directory.
struct BenchRepository {
  std::string base;
  std::string work;

  BenchRepository() {
    char pattern[] = "/tmp/tolvane-git-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    const std::string bare = base + "/remote.git";
    work = base + "/work";
    (void)fsx::mkdirAll(work, 0755);
    gitOrDie(work, {"init", "-q", "-b", "main"});
    for (int d = 0; d < 100; ++d) {
      const std::string sub = work + "/dir" + std::to_string(d);
      (void)fsx::mkdirAll(sub, 0755);
      for (int f = 0; f < 100; ++f) {
        (void)fsx::writeFile(sub + "/file" + std::to_string(f) + ".txt",
                             "line one of " + std::to_string(d * 100 + f) + "\nline two\n");
      }
    }
    gitOrDie(work, {"add", "-A"});
    gitOrDie(work, {"commit", "-q", "-m", "ten thousand files"});
    gitOrDie(base, {"init", "-q", "--bare", bare});
    gitOrDie(work, {"push", "-q", bare, "main"});
    gitOrDie(work, {"remote", "add", "origin", bare});
    gitOrDie(work, {"fetch", "-q", "origin"});
    gitOrDie(work, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
    (void)fsx::writeFile(work + "/dir0/file0.txt", "stashed change\n");
    gitOrDie(work, {"stash", "push", "-q", "-m", "bench"});
    for (int i = 0; i < 20; ++i) {
      (void)fsx::writeFile(work + "/dir" + std::to_string(i) + "/file1.txt", "modified\n");
      (void)fsx::writeFile(work + "/dir" + std::to_string(i) + "/untracked.txt", "new\n");
    }
    // Warm the index's stat data so neither side pays for refreshing it.
    gitOrDie(work, {"status", "--porcelain"});
  }
  ~BenchRepository() { (void)fsx::removeAll(base); }
};

BenchRepository& repository() {
  static BenchRepository repo;
  return repo;
}

double plainStatusSeconds(const std::string& dir) {
  exec::Command cmd;
  cmd.path = "git";
  cmd.args = {"-C", dir, "status", "--porcelain=v2"};
  const auto start = std::chrono::steady_clock::now();
  auto run = exec::run(Context::background(), cmd);
  benchmark::DoNotOptimize(run);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The baseline, also measured once before the inspection's runs so that its
// ratio compares the same tree under the same load.
void BM_GitStatusPorcelainBaseline(benchmark::State& state) {
  const std::string& dir = repository().work;
  for (auto _ : state) plainStatusSeconds(dir);
}
BENCHMARK(BM_GitStatusPorcelainBaseline)->Unit(benchmark::kMillisecond);

void BM_InspectGitRepositoryState(benchmark::State& state) {
  const std::string& dir = repository().work;
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  tolvane::snapshotGitCredentialFiles();
  double baseline = 0;
  constexpr int kBaselineRuns = 10;
  for (int i = 0; i < kBaselineRuns; ++i) baseline += plainStatusSeconds(dir);
  baseline /= kBaselineRuns;

  double inspected = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto st = tolvane::inspectGitRepositoryState(Context::background(), dir, "");
    inspected += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (!st || st->StashCount != 1 || st->ChangedFiles != 40) state.SkipWithError("unexpected inspection result");
    benchmark::DoNotOptimize(st);
  }
  if (runs > 0 && baseline > 0) state.counters["x_git_status"] = inspected / static_cast<double>(runs) / baseline;
}
BENCHMARK(BM_InspectGitRepositoryState)->Unit(benchmark::kMillisecond);

}  // namespace
