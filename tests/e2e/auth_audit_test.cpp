// The audit trail of the HTTP API: exactly one row per changing request
// outside sign-in, with who, what, the status and the client address, and
// the administrators' page of it.
#include <gtest/gtest.h>

#include "access/audit.h"
#include "e2e/auth_support.h"

namespace tolvane::testing {
namespace {

class AuditTrailTest : public AuthServerTest {
 protected:
  std::vector<std::string> rows() {
    flushAuditEvents(base::Context::background());
    std::vector<std::string> out;
    auto r = store->db->query(base::Context::background(),
                              "SELECT actor, actor_role, action, resource_type, method, path, status_code, ip_address "
                              "FROM audit_log ORDER BY id");
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    for (const auto& row : *r) {
      std::string line;
      for (size_t i = 0; i < row.columnCount(); ++i) {
        if (i) line += '|';
        line += row.text(i).value_or("<null>");
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(AuditTrailTest, OneRowPerChangingRequestOutsideSignIn) {
  addUser("ida", "pw");
  Reply signedIn = login("ida", "pw");  // not audited
  const std::string cookie = "session=" + sessionCookie(signedIn);
  call("POST", "/api/auth/logout", {{"Cookie", "session=nothing"}});  // not audited
  call("GET", "/api/account/settings", {{"Cookie", cookie}});         // GET: never
  call("POST", "/api/account/reload", {{"Cookie", cookie}});
  call("PUT", "/api/account/settings", {{"Cookie", cookie}}, "{");
  call("DELETE", "/api/admin/users/7");
  call("PATCH", "/api/account/settings", {{"Cookie", cookie}});
  {
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", "true"}, {"TOLVANE_TRUSTED_PROXY_COUNT", "2"}};
    call("POST", "/api/account/reload", {{"Cookie", cookie}, {"X-Forwarded-For", "198.51.100.7, 203.0.113.5, 10.0.0.1"}});
  }
  call("POST", "/api/account/reload", {{"Cookie", cookie}, {"X-Forwarded-For", "198.51.100.7"}});

  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "ida|developer|post /api/account/reload|http|POST|/api/account/reload|200|127.0.0.1",
                        "ida|developer|put /api/account/settings|http|PUT|/api/account/settings|400|127.0.0.1",
                        "anonymous||delete /api/admin/users/7|http|DELETE|/api/admin/users/7|401|127.0.0.1",
                        "ida|developer|patch /api/account/settings|http|PATCH|/api/account/settings|405|127.0.0.1",
                        "ida|developer|post /api/account/reload|http|POST|/api/account/reload|200|203.0.113.5",
                        "ida|developer|post /api/account/reload|http|POST|/api/account/reload|200|127.0.0.1",
                    }));
}

TEST_F(AuditTrailTest, AdministratorsPageBackwards) {
  addUser("root", "pw", "admin");
  addUser("joe", "pw");
  const std::string admin = "session=" + sessionCookie(login("root", "pw"));
  const std::string user = "session=" + sessionCookie(login("joe", "pw"));
  for (int i = 0; i < 5; ++i) call("POST", "/api/account/reload", {{"Cookie", user}});

  Reply refused = call("GET", "/api/audit", {{"Cookie", user}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Administrator access is required");

  std::vector<int64_t> seen;
  std::string before;
  while (true) {
    Reply page = call("GET", "/api/audit?limit=2" + before, {{"Cookie", admin}});
    ASSERT_EQ(page.status, 200) << page.body;
    for (const auto& e : page.data("entries")->items()) {
      seen.push_back(*e.find("id")->asInt64());
      EXPECT_EQ(*e.find("actor")->asString(), "joe");
    }
    const base::json::Value* next = page.data("next_before_id");
    if (next->isNull()) break;
    before = "&before_id=" + std::to_string(*next->asInt64());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(AuditTrailTest, LiveStreamSendsTheBacklogThenNewRows) {
  addUser("root", "pw", "admin");
  addUser("joe", "pw");
  const std::string admin = "session=" + sessionCookie(login("root", "pw"));
  const std::string user = "session=" + sessionCookie(login("joe", "pw"));

  // Refused before any upgrade, whatever the session's holder asks for.
  Reply refused = call("GET", "/ws/audit", {{"Cookie", user}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: administrator access required\n");
  EXPECT_EQ(call("GET", "/ws/audit").status, 403);

  for (int i = 0; i < 120; ++i) {
    recordAuditEvent(base::Context::background(), store,
                     auditEvent{"joe", "developer", "post /api/x", "http", "", "POST", "/api/x", 200, "", ""});
  }
  auto ws = WsTestClient::connect(address, "/ws/audit", {{"Cookie", admin}});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto next = [&]() {
    auto m = (*ws)->read();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    auto v = base::json::parse(m ? m->data : "null");
    return v.value_or(base::json::Value());
  };
  auto ids = [](const base::json::Value& batch) {
    std::vector<int64_t> out;
    for (const auto& e : batch.find("data")->items()) out.push_back(*e.find("id")->asInt64());
    return out;
  };

  base::json::Value connected = next();
  EXPECT_EQ(*connected.find("type")->asString(), "connected");
  EXPECT_EQ(*connected.find("message")->asString(), "Audit stream connected.");
  EXPECT_EQ(connected.find("time")->asString()->size(), 8u);

  base::json::Value backlog = next();
  EXPECT_EQ(*backlog.find("type")->asString(), "audit_batch");
  std::vector<int64_t> want;
  for (int64_t id = 71; id <= 120; ++id) want.push_back(id);
  EXPECT_EQ(ids(backlog), want);

  // A row written afterwards arrives in a batch of its own.
  call("POST", "/api/account/reload", {{"Cookie", user}});
  base::json::Value later = next();
  EXPECT_EQ(*later.find("type")->asString(), "audit_batch");
  EXPECT_EQ(ids(later), std::vector<int64_t>{121});
  EXPECT_EQ(*later.find("data")->items()[0].find("action")->asString(), "post /api/account/reload");
  EXPECT_TRUE((*ws)->close(1000, "bye").has_value());
}

}  // namespace
}  // namespace tolvane::testing
