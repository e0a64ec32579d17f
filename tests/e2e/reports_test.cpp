// Daily reports through the real executable (the start-up catch-up, a
// restart, a generation that fails) and through the real route table (who
// may use the three endpoints, and the audit row of a generation).
#include <gtest/gtest.h>

#include <chrono>

#include "base/sql/sql.h"
#include "base/text/time.h"
#include "e2e/auth_support.h"
#include "e2e/e2e_support.h"
#include "support/smtp_server.h"

namespace tolvane::testing {
namespace {

namespace sql = base::sql;
using namespace std::chrono_literals;

// Waits (bounded; a hang fails the test) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 6000 rounds of 10 ms make about a minute of waiting, plus whatever time `done` itself takes.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    base::Context::background().waitFor(10ms);
  }
  // One more look after the last wait, so a condition that came true during those final 10 ms
  // still counts.
  return done();
}

// The SQL time text starts with the date, so its first 10 characters are the day, as in
// "2025-06-10" from "2025-06-10 08:30:00". The console below is set to UTC so that its idea of
// yesterday agrees with this one.
std::string yesterdayUTC() {
  const auto t = std::chrono::system_clock::now() - 24h;
  return base::text::formatSQLTime(t).substr(0, 10);
}

// Runs started from one object share its directory, and with it the database. That is how a later
// run meets the report an earlier one stored.
struct ReportConsole : ConsoleRun {
  // Host and port are copied into the settings here, so the SMTP server must already be listening
  // and must outlive the runs that mail through it.
  explicit ReportConsole(const SMTPServer& smtp) {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    env["TOLVANE_APP_NAME"] = "Ops";
    env["TOLVANE_SMTP_HOST"] = smtp.host();
    env["TOLVANE_SMTP_PORT"] = std::to_string(smtp.port());
    env["TOLVANE_SMTP_USERNAME"] = "mailer@example.com";
    env["TOLVANE_SMTP_PASSWORD"] = "s3cret";
    env["TOLVANE_DAILY_REPORT_TIMEZONE"] = "UTC";
    // A single recipient, which is why the log line is expected to say "email 1/1 sent".
    env["TOLVANE_DAILY_REPORT_EMAILS"] = "ops@example.com";
  }

  // Opens a handle of the test's own on the console's SQLite file, separate from the connection
  // the console holds.
  std::shared_ptr<sql::DB> database() const {
    auto opened = sql::DB::open(sql::Driver::SQLite, dir.path() + "/tolvane.db");
    EXPECT_TRUE(opened.has_value());
    return opened.value_or(nullptr);
  }
  // Joins each event into one string such as "startup|system|SUCCESS|daily report 2025-06-10", so
  // a single comparison checks four columns and, through the id order, the sequence.
  std::vector<std::string> reportEvents() const {
    auto rows = database()->query(base::Context::background(),
                                  "SELECT trigger_type || '|' || actor || '|' || status || '|' || resource_name "
                                  "FROM operations_events WHERE event_type = 'report.daily' ORDER BY id");
    std::vector<std::string> out;
    // A failed query reads as no events, so a polling caller simply tries again.
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.text(0).value_or(""));
    return out;
  }
};

// Three runs over one directory: the first generates and mails the report, the second finds it
// stored, and the third is made to fail while storing it.
TEST(DailyReportStartup, CatchesUpYesterdayOnceAndSurvivesAFailure) {
  SMTPServer smtp;
  ReportConsole c(smtp);
  const std::string day = yesterdayUTC();

  auto first = runServing(c, {}, [&](ServingConsole&) {
    // Waits for both the mail and the event, since runServing stops the console as soon as this
    // callback returns and either could arrive last.
    EXPECT_TRUE(eventually([&] { return !smtp.messages().empty() && c.reportEvents().size() == 1; }));
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(c.reportEvents(), std::vector<std::string>{"startup|system|SUCCESS|daily report " + day});
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0].rcptTo, std::vector<std::string>{"ops@example.com"});
  // "[Ops]" comes from TOLVANE_APP_NAME, and a new database has no runs to count.
  EXPECT_NE(smtp.messages()[0].data.find("Subject: [Ops] Daily operations report " + day + " \u2014 0 runs"),
            std::string::npos);
  EXPECT_TRUE(hasLine(first, "operations: daily report " + day +
                                 " generated (0 runs, 0.0% success, 0 critical; delivery: email 1/1 sent)"))
      << first.err;

  // The same day again: the stored report stands.
  auto second = runServing(c);
  ASSERT_EQ(second.status, 0) << second.err;
  // The totals are still those of the first run: a restart adds neither an event nor a mail.
  EXPECT_EQ(c.reportEvents().size(), 1u);
  EXPECT_EQ(smtp.messages().size(), 1u);

  // A store that refuses the report: logged, and the console serves on.
  auto db = c.database();
  // Without its stored row yesterday is due again, and the trigger then aborts the insert, so
  // generation gets as far as storing and fails there.
  ASSERT_TRUE(db->exec(base::Context::background(), "DELETE FROM operations_daily_reports").has_value());
  ASSERT_TRUE(db->exec(base::Context::background(),
                       "CREATE TRIGGER refuse_reports BEFORE INSERT ON operations_daily_reports "
                       "BEGIN SELECT RAISE(ABORT, 'reports are frozen'); END")
                  .has_value());
  db->close();
  // Ends before the database's own error text, so the test does not depend on that wording.
  const std::string failed = "operations: start-up daily report " + day + " failed: store daily report: ";
  auto third = runServing(c, {}, [&](ServingConsole& console) {
    // Waiting for the failure first makes the request below prove that the console still answers
    // after it, not merely before it.
    EXPECT_TRUE(eventually([&] { return console.logSoFar().find(failed) != std::string::npos; }));
    HttpTestClient client(console.address());
    auto res = client.request("GET", "/api/version");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
  });
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(hasLine(third, "shutdown: complete")) << third.err;
  // The one event is from the first run: the DELETE touched only the reports table, and the failed
  // attempt recorded no report.daily event.
  EXPECT_EQ(c.reportEvents().size(), 1u);
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DailyReportRoutesTest : public AuthServerTest {};

TEST_F(DailyReportRoutesTest, OnlyReportReadersUseThemAndGenerationIsAudited) {
  addUser("joe", "pw");  // a developer: no reports:read
  addUser("olga", "pw", "operator");
  const std::string joe = "session=" + sessionCookie(login("joe", "pw"));
  const std::string olga = "session=" + sessionCookie(login("olga", "pw"));

  struct Route {
    std::string method, target;
  };
  const Route routes[] = {{"GET", "/api/operations/reports/daily"},
                          {"GET", "/api/operations/reports/daily/2025-06-10"},
                          {"POST", "/api/operations/reports/daily/2025-06-10/generate"}};
  // Joe is signed in, so 403 means a missing permission and not a missing session. The POST is
  // among the routes, so the count after the loop also shows that the refused call generated
  // nothing.
  for (const auto& r : routes) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(call(r.method, r.target, {{"Cookie", joe}}).status, 403);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 0);

  // Bad dates change nothing.
  EXPECT_EQ(call("POST", "/api/operations/reports/daily/2025-02-30/generate", {{"Cookie", olga}}).status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports"), 0);

  // Listing works for a report reader even while no report is stored.
  Reply listed = call("GET", "/api/operations/reports/daily", {{"Cookie", olga}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  Reply made = call("POST", "/api/operations/reports/daily/2025-06-10/generate", {{"Cookie", olga}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_daily_reports WHERE report_date = '2025-06-10'"), 1);
  // One row joined into one string: who acted and in which role, what was done to which report,
  // and a short result.
  EXPECT_EQ(text("SELECT actor || '|' || actor_role || '|' || action || '|' || resource_type || '|' || resource_id "
                 "|| '|' || detail FROM audit_log WHERE action = 'report.generate'"),
            "olga|operator|report.generate|report|2025-06-10|0 runs, 0 critical");
  // A generation by request is recorded as "manual" under the user's name, where the start-up
  // catch-up writes "startup|system".
  EXPECT_EQ(text("SELECT trigger_type || '|' || actor FROM operations_events WHERE event_type = 'report.daily'"),
            "manual|olga");
}

}  // namespace
}  // namespace tolvane::testing
