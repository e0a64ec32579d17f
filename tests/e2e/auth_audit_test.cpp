// The audit trail of the HTTP API: exactly one row per changing request
// outside sign-in, with who, what, the status and the client address, and
// the administrators' page of it.
#include <gtest/gtest.h>

#include "access/audit.h"
#include "access/user_snapshot.h"
#include "e2e/auth_support.h"

namespace tolvane::testing {
namespace {

// Makes requests over HTTP and then reads the audit table as one line of text per row, so that a
// test can compare the whole trail, order included, with a plain list. Rows are written behind the
// replies, so the table is read only after a flush.
class AuditTrailTest : public AuthServerTest {
 protected:
  std::vector<std::string> rows() {
    // Without the flush, the row of a request that has just been answered could still be missing.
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
        // The bar goes between columns only. An empty column shows as nothing between two bars, as
        // the role in "anonymous||delete", while a NULL shows as "<null>", so the two stay apart.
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
  // A body that is refused with 400 leaves a row all the same: the trail records attempts, not
  // only successes.
  call("PUT", "/api/account/settings", {{"Cookie", cookie}}, "{");
  // Sent without a cookie, so the actor is "anonymous" with an empty role, and the row keeps the
  // 401.
  call("DELETE", "/api/admin/users/7");
  call("PATCH", "/api/account/settings", {{"Cookie", cookie}});
  {
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", "true"}, {"TOLVANE_TRUSTED_PROXY_COUNT", "2"}};
    call("POST", "/api/account/reload", {{"Cookie", cookie}, {"X-Forwarded-For", "198.51.100.7, 203.0.113.5, 10.0.0.1"}});
  }
  // With proxy headers no longer trusted, the same kind of header is ignored and the row holds the
  // address of the connection, 127.0.0.1.
  call("POST", "/api/account/reload", {{"Cookie", cookie}, {"X-Forwarded-For", "198.51.100.7"}});

  // Nine requests, six rows: the sign-in, the sign-out and the GET are absent. Rows come in the
  // order of their ids, so this also pins the order of writing.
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
  // The only changing requests of this test, so they take the ids 1 to 5; the sign-ins leave no
  // rows.
  for (int i = 0; i < 5; ++i) call("POST", "/api/account/reload", {{"Cookie", user}});

  Reply refused = call("GET", "/api/audit", {{"Cookie", user}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Administrator access is required");

  std::vector<int64_t> seen;
  std::string before;
  // Follows the cursor from the newest row down. With a limit of 2 the ids come as 5 and 4, then 3
  // and 2, then 1. A page that fails ends the test through the ASSERT, so the loop cannot spin on
  // errors.
  while (true) {
    Reply page = call("GET", "/api/audit?limit=2" + before, {{"Cookie", admin}});
    ASSERT_EQ(page.status, 200) << page.body;
    for (const auto& e : page.data("entries")->items()) {
      seen.push_back(*e.find("id")->asInt64());
      EXPECT_EQ(*e.find("actor")->asString(), "joe");
    }
    // The end is marked by a member that is present and null, not by a missing one; the pointer is
    // used without a check.
    const base::json::Value* next = page.data("next_before_id");
    if (next->isNull()) break;
    before = "&before_id=" + std::to_string(*next->asInt64());
  }
  // The exact list shows that no row is repeated or skipped where two pages meet.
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
  // Without a session the answer is 403 here as well, not the 401 that the JSON API gives.
  EXPECT_EQ(call("GET", "/ws/audit").status, 403);

  // Recorded directly rather than by request, giving the ids 1 to 120: more than the stream sends
  // as its backlog, so the cut is visible.
  for (int i = 0; i < 120; ++i) {
    recordAuditEvent(base::Context::background(), store,
                     auditEvent{"joe", "developer", "post /api/x", "http", "", "POST", "/api/x", 200, "", ""});
  }
  auto ws = WsTestClient::connect(address, "/ws/audit", {{"Cookie", admin}});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // A failed read is reported here and yields a null value in place of a message.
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

  // Messages are read strictly in the order sent: the greeting, the backlog, then new rows.
  base::json::Value backlog = next();
  EXPECT_EQ(*backlog.find("type")->asString(), "audit_batch");
  // The backlog is the newest 50 of 120 rows, so it starts at 120 - 50 + 1 = 71. It runs upwards,
  // unlike the pages of /api/audit.
  std::vector<int64_t> want;
  for (int64_t id = 71; id <= 120; ++id) want.push_back(id);
  EXPECT_EQ(ids(backlog), want);

  // A row written afterwards arrives in a batch of its own.
  call("POST", "/api/account/reload", {{"Cookie", user}});
  base::json::Value later = next();
  EXPECT_EQ(*later.find("type")->asString(), "audit_batch");
  // Only row 121: nothing from the backlog is sent a second time.
  EXPECT_EQ(ids(later), std::vector<int64_t>{121});
  EXPECT_EQ(*later.find("data")->items()[0].find("action")->asString(), "post /api/account/reload");
  EXPECT_TRUE((*ws)->close(1000, "bye").has_value());
}

// Anonymous mutating requests with a path of 900 kB: every one leaves a
// row, and no row holds more than 2,048 bytes of path or action. On MySQL,
// whose columns refuse longer values and invalid text, the row is fitted to
// them rather than lost.
class AuditRowBounds : public AuditTrailTest {
 protected:
  // Shared by the SQLite and MySQL tests, so it checks only what holds on both. Each long path is
  // 5 + 921,600 bytes, and the number in the query tells the 200 requests apart.
  void postLongPaths() {
    const std::string path = "/api/" + std::string(900 * 1024, 'p');
    for (int i = 0; i < 200; ++i) {
      Reply r = call("POST", path + "?n=" + std::to_string(i));
      // Which status comes back does not matter, only that it is not 0.
      ASSERT_NE(r.status, 0) << i;
    }
    // A path that is not UTF-8 leaves its row too.
    call("POST", "/api/stray%FFbyte");
    flushAuditRows();
    // 200 long paths and the one with the stray byte.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 201);
    // LENGTH counts bytes on MySQL but characters on SQLite; the long values are plain ASCII, so
    // the bound means the same on both.
    EXPECT_LE(count("SELECT MAX(LENGTH(path)) FROM audit_log"), 2048);
    EXPECT_LE(count("SELECT MAX(LENGTH(action)) FROM audit_log"), 2048);
    // The first row is one of the long ones, and its beginning must survive the cut.
    EXPECT_TRUE(text("SELECT path FROM audit_log ORDER BY id LIMIT 1").starts_with("/api/ppp"));
    EXPECT_EQ(text("SELECT actor FROM audit_log ORDER BY id LIMIT 1"), "anonymous");
  }
  // The rows of answered requests are in the table once the writer has
  // caught up.
  void flushAuditRows() { flushAuditEvents(base::Context::background()); }
};
// Repeats the same requests with MySQL as the store; only the driver differs.
class AuditRowBoundsMySQL : public AuditRowBounds {
 protected:
  base::sql::Driver storeDriver() const override { return base::sql::Driver::MySQL; }
};

TEST_F(AuditRowBounds, LongPathsAreCutOnSQLite) { postLongPaths(); }
TEST_F(AuditRowBoundsMySQL, LongPathsAreCutToTheColumnsOnMySQL) {
  postLongPaths();
  // Far tighter than the shared bound of 2,048, and counted in characters rather than bytes.
  EXPECT_LE(count("SELECT MAX(CHAR_LENGTH(action)) FROM audit_log"), 191);
  // The newest row is the stray one. Its byte 0xFF is stored as U+FFFD, the three bytes EF BF BD.
  // The literal is split because the "b" of "byte" would otherwise be read as another hex digit of
  // the escape.
  EXPECT_EQ(text("SELECT path FROM audit_log ORDER BY id DESC LIMIT 1"), "/api/stray\xef\xbf\xbd" "byte");
}

// Rights are checked again on every tick of the stream: an administrator
// demoted while watching is cut off before the next row.
TEST_F(AuditTrailTest, LiveStreamEndsWhenItsViewerIsNoLongerAnAdministrator) {
  // Each change takes away one of the two conditions and leaves the other in place, so role and
  // enabled state are tested separately.
  const struct {
    std::string name;
    std::string change;  // SQL run on the viewer's account
  } cases[] = {
      {"demoted", "UPDATE users SET role = 'developer' WHERE username = 'boss'"},
      {"disabled", "UPDATE users SET enabled = 0 WHERE username = 'boss'"},
  };
  addUser("boss", "pw", "admin");
  addUser("joe", "pw");
  const std::string user = "session=" + sessionCookie(login("joe", "pw"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the previous round; otherwise "boss" could not sign in as an
    // administrator for this one.
    ASSERT_TRUE(store->db->exec(base::Context::background(),
                                "UPDATE users SET role = 'admin', enabled = 1 WHERE username = 'boss'"));
    // The SQL alters only the table, so the reload has to follow it before the change counts for
    // the running server.
    ASSERT_TRUE(reloadUsersFromStore().has_value());
    const std::string admin = "session=" + sessionCookie(login("boss", "pw"));
    auto ws = WsTestClient::connect(address, "/ws/audit", {{"Cookie", admin}});
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    // The highest id a message carries (0 for "connected").
    auto highestID = [&]() -> std::optional<int64_t> {
      auto m = (*ws)->read();
      // No value means the read failed, which is kept apart from the 0 of a message without rows.
      if (!m) return std::nullopt;
      auto v = base::json::parse(m->data);
      int64_t id = 0;
      if (v && v->find("data")) {
        for (const auto& e : v->find("data")->items()) id = std::max(id, *e.find("id")->asInt64());
      }
      return id;
    };
    ASSERT_EQ(highestID(), 0);
    // Every row so far reaches the stream while the viewer is an
    // administrator.
    call("POST", "/api/account/reload", {{"Cookie", user}});
    const int64_t last = count("SELECT MAX(id) FROM audit_log");
    // One message can carry many rows, so the loop goes by the highest id seen and not by a number
    // of messages.
    for (int64_t seen = 0; seen < last;) {
      auto id = highestID();
      ASSERT_TRUE(id.has_value());
      seen = std::max(seen, *id);
    }

    // The order matters: the right is gone and reloaded before the next row is made, so that row
    // must never reach this viewer.
    ASSERT_TRUE(store->db->exec(base::Context::background(), c.change));
    ASSERT_TRUE(reloadUsersFromStore().has_value());
    call("POST", "/api/account/reload", {{"Cookie", user}});
    auto m = (*ws)->read();
    EXPECT_FALSE(m.has_value()) << "a row arrived after the change: " << (m ? m->data : "");
    // 1008 is the WebSocket close code for a policy violation; it shows that the server ended the
    // stream on purpose rather than that the connection broke.
    EXPECT_EQ((*ws)->closeCode(), 1008);
    EXPECT_EQ((*ws)->closeReason(), "Forbidden: administrator access required");
  }
}

}  // namespace
}  // namespace tolvane::testing
