// The start-up's readiness check against the store, on SQLite and MariaDB:
// the ready flag is set only when the database answers and the core tables
// exist, and the bootstrap status says which check failed.
#include "install/startup_bootstrap.h"
#include "server/ready_flag.h"
#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

class StartupReadinessTest : public StoreTest {};

TEST_P(StartupReadinessTest, SetsTheReadyFlagOnlyAfterItsChecks) {
  clearReadyFlag();

  // A store whose migration never made one of the core tables.
  exec("DROP TABLE operations_events");
  auto incomplete = completeApplicationStartupBootstrap(*store);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_TRUE(incomplete.error().message().starts_with("verify migrated table operations_events: "))
      << incomplete.error().message();
  EXPECT_EQ(startupBootstrapStatus(), "migration-incomplete");
  EXPECT_FALSE(readyFlag());

  ASSERT_TRUE(openStore().has_value());  // the migration makes the table again
  LogCapture log;
  auto ready = completeApplicationStartupBootstrap(*store);
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  const std::string preflight = loadPersistedStartupBootstrapStatus();
  EXPECT_EQ(startupBootstrapStatus(), "ready; host-preflight=" + preflight);
  EXPECT_EQ(log.lines, std::vector<std::string>{fmt::format(
                           "startup: application readiness passed (database={}, migrations=ok, host-preflight={})",
                           database().driverName(), preflight)});
  EXPECT_TRUE(readyFlag());

  clearReadyFlag();
  store->db->close();
  auto unreachable = completeApplicationStartupBootstrap(*store);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "database readiness check: sql: database is closed");
  EXPECT_EQ(startupBootstrapStatus(), "database-unreachable");
  EXPECT_FALSE(readyFlag());
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(StartupReadinessTest);

}  // namespace
}  // namespace tolvane::test
