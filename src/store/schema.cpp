// The tables of every subsystem, as a new database gets them. The columns
// that later releases added are left to the migrations, which bring new and
// old databases to the same schema.
#include <array>
#include <string_view>

#include "store/schema_internal.h"

namespace tolvane::store_internal {
namespace {

// SQLite: references are unnamed, indexes are statements of their own, and
// "COLLATE NOCASE" makes names unique without regard to letter case.
constexpr std::array<std::string_view, 20> kSQLiteSchema = {
    "CREATE TABLE IF NOT EXISTS app_metadata ("
    "meta_key TEXT PRIMARY KEY, "
    "meta_value TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS users ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "password_hash TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "email TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE TABLE IF NOT EXISTS projects ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_name TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "git_repo TEXT NOT NULL, "
    "default_branch TEXT NOT NULL DEFAULT '', "
    "active_branch TEXT NOT NULL DEFAULT '', "
    "compose_auto_start INTEGER NOT NULL DEFAULT 0, "
    "auto_pull INTEGER NOT NULL DEFAULT 0, "
    "auto_pull_enabled_by TEXT NOT NULL DEFAULT '', "
    "auto_deploy INTEGER NOT NULL DEFAULT 0, "
    "auto_deploy_mode TEXT NOT NULL DEFAULT 'auto', "
    "auto_deploy_script TEXT NOT NULL DEFAULT '', "
    "auto_deploy_notify_emails TEXT NOT NULL DEFAULT '', "
    "auto_deploy_last_commit TEXT NOT NULL DEFAULT '', "
    "project_root_path TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE TABLE IF NOT EXISTS user_projects ("
    "user_id INTEGER NOT NULL, "
    "project_id INTEGER NOT NULL, "
    "PRIMARY KEY (user_id, project_id), "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE, "
    "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS user_project_permissions ("
    "user_id INTEGER NOT NULL, "
    "project_id INTEGER NOT NULL, "
    "global_access TEXT NOT NULL DEFAULT 'read', "
    "file_access TEXT NOT NULL DEFAULT 'read', "
    "git_access TEXT NOT NULL DEFAULT 'none', "
    "docker_access TEXT NOT NULL DEFAULT 'none', "
    "PRIMARY KEY (user_id, project_id), "
    "FOREIGN KEY (user_id, project_id) REFERENCES user_projects(user_id, project_id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS user_global_permissions ("
    "user_id INTEGER PRIMARY KEY, "
    "aws_whitelist_enabled INTEGER NOT NULL DEFAULT 0, "
    "domain_access_mode TEXT NOT NULL DEFAULT 'none', "
    "scheduler_access TEXT NOT NULL DEFAULT 'none', "
    "daemon_access TEXT NOT NULL DEFAULT 'none', "
    "operations_access TEXT NOT NULL DEFAULT 'none', "
    "reports_access TEXT NOT NULL DEFAULT 'none', "
    "terminal_access TEXT NOT NULL DEFAULT 'read', "
    "autopull_access TEXT NOT NULL DEFAULT 'none', "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS user_domains ("
    "user_id INTEGER NOT NULL, "
    "domain TEXT NOT NULL COLLATE NOCASE, "
    "PRIMARY KEY (user_id, domain), "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS user_terminal_command_allow ("
    "user_id INTEGER NOT NULL, "
    "command TEXT NOT NULL, "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS user_terminal_command_deny ("
    "user_id INTEGER NOT NULL, "
    "command TEXT NOT NULL, "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS task_schedules ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', "
    "target_type TEXT NOT NULL, "
    "target_config TEXT NOT NULL, "
    "schedule_type TEXT NOT NULL, "
    "schedule_config TEXT NOT NULL, "
    "timeout_seconds INTEGER NOT NULL DEFAULT 300, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "next_run_at TEXT, "
    "last_run_at TEXT, "
    "created_by TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE INDEX IF NOT EXISTS idx_task_schedules_next_run ON task_schedules(enabled, next_run_at)",

    "CREATE TABLE IF NOT EXISTS job_runs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "task_id INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "triggered_by TEXT NOT NULL, "
    "triggered_by_user TEXT NOT NULL DEFAULT '', "
    "started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "finished_at TEXT, "
    "execution_time_ms INTEGER, "
    "exit_code INTEGER, "
    "stdout TEXT NOT NULL DEFAULT '', "
    "stderr TEXT NOT NULL DEFAULT '', "
    "truncated INTEGER NOT NULL DEFAULT 0, "
    "FOREIGN KEY (task_id) REFERENCES task_schedules(id) ON DELETE CASCADE)",

    "CREATE INDEX IF NOT EXISTS idx_job_runs_task ON job_runs(task_id, started_at)",

    "CREATE TABLE IF NOT EXISTS daemons ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', "
    "unit_name TEXT NOT NULL UNIQUE, "
    "source_type TEXT NOT NULL DEFAULT '', "
    "target_kind TEXT NOT NULL DEFAULT '', "
    "executable_path TEXT NOT NULL DEFAULT '', "
    "arguments_json TEXT NOT NULL DEFAULT '[]', "
    "working_directory TEXT NOT NULL DEFAULT '', "
    "managed INTEGER NOT NULL DEFAULT 1, "
    "created_by TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "actor TEXT NOT NULL, "
    "actor_role TEXT NOT NULL DEFAULT '', "
    "action TEXT NOT NULL, "
    "resource_type TEXT NOT NULL DEFAULT '', "
    "resource_id TEXT NOT NULL DEFAULT '', "
    "method TEXT NOT NULL DEFAULT '', "
    "path TEXT NOT NULL DEFAULT '', "
    "status_code INTEGER, "
    "detail TEXT NOT NULL DEFAULT '', "
    "ip_address TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log(created_at)",

    "CREATE TABLE IF NOT EXISTS operations_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "occurred_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "resource_type TEXT NOT NULL, "
    "resource_id INTEGER NOT NULL, "
    "resource_name TEXT NOT NULL DEFAULT '', "
    "event_type TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT '', "
    "trigger_type TEXT NOT NULL DEFAULT '', "
    "actor TEXT NOT NULL DEFAULT '', "
    "command TEXT NOT NULL DEFAULT '', "
    "exit_code INTEGER, "
    "duration_ms INTEGER, "
    "run_id INTEGER, "
    "host TEXT NOT NULL DEFAULT '', "
    "detail TEXT NOT NULL DEFAULT '')",

    "CREATE INDEX IF NOT EXISTS idx_operations_events_time ON operations_events(occurred_at)",

    "CREATE INDEX IF NOT EXISTS idx_operations_events_resource ON operations_events(resource_type, resource_id, "
    "occurred_at)",

    "CREATE TABLE IF NOT EXISTS operations_daily_reports ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "report_date TEXT NOT NULL UNIQUE, "
    "timezone TEXT NOT NULL DEFAULT 'UTC', "
    "generated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "host TEXT NOT NULL DEFAULT '', "
    "summary TEXT NOT NULL)",
};

// The options close every MySQL table statement. A macro is used because adjacent string literals
// join into one, which a constexpr variable could not do. InnoDB is needed for the foreign keys:
// an engine such as MyISAM parses them and drops them, and the cascades with them. utf8mb4 takes
// up to four bytes a character, so an index on VARCHAR(191) spans 191 * 4 = 764 bytes, and the
// unique email of 320 spans 1280, within InnoDB's 3072-byte limit for DYNAMIC rows but over the
// 767 of older row formats. The collation covers every text column, not just the unique ones.
#define TOLVANE_MYSQL_TABLE_OPTIONS " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"

// MySQL: named references, indexes inside their tables, and the table
// collation (case-insensitive) for the unique names.
constexpr std::array<std::string_view, 15> kMySQLSchema = {
    "CREATE TABLE IF NOT EXISTS app_metadata ("
    "meta_key VARCHAR(191) PRIMARY KEY, "
    "meta_value TEXT NOT NULL)" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS users ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "username VARCHAR(191) NOT NULL UNIQUE, "
    "password_hash VARCHAR(255) NOT NULL, "
    "role VARCHAR(64) NOT NULL, "
    "email VARCHAR(320) NOT NULL UNIQUE, "
    "enabled BOOLEAN NOT NULL DEFAULT TRUE, "
    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS projects ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "project_name VARCHAR(191) NOT NULL UNIQUE, "
    "git_repo VARCHAR(2048) NOT NULL, "
    "default_branch VARCHAR(255) NOT NULL DEFAULT '', "
    "active_branch VARCHAR(255) NOT NULL DEFAULT '', "
    "compose_auto_start BOOLEAN NOT NULL DEFAULT FALSE, "
    "auto_pull BOOLEAN NOT NULL DEFAULT FALSE, "
    "auto_pull_enabled_by VARCHAR(191) NOT NULL DEFAULT '', "
    "auto_deploy BOOLEAN NOT NULL DEFAULT FALSE, "
    "auto_deploy_mode VARCHAR(16) NOT NULL DEFAULT 'auto', "
    "auto_deploy_script VARCHAR(1024) NOT NULL DEFAULT '', "
    "auto_deploy_notify_emails TEXT NULL, "
    "auto_deploy_last_commit VARCHAR(64) NOT NULL DEFAULT '', "
    "project_root_path VARCHAR(2048) NOT NULL, "
    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_projects ("
    "user_id BIGINT NOT NULL, "
    "project_id BIGINT NOT NULL, "
    "PRIMARY KEY (user_id, project_id), "
    "CONSTRAINT fk_user_projects_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE, "
    "CONSTRAINT fk_user_projects_project FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_project_permissions ("
    "user_id BIGINT NOT NULL, "
    "project_id BIGINT NOT NULL, "
    "global_access VARCHAR(16) NOT NULL DEFAULT 'read', "
    "file_access VARCHAR(16) NOT NULL DEFAULT 'read', "
    "git_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "docker_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "PRIMARY KEY (user_id, project_id), "
    "CONSTRAINT fk_user_project_permissions_assignment FOREIGN KEY (user_id, project_id) "
    "REFERENCES user_projects(user_id, project_id) ON DELETE CASCADE)" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_global_permissions ("
    "user_id BIGINT NOT NULL PRIMARY KEY, "
    "aws_whitelist_enabled BOOLEAN NOT NULL DEFAULT FALSE, "
    "domain_access_mode VARCHAR(16) NOT NULL DEFAULT 'none', "
    "scheduler_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "daemon_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "operations_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "reports_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "terminal_access VARCHAR(16) NOT NULL DEFAULT 'read', "
    "autopull_access VARCHAR(16) NOT NULL DEFAULT 'none', "
    "CONSTRAINT fk_user_global_permissions_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_domains ("
    "user_id BIGINT NOT NULL, "
    "domain VARCHAR(253) NOT NULL, "
    "PRIMARY KEY (user_id, domain), "
    "CONSTRAINT fk_user_domains_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_terminal_command_allow ("
    "user_id BIGINT NOT NULL, "
    "command TEXT NOT NULL, "
    "CONSTRAINT fk_user_terminal_command_allow_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS user_terminal_command_deny ("
    "user_id BIGINT NOT NULL, "
    "command TEXT NOT NULL, "
    "CONSTRAINT fk_user_terminal_command_deny_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS task_schedules ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "name VARCHAR(255) NOT NULL, "
    "description TEXT NOT NULL, "
    "target_type VARCHAR(16) NOT NULL, "
    "target_config TEXT NOT NULL, "
    "schedule_type VARCHAR(16) NOT NULL, "
    "schedule_config TEXT NOT NULL, "
    "timeout_seconds INT NOT NULL DEFAULT 300, "
    "enabled BOOLEAN NOT NULL DEFAULT TRUE, "
    "next_run_at TIMESTAMP NULL, "
    "last_run_at TIMESTAMP NULL, "
    "created_by VARCHAR(191) NOT NULL, "
    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "INDEX idx_task_schedules_next_run (enabled, next_run_at))" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS job_runs ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "task_id BIGINT NOT NULL, "
    "status VARCHAR(16) NOT NULL, "
    "triggered_by VARCHAR(16) NOT NULL, "
    "triggered_by_user VARCHAR(191) NOT NULL DEFAULT '', "
    "started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "finished_at TIMESTAMP NULL, "
    "execution_time_ms BIGINT NULL, "
    "exit_code INT NULL, "
    "stdout MEDIUMTEXT NOT NULL, "
    "stderr MEDIUMTEXT NOT NULL, "
    "truncated BOOLEAN NOT NULL DEFAULT FALSE, "
    "CONSTRAINT fk_job_runs_task FOREIGN KEY (task_id) REFERENCES task_schedules(id) ON DELETE CASCADE, "
    "INDEX idx_job_runs_task (task_id, started_at))" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS daemons ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "name VARCHAR(255) NOT NULL, "
    "description TEXT NOT NULL, "
    "unit_name VARCHAR(255) NOT NULL UNIQUE, "
    "source_type VARCHAR(16) NOT NULL DEFAULT '', "
    "target_kind VARCHAR(16) NOT NULL DEFAULT '', "
    "executable_path VARCHAR(2048) NOT NULL DEFAULT '', "
    "arguments_json TEXT NULL, "
    "working_directory VARCHAR(2048) NOT NULL DEFAULT '', "
    "managed BOOLEAN NOT NULL DEFAULT TRUE, "
    "created_by VARCHAR(191) NOT NULL, "
    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"
    TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "actor VARCHAR(191) NOT NULL, "
    "actor_role VARCHAR(64) NOT NULL DEFAULT '', "
    "action VARCHAR(191) NOT NULL, "
    "resource_type VARCHAR(64) NOT NULL DEFAULT '', "
    "resource_id VARCHAR(191) NOT NULL DEFAULT '', "
    "method VARCHAR(16) NOT NULL DEFAULT '', "
    "path VARCHAR(2048) NOT NULL DEFAULT '', "
    "status_code INT NULL, "
    "detail TEXT NOT NULL, "
    "ip_address VARCHAR(64) NOT NULL DEFAULT '', "
    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "INDEX idx_audit_log_created (created_at))" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS operations_events ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "occurred_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "resource_type VARCHAR(16) NOT NULL, "
    "resource_id BIGINT NOT NULL, "
    "resource_name VARCHAR(255) NOT NULL DEFAULT '', "
    "event_type VARCHAR(64) NOT NULL, "
    "status VARCHAR(32) NOT NULL DEFAULT '', "
    "trigger_type VARCHAR(32) NOT NULL DEFAULT '', "
    "actor VARCHAR(191) NOT NULL DEFAULT '', "
    "command TEXT NULL, "
    "exit_code INT NULL, "
    "duration_ms BIGINT NULL, "
    "run_id BIGINT NULL, "
    "host VARCHAR(255) NOT NULL DEFAULT '', "
    "detail TEXT NULL, "
    "INDEX idx_operations_events_time (occurred_at), "
    "INDEX idx_operations_events_resource (resource_type, resource_id, occurred_at))" TOLVANE_MYSQL_TABLE_OPTIONS,

    "CREATE TABLE IF NOT EXISTS operations_daily_reports ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "report_date VARCHAR(10) NOT NULL UNIQUE, "
    "timezone VARCHAR(64) NOT NULL DEFAULT 'UTC', "
    "generated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "host VARCHAR(255) NOT NULL DEFAULT '', "
    "summary MEDIUMTEXT NOT NULL)" TOLVANE_MYSQL_TABLE_OPTIONS,
};

#undef TOLVANE_MYSQL_TABLE_OPTIONS

}  // namespace

// Runs on a new and on an old database alike: IF NOT EXISTS makes the statement for a table that
// is already there do nothing, even when its columns differ. A column or default changed in the
// lists therefore reaches new databases only, and an old one needs a step in migrateSchema as
// well. For example, user_global_permissions as made here gives terminal_access 'read' by default,
// while a table from before that column keeps the default its migration gave. Both lists make the
// same 15 tables, so a table or column added to one belongs in the other too.
base::Result<void> createTables(const base::Context& ctx, const SQLUserStore& store) {
  // Generic over the list because the two arrays differ in type, 20 statements against 15, and
  // `auto&` binds to either without copying it. The return type is spelled out because `return {}`
  // gives the compiler nothing to deduce it from. The array sizes matter when a statement is
  // added: one entry more than the size does not compile, while a size larger than the entries
  // leaves empty string_views at the end, which the loop would hand to exec. SQLite's 20 are 15
  // tables and 5 indexes; MySQL's indexes sit within its 15.
  auto run = [&](auto& statements) -> base::Result<void> {
    for (std::string_view statement : statements) {
      // One statement goes to exec at a time and no transaction is opened here, so a failure at
      // the third statement leaves the first two tables in place. The next run passes over them by
      // IF NOT EXISTS and goes on from there. An index in the SQLite list can name only columns
      // that its table's own CREATE TABLE has: a column that a migration adds is not yet there in
      // a new database at this point, and CREATE INDEX would fail.
      if (auto r = store.db->exec(ctx, statement); !r) {
        // Ends the lambda and, through the choice of list below, createTables itself, so later
        // statements are not tried. The prefix names the dialect and not the statement: a failure
        // in the SQLite list reads "migrate sqlite user database: " and then the error of exec, so
        // the table at fault has to be found from that text. dialectName asks the same
        // store.isMySQL() as the choice of list, which keeps the name in step with the statements
        // that ran. The error is moved out because `r` is not used again.
        return base::fail(
            base::Error::wrapPrefix(fmt::format("migrate {} user database", dialectName(store)), std::move(r.error())));
      }
    }
    // The empty value is success, reached only after every statement was accepted. It says that
    // the tables exist by name, not that they have all their columns: files_access and
    // volume_access of user_global_permissions, for example, are absent from both lists and are
    // left to migrateSchema. Code that runs between the two calls on a new database must not
    // select such columns.
    return {};
  };
  // Only the chosen list runs; MySQL's AUTO_INCREMENT and ENGINE clauses are syntax errors in
  // SQLite. The lists differ in ways that statements shared by both must allow for. MySQL takes no
  // plain literal default for TEXT, so in strict mode an insert into task_schedules must give a
  // description there, and arguments_json may be NULL where SQLite fills in '[]'. MySQL moves
  // updated_at by itself when a row changes; in SQLite the column has only its insert default, so
  // an UPDATE must set it. unit_name is compared without regard to case in MySQL, exactly in
  // SQLite.
  return store.isMySQL() ? run(kMySQLSchema) : run(kSQLiteSchema);
}

}  // namespace tolvane::store_internal
