// Opening the store, its shared errors, the metadata table and the counts
// the start-up relies on.
#include "store/user_store.h"

#include <atomic>
#include <chrono>

#include "base/fsx/fsx.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/env.h"
#include "store/schema_internal.h"

namespace tolvane {

namespace sql = base::sql;
using base::Context;
using base::Error;
using base::Result;

Error normalizeStoreError(Error err) {
  const std::string lower = base::text::toLower(err.message());
  if (lower.find("unique constraint") != std::string::npos || lower.find("duplicate entry") != std::string::npos ||
      lower.find("is not unique") != std::string::npos) {
    return Error::wrap("record already exists: username, email, or project name is already in use",
                       storeDuplicateError());
  }
  return err;
}

namespace {

// The opening's one budget: connecting, the SQLite settings and the whole
// migration share it, so a server that stops answering cannot hold the
// start-up for longer.
constexpr auto kOpenTimeout = std::chrono::seconds(10);

constexpr std::string_view kDefaultSQLiteFile = "tolvane.db";
constexpr std::string_view kLegacySQLiteFile = "quendrill-manager.db";

std::atomic<SQLUserStore*> processStore{nullptr};

}  // namespace

Result<void> SQLUserStore::Ping(const Context& ctx) const {
  if (!db) return base::fail("user store is not initialized");
  return db->ping(ctx);
}

Result<std::optional<std::string>> SQLUserStore::metadata(const Context& ctx, std::string_view key) const {
  auto row = db->queryRow(ctx, "SELECT meta_value FROM app_metadata WHERE meta_key = ?", key);
  if (!row) {
    if (row.error().isOrWraps(sql::errNoRows)) return std::optional<std::string>();
    return base::fail(std::move(row.error()));
  }
  auto value = row->text(0);
  if (!value) return base::fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<void> setMetadataTx(const Context& ctx, sql::Tx& tx, std::string_view key, std::string_view value) {
  auto updated = tx.exec(ctx, "UPDATE app_metadata SET meta_value = ? WHERE meta_key = ?", value, key);
  if (!updated) return base::fail(std::move(updated.error()));
  if (updated->rowsAffected > 0) return {};
  // MySQL reports a row whose value did not change as unchanged: only a
  // missing key is inserted.
  auto n = store_internal::scanCount(tx.queryRow(ctx, "SELECT COUNT(*) FROM app_metadata WHERE meta_key = ?", key));
  if (!n) return base::fail(std::move(n.error()));
  if (*n > 0) return {};
  auto inserted = tx.exec(ctx, "INSERT INTO app_metadata (meta_key, meta_value) VALUES (?, ?)", key, value);
  if (!inserted) return base::fail(std::move(inserted.error()));
  return {};
}

Result<void> SQLUserStore::setMetadata(const Context& ctx, std::string_view key, std::string_view value) const {
  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto r = setMetadataTx(ctx, *tx, key, value); !r) return r;
  return tx->commit();
}

Result<int64_t> SQLUserStore::userCount(const Context& ctx) const {
  return store_internal::scanCount(db->queryRow(ctx, "SELECT COUNT(*) FROM users"));
}

Result<bool> SQLUserStore::hasEnabledAdmin(const Context& ctx) const {
  // Only the role admin counts, whatever another role's permissions are.
  auto n = store_internal::scanCount(
      db->queryRow(ctx, "SELECT COUNT(*) FROM users WHERE enabled = ? AND LOWER(role) = 'admin'", true));
  if (!n) return base::fail(std::move(n.error()));
  return *n > 0;
}

std::string defaultSQLiteDSN() {
  const std::string current(kDefaultSQLiteFile);
  const std::string legacy(kLegacySQLiteFile);
  if (base::fsx::stat(current) || !base::fsx::stat(legacy)) return current;
  base::log::printf(
      "startup: using the existing {} database. The default filename is now {} \u2014 rename the file (with the "
      "service stopped) or set TOLVANE_DB_DSN={} to silence this.",
      legacy, current, legacy);
  return legacy;
}

Result<std::unique_ptr<SQLUserStore>> openUserStoreFromEnv() {
  const std::string driverSetting = base::text::toLower(envString("TOLVANE_DB_DRIVER", "sqlite"));
  std::string dsn = envString("TOLVANE_DB_DSN", "");

  sql::Driver engine;
  sql::PoolOptions pool;
  if (driverSetting == "mysql") {
    if (dsn.empty()) return base::fail("TOLVANE_DB_DSN is required when TOLVANE_DB_DRIVER=mysql");
    if (dsn.find("parseTime=") == std::string::npos) {
      dsn += dsn.find('?') != std::string::npos ? "&parseTime=true" : "?parseTime=true";
    }
    engine = sql::Driver::MySQL;
    pool = sql::PoolOptions{20, 5, std::chrono::minutes(30)};
  } else if (driverSetting == "sqlite" || driverSetting == "sqlite3") {
    if (dsn.empty()) dsn = defaultSQLiteDSN();
    if (!dsn.starts_with("file:") && dsn != ":memory:") {
      const std::string dir = base::path::dir(dsn);
      if (dir != ".") {
        if (auto made = base::fsx::mkdirAll(dir, 0700); !made) {
          return base::fail(Error::wrapPrefix("create SQLite directory", std::move(made.error())));
        }
      }
    }
    engine = sql::Driver::SQLite;
    pool = sql::PoolOptions{1, 1, base::Duration::zero()};
  } else {
    return base::fail(fmt::format("unsupported TOLVANE_DB_DRIVER {}; use sqlite or mysql",
                                  base::text::quote(driverSetting)));
  }
  const std::string_view name = sql::driverName(engine);

  auto handle = sql::DB::open(engine, std::move(dsn), pool);
  if (!handle) return base::fail(Error::wrapPrefix(fmt::format("open {} database", name), std::move(handle.error())));
  std::shared_ptr<sql::DB> db = std::move(*handle);

  auto [ctx, cancel] = base::withTimeout(Context::background(), kOpenTimeout);
  base::Defer release(cancel);

  if (auto pinged = db->ping(ctx); !pinged) {
    db->close();
    return base::fail(Error::wrapPrefix(fmt::format("connect to {} database", name), std::move(pinged.error())));
  }
  auto store = std::make_unique<SQLUserStore>(db, std::string(name));
  if (engine == sql::Driver::SQLite) {
    // With write-ahead logging, NORMAL syncs the log at checkpoints rather
    // than at every commit: a commit still survives the console being
    // killed, and only a crash of the machine itself can take back the last
    // few, never leaving the file inconsistent. FULL costs one disk flush
    // per statement (milliseconds each), which a tick starting many task
    // runs, each a few commits, cannot afford.
    for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000",
                                    "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
      if (auto r = db->exec(ctx, pragma); !r) {
        db->close();
        return base::fail(Error::wrapPrefix("configure SQLite", std::move(r.error())));
      }
    }
  }
  if (auto migrated = store->migrate(ctx); !migrated) {
    db->close();
    return base::fail(std::move(migrated.error()));
  }
  return store;
}

namespace store_internal {

std::string metadataTimestamp() { return base::text::formatSQLTime(std::chrono::system_clock::now()); }

Result<int64_t> scanCount(Result<sql::Row> row) {
  if (!row) return base::fail(std::move(row.error()));
  return row->int64(0);
}

}  // namespace store_internal

SQLUserStore* userStore() { return processStore.load(std::memory_order_acquire); }

void setUserStore(std::unique_ptr<SQLUserStore> store) {
  // The replaced store is never freed: handlers and background work may hold
  // its pointer until the process ends.
  (void)exchangeUserStore(std::move(store)).release();
}

std::unique_ptr<SQLUserStore> exchangeUserStore(std::unique_ptr<SQLUserStore> store) {
  return std::unique_ptr<SQLUserStore>(processStore.exchange(store.release(), std::memory_order_acq_rel));
}

}  // namespace tolvane
