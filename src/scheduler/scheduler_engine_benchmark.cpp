// The scheduler's tick on both drivers: one tick that finds 1,000 due tasks
// (with a target that runs nothing) and dispatches them all, and an idle
// tick over 10,000 tasks. Each reports its time beside a baseline measured
// in the same run on the same database: 1,000 plain run-row inserts for the
// dispatch, one "SELECT 1" round trip for the idle tick.
//
// SQLite always; MariaDB when TOLVANE_TEST_MYSQL_DSN names a server (as
// tests/support/services.sh exports it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/core.h>

#include "base/sched/pool.h"
#include "base/sql/sql.h"
#include "scheduler/scheduler_engine.h"
#include "scheduler/scheduler_store.h"
#include "server/config_env.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;
using base::Context;

constexpr int kDueTasks = 1000;
constexpr int kIdleTasks = 10000;

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// A fresh, migrated store on one driver; empty when the driver is not
// available here. The database is removed again when the bench ends.
struct BenchStore {
  std::unique_ptr<SQLUserStore> store;
  std::string dir;
  std::string mysqlName;
  std::shared_ptr<base::sql::DB> admin;

  static std::string withDatabase(std::string_view dsn, std::string_view name) {
    auto slash = dsn.rfind('/');
    std::string out(dsn.substr(0, slash + 1));
    out += name;
    if (auto q = dsn.find('?', slash); q != std::string_view::npos) out += dsn.substr(q);
    return out;
  }

  explicit BenchStore(bool mysql) {
    (void)loadEnvironmentConfig();
    std::string driver = "sqlite";
    std::string dsn;
    if (mysql) {
      const char* server = std::getenv("TOLVANE_TEST_MYSQL_DSN");
      if (server == nullptr) return;
      auto opened = base::sql::DB::open(base::sql::Driver::MySQL, withDatabase(server, ""));
      if (!opened) return;
      admin = *opened;
      mysqlName = "bench_" + randomSuffix();
      // The name is ours (hex digits), so building it into the text is safe.
      if (!admin->exec(Context::background(),
                       fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", mysqlName))) {
        return;
      }
      driver = "mysql";
      dsn = withDatabase(server, mysqlName);
    } else {
      dir = (std::filesystem::temp_directory_path() / ("tolvane-bench-" + randomSuffix())).string();
      std::filesystem::create_directories(dir);
      dsn = dir + "/bench.db";
    }
    ::setenv("TOLVANE_DB_DRIVER", driver.c_str(), 1);
    ::setenv("TOLVANE_DB_DSN", dsn.c_str(), 1);
    auto opened = openUserStoreFromEnv();
    if (opened) store = std::move(*opened);
  }

  ~BenchStore() {
    if (store && store->db) store->db->close();
    if (admin && !mysqlName.empty()) {
      (void)admin->exec(Context::background(), fmt::format("DROP DATABASE IF EXISTS `{}`", mysqlName));
      admin->close();
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

void addTasks(const SQLUserStore& store, int n, const std::string& nextRun) {
  TaskSchedule t;
  t.TargetType = "none";  // runs nothing: the run fails at once
  t.TargetConfig = base::json::Raw("{}");
  t.ScheduleType = "cron";
  t.ScheduleConfig = base::json::Raw(R"({"expression":"0 3 * * *"})");
  t.TimeoutSeconds = 300;
  t.Enabled = true;
  t.NextRunAt = nextRun;
  t.CreatedBy = "bench";
  for (int i = 0; i < n; ++i) {
    t.Name = "task-" + std::to_string(i);
    (void)CreateTaskSchedule(Context::background(), store, t);
  }
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_TickDispatchesDueTasks(benchmark::State& state) {
  BenchStore bench(state.range(0) == 1);
  if (!bench.store) {
    state.SkipWithError("driver not available (TOLVANE_TEST_MYSQL_DSN)");
    return;
  }
  const SQLUserStore& store = *bench.store;
  if (state.range(0) == 2) {
    // For comparison: SQLite's own default, a disk flush at every commit,
    // where the store syncs its write-ahead log only at checkpoints.
    (void)store.db->exec(Context::background(), "PRAGMA synchronous = FULL");
  }
  state.SetLabel(state.range(0) == 1 ? "mariadb" : state.range(0) == 2 ? "sqlite synchronous=FULL" : "sqlite");
  addTasks(store, kDueTasks, "2001-01-01 00:00:00");

  base::sched::WorkerPool pool;
  SchedulerEngineOptions options;
  options.store = [&store] { return &store; };
  options.pool = &pool;
  schedulerEngine engine(options);

  // Baseline: the same number of run rows inserted one by one.
  auto firstTask = ListTaskSchedules(Context::background(), store);
  const int64_t someTask = firstTask && !firstTask->empty() ? firstTask->front().ID : 1;
  auto baselineStart = Clock::now();
  for (int i = 0; i < kDueTasks; ++i) {
    (void)CreateJobRun(Context::background(), store, someTask, "schedule", "", "none", "bench");
  }
  const double baselineMs = msSince(baselineStart);

  double dispatchMs = 0;
  double allEndedMs = 0;  // until every run has recorded its end
  int64_t dispatched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)store.db->exec(Context::background(), "DELETE FROM job_runs");
    (void)store.db->exec(Context::background(),
                         "UPDATE task_schedules SET enabled = 1, next_run_at = '2001-01-01 00:00:00'");
    state.ResumeTiming();
    auto start = Clock::now();
    engine.runDueTasks(Context::background());
    dispatchMs = msSince(start);
    state.PauseTiming();
    engine.Stop(Context::background());  // waits for the runs to end
    allEndedMs = msSince(start);
    auto rows = store.db->queryRow(Context::background(), "SELECT COUNT(*) FROM job_runs");
    dispatched = rows ? rows->int64(0).value_or(0) : 0;
    state.ResumeTiming();
  }
  state.counters["dispatched"] = static_cast<double>(dispatched);
  state.counters["dispatch_ms"] = dispatchMs;
  state.counters["all_ended_ms"] = allEndedMs;
  state.counters["baseline_inserts_ms"] = baselineMs;
  state.counters["ratio_to_baseline"] = baselineMs > 0 ? dispatchMs / baselineMs : 0;
}

void BM_IdleTick(benchmark::State& state) {
  BenchStore bench(state.range(0) == 1);
  if (!bench.store) {
    state.SkipWithError("driver not available (TOLVANE_TEST_MYSQL_DSN)");
    return;
  }
  const SQLUserStore& store = *bench.store;
  state.SetLabel(state.range(0) == 1 ? "mariadb" : "sqlite");
  addTasks(store, kIdleTasks, "2099-01-01 00:00:00");

  base::sched::WorkerPool pool;
  SchedulerEngineOptions options;
  options.store = [&store] { return &store; };
  options.pool = &pool;
  schedulerEngine engine(options);

  // Baseline: one round trip to the database.
  constexpr int kRounds = 200;
  auto baselineStart = Clock::now();
  for (int i = 0; i < kRounds; ++i) (void)store.db->queryRow(Context::background(), "SELECT 1");
  const double baselineMs = msSince(baselineStart) / kRounds;

  double total = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    engine.runDueTasks(Context::background());
    total += msSince(start);
    ++ticks;
  }
  const double tickMs = ticks ? total / static_cast<double>(ticks) : 0;
  state.counters["tick_ms"] = tickMs;
  state.counters["baseline_round_trip_ms"] = baselineMs;
  state.counters["ratio_to_baseline"] = baselineMs > 0 ? tickMs / baselineMs : 0;
}

// 0: SQLite, 1: MariaDB, 2: SQLite with a sync at every commit.
BENCHMARK(BM_TickDispatchesDueTasks)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvane
