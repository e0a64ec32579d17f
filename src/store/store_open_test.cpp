// Opening the store from its settings: the driver, the SQLite file and its
// directory, and the errors that stop the start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

// Runs the opening inside a fresh working directory.
class StoreOpenTest : public ::testing::Test {
 protected:
  // The old directory is saved before the switch, and relative paths in the tests then resolve
  // inside the temporary directory.
  void SetUp() override {
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
  void TearDown() override { std::filesystem::current_path(old_); }

  // The database is closed before the store is handed back, so callers can look at the driver name
  // or the error but can't query. The variables hold just for the duration of the call.
  base::Result<std::unique_ptr<SQLUserStore>> open(std::optional<std::string> driver, std::optional<std::string> dsn) {
    ScopedEnv env{{"TOLVANE_DB_DRIVER", std::move(driver)}, {"TOLVANE_DB_DSN", std::move(dsn)}};
    auto store = openUserStoreFromEnv();
    if (store) (*store)->db->close();
    return store;
  }

  testing::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(StoreOpenTest, DriverSettings) {
  struct Case {
    // An absent driver selects sqlite, while an empty one is refused. Spaces and case don't count:
    // " SQLite3 " opens as sqlite, and " Postgres" is quoted as "postgres" in its error.
    std::optional<std::string> driver, dsn;
    std::string want;  // the driver name, or the error's text (prefix when it ends with ": ")
  } cases[] = {
      {std::nullopt, "nested/dir/console.db", "sqlite"},
      {" SQLite3 ", ":memory:", "sqlite"},
      {"", std::nullopt, "unsupported TOLVANE_DB_DRIVER \"\"; use sqlite or mysql"},
      {" Postgres", std::nullopt, "unsupported TOLVANE_DB_DRIVER \"postgres\"; use sqlite or mysql"},
      {" MySQL ", "  ", "TOLVANE_DB_DSN is required when TOLVANE_DB_DRIVER=mysql"},
      {"mysql", "no dsn here", "open mysql database: "},
      {"sqlite", "locked/x.db", "create SQLite directory: mkdir locked: not a directory"},
  };
  // A plain file named locked stands where "locked/x.db" needs a directory, so mkdir fails
  // whatever rights the test runs with.
  dir_.write("locked", "a file in the way");
  for (const auto& k : cases) {
    auto r = open(k.driver, k.dsn);
    if (k.want == "sqlite" || k.want == "mysql") {
      ASSERT_TRUE(r.has_value()) << k.driver.value_or("<unset>") << ": " << r.error().message();
      EXPECT_EQ((*r)->driver, k.want);
    } else if (k.want.ends_with(": ")) {
      // The text after the prefix comes from further down, so just the start is compared.
      ASSERT_FALSE(r.has_value()) << k.want;
      EXPECT_TRUE(r.error().message().starts_with(k.want)) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << k.want;
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
  // Missing directories are made for the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat("nested/dir", &st), 0);
  // The mask drops the file type bits. Under a umask of 022, a directory made with 0777 would show
  // 0755 here and fail.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists("nested/dir/console.db"));
}

TEST_F(StoreOpenTest, SQLiteFileSettings) {
  ScopedEnv env{{"TOLVANE_DB_DRIVER", "sqlite"}, {"TOLVANE_DB_DSN", "console.db"}};
  auto store = openUserStoreFromEnv();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Declared after the check above because the closure dereferences store, which must hold a value
  // by then.
  base::Defer closeStore([&] { (*store)->db->close(); });
  // Write-ahead logging with a sync at checkpoints, not at every commit.
  struct Case {
    // Values are compared as text. The busy timeout is in milliseconds, so 5000 is five seconds.
    std::string pragma, want;
  } cases[] = {
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "1"},
  };
  for (const auto& k : cases) {
    auto row = (*store)->db->queryRow(base::Context::background(), k.pragma);
    ASSERT_TRUE(row.has_value()) << k.pragma << ": " << row.error().message();
    auto got = row->text(0);
    ASSERT_TRUE(got.has_value()) << k.pragma;
    EXPECT_EQ(*got, k.want) << k.pragma;
  }
}

TEST_F(StoreOpenTest, DefaultFileKeepsAnEarlierDatabase) {
  const std::string warning =
      "startup: using the existing quendrill-manager.db database. The default filename is now tolvane.db \u2014 "
      "rename the file (with the service stopped) or set TOLVANE_DB_DSN=quendrill-manager.db to silence this.";
  struct Case {
    bool current, legacy;
    std::string want;
    bool warned;
  } cases[] = {
      {false, false, "tolvane.db", false},
      {false, true, "quendrill-manager.db", true},
      {true, true, "tolvane.db", false},
  };
  for (const auto& k : cases) {
    // Files from the previous case would change the choice. Removing a missing file is not an
    // error.
    std::filesystem::remove("tolvane.db");
    std::filesystem::remove("quendrill-manager.db");
    // Empty files are enough, since the choice depends on the file being there.
    if (k.current) dir_.write("tolvane.db", "");
    if (k.legacy) dir_.write("quendrill-manager.db", "");
    LogCapture log;
    EXPECT_EQ(defaultSQLiteDSN(), k.want);
    EXPECT_EQ(log.lines, k.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

TEST_F(StoreOpenTest, MySQLNeedsNoParametersInItsDSN) {
  // Without a server the test is skipped, unless the run requires MySQL, when it fails.
  if (auto why = TestDatabase::mysqlUnavailable()) {
    if (TestDatabase::mysqlRequired()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  auto db = TestDatabase::create(base::sql::Driver::MySQL);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::string dsn = (*db)->dsn();
  // Cuts the parameters: "a/b?c=d" becomes "a/b". Without a '?', find returns npos and substr
  // keeps the whole string.
  dsn = dsn.substr(0, dsn.find('?'));
  auto r = open(" MySQL", dsn);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->driver, "mysql");
}

}  // namespace
}  // namespace tolvane::test
