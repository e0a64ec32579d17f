// One SQL interface over two engines: an embedded SQLite file and a MySQL
// (MariaDB) server.
//
// Statements use "?" placeholders in both dialects and every parameter is
// bound, never spliced into the text. Results are read fully into memory (the
// console's queries are bounded), so a `Rows` or `Row` holds no connection.
//
//   auto db = DB::open(Driver::SQLite, "data/tolvane.db", {});
//   auto row = (*db)->queryRow(ctx, "SELECT name FROM users WHERE id = ?", id);
//   if (!row) return fail(row.error());          // errNoRows when absent
//   auto name = row->text(0);
//
// Every call takes a `Context`: a statement still running when the context
// ends is interrupted and the call returns the context's error; waiting for a
// pooled connection is bounded the same way.
//
// SQLite: the handle owns exactly one connection for its whole life, so all
// work runs one statement at a time and per-connection settings (PRAGMAs) hold
// for good. A transaction keeps that connection until it ends: a statement sent
// through the handle meanwhile waits until its own context ends.
// MySQL: a pool of connections, each with its session time zone set to UTC.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::sql {

// The dialect of a database handle.
enum class Driver { SQLite, MySQL };

// "sqlite" or "mysql".
std::string_view driverName(Driver driver);

// QueryRow found nothing: "sql: no rows in result set".
extern const ErrorKind errNoRows;
// The engine refused a write that breaks a UNIQUE or PRIMARY KEY constraint.
// The error keeps the engine's own text ("UNIQUE constraint failed: users.username",
// "Error 1062 (23000): Duplicate entry 'x' for key 'y'").
extern const ErrorKind errUniqueViolation;
// A statement, commit or rollback on a transaction that has ended:
// "sql: transaction has already been committed or rolled back".
extern const ErrorKind errTxDone;

// Binary data: bound and read as a BLOB, never as text.
using Bytes = std::vector<std::uint8_t>;

namespace internal {
// An unsigned value above INT64_MAX: neither engine binds it as a signed
// integer, so binding it fails (carried to bind time because constructors
// cannot fail).
struct UnsignedOverflow {
  std::uint64_t value;
};
}  // namespace internal

// One statement parameter: NULL, a 64-bit integer, a double, text, a boolean
// (bound as 1 or 0 in both engines) or bytes. Builds implicitly from the usual
// C++ types; an empty `std::optional` or `nullptr` is NULL.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, bool, Bytes,
                               internal::UnsignedOverflow>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<std::uint64_t>(INT64_MAX)) {
        v_ = internal::UnsignedOverflow{v};
        return;
      }
    }
    v_ = static_cast<std::int64_t>(v);
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  // A null pointer is NULL rather than a crash.
  Value(const char* v) {
    if (v != nullptr) v_ = std::string(v);
  }
  Value(Bytes v) : v_(std::move(v)) {}
  template <class T>
    requires std::constructible_from<Value, T>
  Value(std::optional<T> v) {
    if (v) *this = Value(std::move(*v));
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// What a statement changed. `lastInsertId` is the engine's last generated row
// id on this connection (SQLite's rowid, MySQL's AUTO_INCREMENT value).
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

namespace internal {
// One column value as read: NULL, integer, real, text or bytes. MySQL date and
// time columns arrive as text ("2006-01-02 15:04:05"), DECIMAL as text.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using Columns = std::vector<std::string>;
}  // namespace internal

// One result row. Readers take a column index (from 0) or a column name and
// convert between kinds where the text allows it: integer text "12" reads as
// 12, an integer reads as text "12"; a value that does not convert, NULL read
// by a non-optional reader, or an unknown column is an error, never a crash.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const internal::Columns> columns, std::vector<internal::Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t columnCount() const { return cells_.size(); }
  // The column's name as the engine reports it; empty for an index out of range.
  std::string_view columnName(std::size_t i) const;
  // The index of the first column with this exact name.
  Result<std::size_t> columnIndex(std::string_view name) const;

  // True for NULL; false for an index out of range.
  bool isNull(std::size_t i) const;
  bool isNull(std::string_view name) const;

  Result<std::int64_t> int64(std::size_t i) const;
  Result<double> real(std::size_t i) const;
  // Text and bytes as they are; integers in decimal; reals in the shortest
  // text that reads back as the same value. Date-time columns come back
  // exactly as stored.
  Result<std::string> text(std::size_t i) const;
  // Accepts 0 and 1 (SQLite flags, MySQL BOOLEAN/TINYINT) and the texts
  // "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false",
  // "FALSE", "False".
  Result<bool> boolean(std::size_t i) const;
  Result<Bytes> bytes(std::size_t i) const;
  // As above, with NULL read as an empty optional.
  Result<std::optional<std::int64_t>> optionalInt64(std::size_t i) const;
  Result<std::optional<double>> optionalReal(std::size_t i) const;
  Result<std::optional<std::string>> optionalText(std::size_t i) const;
  Result<std::optional<bool>> optionalBoolean(std::size_t i) const;
  Result<std::optional<Bytes>> optionalBytes(std::size_t i) const;

  Result<std::int64_t> int64(std::string_view name) const;
  Result<double> real(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<Bytes> bytes(std::string_view name) const;
  Result<std::optional<std::int64_t>> optionalInt64(std::string_view name) const;
  Result<std::optional<double>> optionalReal(std::string_view name) const;
  Result<std::optional<std::string>> optionalText(std::string_view name) const;
  Result<std::optional<bool>> optionalBoolean(std::string_view name) const;
  Result<std::optional<Bytes>> optionalBytes(std::string_view name) const;

  // Reads every column, in order, into the given variables:
  // one variable per column, each std::int64_t, int, double, bool,
  // std::string, Bytes or a std::optional of one of them. Fails on a count
  // mismatch or on the first column that does not convert (the variables
  // before it are already set).
  template <class... T>
  Result<void> scan(T&... out) const {
    if (sizeof...(T) != cells_.size()) return fail(scanCountError(sizeof...(T)));
    std::size_t i = 0;
    Result<void> r;
    (void)(((r = scanInto(i++, out)), r.has_value()) && ...);
    return r;
  }

 private:
  Result<void> scanInto(std::size_t i, std::int64_t& out) const { return assign(int64(i), out); }
  Result<void> scanInto(std::size_t i, int& out) const;
  Result<void> scanInto(std::size_t i, double& out) const { return assign(real(i), out); }
  Result<void> scanInto(std::size_t i, bool& out) const { return assign(boolean(i), out); }
  Result<void> scanInto(std::size_t i, std::string& out) const { return assign(text(i), out); }
  Result<void> scanInto(std::size_t i, Bytes& out) const { return assign(bytes(i), out); }
  template <class T>
  Result<void> scanInto(std::size_t i, std::optional<T>& out) const {
    if (i < cells_.size() && isNull(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto r = scanInto(i, v);
    if (r) out = std::move(v);
    return r;
  }
  template <class T>
  static Result<void> assign(Result<T>&& r, T& out) {
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  Error scanCountError(std::size_t wanted) const;

  std::shared_ptr<const internal::Columns> columns_;
  std::vector<internal::Cell> cells_;
};

class Rows;
namespace internal {
Result<Row> firstRow(Result<Rows>&& rows);
}

// The rows of a query, in the order the engine returned them.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const internal::Columns> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

  // The result's columns, also when there are no rows.
  std::size_t columnCount() const { return columns_ ? columns_->size() : 0; }
  std::string_view columnName(std::size_t i) const;

 private:
  friend Result<Row> internal::firstRow(Result<Rows>&& rows);
  std::shared_ptr<const internal::Columns> columns_;
  std::vector<Row> rows_;
};

// Limits of the connection pool. SQLite ignores them: its handle always
// holds exactly one connection.
struct PoolOptions {
  int maxOpen = 0;          // connections open at once, in use or idle; 0: no limit
  int maxIdle = 2;          // idle connections kept for reuse; 0: none
  Duration maxLifetime{0};  // a connection this old is closed, not reused; 0: no limit
};

class Tx;

namespace internal {
struct DBState;
class Conn;
}  // namespace internal

// A database handle shared by every thread. Connections are made when a
// statement (or `ping`) first needs one, not by `open`.
class DB {
 public:
  // Checks the driver's data-source name and makes the handle; connects to
  // nothing yet. SQLite takes a file path, a "file:" URI or ":memory:"; MySQL
  // takes the form of mysql_dsn.h. Errors never quote a MySQL DSN (it
  // holds the password). A SQLite database file that does not exist yet is
  // created, on the first connection, with mode 0600 (its -wal and -shm
  // files follow it); when that fails the error names the file and the
  // system's reason ("open data/tolvane.db: permission denied").
  static Result<std::shared_ptr<DB>> open(Driver driver, std::string dsn,
                                          const PoolOptions& options = {});

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Driver driver() const;
  // "sqlite" or "mysql".
  std::string_view driverName() const { return sql::driverName(driver()); }

  // Makes (or reuses) a connection and checks that the database answers.
  Result<void> ping(const Context& ctx);

  // Runs one statement (more than one in the text is refused).
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return exec(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  // Runs one query and reads all its rows.
  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<Rows> query(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return query(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  // The first row of a query (the rest are not read); errNoRows when empty.
  Result<Row> queryRow(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<Row> queryRow(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return queryRow(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  // Starts a transaction on a connection of its own ("BEGIN IMMEDIATE" on
  // SQLite, so a writer waits for the lock up front instead of failing later
  // on a stale snapshot; "START TRANSACTION" on MySQL). Once `ctx` has ended,
  // `commit` refuses and rolls back.
  Result<Tx> begin(const Context& ctx);

  // Closes idle connections and refuses new work ("sql: database is closed");
  // connections in use close when they are given back. Idempotent.
  void close();

 private:
  explicit DB(std::shared_ptr<internal::DBState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::DBState> state_;
};

// A transaction: statements run on its connection until `commit` or
// `rollback`; the destructor rolls back unless it was committed. Movable, not
// copyable; use it from one thread at a time.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return exec(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<Rows> query(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return query(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  Result<Row> queryRow(const Context& ctx, std::string_view sql, std::span<const Value> params);
  template <class... A>
    requires(std::constructible_from<Value, A &&> && ...)
  Result<Row> queryRow(const Context& ctx, std::string_view sql, A&&... params) {
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(params))..., Value()};
    return queryRow(ctx, sql, std::span<const Value>(values, sizeof...(A)));
  }

  // Ends the transaction; a second call, or any call after `rollback`, fails
  // with errTxDone. Should the engine itself have rolled the transaction back
  // (a deadline interrupted a write, a deadlock), later statements and the
  // commit fail with errTxDone instead of running outside it.
  Result<void> commit();
  Result<void> rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<internal::DBState> db, std::unique_ptr<internal::Conn> conn, Context ctx);
  Result<internal::Conn*> active(const Context& ctx);
  void afterStatement(bool failed);
  Result<void> finish(bool commit);

  std::shared_ptr<internal::DBState> db_;
  std::unique_ptr<internal::Conn> conn_;
  Context ctx_;
};

}  // namespace tolvane::base::sql
