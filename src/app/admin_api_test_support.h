// The administrators' API under test: the console's own route table and
// middleware chain on a loopback server, the store of the test published as
// the process's store, a managed root in a temporary directory, and an
// administrator "root" signed in with a cookie session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "app/app_test_support.h"
#include "app/middleware.h"
#include "app/routes.h"
#include "base/embed/embed.h"
#include "base/json/value.h"
#include "server/config_env.h"
#include "store/store_test_support.h"
#include "support/executable.h"
#include "support/http_test_client.h"

namespace tolvane::test {

class AdminAPITest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
    setManagedRootPath(managedRoot.path());
    rootID = createUser(account("root", "admin"));
    ASSERT_TRUE(reloadUsersFromStore().has_value());
    rootCookie = cookieOf(createSession("root"));
    server = std::make_unique<testing::TestServer>(buildMiddlewareChain(buildRouter(webTree())));
    client = std::make_unique<testing::HttpTestClient>(server->address());
  }
  void TearDown() override {
    client.reset();
    server.reset();
    (void)exchangeUserStore(nullptr);
    replaceUserSnapshot({});
    setManagedRootPath("");
    StoreTest::TearDown();
  }

  static std::string cookieOf(const SessionRef& s) { return s ? "session=" + s->ID : "session=none"; }

  struct Reply {
    int status = 0;
    std::string raw;
    base::json::Value body;
    // A text member of the reply ("" when absent).
    std::string text(std::string_view key) const {
      const auto* v = body.find(key);
      return v && v->asString() ? std::string(*v->asString()) : std::string();
    }
    const base::json::Value& data() const {
      static const base::json::Value none;
      const auto* v = body.find("data");
      return v ? *v : none;
    }
  };

  // One request as the signed-in administrator (or with `cookie`).
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             const std::string& cookie = {}) {
    auto r = client->request(method, target, {{"Cookie", cookie.empty() ? rootCookie : cookie}}, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r ? "" : r.error().message());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json") << method << " " << target;
    auto parsed = base::json::parse(r->body);
    EXPECT_TRUE(parsed.has_value()) << r->body;
    if (parsed) out.body = std::move(*parsed);
    return out;
  }

  testing::TempDir managedRoot;
  int64_t rootID = 0;
  std::string rootCookie;
  std::unique_ptr<testing::TestServer> server;
  std::unique_ptr<testing::HttpTestClient> client;

 private:
  static std::shared_ptr<const base::embed::EmbeddedTree> webTree() { return app_testing::loginOnlyWebTree(); }
};

}  // namespace tolvane::test
