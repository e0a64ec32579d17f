// The audit log on SQLite and MariaDB: the recorded row, the pages of
// GET /api/audit, the queries of the live stream and the retention sweep.
#include "access/audit_log.h"

#include <gtest/gtest.h>

#include "access/audit.h"
#include "base/http/recorder.h"
#include "base/json/json.h"
#include "base/text/time.h"
#include "notify/process_store_test_support.h"

namespace tolvane::test {
namespace {

namespace json = base::json;

// Runs against the store that ProcessStoreTest sets up, through its ctx, store, exec, count and
// text. The tests name row ids outright, so each one relies on starting with an empty audit_log
// whose ids begin at 1.
class AuditLogTest : public ProcessStoreTest {
 protected:
  // Records n identical rows through the real recorder, so only the ids and times can tell them
  // apart. Tests filter on actor and resourceType, which is why just these two can be varied.
  void add(int n, std::string actor = "alice", std::string resourceType = "http") {
    for (int i = 0; i < n; ++i) {
      recordAuditEvent(ctx, store.get(),
                       auditEvent{actor, "admin", "post /api/x", resourceType, "", "POST", "/api/x", 200, "", "::1"});
    }
    flushAuditEvents(ctx);  // the tests read the table directly
  }

  // The expectation is not fatal, so a failed query marks the test as failed and still reaches the
  // check below, which keeps the missing rows from being dereferenced. The error text is only
  // evaluated when the expectation fails.
  std::vector<int64_t> ids(const base::Result<std::vector<AuditLogEntry>>& entries) {
    EXPECT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<int64_t> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.ID);
    }
    return out;
  }

  // Both ends are included, and a start above the end gives an empty list: range(1, 0) is how a
  // test says "no rows".
  static std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  // Calls the handler directly, with no routing or sign-in in front of it. A body that does not
  // parse fails the test and comes back as a null value.
  json::Value get(std::string target, int wantStatus = 200) {
    auto req = base::http::newRequest("GET", target);
    base::http::ResponseRecorder rec;
    auditLogHandler(rec, req);
    EXPECT_EQ(rec.status(), wantStatus) << target << " " << rec.body();
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    auto parsed = json::parse(rec.body());
    EXPECT_TRUE(parsed.has_value()) << rec.body();
    return parsed.value_or(json::Value());
  }
};

// The first event is recorded on a context that is already cancelled and must still reach the
// table. No flush is called before the query, so the test also needs the query to see rows that
// were only just recorded.
TEST_P(AuditLogTest, RecordsTheRowAsGivenOnAnEndedContext) {
  auto [ended, cancel] = base::withCancel(ctx);
  cancel();
  // The actor is left empty here, and the row is expected to read back with "system" in its place.
  recordAuditEvent(ended, store.get(), auditEvent{"", "", "system.startup.bootstrap", "system", "host1", "", "", 0,
                                                  "version=1", ""});
  recordAuditEvent(ctx, store.get(),
                   auditEvent{"bob", "viewer", "delete /api/admin/users/3", "http", "", "DELETE",
                              "/api/admin/users/3", 403, "", "203.0.113.9"});
  auto rows = queryAuditLogLatest(ctx, *store, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Rows come in ascending id order, so index 0 is the event recorded first.
  const AuditLogEntry& system = (*rows)[0];
  EXPECT_EQ(system.Actor, "system");
  EXPECT_EQ(system.StatusCode, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE status_code = 0"), 1);  // written, not NULL
  EXPECT_FALSE(system.CreatedAt.empty());
  // Empty members and a zero status are left out of what clients get.
  EXPECT_EQ(json::encode(system), "{\"id\":" + std::to_string(system.ID) +
                                      ",\"actor\":\"system\",\"action\":\"system.startup.bootstrap\","
                                      "\"resource_type\":\"system\",\"resource_id\":\"host1\",\"detail\":\"version=1\","
                                      "\"created_at\":\"" + system.CreatedAt + "\"}");
  const AuditLogEntry& refused = (*rows)[1];
  // The id and the time are copied from the row under test, so they match themselves. The
  // comparison really checks the other ten fields.
  EXPECT_EQ(refused, (AuditLogEntry{refused.ID, "bob", "viewer", "delete /api/admin/users/3", "http", "", "DELETE",
                                    "/api/admin/users/3", 403, "", "203.0.113.9", refused.CreatedAt}));
}

TEST_P(AuditLogTest, AFailedInsertIsLoggedOnly) {
  exec("DROP TABLE audit_log");
  LogCapture log;
  recordAuditEvent(ctx, store.get(), auditEvent{"eve", "", "put /api/x", "http", "7", "PUT", "/api/x", 200, "", ""});
  // The failure line is counted only after the flush, once the queued event has been dealt with.
  flushAuditEvents(ctx);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("audit: failed to record \"put /api/x\" (resource=http/7): ")) << log.lines[0];
}

TEST_P(AuditLogTest, StreamQueriesReturnAscendingIDs) {
  add(120);
  // The latest 50 of 120 rows start at 120 - 50 + 1 = 71.
  EXPECT_EQ(ids(queryAuditLogLatest(ctx, *store, 50)), range(71, 120));
  EXPECT_EQ(ids(queryAuditLogAfter(ctx, *store, 0, 200)), range(1, 120));
  EXPECT_EQ(ids(queryAuditLogAfter(ctx, *store, 100, 5)), range(101, 105));
  // Nothing lies above the last id, and that is an empty result rather than an error.
  EXPECT_EQ(ids(queryAuditLogAfter(ctx, *store, 120, 200)), range(1, 0));
}

TEST_P(AuditLogTest, PagesBackwardsWithFilters) {
  add(230, "alice");
  add(3, "bob", "task");

  // Ids 1 to 230 belong to alice and 231 to 233 to bob. A limit of 0 or x falls back to 50, 1000
  // is cut to 200, and a negative before_id is ignored. A page counts as full when it holds
  // exactly its limit, so bob's three rows with limit=3 still yield a next_before_id although
  // nothing older matches.
  struct Case {
    std::string query;
    size_t entries;
    int64_t first;  // newest id on the page
    bool full;      // next_before_id set
  } cases[] = {
      {"", 50, 233, true},
      {"?limit=0", 50, 233, true},
      {"?limit=1000", 200, 233, true},
      {"?limit=x&before_id=-5", 50, 233, true},
      {"?before_id=101&limit=20", 20, 100, true},
      {"?actor=bob", 3, 233, false},
      {"?actor=%20bob%20&resource_type=task&limit=3", 3, 233, true},
      {"?actor=bob&resource_type=http", 0, 0, false},
      {"?before_id=3", 2, 2, false},
  };
  for (const auto& k : cases) {
    json::Value body = get("/api/audit" + k.query);
    EXPECT_EQ(body.find("success")->asBool(), std::optional<bool>(true));
    const json::Value* data = body.find("data");
    ASSERT_NE(data, nullptr) << k.query;
    const auto& entries = data->find("entries")->items();
    // Fatal on purpose: the checks below take the first and last entry, which a page of the wrong
    // size might not have.
    ASSERT_EQ(entries.size(), k.entries) << k.query;
    if (!entries.empty()) {
      EXPECT_EQ(*entries.front().find("id")->asInt64(), k.first) << k.query;
    }
    const json::Value* next = data->find("next_before_id");
    if (k.full) {
      EXPECT_EQ(next->asInt64(), entries.back().find("id")->asInt64()) << k.query;
    } else {
      EXPECT_TRUE(next->isNull()) << k.query;
    }
  }

  // Passing next_before_id back continues with the next older page.
  json::Value first = get("/api/audit");
  // The first page holds ids 233 down to 184, so next is 184. Since before_id excludes the id
  // itself, the second page must open with 183, with no row repeated or lost.
  const int64_t next = *first.find("data")->find("next_before_id")->asInt64();
  json::Value second = get("/api/audit?before_id=" + std::to_string(next));
  EXPECT_EQ(*second.find("data")->find("entries")->items().front().find("id")->asInt64(), next - 1);
}

TEST_P(AuditLogTest, ListWithoutStoreOrTable) {
  // An empty log gives an empty array and an explicit null, not absent members.
  json::Value empty = get("/api/audit");
  EXPECT_EQ(json::encode(*empty.find("data")), "{\"entries\":[],\"next_before_id\":null}");

  exec("DROP TABLE audit_log");
  LogCapture log;
  EXPECT_EQ(*get("/api/audit", 500).find("error")->asString(), "Unable to load audit log");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("audit: list query failed: "));

  auto unpublished = exchangeUserStore(nullptr);  // released when the test ends
  EXPECT_EQ(*get("/api/audit", 503).find("error")->asString(), "Audit log store is not available");
}

TEST_P(AuditLogTest, RetentionDeletesRowsOlderThanItsDays) {
  add(1);
  // Twenty-five hours is just past the one-day retention used below, while the row from add is
  // only moments old.
  const std::string old = base::text::formatSQLTime(std::chrono::system_clock::now() - std::chrono::hours(25));
  // Inserted with plain SQL because the recorder is given no creation time to backdate.
  exec("INSERT INTO audit_log (actor, action, detail, created_at) VALUES ('old', 'x', '', '" + old + "')");

  pruneAuditLog(store.get(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);
  {
    // A stopped sweeper's context ends the sweep: nothing goes, and it says so.
    auto [stopped, stop] = base::withCancel(base::Context::background());
    stop();
    LogCapture log;
    // The same call as the successful sweep further down, except for the cancelled context, so the
    // context alone accounts for the row surviving.
    pruneAuditLog(store.get(), 1, stopped);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("audit: retention sweep failed: ")) << log.lines[0];
  }
  LogCapture log;
  pruneAuditLog(store.get(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
  EXPECT_EQ(text("SELECT actor FROM audit_log"), "alice");
  // Comparing the whole list also proves that a successful sweep logs nothing besides this one
  // line.
  EXPECT_EQ(log.lines, std::vector<std::string>{"audit: retention sweep pruned 1 row(s) older than 1 day(s)"});
}

// A database that is down fails every row: the log says so once, not once
// per request.
TEST_P(AuditLogTest, RepeatedFailuresAreLoggedOnce) {
  // Capturing starts before the database is closed, so the very first failure is counted too.
  LogCapture log;
  store->db->close();
  add(500);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("audit: failed to record \"post /api/x\" (resource=http/): ")) << log.lines[0];
}

// TEST_P bodies run only once the suite is instantiated; this line supplies the databases they run
// on.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(AuditLogTest);

}  // namespace
}  // namespace tolvane::test
