// A fresh database per test, on each SQL driver.
//
//   SQLite: a file in a new temporary directory (write-ahead logging needs a
//           real file), removed with the directory afterwards.
//   MySQL:  a new database `t_<random>` on the test server named by
//           TOLVANE_TEST_MYSQL_DSN, dropped afterwards.
//
// The test server is started by scripts/test. To run MySQL cases by hand,
// start it in your shell first (it exports the variables below):
//
//   source tests/support/services.sh; start_test_services
//   ctest --test-dir build/dev -L store
//   stop_test_services
//
// Without TOLVANE_TEST_MYSQL_DSN the MySQL cases are skipped, unless
// TOLVANE_TEST_REQUIRE_MYSQL=1, when they fail.
//
// Every store test runs on both drivers through the fixture:
//
//   class UserStoreTest : public tolvane::test::DatabaseTest {};
//   TEST_P(UserStoreTest, CreatesUsers) { ... db ... driver() ... }
//   TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(UserStoreTest);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/sql/sql.h"

namespace tolvane::base::sql {
// Test output names the driver ("sqlite"/"mysql") instead of its bytes.
inline void PrintTo(Driver driver, std::ostream* os) { *os << driverName(driver); }
}  // namespace tolvane::base::sql

namespace tolvane::test {

// One test's database. Move-only; removes what it made when destroyed.
class TestDatabase {
 public:
  // Makes a new, empty database for `driver`. For MySQL, fails when the test
  // server is not configured (see `mysqlUnavailable`) or unreachable.
  static base::Result<std::unique_ptr<TestDatabase>> create(base::sql::Driver driver);

  // Why MySQL cases cannot run here, or empty when they can.
  static std::optional<std::string> mysqlUnavailable();
  // True when TOLVANE_TEST_REQUIRE_MYSQL=1: a missing server is a failure.
  static bool mysqlRequired();

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  base::sql::Driver driver() const { return driver_; }
  // "sqlite" or "mysql", as the store's settings name the driver.
  std::string_view driverName() const { return base::sql::driverName(driver_); }
  // The data-source name of this database (a file path for SQLite, the form of
  // base/sql/mysql_dsn.h for MySQL), ready for `DB::open` or the store's settings.
  const std::string& dsn() const { return dsn_; }
  // A temporary directory of this test (SQLite: holds the database file).
  const std::filesystem::path& dir() const { return dir_; }

  // Opens a handle on this database. The default pool options are the
  // store's for MySQL (20 open, 5 idle, 30 minutes); SQLite ignores them.
  base::Result<std::shared_ptr<base::sql::DB>> open(const base::sql::PoolOptions& options) const;
  base::Result<std::shared_ptr<base::sql::DB>> open() const;

 private:
  TestDatabase() = default;
  base::sql::Driver driver_ = base::sql::Driver::SQLite;
  std::string dsn_;
  std::string mysqlName_;
  std::filesystem::path dir_;
};

// A test run once per driver (use with TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE).
// SetUp makes the database and opens `db`; a MySQL case without a test server
// is skipped (or fails when the server is required).
class DatabaseTest : public ::testing::TestWithParam<base::sql::Driver> {
 protected:
  void SetUp() override;
  void TearDown() override;

  base::sql::Driver driver() const { return GetParam(); }
  TestDatabase& database() { return *database_; }

  std::shared_ptr<base::sql::DB> db;

 private:
  std::unique_ptr<TestDatabase> database_;
};

// Names the instances "SQLite" and "MySQL".
std::string driverParamName(const ::testing::TestParamInfo<base::sql::Driver>& info);

}  // namespace tolvane::test

#define TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(Suite)                                       \
  INSTANTIATE_TEST_SUITE_P(Drivers, Suite,                                                   \
                           ::testing::Values(::tolvane::base::sql::Driver::SQLite,          \
                                             ::tolvane::base::sql::Driver::MySQL),          \
                           ::tolvane::test::driverParamName)
