// The operations event log on SQLite and MariaDB: what a recorded row holds,
// the detail cut, listing with filters and keyset pages, the events endpoint
// and the retention sweep.
#include "notify/operations_events.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/json/json.h"
#include "notify/host.h"
#include "notify/process_store_test_support.h"

namespace tolvane::test {
namespace {

namespace json = base::json;

// The endpoint handler takes no store argument, so get() sees the rows written by record() because
// the fixture's store is also the one published to the process.
class OperationsEventsTest : public ProcessStoreTest {
 protected:
  // Gives the new row's id, or 0 when the event was refused, so tests check for a value above 0.
  int64_t record(OperationsEvent e) { return recordOperationsEvent(ctx, store.get(), e); }

  static OperationsEvent event(std::string type, std::string resourceType = "task", int64_t resourceID = 1) {
    OperationsEvent e;
    e.EventType = std::move(type);
    e.ResourceType = std::move(resourceType);
    e.ResourceID = resourceID;
    e.ResourceName = "nightly";
    return e;
  }

  // A failed listing marks the test as failed and yields an empty list instead of stopping, so the
  // caller's comparison still runs and prints its case name.
  std::vector<int64_t> ids(const OperationsEventFilter& f) {
    auto events = ListOperationsEvents(ctx, *store, f);
    EXPECT_TRUE(events.has_value()) << events.error().message();
    std::vector<int64_t> out;
    for (const auto& e : events.value_or(std::vector<OperationsEvent>{})) out.push_back(e.ID);
    return out;
  }

  // The raw text is kept beside the parsed value because error replies are compared byte for byte,
  // including the final newline.
  struct Reply {
    int status = 0;
    std::string raw;
    json::Value body;
  };
  // Runs the handler directly on a recorder. Error replies must be JSON too, so the content type
  // and the parse are checked here for each call; after a failed parse the body stays a default
  // value.
  Reply get(std::string target) {
    auto req = base::http::newRequest("GET", target);
    base::http::ResponseRecorder rec;
    listOperationsEventsHandler(rec, req);
    Reply r;
    r.status = rec.status();
    r.raw = rec.body();
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    auto parsed = json::parse(rec.body());
    EXPECT_TRUE(parsed.has_value()) << rec.body();
    if (parsed) r.body = std::move(*parsed);
    return r;
  }
};

TEST_P(OperationsEventsTest, RecordsOneRowWithDefaultsEvenOnAnEndedContext) {
  // The context is cancelled before the event is recorded, and the row must still be written.
  // Reading it back uses the live ctx.
  auto [ended, cancel] = base::withCancel(ctx);
  cancel();
  OperationsEvent e = event("task.run.finished");
  e.Status = "FAILED";
  e.TriggerType = "schedule";
  e.Command = "backup.sh";
  e.ExitCode = int64Ptr(2);
  e.RunID = int64Ptr(77);
  e.Detail = "disk full";
  const int64_t id = recordOperationsEvent(ended, store.get(), e);
  ASSERT_GT(id, 0);

  auto listed = ListOperationsEvents(ctx, *store, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  OperationsEvent got = (*listed)[0];
  EXPECT_EQ(got.ID, id);
  EXPECT_FALSE(got.OccurredAt.empty());
  EXPECT_EQ(got.Actor, "system");
  EXPECT_EQ(got.Host, managerHostname());
  EXPECT_EQ(got.ExitCode, std::optional<int64_t>(2));
  EXPECT_EQ(got.DurationMs, std::nullopt);
  EXPECT_EQ(got.RunID, std::optional<int64_t>(77));
  // The id and the time come from recording, so they are cleared, and the two filled-in defaults
  // are added to the input. The whole structs can then be compared, which also catches a field
  // that was stored wrongly or dropped.
  got.ID = 0;
  got.OccurredAt.clear();
  e.Actor = "system";
  e.Host = managerHostname();
  EXPECT_EQ(got, e);
  // Absent numbers are left out of the JSON, not written as 0.
  const std::string text = json::encode((*listed)[0]);
  // DurationMs was never set on this event while ExitCode was, so one row covers both the absent
  // and the present number.
  EXPECT_EQ(text.find("duration_ms"), std::string::npos) << text;
  EXPECT_NE(text.find("\"exit_code\":2"), std::string::npos) << text;
}

TEST_P(OperationsEventsTest, RefusesUnknownTypesWithOneLogLine) {
  LogCapture log;
  // The second entry differs from a known type in letter case alone: recording matches types
  // exactly, while the endpoint's filters below accept other cases.
  for (std::string type : {"task.unknown", "Task.Run.Started", ""}) {
    EXPECT_EQ(record(event(type)), 0) << type;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_events"), 0);
  // Three refusals must give three lines. ASSERT stops here on a mismatch, because the next check
  // reads the first element.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "operations: refusing to record unknown event type \"task.unknown\"");
  // Without a store nothing is recorded and nothing is logged.
  EXPECT_EQ(recordOperationsEvent(ctx, nullptr, event("task.notify")), 0);
  EXPECT_EQ(log.lines.size(), 3u);
}

// The limit applies to the text before the ellipsis is added, and the ellipsis takes 3 bytes. So
// 4096 letters plus "b" become 4096 + 3 = 4099 bytes, while 4095 letters plus a 2-byte character
// drop back to 4095 + 3 = 4098.
TEST(OperationsDetail, CutsAfter4096BytesOnACharacterBoundary) {
  const std::string a4093(4093, 'a'), a4094(4094, 'a'), a4095(4095, 'a'), a4096(4096, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {a4096, a4096},
      {a4096 + "b", a4096 + "\u2026"},
      {a4095 + "\u00e9", a4095 + "\u2026"},              // 2-byte character across the limit
      {a4094 + "\u20ac", a4094 + "\u2026"},              // 3-byte character ending one byte past it
      {a4093 + "\u20ac" + "x", a4093 + "\u20ac\u2026"},  // ends exactly on it
      {a4093 + "\U0001F600", a4093 + "\u2026"},          // 4-byte character, one byte past
  };
  for (const auto& k : cases) {
    EXPECT_EQ(truncateOperationsDetail(k.in), k.want) << k.in.size();
  }
}

TEST_P(OperationsEventsTest, StoresTheCutDetail) {
  OperationsEvent e = event("daemon.exit", "daemon");
  // The accented letter fills bytes 4096 and 4097, so the cut falls back to 4095 and the "tail"
  // after it goes as well.
  e.Detail = std::string(4095, 'd') + "\u00e9tail";
  ASSERT_GT(record(e), 0);
  EXPECT_EQ(text("SELECT detail FROM operations_events"), std::string(4095, 'd') + "\u2026");
}

TEST_P(OperationsEventsTest, ListsWithFiltersAndKeysetPages) {
  // ids 1..6: task 1, task 2, daemon 1 alternating types.
  std::vector<int64_t> all;
  // The wanted lists index into the returned ids instead of naming 1 to 6, so the cases do not
  // depend on where the database starts counting.
  all.push_back(record(event("task.run.started", "task", 1)));
  all.push_back(record(event("task.run.finished", "task", 1)));
  all.push_back(record(event("task.run.started", "task", 2)));
  all.push_back(record(event("daemon.start", "daemon", 1)));
  all.push_back(record(event("daemon.stop", "daemon", 1)));
  all.push_back(record(event("git.operation", "project", 1)));
  for (int64_t id : all) ASSERT_GT(id, 0);

  // An empty filter field means no restriction. BeforeID is exclusive: all[3] itself is missing
  // from its result. A row may also have the resource type "project", though the endpoint refuses
  // that as a filter.
  struct Case {
    const char* name;
    OperationsEventFilter filter;
    std::vector<int64_t> want;
  } cases[] = {
      {"everything, newest first", {}, {all[5], all[4], all[3], all[2], all[1], all[0]}},
      {"resource type", {.ResourceType = "task"}, {all[2], all[1], all[0]}},
      {"resource", {.ResourceType = "task", .ResourceID = 1}, {all[1], all[0]}},
      {"event type", {.EventType = "task.run.started"}, {all[2], all[0]}},
      {"before id", {.BeforeID = all[3]}, {all[2], all[1], all[0]}},
      {"limit", {.Limit = 2}, {all[5], all[4]}},
      {"since in the future", {.Since = "2999-01-01 00:00:00"}, {}},
      {"until in the future", {.Until = "2999-01-01 00:00:00", .Limit = 1}, {all[5]}},
  };
  for (const auto& k : cases) EXPECT_EQ(ids(k.filter), k.want) << k.name;
}

TEST_P(OperationsEventsTest, EndpointChecksFiltersAndPages) {
  // Of i = 0 to 204, the 103 even ones become daemon exits and the 102 odd ones task
  // notifications. That is where the 102 in the table comes from.
  for (int i = 0; i < 205; ++i) ASSERT_GT(record(event(i % 2 ? "task.notify" : "daemon.exit", i % 2 ? "task" : "daemon", 3)), 0);

  // A limit that is zero, negative or not a number falls back to 50, and a large one is cut to
  // 200. Filter text is trimmed and lowercased, bad ids are ignored, but an unknown type gives
  // 400. When both types are wrong, the resource type is reported.
  struct Case {
    std::string query;
    int status;
    std::string error;  // or the page size wanted
    size_t events;
  } cases[] = {
      {"", 200, "", 50},
      {"?limit=0", 200, "", 50},
      {"?limit=-5", 200, "", 50},
      {"?limit=many", 200, "", 50},
      {"?limit=1000", 200, "", 200},
      {"?resource_type=%20Task%20&limit=500", 200, "", 102},
      {"?resource_type=daemon&event_type=DAEMON.EXIT&resource_id=3", 200, "", 50},
      {"?resource_id=-1&before_id=abc", 200, "", 50},
      {"?resource_type=project", 400, "resource_type must be task or daemon", 0},
      {"?resource_type=project&event_type=nope", 400, "resource_type must be task or daemon", 0},
      {"?event_type=task.finished", 400, "unknown event_type", 0},
  };
  for (const auto& k : cases) {
    Reply r = get("/api/operations/events" + k.query);
    EXPECT_EQ(r.status, k.status) << k.query;
    if (k.status != 200) {
      EXPECT_EQ(r.raw, "{\"success\":false,\"message\":\"\",\"error\":\"" + k.error + "\"}\n")
          << k.query;
      continue;
    }
    const json::Value* data = r.body.find("data");
    // ASSERT leaves the test here, since the next lines would follow a null pointer.
    ASSERT_NE(data, nullptr) << k.query;
    EXPECT_EQ(data->find("events")->size(), k.events) << k.query;
    EXPECT_EQ(data->find("host")->asString(), std::optional<std::string_view>(managerHostname()));
  }

  // Pages of 100 walk back through all 205 events without overlap or gap.
  std::vector<int64_t> seen;
  std::string before;
  // 205 events need three pages of 100, 100 and 5. The bound of four keeps a cursor that never
  // becomes null from looping forever.
  for (int page = 0; page < 4; ++page) {
    Reply r = get("/api/operations/events?limit=100" + before);
    ASSERT_EQ(r.status, 200);
    const json::Value* data = r.body.find("data");
    for (const auto& e : data->find("events")->items()) seen.push_back(*e.find("id")->asInt64());
    const json::Value* next = data->find("next_before_id");
    if (next->isNull()) break;
    // The cursor is the last id on the page, and since before_id is exclusive the next page starts
    // just below it.
    EXPECT_EQ(*next->asInt64(), seen.back());
    before = "&before_id=" + std::to_string(seen.back());
  }
  ASSERT_EQ(seen.size(), 205u);
  // The rows were inserted one after another, so a step of exactly one rules out both a repeated
  // and a skipped event.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] - 1);
}

TEST_P(OperationsEventsTest, EndpointWithoutEventsOrStore) {
  Reply r = get("/api/operations/events");
  EXPECT_EQ(r.status, 200);
  // With no rows the list is an empty array, not null, and the cursor is an explicit null.
  EXPECT_EQ(json::encode(*r.body.find("data")),
            "{\"events\":[],\"host\":" + json::encode(managerHostname()) + ",\"next_before_id\":null}");

  // The handler looks up the published store on each request, so the same call now changes from
  // 200 to 503.
  auto unpublished = exchangeUserStore(nullptr);  // released when the test ends
  r = get("/api/operations/events");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(*r.body.find("error")->asString(), "Operations event store is not available");
}

TEST_P(OperationsEventsTest, RetentionDeletesOldEventsAndReports) {
  // Written with plain SQL to give the row a date far in the past; the event recorded next gets
  // the current time and must survive the sweep.
  exec("INSERT INTO operations_events (occurred_at, resource_type, resource_id, event_type) VALUES "
       "('2001-01-01 00:00:00', 'task', 1, 'task.notify')");
  ASSERT_GT(record(event("task.notify")), 0);
  // The report dated 2999 can never be older than the limit, so it shows that the sweep goes by
  // date and does not empty the table.
  exec("INSERT INTO operations_daily_reports (report_date, summary) VALUES ('2001-01-01', '{}'), ('2999-01-01', '{}')");

  // Off: nothing goes.
  pruneOperationsData(store.get(), 0, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 2);
  {
    // A stopped sweeper's context ends the sweep: nothing goes, and it says so.
    auto [stopped, stop] = base::withCancel(base::Context::background());
    stop();
    // This capture lives in the inner block, so its two failure lines stay out of the exact
    // comparison at the end of the test.
    LogCapture log;
    pruneOperationsData(store.get(), 90, 365, stopped);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations_events"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 2);
    // Two lines mean that the report sweep is still tried after the event sweep has failed.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.lines[0].starts_with("operations: event retention sweep failed: ")) << log.lines[0];
    EXPECT_TRUE(log.lines[1].starts_with("operations: report retention sweep failed: ")) << log.lines[1];
  }

  LogCapture log;
  // The two limits are separate: 90 days for events and 365 for reports. One old row of each kind
  // goes, and events are logged first.
  pruneOperationsData(store.get(), 90, 365);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_events"), 1);
  EXPECT_EQ(text("SELECT report_date FROM operations_daily_reports"), "2999-01-01");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"operations: pruned 1 event row(s) older than 90 day(s)",
                                                 "operations: pruned 1 daily report(s) older than 365 day(s)"}));
}

// Runs the TEST_P cases for each configured database; the plain TEST on the detail cut needs none
// and runs once.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(OperationsEventsTest);

}  // namespace
}  // namespace tolvane::test
