/*
 * Runs the SQL interface against real databases and pins down its results, its error texts and
 * what it does when contexts end or connections are lost. The parameterised suite runs each check
 * through the handle its base fixture supplies, with the dialect chosen at run time, so a test
 * often carries two DDL strings or two expected messages. MySQL decodes prepared and plain-text
 * statements differently, so several tests send one query twice, with and without a parameter.
 * Separate SQLite and MySQL fixtures cover files, locks, pools and deadlocks, and a last test
 * needs just a loopback socket. A transaction can hold the one connection a handle has, so tests
 * end it before they read through that handle again.
 */
#include "base/sql/sql.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/databases.h"

namespace tolvane::base::sql {
namespace {

using namespace std::chrono_literals;
using test::DatabaseTest;

// Evaluates the expression once and keeps its result alive for the message. A failure returns from
// the enclosing function, so this fits only functions that return void, and a helper that uses it
// stops itself but not its caller.
#define ASSERT_OK(expr)                                              \
  do {                                                               \
    auto&& ok_r_ = (expr);                                           \
    ASSERT_TRUE(ok_r_.has_value()) << ok_r_.error().message();       \
  } while (0)

// Unwraps a result where a value is needed inline. A failure is recorded without stopping the test
// and a default-constructed T is handed back, so T needs a default constructor. Tx has none, which
// is why results of `begin` are kept and checked with ASSERT_OK instead.
template <class T>
T valueOf(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return T{};
  return std::move(*r);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class SQLTest : public DatabaseTest {
 protected:
  Context ctx = Context::background();

  bool mysql() const { return driver() == Driver::MySQL; }

  // The same DDL in each dialect.
  void create(std::string_view sqlite, std::string_view mysqlDDL) {
    // The assertion leaves `create` alone: after a failed DDL statement the calling test carries
    // on and fails again at its next use of the table.
    ASSERT_OK(db->exec(ctx, mysql() ? mysqlDDL : sqlite));
  }

  // The table name is formatted into the text because a placeholder can stand for a value but not
  // for an identifier. The query goes through the handle with a context that never ends, so on
  // SQLite it must not be called while a transaction on `db` is open: it would wait for that
  // connection for good.
  std::int64_t count(std::string_view table) {
    return valueOf(valueOf(db->queryRow(ctx, fmt::format("SELECT COUNT(*) FROM {}", table))).int64(0));
  }
};

// Reads back what was bound, through both ways a query travels (MySQL sends
// statements with parameters as prepared statements, and those without as
// text: two decoders).
TEST_P(SQLTest, BindsAndReadsBackEveryType) {
  // The column types differ where the engines do: `ts` is plain text in SQLite but DATETIME in
  // MySQL, and both must read back as the same string. MEDIUMBLOB is needed because a MySQL BLOB
  // ends at 65535 bytes, less than the 300000 bound below.
  create(
      "CREATE TABLE v (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b INTEGER, y BLOB, ts TEXT)",
      "CREATE TABLE v (id BIGINT PRIMARY KEY, i BIGINT NULL, r DOUBLE NULL, t TEXT NULL, "
      "b BOOLEAN NULL, y MEDIUMBLOB NULL, ts DATETIME NULL)");
  struct Case {
    std::int64_t id;
    std::optional<std::int64_t> i;
    std::optional<double> r;
    std::optional<std::string> t;
    std::optional<bool> b;
    std::optional<Bytes> y;
    std::optional<std::string> ts;
  };
  // Row 1 holds quotes, a question mark and a comment mark that would break the statement if
  // spliced into it. Row 2 has empty text and empty bytes, which must not come back as NULL. Row 3
  // has the largest integer and text with an embedded zero byte, whose length of 8 (3 + 1 + 4) is
  // given explicitly because a C string would stop at 3. Row 4 is NULL throughout.
  const Case cases[] = {
      {1, 42, 1.5, "h\xc3\xa9llo 'quoted' ? \"x\" --", true, Bytes{0, 1, 0xff, 0}, "2006-01-02 15:04:05"},
      {2, INT64_MIN, -0.25, "", false, Bytes{}, "1999-12-31 23:59:59"},
      {3, INT64_MAX, 1e300, std::string("nul\0byte", 8), true, Bytes(300000, 7), "2038-01-19 03:14:08"},
      {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The optionals convert to Value one by one, so an empty one is bound as NULL and a set one as
    // its content.
    ASSERT_OK(db->exec(ctx, "INSERT INTO v (id, i, r, t, b, y, ts) VALUES (?, ?, ?, ?, ?, ?, ?)", c.id,
                       c.i, c.r, c.t, c.b, c.y, c.ts));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Row viaParams = valueOf(db->queryRow(ctx, "SELECT i, r, t, b, y, ts FROM v WHERE id = ?", c.id));
    // With the id written into the text there is no parameter left, which sends this query down
    // the plain-text path.
    Row viaText = valueOf(
        db->queryRow(ctx, fmt::format("SELECT i, r, t, b, y, ts FROM v WHERE id = {}", c.id)));
    // Both rows must give identical values, so a fault in one decoder shows even when the other is
    // right.
    for (const Row* row : {&viaParams, &viaText}) {
      ASSERT_EQ(row->columnCount(), 6u);
      EXPECT_EQ(valueOf(row->optionalInt64(0)), c.i);
      EXPECT_EQ(valueOf(row->optionalReal(1)), c.r);
      EXPECT_EQ(valueOf(row->optionalText(2)), c.t);
      EXPECT_EQ(valueOf(row->optionalBoolean(3)), c.b);
      EXPECT_EQ(valueOf(row->optionalBytes(4)), c.y);
      EXPECT_EQ(valueOf(row->optionalText("ts")), c.ts);
      EXPECT_EQ(row->isNull(0), !c.i.has_value());
      if (c.b) {
        EXPECT_EQ(valueOf(row->int64(3)), *c.b ? 1 : 0);  // stored as 1/0 in both
      }
    }
  }
}

TEST_P(SQLTest, ConvertsBetweenTypesAsGoDoes) {
  // The columns are numbered s 0, n 1, bad 2, z 3, f 4, tb 5, neg 6; the error texts below quote
  // these indexes.
  const std::string select =
      "SELECT '12' AS s, 34 AS n, 'abc' AS bad, NULL AS z, 1.5 AS f, 'true' AS tb, '-7' AS neg";
  Rows viaText = valueOf(db->query(ctx, select));
  // The one-row derived table gives the WHERE clause something to filter, and the bound 1 matches
  // it. The result is the same single row, now fetched through a statement with a parameter.
  Rows viaParams = valueOf(db->query(ctx, select + " FROM (SELECT 1 AS one) x WHERE one = ?", 1));
  for (const Rows* rows : {&viaText, &viaParams}) {
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ(rows->columnCount(), 7u);
    EXPECT_EQ(rows->columnName(1), "n");
    const Row& row = (*rows)[0];
    EXPECT_EQ(valueOf(row.int64("s")), 12);
    EXPECT_EQ(valueOf(row.int64("neg")), -7);
    EXPECT_EQ(valueOf(row.text("n")), "34");
    EXPECT_EQ(valueOf(row.real("f")), 1.5);
    // The engines get here by different routes: MySQL treats the literal 1.5 as DECIMAL, which
    // arrives as text and is returned as it is, while SQLite yields a real that has to be
    // formatted in its shortest form.
    EXPECT_EQ(valueOf(row.text("f")), "1.5");
    EXPECT_TRUE(valueOf(row.boolean("tb")));
    EXPECT_EQ(valueOf(row.optionalText("z")), std::nullopt);
    EXPECT_TRUE(row.isNull("z"));

    struct Failure {
      Result<void> got;
      std::string message;
    };
    // Throws away the value and keeps the error, so that results of different types fit in one
    // array.
    auto drop = [](auto r) -> Result<void> {
      if (!r) return fail(r.error());
      return {};
    };
    // The messages are compared word for word. Index 9 is past the seven columns, so that error
    // has no column name to quote, and an unknown name has no index. The integer 34 fails as a
    // boolean because 0 and 1 are the accepted integers.
    const Failure failures[] = {
        {drop(row.int64("bad")),
         "sql: Scan error on column index 2, name \"bad\": converting driver.Value type string "
         "(\"abc\") to a int64: invalid syntax"},
        {drop(row.text("z")),
         "sql: Scan error on column index 3, name \"z\": converting NULL to string is unsupported"},
        {drop(row.int64(3)),
         "sql: Scan error on column index 3, name \"z\": converting NULL to int64 is unsupported"},
        {drop(row.boolean("n")),
         "sql: Scan error on column index 1, name \"n\": sql/driver: couldn't convert 34 into type bool"},
        {drop(row.int64(9)), "sql: column index 9 out of range (7 columns)"},
        {drop(row.text("missing")), "sql: no column named \"missing\""},
    };
    for (const auto& f : failures) {
      ASSERT_FALSE(f.got.has_value()) << f.message;
      EXPECT_EQ(f.got.error().message(), f.message);
    }

    std::string s, bad, tb, neg;
    std::int64_t n = 0;
    // Starts with a value so that the scan has to clear it on NULL; an optional that began empty
    // would hide a scan that skips the column.
    std::optional<std::string> z = "set";
    double f = 0;
    ASSERT_OK(row.scan(s, n, bad, z, f, tb, neg));
    EXPECT_EQ(s, "12");
    EXPECT_EQ(n, 34);
    EXPECT_EQ(z, std::nullopt);
    // Two variables against seven columns: the count is compared before any column is read, so `s`
    // and `n` keep their values.
    auto short_ = row.scan(s, n);
    ASSERT_FALSE(short_.has_value());
    EXPECT_EQ(short_.error().message(), "sql: expected 7 destination arguments in Scan, not 2");
  }
}

TEST_P(SQLTest, QueryRowWithoutRowsIsErrNoRows) {
  create("CREATE TABLE e (id INTEGER)", "CREATE TABLE e (id BIGINT)");
  auto row = db->queryRow(ctx, "SELECT id FROM e WHERE id = ?", 1);
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().isOrWraps(errNoRows));
  EXPECT_EQ(row.error().message(), "sql: no rows in result set");
  // The empty result still has to describe its one column, since the column list is held apart
  // from the rows.
  auto rows = valueOf(db->query(ctx, "SELECT id FROM e"));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.columnCount(), 1u);
}

TEST_P(SQLTest, RecognisesUniqueViolationsKeepingTheEngineWording) {
  // Both name columns compare without regard to case, NOCASE in SQLite and the `_ci` collation in
  // MySQL, so that "ALICE" collides with "alice" in either engine.
  create("CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE UNIQUE)",
         "CREATE TABLE u (id BIGINT PRIMARY KEY, name VARCHAR(191) NOT NULL UNIQUE) "
         "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  ASSERT_OK(db->exec(ctx, "INSERT INTO u (id, name) VALUES (?, ?)", 1, "alice"));
  struct Case {
    const char* what;
    std::int64_t id;
    Value name;
    bool unique;
    std::string sqliteText, mysqlText;
  };
  // Each row breaks one constraint: id 2 is free but the name is taken, then id 1 is taken but
  // "bob" is free. The last row shows that SQLSTATE 23000 is not enough to recognise a duplicate:
  // MySQL reports it for the NOT NULL fault too, and only the number, 1062 against 1048, tells
  // them apart.
  const Case cases[] = {
      {"unique column, other case", 2, "ALICE", true, "UNIQUE constraint failed: u.name",
       "Error 1062 (23000): Duplicate entry 'ALICE' for key 'name'"},
      {"primary key", 1, "bob", true, "UNIQUE constraint failed: u.id",
       "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
      {"not null is another fault", 3, nullptr, false, "NOT NULL constraint failed: u.name",
       "Error 1048 (23000): Column 'name' cannot be null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = db->exec(ctx, "INSERT INTO u (id, name) VALUES (?, ?)", c.id, c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().isOrWraps(errUniqueViolation), c.unique);
    EXPECT_EQ(r.error().message(), mysql() ? c.mysqlText : c.sqliteText);
  }
  // The words the store looks for survive.
  auto r = db->exec(ctx, "INSERT INTO u (id, name) VALUES (?, ?)", 5, "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(lower(r.error().message()).find(mysql() ? "duplicate entry" : "unique constraint"),
            std::string::npos);
}

// The statements build on one another and their order matters. The CREATE TABLE comes straight
// after an UPDATE because SQLite's own change counter keeps its last value across a statement that
// is not an INSERT, UPDATE or DELETE, so a handle that passed the counter on unchecked would
// report 1 there.
TEST_P(SQLTest, CountsChangedRowsAndInsertIds) {
  create("CREATE TABLE c (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL)",
         "CREATE TABLE c (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, v VARCHAR(16) NOT NULL)");
  auto first = valueOf(db->exec(ctx, "INSERT INTO c (v) VALUES (?)", "a"));
  auto second = valueOf(db->exec(ctx, "INSERT INTO c (v) VALUES (?)", "b"));
  // The table is new, so the generated ids start at 1 in both engines.
  EXPECT_EQ(first.lastInsertId, 1);
  EXPECT_EQ(second.lastInsertId, 2);
  EXPECT_EQ(second.rowsAffected, 1);
  // The rows go from "a" and "b" to "z", so both engines count 2. Row 1 then already holds "z"
  // when it is set to "z" again: SQLite counts the matched row, MySQL finds nothing changed.
  EXPECT_EQ(valueOf(db->exec(ctx, "UPDATE c SET v = ?", "z")).rowsAffected, 2);
  // MySQL counts changed rows, not matched ones: the store relies on it.
  EXPECT_EQ(valueOf(db->exec(ctx, "UPDATE c SET v = ? WHERE id = ?", "z", 1)).rowsAffected,
            mysql() ? 0 : 1);
  // A statement that changes no rows says so, whatever ran before it.
  EXPECT_EQ(valueOf(db->exec(ctx, "CREATE TABLE d (x INTEGER)")).rowsAffected, 0);
  EXPECT_EQ(valueOf(db->exec(ctx, "DELETE FROM c WHERE id = ?", 99)).rowsAffected, 0);
}

TEST_P(SQLTest, RefusesBadArguments) {
  create("CREATE TABLE a (x INTEGER)", "CREATE TABLE a (x BIGINT)");
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string message;
  };
  // An empty message means that the statement must fail but its wording is left open. MySQL gets
  // the missing-argument case as plain text, so the complaint there is the server's own. The value
  // 1 << 63 is 9223372036854775808, one above INT64_MAX, and is turned down when it is bound. The
  // two-statement texts appear with and without a parameter to cover both ways of sending. If a
  // DROP had run, the closing count would fail for want of the table.
  const Case cases[] = {
      {"INSERT INTO a (x) VALUES (?)", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"INSERT INTO a (x) VALUES (?)", {}, mysql() ? "" : "sql: expected 1 arguments, got 0"},
      {"INSERT INTO a (x) VALUES (?)",
       {std::uint64_t{1} << 63},
       "sql: converting argument $1 type: uint64 values with high bit set are not supported"},
      {"INSERT INTO a (x) VALUES (1); DROP TABLE a", {}, ""},
      {"INSERT INTO a (x) VALUES (?); DROP TABLE a", {1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // A vector of Value converts to a span, so this picks the span overload; the variadic one
    // drops out because a Value cannot be built from such a vector.
    auto r = db->exec(ctx, c.sql, c.params);
    ASSERT_FALSE(r.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Nothing of the refused statements ran.
  EXPECT_EQ(count("a"), 0);
}

TEST_P(SQLTest, TransactionsCommitRollBackAndEndOnce) {
  create("CREATE TABLE t (id INTEGER PRIMARY KEY)", "CREATE TABLE t (id BIGINT PRIMARY KEY)");
  {
    // `tx` below is a reference into `tx_r`, so the transaction lives exactly as long as this
    // block. Leaving it destroys the Tx, which rolls back and gives the connection back before the
    // count that follows.
    auto tx_r = db->begin(ctx);
  ASSERT_OK(tx_r);
  Tx& tx = *tx_r;
    ASSERT_OK(tx.exec(ctx, "INSERT INTO t (id) VALUES (?)", 1));
    // Read through the transaction, which sees its own uncommitted row. The same query through
    // `db` would wait for the connection on SQLite and would not see the row on MySQL.
    EXPECT_EQ(valueOf(valueOf(tx.queryRow(ctx, "SELECT COUNT(*) FROM t")).int64(0)), 1);
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(count("t"), 0);

  auto tx_r = db->begin(ctx);
  ASSERT_OK(tx_r);
  Tx& tx = *tx_r;
  ASSERT_OK(tx.exec(ctx, "INSERT INTO t (id) VALUES (?)", 2));
  // An ordinary failure leaves the transaction open.
  auto dup = tx.exec(ctx, "INSERT INTO t (id) VALUES (?)", 2);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().isOrWraps(errUniqueViolation));
  ASSERT_OK(tx.exec(ctx, "INSERT INTO t (id) VALUES (?)", 3));
  ASSERT_OK(tx.commit());
  // Rows 2 and 3 are there: row 1 was rolled back above and the second insert of 2 was refused.
  EXPECT_EQ(count("t"), 2);

  auto afterEnd = tx.exec(ctx, "SELECT 1");
  ASSERT_FALSE(afterEnd.has_value());
  EXPECT_TRUE(afterEnd.error().isOrWraps(errTxDone));
  // The braces evaluate `commit` before `rollback`, and neither may succeed or change the state
  // once the transaction has ended.
  for (auto r : {tx.commit(), tx.rollback()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errTxDone));
    EXPECT_EQ(r.error().message(), "sql: transaction has already been committed or rolled back");
  }

  auto tx2_r = db->begin(ctx);
  ASSERT_OK(tx2_r);
  Tx& tx2 = *tx2_r;
  ASSERT_OK(tx2.exec(ctx, "INSERT INTO t (id) VALUES (?)", 4));
  ASSERT_OK(tx2.rollback());
  EXPECT_EQ(count("t"), 2);

  // A transaction whose context has ended refuses to commit, and rolls back.
  auto [short_, cancel] = withCancel(ctx);
  // The short context belongs to the transaction, while the insert below runs under the longer
  // one. `commit` takes no context, so it judges by the one given here: cancelling it makes the
  // commit fail although the insert itself succeeded.
  auto tx3_r = db->begin(short_);
  ASSERT_OK(tx3_r);
  Tx& tx3 = *tx3_r;
  ASSERT_OK(tx3.exec(ctx, "INSERT INTO t (id) VALUES (?)", 5));
  cancel();
  auto committed = tx3.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().isOrWraps(errContextCanceled));
  // Still 2, so row 5 was rolled back. The count also shows that the refused commit gave up the
  // connection, without which it would hang on SQLite.
  EXPECT_EQ(count("t"), 2);
}

TEST_P(SQLTest, DeadlineInterruptsALongStatement) {
  // Both run for seconds unless interrupted.
  const std::string longQuery =
      mysql() ? "SELECT SLEEP(5)"
              : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
                "SELECT COUNT(*) FROM c";
  for (bool withParams : {false, true}) {
    SCOPED_TRACE(withParams);
    auto [short_, cancel] = withTimeout(ctx, 200ms);
    Defer release(cancel);
    // One suffix serves both texts: it names the table `c` in the SQLite query and the SLEEP
    // column in the MySQL one. The bound 1 makes the condition true, so the statement stays as
    // slow as without it.
    auto r = withParams ? db->query(short_, longQuery + " AS v WHERE ? = 1", 1)
                        : db->query(short_, longQuery);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errContextDeadlineExceeded)) << r.error().message();
    // The handle goes on working.
    EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "SELECT 7")).int64(0)), 7);
  }
}

TEST_P(SQLTest, InterruptedTransactionCannotGoOnOutsideIt) {
  create("CREATE TABLE big (x INTEGER)", "CREATE TABLE big (x BIGINT)");
  auto tx_r = db->begin(ctx);
  ASSERT_OK(tx_r);
  Tx& tx = *tx_r;
  // This row is the witness: it succeeded before the interruption and must be gone at the end.
  ASSERT_OK(tx.exec(ctx, "INSERT INTO big (x) VALUES (?)", -1));
  {
    // The time limit covers just the one statement. The transaction itself was begun with a
    // context that does not end, so the errors after this block come from the lost transaction and
    // not from an expired context.
    auto [short_, cancel] = withTimeout(ctx, 200ms);
    Defer release(cancel);
    // It has to be a write: SQLite rolls back the whole explicit transaction when an INSERT,
    // UPDATE or DELETE in it is interrupted, whereas an interrupted SELECT leaves it open.
    auto r = mysql() ? tx.exec(short_, "INSERT INTO big (x) SELECT SLEEP(2)")
                     : tx.exec(short_,
                               "INSERT INTO big (x) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                               "SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errContextDeadlineExceeded)) << r.error().message();
  }
  // The engine dropped the transaction: later statements must not run (and
  // commit) on their own.
  auto next = tx.exec(ctx, "INSERT INTO big (x) VALUES (?)", -2);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().isOrWraps(errTxDone)) << next.error().message();
  EXPECT_FALSE(tx.commit().has_value());
  // Zero means that neither -1, written before the interruption, nor -2, tried after it, was kept.
  EXPECT_EQ(count("big"), 0);
}

TEST_P(SQLTest, WaitingForATransactionsConnectionEndsWithTheDeadline) {
  // SQLite has one connection; give MySQL one too.
  auto single = valueOf(database().open(PoolOptions{1, 1, {}}));
  create("CREATE TABLE w (id INTEGER)", "CREATE TABLE w (id BIGINT)");
  // From here the transaction holds the only connection `single` may have. The table was made
  // through `db`, another handle on the same database, and was complete before this began.
  auto tx_r = single->begin(ctx);
  ASSERT_OK(tx_r);
  Tx& tx = *tx_r;
  ASSERT_OK(tx.exec(ctx, "INSERT INTO w (id) VALUES (?)", 1));
  {
    auto [short_, cancel] = withTimeout(ctx, 200ms);
    Defer release(cancel);
    // Nothing is wrong with the query; it never gets a connection, and the 200 ms limit has to end
    // that wait.
    auto r = single->query(short_, "SELECT COUNT(*) FROM w");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errContextDeadlineExceeded)) << r.error().message();
  }
  // The commit gives the connection back. The next query has no deadline, so it would hang if the
  // timed-out waiter had spoiled the pool.
  ASSERT_OK(tx.commit());
  EXPECT_EQ(valueOf(valueOf(single->queryRow(ctx, "SELECT COUNT(*) FROM w")).int64(0)), 1);
}

TEST_P(SQLTest, ConcurrentCallersAllSucceed) {
  create("CREATE TABLE k (id INTEGER PRIMARY KEY, worker INTEGER NOT NULL)",
         "CREATE TABLE k (id BIGINT PRIMARY KEY, worker BIGINT NOT NULL)");
  if (!mysql()) {
    ASSERT_OK(db->exec(ctx, "PRAGMA busy_timeout = 5000"));
    ASSERT_OK(db->exec(ctx, "PRAGMA journal_mode = WAL"));
  }
  // Worker w uses the ids w * 40 to w * 40 + 39, so worker 0 has 0 to 39 and worker 7 has 280 to
  // 319. No two inserts can collide, and the table must end with 320 rows.
  constexpr int kWorkers = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::int64_t id = w * kEach + i;
        bool ok;
        // Even steps go through the handle and odd ones through a transaction, so both kinds
        // compete for connections at the same time.
        if (i % 2 == 0) {
          ok = db->exec(ctx, "INSERT INTO k (id, worker) VALUES (?, ?)", id, w).has_value();
        } else {
          auto tx = db->begin(ctx);
          // The chain stops at the first failure. `tx` goes out of scope at the end of the branch,
          // so an unfinished transaction is rolled back and its connection freed before the next
          // step.
          ok = tx && tx->exec(ctx, "INSERT INTO k (id, worker) VALUES (?, ?)", id, w) &&
               tx->queryRow(ctx, "SELECT COUNT(*) FROM k WHERE worker = ?", w) && tx->commit();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("k"), kWorkers * kEach);
}

// A TEST_P suite runs nothing until it is instantiated for its parameters.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(SQLTest);

// ---- SQLite only --------------------------------------------------------------

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestDatabase::create(Driver::SQLite);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `database`
    // without checking it.
    ASSERT_TRUE(created.has_value()) << created.error().message();
    database = std::move(*created);
  }
  // Each call makes a separate handle, and so a separate connection, on the same file. WAL mode is
  // stored in the file, but the busy time-out belongs to the connection and has to be set on every
  // handle. The checks are EXPECT because a function that returns a value cannot use ASSERT.
  std::shared_ptr<DB> openWAL() {
    auto db = valueOf(database->open());
    EXPECT_TRUE(db->exec(ctx, "PRAGMA busy_timeout = 5000"));
    EXPECT_TRUE(db->exec(ctx, "PRAGMA journal_mode = WAL"));
    return db;
  }
  Context ctx = Context::background();
  std::unique_ptr<test::TestDatabase> database;
};

TEST_F(SQLiteTest, OpensPathsURIsAndMemory) {
  auto dir = database->dir().string();
  struct Case {
    std::string dsn;
    bool opens;
  };
  const Case cases[] = {
      {dir + "/plain.db", true},
      {"file:" + dir + "/uri.db?mode=rwc", true},
      {":memory:", true},
      {"file:" + dir + "/absent.db?mode=ro", false},
      {dir + "/no/such/dir/x.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    // `open` succeeds even for the cases that must fail, because it connects to nothing; the
    // verdict comes from the first statement.
    auto db = valueOf(DB::open(Driver::SQLite, c.dsn));
    auto made = db->exec(ctx, "CREATE TABLE m (x INTEGER)");
    ASSERT_EQ(made.has_value(), c.opens);
    if (!c.opens) continue;
    ASSERT_OK(db->exec(ctx, "INSERT INTO m (x) VALUES (?)", 5));
    // The one connection lives on, so even ":memory:" keeps its data.
    EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "SELECT x FROM m")).int64(0)), 5);
  }
  // The file has the plain name, so the "file:" prefix and the "?mode" part were read as a URI and
  // not as part of the path. The read-only case below must not have created its file on the way to
  // failing.
  EXPECT_TRUE(std::filesystem::exists(dir + "/uri.db"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent.db"));
}

TEST_F(SQLiteTest, NewFilesAreOwnerOnlyAndFailuresSayWhy) {
  const std::string dir = database->dir().string();
  // The mask drops the file-type bits and keeps the permissions. A missing file gives -1, which
  // matches no expected mode, so an absent -wal or -shm file fails the test as well.
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // The usual umask would give 0644, readable by every local account.
  const mode_t saved = ::umask(022);
  {
    auto db = valueOf(DB::open(Driver::SQLite, dir + "/fresh.db"));
    ASSERT_OK(db->exec(ctx, "PRAGMA journal_mode = WAL"));
    ASSERT_OK(db->exec(ctx, "CREATE TABLE t (x INTEGER)"));
    ASSERT_OK(db->exec(ctx, "INSERT INTO t (x) VALUES (1)"));
    // Checked while `db` is still open: SQLite removes the -wal and -shm files when the last
    // connection to the database closes.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(dir + "/fresh.db" + suffix), 0600) << suffix;
  }
  ::umask(saved);

  // The temporary stream writes and closes the file within this statement. Using that file as a
  // directory in the second path gives a reason different from that of a missing directory.
  std::ofstream(dir + "/file") << "x";
  const struct {
    std::string dsn, wantEnd;
  } failures[] = {
      {dir + "/no/such/dir/x.db", ": no such file or directory"},
      {dir + "/file/x.db", ": not a directory"},
  };
  for (const auto& c : failures) {
    auto db = valueOf(DB::open(Driver::SQLite, c.dsn));
    auto pinged = db->ping(ctx);
    ASSERT_FALSE(pinged.has_value()) << c.dsn;
    EXPECT_EQ(pinged.error().message(), "open " + c.dsn + c.wantEnd);
  }
}

TEST_F(SQLiteTest, SettingsStickToTheOneConnection) {
  auto db = valueOf(database->open());
  // SQLite keeps this setting per connection, so if the handle ever swapped its connection for a
  // new one, the setting would be lost and the checks at the end would fail.
  ASSERT_OK(db->exec(ctx, "PRAGMA foreign_keys = ON"));
  ASSERT_OK(db->exec(ctx, "CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_OK(db->exec(ctx, "CREATE TABLE ch (pid INTEGER NOT NULL REFERENCES p(id) ON DELETE CASCADE)"));
  ASSERT_OK(db->exec(ctx, "INSERT INTO p (id) VALUES (1)"));
  ASSERT_OK(db->exec(ctx, "INSERT INTO ch (pid) VALUES (1)"));
  // Many calls from many threads later, the setting still holds.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The results are ignored; the calls are there to put the handle under load from several
      // threads.
      for (int j = 0; j < 20; ++j) (void)db->query(ctx, "SELECT COUNT(*) FROM ch");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "PRAGMA foreign_keys")).int64(0)), 1);
  // There is no parent row 2, so the insert is refused while the setting holds. The only child row
  // is then the one for parent 1, and deleting that parent must take it along, leaving 0.
  EXPECT_FALSE(db->exec(ctx, "INSERT INTO ch (pid) VALUES (2)").has_value());
  ASSERT_OK(db->exec(ctx, "DELETE FROM p WHERE id = 1"));
  EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "SELECT COUNT(*) FROM ch")).int64(0)), 0);
}

// A writer that begins while another process holds the write lock must wait
// for it and then see its rows; a deferred transaction would instead read an
// old snapshot and fail at its first write, whatever the busy time-out.
TEST_F(SQLiteTest, WriteTransactionsWaitForAConcurrentWriter) {
  auto first = openWAL();
  auto second = openWAL();  // another handle: another connection, as another process would
  ASSERT_OK(first->exec(ctx, "CREATE TABLE n (v INTEGER NOT NULL)"));

  // `begin` takes the write lock at once, so the other handle is shut out from here until the
  // commit.
  auto tx_r = first->begin(ctx);
  ASSERT_OK(tx_r);
  Tx& tx = *tx_r;
  ASSERT_OK(tx.exec(ctx, "INSERT INTO n (v) VALUES (?)", 1));

  // The writer thread fills this and `seen`, and the test reads them after the join, so they need
  // no lock.
  std::optional<Error> secondError;
  std::int64_t seen = -1;
  std::thread writer([&] {
    auto tx2 = second->begin(ctx);
    if (!tx2) {
      secondError = tx2.error();
      return;
    }
    auto row = tx2->queryRow(ctx, "SELECT COUNT(*) FROM n");
    if (row) seen = row->int64(0).value_or(-1);
    // The value depends on what was read: having waited, the writer sees one row and inserts 2. An
    // old snapshot would show 0 rows and lead to a 1, which the final MAX(v) would expose.
    auto ins = tx2->exec(ctx, "INSERT INTO n (v) VALUES (?)", seen + 1);
    if (!ins) {
      secondError = ins.error();
      return;
    }
    if (auto c = tx2->commit(); !c) secondError = c.error();
  });
  // Give the second writer time to start waiting (correctness does not
  // depend on it: it only makes the race this test is about likely).
  std::this_thread::sleep_for(200ms);
  // The lock has to be released within the 5000 ms busy time-out of the second handle, or its
  // `begin` fails instead of waiting.
  ASSERT_OK(tx.commit());
  writer.join();
  ASSERT_FALSE(secondError.has_value()) << secondError->message();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(valueOf(valueOf(first->queryRow(ctx, "SELECT MAX(v) FROM n")).int64(0)), 2);
}

TEST_F(SQLiteTest, ClosedHandleRefusesWork) {
  auto db = valueOf(database->open());
  // The ping makes the connection, so that `close` has an idle one to close and not just a flag to
  // set.
  ASSERT_OK(db->ping(ctx));
  db->close();
  auto r = db->exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

// ---- MySQL only -----------------------------------------------------------------

class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server the tests are skipped, unless the setup says that one is required; then the
    // same reason is a failure, so that a broken server cannot pass as a skip. Both macros return
    // from SetUp and keep the body from running.
    if (auto why = test::TestDatabase::mysqlUnavailable()) {
      if (test::TestDatabase::mysqlRequired()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    auto created = test::TestDatabase::create(Driver::MySQL);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    database = std::move(*created);
  }
  Context ctx = Context::background();
  std::unique_ptr<test::TestDatabase> database;
};

TEST_F(MySQLTest, SessionRunsInUTCAndTimesReadBackAsStored) {
  auto db = valueOf(database->open());
  EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "SELECT @@session.time_zone")).text(0)), "+00:00");
  // TIMESTAMP is the column that depends on the session zone: MySQL converts it to UTC on writing
  // and back on reading, while DATETIME is stored as given. TIME is a duration that may be
  // negative and longer than a day, hence -30:00:01.
  ASSERT_OK(db->exec(ctx, "CREATE TABLE tz (a TIMESTAMP NULL, b DATETIME(3) NULL, c DATE NULL, "
                          "d TIME NULL)"));
  ASSERT_OK(db->exec(ctx, "INSERT INTO tz (a, b, c, d) VALUES (?, ?, ?, ?)", "2024-02-29 23:59:58",
                     "2024-02-29 23:59:58.125", "2024-02-29", "-30:00:01"));
  const std::string select = "SELECT a, b, c, d, UNIX_TIMESTAMP(a) FROM tz";
  for (bool withParams : {false, true}) {
    SCOPED_TRACE(withParams);
    Row row = valueOf(withParams ? db->queryRow(ctx, select + " WHERE ? = 1", 1) : db->queryRow(ctx, select));
    EXPECT_EQ(valueOf(row.text(0)), "2024-02-29 23:59:58");
    EXPECT_EQ(valueOf(row.text(1)), "2024-02-29 23:59:58.125");
    EXPECT_EQ(valueOf(row.text(2)), "2024-02-29");
    EXPECT_EQ(valueOf(row.text(3)), "-30:00:01");
    // 1709251200 is the start of 1 March 2024 in UTC, and the stored time is two seconds before
    // it. Any other session zone would shift the number by its offset.
    EXPECT_EQ(valueOf(row.int64(4)), 1709251198);  // the stored time taken as UTC
  }
}

// The server rolls back a deadlock victim's whole transaction; its next
// statements must not run, and commit, on their own.
TEST_F(MySQLTest, DeadlockVictimsTransactionEnds) {
  auto db = valueOf(database->open());
  ASSERT_OK(db->exec(ctx, "CREATE TABLE d (id BIGINT PRIMARY KEY, v BIGINT NOT NULL)"));
  ASSERT_OK(db->exec(ctx, "INSERT INTO d (id, v) VALUES (1, 0), (2, 0)"));
  // Two transactions are open at once on one handle, so the pool has to give each a connection of
  // its own.
  auto a = db->begin(ctx);
  auto b = db->begin(ctx);
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(a->exec(ctx, "UPDATE d SET v = ? WHERE id = ?", 10, 1));
  ASSERT_OK(b->exec(ctx, "UPDATE d SET v = ? WHERE id = ?", 20, 2));
  // Each now wants the other's row: one of them is chosen as the victim.
  Result<ExecResult> ra, rb;
  // Each update may block until the other one runs, so one thread could not issue both. Each
  // thread uses its own transaction and writes its own result.
  std::thread ta([&] { ra = a->exec(ctx, "UPDATE d SET v = ? WHERE id = ?", 11, 2); });
  std::thread tb([&] { rb = b->exec(ctx, "UPDATE d SET v = ? WHERE id = ?", 21, 1); });
  ta.join();
  tb.join();
  // Exactly one of the two must fail; both succeeding or both failing would leave no victim to
  // examine.
  ASSERT_NE(ra.has_value(), rb.has_value());
  Tx& victim = ra ? *b : *a;
  Tx& winner = ra ? *a : *b;
  const Error& deadlock = ra ? rb.error() : ra.error();
  EXPECT_NE(deadlock.message().find("Error 1213"), std::string::npos) << deadlock.message();
  auto after = victim.exec(ctx, "UPDATE d SET v = ? WHERE id = ?", 99, ra ? 1 : 2);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().isOrWraps(errTxDone)) << after.error().message();
  EXPECT_FALSE(victim.commit().has_value());
  ASSERT_OK(winner.commit());
  // If `a` won, the rows hold 10 and 11; if `b` won, 21 and 20. A 99 in either would mean that the
  // victim's late update ran and was committed on its own.
  auto rows = valueOf(db->query(ctx, "SELECT v FROM d ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(valueOf(rows[0].int64(0)), 99);
  EXPECT_NE(valueOf(rows[1].int64(0)), 99);
}

TEST_F(MySQLTest, PoolReplacesDeadAndOldConnections) {
  auto db = valueOf(database->open(PoolOptions{2, 1, {}}));
  // A second handle, so that the KILL is sent over a connection other than the one it ends.
  auto admin = valueOf(database->open());
  auto connectionId = [&](const std::shared_ptr<DB>& h) {
    return valueOf(valueOf(h->queryRow(ctx, "SELECT CONNECTION_ID()")).int64(0));
  };
  std::int64_t before = connectionId(db);
  EXPECT_EQ(connectionId(db), before);  // the idle connection is reused

  // The server drops the idle connection: the next call must not fail on it.
  ASSERT_OK(admin->exec(ctx, fmt::format("KILL {}", before)));
  // KILL returns before the connection is really gone. Waiting until it has left the process list
  // makes sure that the pool holds a dead connection when it is next used.
  for (;;) {
    auto left = valueOf(valueOf(admin->queryRow(
        ctx, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", before)).int64(0));
    if (left == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  std::int64_t after = connectionId(db);
  EXPECT_NE(after, before);

  // The connection may live for 1 ms and the pause is 5 ms, so it is too old to be reused and the
  // server reports a new id.
  auto shortLived = valueOf(database->open(PoolOptions{1, 1, 1ms}));
  std::int64_t a = connectionId(shortLived);
  std::this_thread::sleep_for(5ms);
  EXPECT_NE(connectionId(shortLived), a);
}

TEST_F(MySQLTest, ReadTimeoutEndsASlowStatement) {
  // The "&" relies on the DSN already having a parameter list. The context never ends, so the
  // error must come from the one-second read limit, which SLEEP(3) overruns.
  auto db = valueOf(DB::open(Driver::MySQL, database->dsn() + "&readTimeout=1s"));
  auto r = db->query(ctx, "SELECT SLEEP(3)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error 2013 (HY000): Lost connection to server during query");
  // The connection that timed out is of no further use, so this succeeds only on a fresh one.
  EXPECT_EQ(valueOf(valueOf(db->queryRow(ctx, "SELECT 1")).int64(0)), 1);
}

TEST_F(MySQLTest, WrongPasswordFailsWithoutQuotingIt) {
  std::string dsn = database->dsn();
  auto colon = dsn.find(':');
  // A password may itself contain "@", so the one that ends it is the last before the final slash.
  // From "u:p@x@tcp(h:1)/db" the result keeps "u:" and "@tcp(h:1)/db" and replaces "p@x".
  auto at = dsn.rfind('@', dsn.rfind('/'));
  std::string bad = dsn.substr(0, colon + 1) + "not-the-Pa55word" + dsn.substr(at);
  auto db = valueOf(DB::open(Driver::MySQL, bad));
  auto r = db->ping(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Error 1045 (28000): Access denied"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("Pa55word"), std::string::npos);
}

// ---- an unreachable server (no test server needed) ---------------------------------

// A loopback listener that never accepts: the kernel completes the TCP
// handshake, then the client waits for a greeting that never comes.
class SilentListener {
 public:
  // The port is left at 0, which lets the kernel pick a free one, and getsockname then reads back
  // which. Failures are recorded with ADD_FAILURE because a fatal assertion cannot be used in a
  // constructor.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MySQLUnreachableTest, DialEndsWithTheDeadline) {
  SilentListener silent;
  const std::string secret = "s3cret-Passw0rd";
  struct Case {
    std::string params;
    Duration ctxTimeout;
    std::string message;  // empty: the context's own error
  };
  // The two limits are tested apart: first a context deadline with no time-out in the DSN, then a
  // DSN time-out under a context without a deadline. Each gives its own error, the context's or
  // the dial's.
  const Case cases[] = {
      {"", 300ms, ""},
      {"?timeout=200ms", 0ns, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", silent.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string dsn = fmt::format("tolvane:{}@tcp(127.0.0.1:{})/tolvane{}", secret, silent.port(), c.params);
    auto db = valueOf(DB::open(Driver::MySQL, dsn, PoolOptions{20, 5, 30min}));
    Context ctx = Context::background();
    CancelFunc cancel;
    if (c.ctxTimeout > 0ns) std::tie(ctx, cancel) = withTimeout(ctx, c.ctxTimeout);
    Defer release([&] { cancel(); });
    auto r = db->ping(ctx);
    ASSERT_FALSE(r.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().isOrWraps(errContextDeadlineExceeded)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
  }

  // Nothing listens at all: refused at once, and the password stays out.
  int port;
  {
    // The listener is closed at the end of this block, which leaves a port number that was just
    // valid but has nobody behind it.
    SilentListener gone;
    port = gone.port();
  }
  auto db = valueOf(DB::open(Driver::MySQL, fmt::format("u:{}@tcp(127.0.0.1:{})/x", secret, port)));
  // There is no deadline here, so the test relies on the kernel refusing the connection. The
  // message must name the address, to be of use, and leave the password out.
  auto r = db->ping(Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tolvane::base::sql
