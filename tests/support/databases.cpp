/*
 * Creates a uniquely named database for a test, hands out handles on it and removes it again. Each
 * TestDatabase owns a temporary directory; for SQLite the file lives there, while for MySQL a
 * process-wide admin handle issues the CREATE and DROP statements. The fixture ties this to a
 * test: SetUp checks that the driver can be used, creates the database and opens `db`, and
 * TearDown closes `db` before the database is destroyed.
 */
#include "support/databases.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

namespace tolvane::test {

namespace sql = base::sql;
using base::Context;
using base::Result;

namespace {

constexpr auto kAdminTimeout = std::chrono::seconds(30);

// A variable set to an empty string counts as unset.
const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The server's DSN with another database name (the text after the last "/",
// up to the parameters).
std::string withDatabase(std::string_view dsn, std::string_view name) {
  // With the name "t_ab", "u@tcp(h:1)/main?x=1" becomes "u@tcp(h:1)/t_ab?x=1". An empty name keeps
  // the slash and the parameters.
  auto slash = dsn.rfind('/');
  std::string out(dsn.substr(0, slash + 1));
  out += name;
  if (auto q = dsn.find('?', slash); q != std::string_view::npos) out += dsn.substr(q);
  return out;
}

// One handle per test process for creating and dropping test databases.
Result<std::shared_ptr<sql::DB>> adminDB() {
  static std::mutex mu;
  static std::shared_ptr<sql::DB> db;
  // Held across the open, so simultaneous first callers share one handle. A failure is not stored,
  // and the next call tries again.
  std::lock_guard lock(mu);
  if (db) return db;
  const char* dsn = envOrNull("TOLVANE_TEST_MYSQL_DSN");
  if (dsn == nullptr) return base::fail("TOLVANE_TEST_MYSQL_DSN is not set");
  // Connects without naming a database, since the ones it manages are created and dropped through
  // it.
  auto opened = sql::DB::open(sql::Driver::MySQL, withDatabase(dsn, ""), {2, 2, {}});
  if (!opened) return base::fail(opened.error());
  db = *opened;
  return db;
}

std::string randomSuffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator's state is shared, so concurrent callers must take turns.
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", rng());
}

Result<std::filesystem::path> makeTempDir() {
  std::string base = envOrNull("TMPDIR") ? envOrNull("TMPDIR") : "/tmp";
  std::string tmpl = base + "/tolvane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::Error::lastErrno("mkdtemp", tmpl));
  return std::filesystem::path(tmpl);
}

}  // namespace

std::optional<std::string> TestDatabase::mysqlUnavailable() {
  if (envOrNull("TOLVANE_TEST_MYSQL_DSN") == nullptr) {
    return "TOLVANE_TEST_MYSQL_DSN is not set (source tests/support/services.sh; start_test_services)";
  }
  return std::nullopt;
}

bool TestDatabase::mysqlRequired() {
  const char* v = envOrNull("TOLVANE_TEST_REQUIRE_MYSQL");
  // Only the exact value "1" counts; "true" or "01" does not.
  return v != nullptr && std::string_view(v) == "1";
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create(sql::Driver driver) {
  // Built first so that an early return destroys it, and its destructor removes whatever has been
  // made by then.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->driver_ = driver;
  auto dir = makeTempDir();
  if (!dir) return base::fail(dir.error());
  t->dir_ = *dir;
  if (driver == sql::Driver::SQLite) {
    t->dsn_ = (t->dir_ / "test.db").string();
    return t;
  }
  if (auto why = mysqlUnavailable()) return base::fail(*why);
  auto admin = adminDB();
  if (!admin) return base::fail(admin.error());
  std::string name = "t_" + randomSuffix();
  auto [ctx, cancel] = base::withTimeout(Context::background(), kAdminTimeout);
  base::Defer release(cancel);
  // The name is ours (hex digits only), so building it into the text is safe.
  auto r = (*admin)->exec(
      ctx, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name));
  if (!r) return base::fail(base::Error::wrapPrefix("create test database", r.error()));
  // Stored only after CREATE succeeded, because a non-empty name is what makes the destructor
  // issue a DROP.
  t->mysqlName_ = name;
  t->dsn_ = withDatabase(envOrNull("TOLVANE_TEST_MYSQL_DSN"), name);
  return t;
}

// Cleanup is best effort: a failed DROP or removal is ignored, as a destructor has no way to
// return it.
TestDatabase::~TestDatabase() {
  if (!mysqlName_.empty()) {
    if (auto admin = adminDB()) {
      auto [ctx, cancel] = base::withTimeout(Context::background(), kAdminTimeout);
      base::Defer release(cancel);
      (void)(*admin)->exec(ctx, fmt::format("DROP DATABASE IF EXISTS `{}`", mysqlName_));
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::shared_ptr<sql::DB>> TestDatabase::open(const sql::PoolOptions& options) const {
  return sql::DB::open(driver_, dsn_, options);
}

Result<std::shared_ptr<sql::DB>> TestDatabase::open() const {
  return open(sql::PoolOptions{20, 5, std::chrono::minutes(30)});
}

void DatabaseTest::SetUp() {
  if (driver() == sql::Driver::MySQL) {
    if (auto why = TestDatabase::mysqlUnavailable()) {
      // FAIL and GTEST_SKIP both return from SetUp; the test body is then not run, but TearDown
      // still is.
      if (TestDatabase::mysqlRequired()) FAIL() << *why << " but TOLVANE_TEST_REQUIRE_MYSQL=1";
      GTEST_SKIP() << *why;
    }
  }
  auto created = TestDatabase::create(driver());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  database_ = std::move(*created);
  auto opened = database_->open();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  db = *opened;
}

void DatabaseTest::TearDown() {
  // `db` is null when SetUp stopped early. Otherwise it is closed first, so this handle is no
  // longer in use when the file or MySQL database is removed.
  if (db) db->close();
  db.reset();
  database_.reset();
}

std::string driverParamName(const ::testing::TestParamInfo<sql::Driver>& info) {
  return info.param == sql::Driver::MySQL ? "MySQL" : "SQLite";
}

}  // namespace tolvane::test
