// The SQLite engine behind `Driver::SQLite`.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/sql/driver.h"

namespace tolvane::base::sql::internal {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Prepared statements are kept per SQL text: parsing costs more than running
// most of the console's statements.
constexpr std::size_t kStatementCacheSize = 128;

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> params) override {
    auto st = start(ctx, sql, params);
    if (!st) return fail(std::move(st.error()));
    sqlite3_stmt* stmt = *st;
    ExecResult res;
    if (stmt == nullptr) {
      res.lastInsertId = sqlite3_last_insert_rowid(db_);
      return res;
    }
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so a
    // statement that changes nothing (DDL, SELECT) would report a stale one.
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    int rc;
    {
      auto watch = interruptOn(ctx);
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) return fail(finishWithError(ctx, stmt, rc));
    if (sqlite3_total_changes64(db_) != before) res.rowsAffected = sqlite3_changes64(db_);
    res.lastInsertId = sqlite3_last_insert_rowid(db_);
    finish(stmt);
    return res;
  }

  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params,
                     std::size_t maxRows) override {
    auto st = start(ctx, sql, params);
    if (!st) return fail(std::move(st.error()));
    sqlite3_stmt* stmt = *st;
    if (stmt == nullptr) return Rows(std::make_shared<const Columns>(), {});
    int n = sqlite3_column_count(stmt);
    auto columns = std::make_shared<Columns>();
    columns->reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      columns->emplace_back(name ? name : "");
    }
    std::vector<Row> rows;
    int rc;
    {
      auto watch = interruptOn(ctx);
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<Cell> cells;
        cells.reserve(n);
        for (int i = 0; i < n; ++i) cells.push_back(readCell(stmt, i));
        rows.emplace_back(columns, std::move(cells));
        if (maxRows != 0 && rows.size() >= maxRows) {
          rc = SQLITE_DONE;
          break;
        }
      }
    }
    if (rc != SQLITE_DONE) return fail(finishWithError(ctx, stmt, rc));
    finish(stmt);
    return Rows(std::move(columns), std::move(rows));
  }

  Result<void> ping(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(std::move(*e));
    return {};
  }

  bool inTransaction() override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // The statement for `sql`, reset and bound; nullptr when the text holds no
  // statement at all (only blanks or comments).
  Result<sqlite3_stmt*> start(const Context& ctx, std::string_view sql,
                              std::span<const Value> params) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (*stmt == nullptr) {
      if (!params.empty()) return fail(argCountError(0, params.size()));
      return nullptr;
    }
    if (auto r = bind(*stmt, params); !r) {
      finish(*stmt);
      return fail(std::move(r.error()));
    }
    return *stmt;
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(engineError(rc));
    if (stmt == nullptr) return nullptr;
    // One statement per call, as on MySQL (multi-statements off there): a
    // second statement in the text is refused, not silently run or dropped.
    std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (used < sql.size()) {
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(sql.size() - used), 0, &next, nullptr);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) {
        sqlite3_finalize(stmt);
        return fail("sql: the statement text holds more than one statement");
      }
    }
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [text, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  Result<void> bind(sqlite3_stmt* stmt, std::span<const Value> params) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(want) != params.size()) {
      return fail(argCountError(static_cast<std::size_t>(want), params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const Value::Storage& v = params[i].storage();
      int rc = SQLITE_OK;
      // SQLITE_STATIC: the parameters outlive the statement's run, which ends
      // (and clears its bindings) before this call returns.
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, idx, *d);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto* b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int64(stmt, idx, *b ? 1 : 0);
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        // A null pointer would bind NULL: an empty blob is still a blob.
        rc = bytes->empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                            : sqlite3_bind_blob64(stmt, idx, bytes->data(), bytes->size(), SQLITE_STATIC);
      } else if (std::holds_alternative<UnsignedOverflow>(v)) {
        return fail(unsignedOverflowError(i));
      } else {
        rc = sqlite3_bind_null(stmt, idx);
      }
      if (rc != SQLITE_OK) return fail(engineError(rc));
    }
    return {};
  }

  static Cell readCell(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: return Cell(std::in_place_type<std::int64_t>, sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT: return Cell(std::in_place_type<double>, sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        return Cell(std::in_place_type<std::string>, p ? p : "", p ? static_cast<std::size_t>(len) : 0);
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        return Cell(std::in_place_type<Bytes>, p, p + (p ? len : 0));
      }
      default: return Cell();
    }
  }

  // Interrupts the running statement when the context ends. The registration
  // ends before the statement is reset, so a late interrupt cannot leak into
  // the next statement.
  DoneRegistration interruptOn(const Context& ctx) {
    sqlite3* db = db_;
    return ctx.onDone([db] { sqlite3_interrupt(db); });
  }

  void finish(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  Error finishWithError(const Context& ctx, sqlite3_stmt* stmt, int rc) {
    int code = sqlite3_extended_errcode(db_);
    std::string text = sqlite3_errmsg(db_);
    finish(stmt);
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (auto e = ctx.err()) return std::move(*e);
    }
    return engineError(code, std::move(text));
  }

  Error engineError(int rc) {
    int code = sqlite3_extended_errcode(db_);
    return engineError(code != SQLITE_OK ? code : rc, sqlite3_errmsg(db_));
  }

  static Error engineError(int code, std::string text) {
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return Error(errUniqueViolation, std::move(text));
    }
    return Error(std::move(text));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache_;
};

// Creates a database file that SQLite would create, readable and writable
// by the owner only: it holds password hashes, and SQLite would make it
// readable by every local account under the usual umask. SQLite gives its
// -wal and -shm files the mode of the database file, so they follow. A
// failure here also names its real cause ("permission denied" for a folder
// the process may not write into), where SQLite would fall back to a
// read-only open and report that the file does not exist. An existing file
// is left as it is; URIs and in-memory databases are SQLite's own business.
Result<void> createPrivateDatabaseFile(const std::string& dsn) {
  if (dsn.empty() || dsn == ":memory:" || dsn.starts_with("file:")) return {};
  const int fd = ::open(dsn.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(Error::lastErrno("open", dsn));
}

}  // namespace

Result<std::unique_ptr<Conn>> openSQLiteConn(const Context& ctx, const std::string& dsn) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  if (auto created = createPrivateDatabaseFile(dsn); !created) return fail(std::move(created.error()));
  sqlite3* db = nullptr;
  // NOMUTEX: the handle's pool already serialises every call on this
  // connection; sqlite3_interrupt needs no lock.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int sysErr = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    if (sysErr != 0) return fail(Error::fromErrno(text, "", sysErr));
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new SQLiteConn(db));
}

}  // namespace tolvane::base::sql::internal
