// The store's test fixture: a fresh database per test on each driver, opened
// the way the console opens it (settings, pool, SQLite pragmas, migration).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/config_env.h"
#include "server/server_test_support.h"
#include "store/user_store.h"
#include "support/databases.h"

namespace tolvane::test {

class StoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [c, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(60));
    ctx = c;
    cancelCtx = cancel;
    // The fixture's own handle stays for direct reads; the store gets its own.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    prepareDatabase();
    if (HasFatalFailure()) return;
    auto opened = openStore();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
  }
  void TearDown() override {
    cancelCtx();
    if (store && store->db) store->db->close();
    DatabaseTest::TearDown();
  }

  // Runs before the store is first opened (through `db`), for tests that
  // start from a database an older release wrote.
  virtual void prepareDatabase() {}

  // Opens (and migrates) the store of this test's database through the
  // console's settings.
  base::Result<std::unique_ptr<SQLUserStore>> openStore() {
    ScopedEnv env{{"TOLVANE_DB_DRIVER", std::string(database().driverName())}, {"TOLVANE_DB_DSN", database().dsn()}};
    return openUserStoreFromEnv();
  }

  // The single integer a query returns (a count), or -1 on failure.
  int64_t count(std::string_view sql) {
    auto row = store->db->queryRow(ctx, sql);
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().message();
      return -1;
    }
    auto n = row->int64(0);
    return n ? *n : -1;
  }

  std::string text(std::string_view sql) {
    auto row = store->db->queryRow(ctx, sql);
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().message();
      return {};
    }
    auto t = row->optionalText(0);
    return t && *t ? **t : std::string("<null>");
  }

  void exec(std::string_view sql) {
    auto r = store->db->exec(ctx, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // A minimal account as the administrators' API would hand it over.
  static UserWrite account(std::string name, std::string role = "developer", bool enabled = true) {
    UserWrite u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Role = std::move(role);
    u.Enabled = enabled;
    u.PasswordHash = "$2b$04$" + name;
    return u;
  }

  int64_t createUser(const UserWrite& u) {
    auto id = store->CreateUser(ctx, u);
    EXPECT_TRUE(id.has_value()) << u.Username << ": " << id.error().message();
    return id.value_or(0);
  }

  int64_t createProject(std::string name, std::string branch = "main") {
    auto id = store->CreateProject(ctx, RepositoryConfig{"https://git.example.com/" + name + ".git", branch,
                                                         "/srv/projects/" + name, name, {}});
    EXPECT_TRUE(id.has_value()) << name << ": " << id.error().message();
    return id.value_or(0);
  }

  std::unique_ptr<SQLUserStore> store;
  base::Context ctx = base::Context::background();
  base::CancelFunc cancelCtx;
};

}  // namespace tolvane::test
