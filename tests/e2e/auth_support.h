// An in-process console for the sign-in, account and audit tests: a SQLite
// store in a temporary directory published as the process-wide store, the
// user snapshot loaded from it, and the real middleware chain and route
// table served on 127.0.0.1 at a free port, reached through a real client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/audit.h"
#include "access/user_snapshot.h"
#include "app/middleware.h"
#include "app/routes.h"
#include "base/crypto/crypto.h"
#include "base/embed/embed.h"
#include "base/fsx/fsx.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "server/config_env.h"
#include "server/server_test_support.h"
#include "store/user_store.h"
#include "support/databases.h"
#include "support/http_test_client.h"

namespace tolvane::testing {

// The handler the server serves: the real middleware chain and route table
// over a tiny static tree.
inline base::http::Handler authTestHandler() {
  static const std::vector<base::embed::EmbeddedFile> files = {{"login.html", "<html>login</html>"}};
  auto tree = base::embed::EmbeddedTree::build(files);
  if (!tree) throw std::runtime_error(tree.error().message());
  return buildMiddlewareChain(buildRouter(std::make_shared<const base::embed::EmbeddedTree>(std::move(*tree))));
}

struct Reply {
  int status = 0;
  base::http::Headers headers;
  std::string body;
  base::json::Value json;

  // A member of the reply's `data`, or nullptr.
  const base::json::Value* data(std::string_view key) const {
    const base::json::Value* d = json.find("data");
    return d ? d->find(key) : nullptr;
  }
  std::string error() const {
    const base::json::Value* e = json.find("error");
    return e && e->asString() ? std::string(*e->asString()) : std::string();
  }
  bool success() const {
    const base::json::Value* s = json.find("success");
    return s && s->asBool().value_or(false);
  }
};

class AuthServerTest : public ::testing::Test {
 protected:
  // The store's engine; a fixture for MySQL skips where no test server runs.
  virtual base::sql::Driver storeDriver() const { return base::sql::Driver::SQLite; }

  void SetUp() override {
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    if (storeDriver() == base::sql::Driver::MySQL && !test::TestDatabase::mysqlRequired()) {
      if (auto why = test::TestDatabase::mysqlUnavailable()) GTEST_SKIP() << *why;
    }
    auto made = test::TestDatabase::create(storeDriver());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    database = std::move(*made);
    {
      ScopedEnv env{{"TOLVANE_DB_DRIVER", std::string(database->driverName())}, {"TOLVANE_DB_DSN", database->dsn()}};
      auto opened = openUserStoreFromEnv();
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      store = opened->get();
      (void)exchangeUserStore(std::move(*opened));
    }
    auto listener = base::http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    address = listener->address();
    server = std::make_unique<base::http::Server>(authTestHandler());
    serving = std::thread([this, l = std::move(*listener)]() mutable { (void)server->serve(std::move(l)); });
  }

  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    if (store) store->db->close();
    (void)exchangeUserStore(nullptr);
    replaceUserSnapshot({});
  }

  // Adds an account with a bcrypt hash of `password` (cost 4 keeps tests
  // quick; the comparison reads the cost from the hash) unless `hash` is
  // given, then reloads the snapshot.
  int64_t addUser(const std::string& name, const std::string& password, const std::string& role = "developer",
                  bool enabled = true, std::string hash = "") {
    UserWrite u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Role = role;
    u.Enabled = enabled;
    u.PasswordHash = hash.empty() ? base::crypto::bcryptHash(password, 4).value() : hash;
    auto id = store->CreateUser(base::Context::background(), u);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    EXPECT_TRUE(reloadUsersFromStore().has_value());
    return id.value_or(0);
  }

  Reply call(std::string_view method, std::string_view target, const HeaderList& headers = {},
             std::string_view body = {}) {
    HttpTestClient client(address);
    auto res = client.request(method, target, headers, body);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.headers = res->headers;
    r.body = res->body;
    if (auto parsed = base::json::parse(r.body)) r.json = std::move(*parsed);
    return r;
  }

  Reply login(const std::string& user, const std::string& password, const HeaderList& headers = {}) {
    return call("POST", "/api/auth/login", headers,
                base::json::encode(base::json::Value::object().set("username", user).set("password", password)));
  }

  // The session cookie value a sign-in reply set.
  static std::string sessionCookie(const Reply& r) {
    std::string_view set = r.headers.get("Set-Cookie");
    if (!set.starts_with("session=")) return "";
    set.remove_prefix(8);
    return std::string(set.substr(0, set.find(';')));
  }
  static std::string token(const Reply& r) {
    const base::json::Value* t = r.data("token");
    return t && t->asString() ? std::string(*t->asString()) : std::string();
  }

  // Both read after the batched audit writer has caught up, so audit rows of
  // requests already answered are there.
  std::string text(std::string_view sql) {
    flushAuditEvents(base::Context::background());
    auto row = store->db->queryRow(base::Context::background(), sql);
    if (!row) return "<" + row.error().message() + ">";
    auto t = row->optionalText(0);
    return t && *t ? **t : std::string("<null>");
  }
  int64_t count(std::string_view sql) {
    flushAuditEvents(base::Context::background());
    auto row = store->db->queryRow(base::Context::background(), sql);
    return row ? row->int64(0).value_or(-1) : -1;
  }

  std::unique_ptr<test::TestDatabase> database;
  SQLUserStore* store = nullptr;
  std::string address;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
};

}  // namespace tolvane::testing
