// The seam between the pool and the two engines. Not for use outside
// src/base/sql.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/sql/mysql_dsn.h"
#include "base/sql/sql.h"

namespace tolvane::base::sql::internal {

// One engine connection. Used by one thread at a time (the pool hands it
// out); only the cancellation path of a running call touches it from another.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                                  std::span<const Value> params) = 0;
  // Reads at most `maxRows` rows (0: all).
  virtual Result<Rows> query(const Context& ctx, std::string_view sql,
                             std::span<const Value> params, std::size_t maxRows) = 0;
  virtual Result<void> ping(const Context& ctx) = 0;
  // True while the connection is inside a transaction, as the engine sees it.
  virtual bool inTransaction() = 0;

  // Cheap check, before reuse, that the peer has not closed an idle
  // connection (so a statement is never sent into a dead one).
  virtual bool alive() { return true; }

  // Set when the connection must not be used again (its protocol state is
  // unknown after an interrupted call, or the server went away). Never set
  // on SQLite's connection, which lives as long as its handle.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  Clock::time_point createdAt() const { return createdAt_; }

 protected:
  bool broken_ = false;
  Clock::time_point createdAt_ = Clock::now();
};

Result<std::unique_ptr<Conn>> openSQLiteConn(const Context& ctx, const std::string& dsn);
Result<std::unique_ptr<Conn>> openMySQLConn(const Context& ctx, const MySQLConfig& cfg);

// Shared error texts.
Error noRowsError();
Error txDoneError();
// "sql: expected N arguments, got M".
Error argCountError(std::size_t expected, std::size_t got);
// "sql: converting argument $N type: uint64 values with high bit set are not supported".
Error unsignedOverflowError(std::size_t index);

}  // namespace tolvane::base::sql::internal
