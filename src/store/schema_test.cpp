// The schema on both engines: what a new database gets, what an old one is
// brought to, and that opening again changes nothing.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text/strings.h"
#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

using Columns = std::vector<std::string>;

// Every table with its columns in order, as any database ends up after an
// opening (the columns added by migrations come last).
const std::map<std::string, Columns>& expectedTables() {
  // Built once and kept for the whole run. The map sorts by table name, which is the order
  // tableNames() returns. Of the 16 tables, project_docker_images is the one that createTables
  // does not make, so it has to come from a later step of the opening.
  static const std::map<std::string, Columns> tables = {
      {"app_metadata", {"meta_key", "meta_value"}},
      {"users", {"id", "username", "password_hash", "role", "email", "enabled", "created_at", "updated_at"}},
      {"projects",
       {"id", "project_name", "git_repo", "default_branch", "active_branch", "compose_auto_start", "auto_pull",
        "auto_pull_enabled_by", "auto_deploy", "auto_deploy_mode", "auto_deploy_script", "auto_deploy_notify_emails",
        "auto_deploy_last_commit", "project_root_path", "created_at", "updated_at"}},
      {"user_projects", {"user_id", "project_id"}},
      {"user_project_permissions",
       {"user_id", "project_id", "global_access", "file_access", "git_access", "docker_access"}},
      {"user_global_permissions",
       {"user_id", "aws_whitelist_enabled", "domain_access_mode", "scheduler_access", "daemon_access",
        "operations_access", "reports_access", "terminal_access", "autopull_access", "domain_access_level",
        "files_access", "terminal_allow_set", "terminal_deny_set", "volume_access"}},
      {"user_domains", {"user_id", "domain"}},
      {"user_terminal_command_allow", {"user_id", "command"}},
      {"user_terminal_command_deny", {"user_id", "command"}},
      {"task_schedules",
       {"id", "name", "description", "target_type", "target_config", "schedule_type", "schedule_config",
        "timeout_seconds", "enabled", "next_run_at", "last_run_at", "created_by", "created_at", "updated_at",
        "notification_config"}},
      {"job_runs",
       {"id", "task_id", "status", "triggered_by", "triggered_by_user", "started_at", "finished_at",
        "execution_time_ms", "exit_code", "stdout", "stderr", "truncated", "command", "host"}},
      {"daemons",
       {"id", "name", "description", "unit_name", "source_type", "target_kind", "executable_path", "arguments_json",
        "working_directory", "managed", "created_by", "created_at", "updated_at"}},
      {"audit_log",
       {"id", "actor", "actor_role", "action", "resource_type", "resource_id", "method", "path", "status_code",
        "detail", "ip_address", "created_at"}},
      {"operations_events",
       {"id", "occurred_at", "resource_type", "resource_id", "resource_name", "event_type", "status", "trigger_type",
        "actor", "command", "exit_code", "duration_ms", "run_id", "host", "detail"}},
      {"operations_daily_reports", {"id", "report_date", "timezone", "generated_at", "host", "summary"}},
      {"project_docker_images", {"root_key", "image_id", "created_at"}},
  };
  return tables;
}

// Reads the schema back from each engine's own catalogue, so the tests compare what the database
// really holds and not the statements that were sent. The helpers use EXPECT and return what they
// have, which lets a test go on after a failed query.
class SchemaTest : public StoreTest {
 protected:
  bool mysql() const { return driver() == base::sql::Driver::MySQL; }

  std::vector<std::string> tableNames() {
    // DATABASE() keeps out the other schemas of a MySQL server. In SQLite the name filter drops
    // internal tables such as sqlite_sequence, which AUTOINCREMENT brings with it.
    auto rows = mysql() ? store->db->query(ctx,
                                           "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                           "DATABASE() ORDER BY table_name")
                        : store->db->query(ctx,
                                           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                           "'sqlite_%' ORDER BY name");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.text(0).value_or(""));
    }
    // The engine orders by its own collation, while the expected names come from a std::map in
    // byte order, where "user_projects" precedes "users" because '_' is below 's'. Sorting here
    // makes the two comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each column as "name type nullability default", in table order.
  Columns describe(const std::string& table, bool namesOnly = false) {
    auto rows = mysql() ? store->db->query(ctx,
                                           "SELECT column_name, column_type, is_nullable, column_default FROM "
                                           "information_schema.columns WHERE table_schema = DATABASE() AND "
                                           "table_name = ? ORDER BY ordinal_position",
                                           table)
                        : store->db->query(ctx, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)",
                                           table);
    EXPECT_TRUE(rows.has_value()) << table;
    Columns out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line = row.text(0).value_or("?");
      if (!namesOnly) {
        // The inner value_or turns a failed read into an absent value and the outer one turns that
        // into "NULL", so both look alike in the line. The role column of users in MySQL gives
        // "role varchar(64) NO NULL".
        for (size_t i = 1; i < 4; ++i) line += " " + row.optionalText(i).value_or(std::nullopt).value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> indexNames() {
    // MySQL's statistics view has one row for each column of an index, so without DISTINCT
    // idx_operations_events_resource would appear three times. The idx_ pattern leaves out the
    // indexes that the engines make for primary keys and unique columns.
    auto rows = mysql() ? store->db->query(ctx,
                                           "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                                           "table_schema = DATABASE() AND index_name LIKE 'idx_%' ORDER BY index_name")
                        : store->db->query(ctx,
                                           "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                                           "ORDER BY name");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.text(0).value_or(""));
    }
    return out;
  }

  // The schema and the contents that migrations touch, for before/after
  // comparisons.
  std::string snapshot() {
    std::string out;
    for (const auto& name : tableNames()) {
      out += name + ":\n";
      for (const auto& c : describe(name)) out += "  " + c + "\n";
    }
    for (const auto& i : indexNames()) out += "index " + i + "\n";
    // Each query has an ORDER BY, since row order is otherwise not fixed and equal contents could
    // give unequal snapshots. For the flags only the names are taken, not the time stored in each.
    for (std::string_view query :
         {"SELECT meta_key FROM app_metadata ORDER BY meta_key",
          "SELECT user_id, project_id, global_access, file_access FROM user_project_permissions ORDER BY user_id, "
          "project_id",
          "SELECT user_id, domain_access_mode, domain_access_level, reports_access, terminal_access, files_access, "
          "terminal_allow_set, terminal_deny_set FROM user_global_permissions ORDER BY user_id",
          "SELECT id, default_branch, active_branch FROM projects ORDER BY id"}) {
      auto rows = store->db->query(ctx, query);
      EXPECT_TRUE(rows.has_value()) << query;
      if (!rows) continue;
      for (const auto& row : *rows) {
        // The bar after each value keeps neighbouring columns apart, so that "a", "bc" and "ab",
        // "c" give different text.
        for (size_t i = 0; i < row.columnCount(); ++i) out += row.text(i).value_or("NULL") + "|";
        out += "\n";
      }
    }
    return out;
  }

  void reopen() {
    // The old connection is closed first, so the second opening starts from what the database has
    // stored. A failed ASSERT returns from this helper only, leaving `store` with its closed
    // handle.
    store->db->close();
    auto opened = openStore();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
  }
};

TEST_P(SchemaTest, NewDatabaseHasEveryTableAndColumn) {
  std::vector<std::string> want;
  for (const auto& [name, columns] : expectedTables()) want.push_back(name);
  EXPECT_EQ(tableNames(), want);
  // Only names are compared, because types and defaults differ by engine. Order counts here: a
  // column added by a migration must come after those of createTables, as volume_access does at
  // the end of user_global_permissions.
  for (const auto& [name, columns] : expectedTables()) EXPECT_EQ(describe(name, true), columns) << name;
  EXPECT_EQ(indexNames(), (std::vector<std::string>{"idx_audit_log_created", "idx_job_runs_task",
                                                    "idx_operations_events_resource", "idx_operations_events_time",
                                                    "idx_task_schedules_next_run"}));
  // The one-time back-fills ran (over no rows) and are marked done.
  for (std::string_view flag : {kMetaDomainAccessLevelBackfill, kMetaOperationsAccessV2, kMetaReportsAccessBackfill}) {
    // value() unwraps the read itself; has_value() then tells whether the flag is stored.
    EXPECT_TRUE(store->metadata(ctx, flag).value().has_value()) << flag;
  }
  // Opening alone does not mark the legacy users import as done.
  EXPECT_FALSE(store->metadata(ctx, kMetaLegacyUsersImported).value().has_value());

  // A new database gives terminal access "read" by default.
  exec("INSERT INTO users (id, username, password_hash, role, email) VALUES (5, 'u', 'h', 'viewer', 'u@x')");
  // Naming only user_id lets the table's defaults fill the rest. User 5 has to exist first because
  // user_id is a foreign key to users.
  exec("INSERT INTO user_global_permissions (user_id) VALUES (5)");
  EXPECT_EQ(text("SELECT terminal_access FROM user_global_permissions WHERE user_id = 5"), "read");

  // Unit names are unique as the engine compares them: exactly in SQLite,
  // without regard to case in MySQL.
  exec("INSERT INTO daemons (name, description, unit_name, created_by) VALUES ('a', '', 'Worker.service', 'u')");
  // The description is given even though it is empty, because MySQL's TEXT NOT NULL column has no
  // default to fall back on.
  auto second = store->db->exec(
      ctx, "INSERT INTO daemons (name, description, unit_name, created_by) VALUES ('b', '', 'worker.service', 'u')");
  // One comparison covers both engines: in SQLite the insert succeeds and both sides are true, in
  // MySQL the unique key refuses it and both are false.
  EXPECT_EQ(second.has_value(), !mysql());
}

TEST_P(SchemaTest, OpeningAgainChangesNothing) {
  // The fixture has already opened the store once, so this is the state after a complete opening.
  const std::string before = snapshot();
  reopen();
  EXPECT_EQ(snapshot(), before);
}

// A database written by an early release, with rows that the one-time
// back-fills act on.
class OldSchemaTest : public SchemaTest {
 protected:
  // Works on the raw handle and not through a store, so that the opening finds the old tables
  // already there and has to migrate them.
  void prepareDatabase() override { loadOldSchema(*db, driver(), ctx); }

 public:
  // Public and static so that BackfillFailureTest, which does not derive from this class, can load
  // the same fixture. ASSERT needs a void function and returns only from it, so a caller has to
  // ask HasFatalFailure() itself.
  static void loadOldSchema(base::sql::DB& handle, base::sql::Driver driver, const base::Context& ctx) {
    const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/tests/fixtures/old-schema." +
                             (driver == base::sql::Driver::MySQL ? "mysql" : "sqlite") + ".sql";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string script;
    for (std::string line; std::getline(in, line);) {
      // Drops only lines that begin with "--", before the split, so a semicolon inside such a
      // comment cannot cut a statement. getline removes the line end and it is put back here,
      // which gives even an unterminated last line the ";\n" that the split looks for.
      if (!line.starts_with("--")) script += line + "\n";
    }
    // Splitting at a semicolon plus line end leaves a semicolon within a line alone. "A;\nB;\n"
    // gives "A", "B" and an empty piece, which is skipped below.
    for (auto statement : base::text::split(script, ";\n")) {
      statement = base::text::trimSpace(statement);
      if (statement.empty()) continue;
      auto r = handle.exec(ctx, statement);
      ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().message();
    }
  }
};

TEST_P(OldSchemaTest, GainsEveryColumnWithItsBackfillsAndOpensAgainUnchanged) {
  // Added columns come after the old ones.
  for (auto [name, columns] : expectedTables()) {
    Columns got = describe(name, true);
    // Both sides are sorted because an old table has its added columns after its original ones, in
    // another order than a new table. The loop copies each entry, so the shared map stays as it
    // is.
    std::sort(got.begin(), got.end());
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(got, columns) << name;
  }

  // Per-project file access follows the overall access; the active branch
  // starts as the default branch.
  EXPECT_EQ(text("SELECT file_access FROM user_project_permissions WHERE user_id = 1 AND project_id = 1"), "write");
  EXPECT_EQ(text("SELECT file_access FROM user_project_permissions WHERE user_id = 2 AND project_id = 1"), "read");
  EXPECT_EQ(text("SELECT active_branch FROM projects WHERE id = 2"), "develop");

  struct Case {
    int userID;
    // The values expected after the back-fills, as text. allowSet is the terminal_allow_set
    // column: "1" for the user who had allow rules, "0" for the one without.
    std::string level, reports, terminal, files, allowSet;
  } cases[] = {
      // Domain grant "all" at read, operations read, terminal none, file
      // write in a project, personal allow rules.
      {1, "write", "read", "read", "write", "1"},
      {2, "read", "none", "write", "read", "0"},
  };
  for (const auto& k : cases) {
    const std::string where = " FROM user_global_permissions WHERE user_id = " + std::to_string(k.userID);
    EXPECT_EQ(text("SELECT domain_access_level" + where), k.level) << k.userID;
    EXPECT_EQ(text("SELECT reports_access" + where), k.reports) << k.userID;
    EXPECT_EQ(text("SELECT terminal_access" + where), k.terminal) << k.userID;
    EXPECT_EQ(text("SELECT files_access" + where), k.files) << k.userID;
    EXPECT_EQ(text("SELECT terminal_allow_set" + where), k.allowSet) << k.userID;
  }
  // User 3 had no row, and the back-fills must not make one; the insert further down also relies
  // on that, since user_id is the primary key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_global_permissions WHERE user_id = 3"), 0);

  // Added columns take their dialect's definitions.
  EXPECT_EQ(text("SELECT arguments_json FROM daemons"), mysql() ? "<null>" : "[]");
  EXPECT_EQ(text("SELECT host FROM job_runs"), "");
  EXPECT_EQ(text("SELECT auto_deploy_mode FROM projects WHERE id = 1"), "auto");
  // An old database that gains terminal access keeps "none" as its default.
  exec("INSERT INTO user_global_permissions (user_id) VALUES (3)");
  // The contrast to NewDatabaseHasEveryTableAndColumn: createTables passes over a table that
  // exists, so its default of 'read' never reaches this one.
  EXPECT_EQ(text("SELECT terminal_access FROM user_global_permissions WHERE user_id = 3"), "none");

  // A one-time back-fill never runs again, even over a value it would change.
  exec("UPDATE user_global_permissions SET reports_access = 'none' WHERE user_id = 1");
  // Taken after the update, so a back-fill that ran again and restored user 1's "read" would show
  // as a difference. The last check names that column directly.
  const std::string before = snapshot();
  reopen();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(text("SELECT reports_access FROM user_global_permissions WHERE user_id = 1"), "none");
}

// Built on DatabaseTest and not StoreTest because the first opening has to fail, so the test opens
// the store itself.
class BackfillFailureTest : public DatabaseTest {};

TEST_P(BackfillFailureTest, LeavesNeitherItsUpdatesNorItsFlag) {
  const bool mysql = driver() == base::sql::Driver::MySQL;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(60));
  // Releases the context on every way out, including the early return below and a failed ASSERT.
  base::Defer release(cancel);
  OldSchemaTest::loadOldSchema(*db, driver(), ctx);
  if (HasFatalFailure()) return;
  // The trigger refuses changes to rows but not ALTER TABLE ADD COLUMN, so the steps that add
  // columns pass and the first back-fill to update a row of this table fails.
  ASSERT_TRUE(db->exec(ctx, mysql ? "CREATE TRIGGER refuse_updates BEFORE UPDATE ON user_global_permissions FOR EACH "
                                    "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'update refused'"
                                  : "CREATE TRIGGER refuse_updates BEFORE UPDATE ON user_global_permissions BEGIN "
                                    "SELECT RAISE(ABORT, 'update refused'); END")
                  .has_value());
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  auto open = [&] {
    // The variables stay set until the lambda returns, which covers the whole opening; each call
    // sets them anew.
    ScopedEnv env{{"TOLVANE_DB_DRIVER", std::string(database().driverName())}, {"TOLVANE_DB_DSN", database().dsn()}};
    return openUserStoreFromEnv();
  };
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  const std::string prefix = fmt::format("migrate {} domain access level backfill: ", database().driverName());
  EXPECT_TRUE(refused.error().message().starts_with(prefix)) << refused.error().message();
  // The engine's own message must survive behind the prefix, which shows that the trigger and not
  // some other fault stopped the opening.
  EXPECT_NE(refused.error().message().find("update refused"), std::string::npos);

  // Asked through the test's own handle, as no store was opened. The table is there but holds no
  // flag at all, so this back-fill comes before any other step that stores one.
  auto flag = db->query(ctx, "SELECT meta_key FROM app_metadata");
  ASSERT_TRUE(flag.has_value());
  EXPECT_TRUE(flag->empty());
  // That this query works shows the column was added, and "read" shows the update did not stay: a
  // completed back-fill gives this user "write", as the last check confirms.
  EXPECT_EQ(db->queryRow(ctx, "SELECT domain_access_level FROM user_global_permissions WHERE user_id = 1")
                ->text(0)
                .value_or(""),
            "read");

  // The steps before it stay done; the next opening resumes.
  ASSERT_TRUE(db->exec(ctx, "DROP TRIGGER refuse_updates").has_value());
  // The same opening as before, with only the trigger gone. Had the flag been stored by the failed
  // attempt, the back-fill would be skipped here and user 1 would stay at "read".
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE((*opened)->metadata(ctx, kMetaDomainAccessLevelBackfill).value().has_value());
  EXPECT_EQ(db->queryRow(ctx, "SELECT domain_access_level FROM user_global_permissions WHERE user_id = 1")
                ->text(0)
                .value_or(""),
            "write");
  (*opened)->db->close();
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(SchemaTest);
// GoogleTest ties a TEST_P to the suite it names, so OldSchemaTest inherits the helpers of
// SchemaTest but not its tests, and each suite needs a line of its own to run.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(OldSchemaTest);
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(BackfillFailureTest);

}  // namespace
}  // namespace tolvane::test
