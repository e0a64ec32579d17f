// Brings a database written by any earlier release to the current schema.
// Every step may run any number of times: adding a column that exists counts
// as success, and a back-fill either runs only in the opening that added its
// column or is guarded by a metadata flag written in the same transaction.
// A database only ever moves forward.
#include <string>
#include <string_view>

#include "base/text/strings.h"
#include "store/project_docker_images.h"
#include "store/schema_internal.h"

namespace tolvane {

using base::Context;
using base::Error;
using base::Result;

namespace store_internal {

namespace {

// One column definition in both dialects.
struct ColumnDef {
  std::string_view column;
  std::string_view sqlite;
  std::string_view mysql;
};

std::string_view definition(const SQLUserStore& store, const ColumnDef& def) {
  return store.isMySQL() ? def.mysql : def.sqlite;
}

// Adds a column; true when it was added, false when it was already there.
// Table and column come from the fixed definitions below, never from input.
Result<bool> addColumn(const Context& ctx, const SQLUserStore& store, std::string_view table,
                       const ColumnDef& def) {
  const std::string statement =
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, def.column, definition(store, def));
  auto r = store.db->exec(ctx, statement);
  if (r) return true;
  const std::string lower = base::text::toLower(r.error().message());
  if (lower.find("duplicate column") != std::string::npos || lower.find("already exists") != std::string::npos) {
    return false;
  }
  return base::fail(std::move(r.error()));
}

Result<void> addColumnIfMissing(const Context& ctx, const SQLUserStore& store, std::string_view table,
                                const ColumnDef& def) {
  auto r = addColumn(ctx, store, table, def);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// Runs `updates` and sets `flag`, all in one transaction, unless the flag is
// already there. The flag is read (and its row released) before the
// transaction begins: with SQLite's single connection a read through the
// handle would otherwise wait for the transaction that holds it.
Result<void> backfillOnce(const Context& ctx, const SQLUserStore& store, std::string_view flag,
                          std::initializer_list<std::string_view> updates) {
  auto present = store.metadata(ctx, flag);
  if (!present) return base::fail(std::move(present.error()));
  if (present->has_value()) return {};
  auto tx = store.db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  for (std::string_view update : updates) {
    if (auto r = tx->exec(ctx, update); !r) return base::fail(std::move(r.error()));
  }
  if (auto r = setMetadataTx(ctx, *tx, flag, metadataTimestamp()); !r) return r;
  return tx->commit();
}

Error stepError(const SQLUserStore& store, std::string_view what, Error cause) {
  return Error::wrapPrefix(fmt::format("migrate {} {}", dialectName(store), what), std::move(cause));
}

// The columns that later releases added, with the definitions they are added
// with. Most equal those of the creating statements; `terminal_access` is the
// exception (an older database that gains it keeps the default 'none').
constexpr ColumnDef kFileAccess{"file_access", "TEXT NOT NULL DEFAULT 'read'", "VARCHAR(16) NOT NULL DEFAULT 'read'"};
constexpr ColumnDef kDomainAccessMode{"domain_access_mode", "TEXT NOT NULL DEFAULT 'none'",
                                      "VARCHAR(16) NOT NULL DEFAULT 'none'"};
constexpr ColumnDef kDomainAccessLevel{"domain_access_level", "TEXT NOT NULL DEFAULT 'read'",
                                       "VARCHAR(16) NOT NULL DEFAULT 'read'"};
constexpr ColumnDef kCapabilityColumns[] = {
    {"scheduler_access", "TEXT NOT NULL DEFAULT 'none'", "VARCHAR(16) NOT NULL DEFAULT 'none'"},
    {"daemon_access", "TEXT NOT NULL DEFAULT 'none'", "VARCHAR(16) NOT NULL DEFAULT 'none'"},
    {"operations_access", "TEXT NOT NULL DEFAULT 'none'", "VARCHAR(16) NOT NULL DEFAULT 'none'"},
    {"reports_access", "TEXT NOT NULL DEFAULT 'none'", "VARCHAR(16) NOT NULL DEFAULT 'none'"},
    {"terminal_access", "TEXT NOT NULL DEFAULT 'none'", "VARCHAR(16) NOT NULL DEFAULT 'none'"},
};
constexpr ColumnDef kOperationsAccessColumns[] = {
    {"files_access", "TEXT NOT NULL DEFAULT 'read'", "VARCHAR(16) NOT NULL DEFAULT 'read'"},
    {"terminal_allow_set", "INTEGER NOT NULL DEFAULT 0", "BOOLEAN NOT NULL DEFAULT FALSE"},
    {"terminal_deny_set", "INTEGER NOT NULL DEFAULT 0", "BOOLEAN NOT NULL DEFAULT FALSE"},
};
constexpr ColumnDef kActiveBranch{"active_branch", "TEXT NOT NULL DEFAULT ''", "VARCHAR(255) NOT NULL DEFAULT ''"};
constexpr ColumnDef kComposeAutoStart{"compose_auto_start", "INTEGER NOT NULL DEFAULT 0",
                                      "BOOLEAN NOT NULL DEFAULT FALSE"};
constexpr ColumnDef kAutopullAccess{"autopull_access", "TEXT NOT NULL DEFAULT 'none'",
                                    "VARCHAR(16) NOT NULL DEFAULT 'none'"};
constexpr ColumnDef kAutoPull{"auto_pull", "INTEGER NOT NULL DEFAULT 0", "BOOLEAN NOT NULL DEFAULT FALSE"};
constexpr ColumnDef kAutoPullEnabledBy{"auto_pull_enabled_by", "TEXT NOT NULL DEFAULT ''",
                                       "VARCHAR(191) NOT NULL DEFAULT ''"};
constexpr ColumnDef kVolumeAccess{"volume_access", "TEXT NOT NULL DEFAULT 'none'",
                                  "VARCHAR(16) NOT NULL DEFAULT 'none'"};
constexpr ColumnDef kAutoDeployColumns[] = {
    {"auto_deploy", "INTEGER NOT NULL DEFAULT 0", "BOOLEAN NOT NULL DEFAULT FALSE"},
    {"auto_deploy_mode", "TEXT NOT NULL DEFAULT 'auto'", "VARCHAR(16) NOT NULL DEFAULT 'auto'"},
    {"auto_deploy_script", "TEXT NOT NULL DEFAULT ''", "VARCHAR(1024) NOT NULL DEFAULT ''"},
    {"auto_deploy_notify_emails", "TEXT NOT NULL DEFAULT ''", "TEXT NULL"},
    {"auto_deploy_last_commit", "TEXT NOT NULL DEFAULT ''", "VARCHAR(64) NOT NULL DEFAULT ''"},
};
constexpr ColumnDef kDaemonExecutionColumns[] = {
    {"source_type", "TEXT NOT NULL DEFAULT ''", "VARCHAR(16) NOT NULL DEFAULT ''"},
    {"target_kind", "TEXT NOT NULL DEFAULT ''", "VARCHAR(16) NOT NULL DEFAULT ''"},
    {"executable_path", "TEXT NOT NULL DEFAULT ''", "VARCHAR(2048) NOT NULL DEFAULT ''"},
    {"arguments_json", "TEXT NOT NULL DEFAULT '[]'", "TEXT NULL"},
    {"working_directory", "TEXT NOT NULL DEFAULT ''", "VARCHAR(2048) NOT NULL DEFAULT ''"},
};
constexpr ColumnDef kNotificationConfig{"notification_config", "TEXT NOT NULL DEFAULT ''", "TEXT NULL"};
constexpr ColumnDef kJobRunAuditColumns[] = {
    {"command", "TEXT NOT NULL DEFAULT ''", "TEXT NULL"},
    {"host", "TEXT NOT NULL DEFAULT ''", "VARCHAR(255) NOT NULL DEFAULT ''"},
};

// Existing assignments get file write access exactly when their overall
// access is write.
Result<void> ensureProjectFileAccessColumn(const Context& ctx, const SQLUserStore& store) {
  auto added = addColumn(ctx, store, "user_project_permissions", kFileAccess);
  if (!added) return base::fail(std::move(added.error()));
  if (!*added) return {};
  auto r = store.db->exec(ctx,
                          "UPDATE user_project_permissions SET file_access = CASE WHEN global_access = 'write' THEN "
                          "'write' ELSE 'read' END");
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// Domain grants made before the level existed allowed writing.
Result<void> backfillDomainAccessLevelForExistingGrants(const Context& ctx, const SQLUserStore& store) {
  return backfillOnce(ctx, store, kMetaDomainAccessLevelBackfill,
                      {"UPDATE user_global_permissions SET domain_access_level = 'write' WHERE domain_access_mode IN "
                       "('all', 'assigned') AND domain_access_level = 'read'"});
}

Result<void> ensureCapabilityColumns(const Context& ctx, const SQLUserStore& store) {
  for (const ColumnDef& def : kCapabilityColumns) {
    if (auto r = addColumnIfMissing(ctx, store, "user_global_permissions", def); !r) return r;
  }
  return {};
}

// Everyone with a permissions row keeps a usable terminal, file write where
// any assignment granted it, and the personal-list flags where personal
// rules are stored.
Result<void> ensureOperationsAccess(const Context& ctx, const SQLUserStore& store) {
  for (const ColumnDef& def : kOperationsAccessColumns) {
    if (auto r = addColumnIfMissing(ctx, store, "user_global_permissions", def); !r) return r;
  }
  return backfillOnce(
      ctx, store, kMetaOperationsAccessV2,
      {"UPDATE user_global_permissions SET terminal_access = 'read' WHERE terminal_access IN ('', 'none')",
       "UPDATE user_global_permissions SET files_access = 'write' WHERE user_id IN (SELECT user_id FROM "
       "user_project_permissions WHERE file_access = 'write')",
       "UPDATE user_global_permissions SET terminal_allow_set = 1 WHERE user_id IN (SELECT user_id FROM "
       "user_terminal_command_allow)",
       "UPDATE user_global_permissions SET terminal_deny_set = 1 WHERE user_id IN (SELECT user_id FROM "
       "user_terminal_command_deny)"});
}

Result<void> backfillReportsAccessFromOperationsAccess(const Context& ctx, const SQLUserStore& store) {
  return backfillOnce(ctx, store, kMetaReportsAccessBackfill,
                      {"UPDATE user_global_permissions SET reports_access = 'read' WHERE operations_access = 'read' "
                       "AND reports_access = 'none'"});
}

// A project's work tree starts on its default branch.
Result<void> ensureProjectActiveBranchColumn(const Context& ctx, const SQLUserStore& store) {
  auto added = addColumn(ctx, store, "projects", kActiveBranch);
  if (!added) return base::fail(std::move(added.error()));
  if (!*added) return {};
  auto r = store.db->exec(ctx, "UPDATE projects SET active_branch = default_branch WHERE active_branch = ''");
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// Some steps name the column that failed.
Result<void> addColumnsNamed(const Context& ctx, const SQLUserStore& store, std::string_view table,
                             const ColumnDef& def) {
  if (auto r = addColumnIfMissing(ctx, store, table, def); !r) {
    return base::fail(Error::wrapPrefix(fmt::format("{}.{}", table, def.column), std::move(r.error())));
  }
  return {};
}

Result<void> ensureAutoPullColumns(const Context& ctx, const SQLUserStore& store) {
  if (auto r = addColumnsNamed(ctx, store, "user_global_permissions", kAutopullAccess); !r) return r;
  if (auto r = addColumnsNamed(ctx, store, "projects", kAutoPull); !r) return r;
  return addColumnsNamed(ctx, store, "projects", kAutoPullEnabledBy);
}

Result<void> ensureVolumeAccessColumn(const Context& ctx, const SQLUserStore& store) {
  return addColumnsNamed(ctx, store, "user_global_permissions", kVolumeAccess);
}

Result<void> ensureAutoDeployColumns(const Context& ctx, const SQLUserStore& store) {
  for (const ColumnDef& def : kAutoDeployColumns) {
    if (auto r = addColumnsNamed(ctx, store, "projects", def); !r) return r;
  }
  return {};
}

Result<void> ensureDaemonExecutionColumns(const Context& ctx, const SQLUserStore& store) {
  for (const ColumnDef& def : kDaemonExecutionColumns) {
    if (auto r = addColumnIfMissing(ctx, store, "daemons", def); !r) return r;
  }
  return {};
}

Result<void> ensureJobRunAuditColumns(const Context& ctx, const SQLUserStore& store) {
  for (const ColumnDef& def : kJobRunAuditColumns) {
    if (auto r = addColumnIfMissing(ctx, store, "job_runs", def); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> migrateSchema(const Context& ctx, const SQLUserStore& store) {
  using Step = Result<void> (*)(const Context&, const SQLUserStore&);
  struct Named {
    Step run;
    // Empty: the step's error is returned as it is.
    std::string_view what;
  };
  static constexpr Named kSteps[] = {
      {ensureProjectFileAccessColumn, "project file permissions"},
      {[](const Context& c, const SQLUserStore& s) {
         return addColumnIfMissing(c, s, "user_global_permissions", kDomainAccessMode);
       },
       "domain permissions"},
      {[](const Context& c, const SQLUserStore& s) {
         return addColumnIfMissing(c, s, "user_global_permissions", kDomainAccessLevel);
       },
       "domain access level"},
      {backfillDomainAccessLevelForExistingGrants, "domain access level backfill"},
      {ensureCapabilityColumns, "capability permissions"},
      {ensureOperationsAccess, ""},
      {backfillReportsAccessFromOperationsAccess, "reports capability backfill"},
      {ensureProjectActiveBranchColumn, "project active branch"},
      {[](const Context& c, const SQLUserStore& s) { return addColumnIfMissing(c, s, "projects", kComposeAutoStart); },
       "project compose auto-start"},
      {ensureAutoPullColumns, "auto-pull"},
      {ensureVolumeAccessColumn, "volume removal capability"},
      {ensureProjectDockerImagesTable, "project docker images"},
      {ensureAutoDeployColumns, "auto-deploy"},
      {ensureDaemonExecutionColumns, "daemon execution fields"},
      {[](const Context& c, const SQLUserStore& s) {
         return addColumnIfMissing(c, s, "task_schedules", kNotificationConfig);
       },
       "task notification config"},
      {ensureJobRunAuditColumns, "job run audit fields"},
  };
  for (const Named& step : kSteps) {
    if (auto r = step.run(ctx, store); !r) {
      if (step.what.empty()) return r;
      return base::fail(stepError(store, step.what, std::move(r.error())));
    }
  }
  return {};
}

}  // namespace store_internal

Result<void> SQLUserStore::migrate(const Context& ctx) const {
  if (auto r = store_internal::createTables(ctx, *this); !r) return r;
  return store_internal::migrateSchema(ctx, *this);
}

}  // namespace tolvane
