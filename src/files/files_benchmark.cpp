// The file manager's heavy paths against the standard tools over the same
// files, measured in the same run and reported as ratios (lower is better):
//   search of a 100,000-file tree (rare needle, no skipped folders) against
//   grep -rF, and case-insensitive against grep -rFi;
//   a live listing of a 10,000-entry folder, and a snapshot build of the
//   100,000-entry root, against find -printf '%s %T@ %y %p\n'.
// Each iteration runs ours and the baseline back to back with a warm page
// cache; the counters hold the mean time of each and their ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/http/recorder.h"
#include "files/file_browser_snapshot.h"
#include "files/file_handlers.h"
#include "files/files_project_root.h"
#include "files/scoped_files.h"
#include "server/config_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// <tmp>/root/tree: 100 folders of 1,000 files of about 200 bytes, the
// needle in three of them; <tmp>/root/flat: 10,000 files in one folder.
struct BenchTree {
  std::string base;
  std::string root;

  BenchTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-files-bench-XXXXXX";
    base = ::mkdtemp(tmpl.data());
    root = base + "/root";
    const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor\n";
    for (int d = 0; d < 100; ++d) {
      const std::string dir = root + "/tree/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        std::ofstream out(dir + "/f" + std::to_string(f) + ".txt");
        out << line << "file " << d << "/" << f << "\n" << line;
        if (f == 500 && d % 40 == 0) out << "the RareNeedle lives here\n";
      }
    }
    fs::create_directories(root + "/flat");
    for (int f = 0; f < 10000; ++f) std::ofstream(root + "/flat/e" + std::to_string(f)) << f;

    (void)tolvane::loadEnvironmentConfig();
    tolvane::setManagedRootPath(root);
    tolvane::setManagedRootSource(tolvane::getFileBrowserRoot);
    tolvane::User admin;
    admin.Username = "admin";
    admin.Role = "admin";
    admin.Enabled = true;
    tolvane::replaceUserSnapshot({admin});
  }
  ~BenchTree() { fs::remove_all(base); }
};

BenchTree& benchTree() {
  static BenchTree tree;
  return tree;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

std::string callHandler(void (*handler)(tolvane::base::http::ResponseWriter&, tolvane::base::http::Request&),
                        const std::string& target) {
  auto req = tolvane::base::http::newRequest("GET", target);
  req.headers().set("X-Username", "admin");
  tolvane::base::http::ResponseRecorder rec;
  handler(rec, req);
  return rec.body();
}

// Runs `ours` and `baseline` once per iteration and reports both means and
// the ratio.
template <class Ours, class Baseline>
void compare(benchmark::State& state, Ours ours, Baseline baseline) {
  ours();  // warm the page cache and the first-use paths
  baseline();
  double oursTotal = 0;
  double baselineTotal = 0;
  for (auto _ : state) {
    auto a = Clock::now();
    ours();
    oursTotal += seconds(a);
    auto b = Clock::now();
    baseline();
    baselineTotal += seconds(b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursTotal / n * 1000;
  state.counters["baseline_ms"] = baselineTotal / n * 1000;
  state.counters["ratio"] = oursTotal / baselineTotal;
}

void BM_SearchVsGrep(benchmark::State& state) {
  BenchTree& t = benchTree();
  const bool anyCase = state.range(0) != 0;
  const std::string target = std::string("/api/files/search?q=RareNeedle&path=tree") + (anyCase ? "" : "&case=1");
  compare(
      state,
      [&] {
        std::string body = callHandler(tolvane::searchWorkspace, target);
        if (body.find("\"files_scanned\":100000") == std::string::npos) std::abort();
      },
      [&] { shell(std::string("grep -rF") + (anyCase ? "i" : "") + " RareNeedle " + t.root + "/tree > /dev/null"); });
}
BENCHMARK(BM_SearchVsGrep)->Arg(0)->Arg(1)->ArgName("any_case")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FolderListingVsFind(benchmark::State& state) {
  BenchTree& t = benchTree();
  compare(
      state,
      [&] {
        std::string body = callHandler(tolvane::getFolderContents, "/api/files/folder?path=flat");
        if (body.size() < 10000 * 20) std::abort();
      },
      [&] { shell("find " + t.root + "/flat -mindepth 1 -maxdepth 1 -printf '%s %T@ %y %p\\n' > /dev/null"); });
}
BENCHMARK(BM_FolderListingVsFind)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SnapshotBuildVsFind(benchmark::State& state) {
  BenchTree& t = benchTree();
  compare(
      state,
      [&] {
        auto snap = tolvane::buildFileBrowserSnapshot(t.root + "/tree");
        if (!snap || (*snap)->FolderMap.size() != 101) std::abort();
      },
      [&] { shell("find " + t.root + "/tree -printf '%s %T@ %y %p\\n' > /dev/null"); });
}
BENCHMARK(BM_SnapshotBuildVsFind)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
