/*
 * Runs SQL over a pool of connections and converts the cells that come back. A DB call acquires a
 * connection from the shared DBState, holds it in a Lease while the statement runs and gives it
 * back; begin moves it into a Tx instead, which keeps it until commit, rollback or a failure that
 * ended the transaction. Callers that find no free slot queue up and are granted a connection or a
 * slot in order. Rows hold plain cells, and conversion happens when a column is read, with errors
 * that name the column. The mutex in DBState guards the pool's changing state.
 */
#include "base/sql/sql.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/sql/driver.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane::base::sql {

const ErrorKind errNoRows{"sql: no rows in result set"};
const ErrorKind errUniqueViolation{"unique constraint violation"};
const ErrorKind errTxDone{"sql: transaction has already been committed or rolled back"};

std::string_view driverName(Driver driver) {
  return driver == Driver::MySQL ? "mysql" : "sqlite";
}

namespace internal {

// Passes a query error through, turns an empty result into errNoRows and ignores rows after the
// first.
Result<Row> firstRow(Result<Rows>&& rows) {
  if (!rows) return fail(std::move(rows.error()));
  if (rows->rows_.empty()) return fail(noRowsError());
  return std::move(rows->rows_.front());
}

Error noRowsError() { return Error(errNoRows, "sql: no rows in result set"); }
Error txDoneError() {
  return Error(errTxDone, "sql: transaction has already been committed or rolled back");
}
Error argCountError(std::size_t expected, std::size_t got) {
  return Error(fmt::format("sql: expected {} arguments, got {}", expected, got));
}
Error unsignedOverflowError(std::size_t index) {
  return Error(fmt::format(
      "sql: converting argument ${} type: uint64 values with high bit set are not supported",
      index + 1));
}

}  // namespace internal

using internal::Cell;

// ---- reading cells ----------------------------------------------------------

namespace {

Error dbClosedError() { return Error("sql: database is closed"); }

// The shortest text that reads back as the same double, in exponent form
// below 1e-4 and from 1e21 upwards; "NaN", "+Inf" and "-Inf".
std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first to learn the decimal exponent: 1234.5 gives "1.2345e+03", so
  // 3, and is written again as "1234.5"; 1e21 stays "1e+21". Fixed form is used for exponents from
  // -4 to 20, which keeps it well inside the buffer.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = 0;
  // from_chars takes a minus but no plus, so a "+" is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 21) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// The numbers are the order of the alternatives in Cell, with 0 for NULL. The converters below
// switch on the same numbers, so reordering Cell breaks them.
std::string_view cellTypeName(const Cell& c) {
  switch (c.index()) {
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    case 4: return "[]uint8";
    default: return "<nil>";
  }
}

std::string cellText(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return goFloat(*d);
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* b = std::get_if<Bytes>(&c)) return std::string(b->begin(), b->end());
  return {};
}

// Views the cell's own storage without a copy, so the view must not outlive the cell. Numbers give
// an empty view: call it for strings and bytes.
std::string_view cellView(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* b = std::get_if<Bytes>(&c)) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return {};
}

Error convertError(const Cell& c, std::string_view to, std::string_view why) {
  return Error(fmt::format("converting driver.Value type {} ({}) to a {}: {}", cellTypeName(c),
                           text::quote(cellText(c)), to, why));
}

Error nullError(std::string_view to) {
  return Error(fmt::format("converting NULL to {} is unsupported", to));
}

// A base-10 integer with an optional sign, in the 64-bit range; nothing
// else (no spaces, no "+" alone, no other bases).
Result<std::int64_t> parseInt64(const Cell& c, std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(convertError(c, "int64", "invalid syntax"));
  // The magnitude is read unsigned so that the lowest value fits: "-9223372036854775808" has
  // magnitude 2^63, equal to the limit for negatives, while the same digits without the minus are
  // one above theirs.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // Syntax comes before range: from_chars steps over all the digits even on overflow, so twenty
  // nines are out of range, but with a trailing "x" they are invalid syntax.
  if (end != digits.data() + digits.size()) return fail(convertError(c, "int64", "invalid syntax"));
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || mag > limit) {
    return fail(convertError(c, "int64", "value out of range"));
  }
  // Negated as unsigned, which wraps instead of overflowing: 0 - 2^63 is again 2^63, the bit
  // pattern of the lowest int64.
  if (neg) return static_cast<std::int64_t>(0 - mag);
  return static_cast<std::int64_t>(mag);
}

// A decimal number with optional sign and exponent, "inf", "infinity" and
// "nan" in any case; no hexadecimal form, no underscores.
Result<double> parseFloat64(const Cell& c, std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return fail(convertError(c, "float64", "invalid syntax"));
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return fail(convertError(c, "float64", "invalid syntax"));
  if (ec == std::errc::result_out_of_range) {
    return fail(convertError(c, "float64", "value out of range"));
  }
  if (ec != std::errc()) return fail(convertError(c, "float64", "invalid syntax"));
  return v;
}

Result<std::int64_t> toInt64(const Cell& c) {
  switch (c.index()) {
    case 1: return std::get<std::int64_t>(c);
    case 2: {
      // Going through text lets whole numbers pass and nothing else: 3.0 is written "3" and reads
      // as 3, 1.5 fails on the dot, 1e21 on its exponent and 1e20 on the range.
      std::string t = goFloat(std::get<double>(c));
      return parseInt64(c, t);
    }
    case 3:
    case 4: return parseInt64(c, cellView(c));
    default: return fail(nullError("int64"));
  }
}

Result<double> toDouble(const Cell& c) {
  switch (c.index()) {
    case 1: return static_cast<double>(std::get<std::int64_t>(c));
    case 2: return std::get<double>(c);
    case 3:
    case 4: return parseFloat64(c, cellView(c));
    default: return fail(nullError("float64"));
  }
}

Result<std::string> toText(const Cell& c) {
  if (c.index() == 0) return fail(nullError("string"));
  return cellText(c);
}

// Integers other than 0 and 1 are refused, and so is a float, even 1.0; text is left to parseBool.
Result<bool> toBool(const Cell& c) {
  switch (c.index()) {
    case 1: {
      auto v = std::get<std::int64_t>(c);
      if (v == 1) return true;
      if (v == 0) return false;
      return fail(Error(fmt::format("sql/driver: couldn't convert {} into type bool", v)));
    }
    case 3:
    case 4: {
      std::string_view s = cellView(c);
      if (auto b = text::parseBool(s)) return *b;
      return fail(Error(fmt::format("sql/driver: couldn't convert {} into type bool", text::quote(s))));
    }
    case 2:
      return fail(Error(fmt::format("sql/driver: couldn't convert {} (float64) into type bool",
                                    goFloat(std::get<double>(c)))));
    default: return fail(nullError("bool"));
  }
}

// Unlike the other converters this one gives a value for NULL, so Row::bytes cannot tell NULL from
// empty; optionalBytes can, as readOptional looks for NULL first.
Result<Bytes> toBytes(const Cell& c) {
  if (auto* b = std::get_if<Bytes>(&c)) return *b;
  if (c.index() == 0) return Bytes{};  // NULL reads as no bytes
  std::string t = cellText(c);
  return Bytes(t.begin(), t.end());
}

}  // namespace

std::string_view Row::columnName(std::size_t i) const {
  if (!columns_ || i >= columns_->size()) return {};
  return (*columns_)[i];
}

// Exact, linear search. With duplicate names, as a join can produce, the first match wins and
// later ones are reachable by index.
Result<std::size_t> Row::columnIndex(std::string_view name) const {
  if (columns_) {
    for (std::size_t i = 0; i < columns_->size(); ++i) {
      if ((*columns_)[i] == name) return i;
    }
  }
  return fail(fmt::format("sql: no column named {}", text::quote(name)));
}

// An index out of range answers false, as does an unknown name below, so false does not prove that
// the column exists.
bool Row::isNull(std::size_t i) const { return i < cells_.size() && cells_[i].index() == 0; }

bool Row::isNull(std::string_view name) const {
  auto i = columnIndex(name);
  return i && isNull(*i);
}

Error Row::scanCountError(std::size_t wanted) const {
  return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", cells_.size(),
                           wanted));
}

namespace {

// Runs a conversion on one cell; a failure names the column by index, name
// and target type.
template <class F>
auto readCell(const std::vector<Cell>& cells, const internal::Columns* columns, std::size_t i, F f)
    -> decltype(f(cells[0])) {
  if (i >= cells.size()) {
    return fail(fmt::format("sql: column index {} out of range ({} columns)", i, cells.size()));
  }
  auto r = f(cells[i]);
  if (!r) {
    std::string_view name = columns && i < columns->size() ? std::string_view((*columns)[i]) : "";
    // The message is built first, because wrap is then given the moved error that it quotes.
    std::string message = fmt::format("sql: Scan error on column index {}, name {}: {}", i,
                                      text::quote(name), r.error().message());
    return fail(Error::wrap(std::move(message), std::move(r.error())));
  }
  return r;
}

template <class T, class F>
Result<std::optional<T>> readOptional(const std::vector<Cell>& cells,
                                      const internal::Columns* columns, std::size_t i, F f) {
  // NULL is caught before the converter, which may report it as an error. An index out of range
  // falls through to readCell and fails there.
  if (i < cells.size() && cells[i].index() == 0) return std::optional<T>();
  auto r = readCell(cells, columns, i, f);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::int64_t> Row::int64(std::size_t i) const {
  return readCell(cells_, columns_.get(), i, toInt64);
}
Result<double> Row::real(std::size_t i) const { return readCell(cells_, columns_.get(), i, toDouble); }
Result<std::string> Row::text(std::size_t i) const {
  return readCell(cells_, columns_.get(), i, toText);
}
Result<bool> Row::boolean(std::size_t i) const { return readCell(cells_, columns_.get(), i, toBool); }
Result<Bytes> Row::bytes(std::size_t i) const { return readCell(cells_, columns_.get(), i, toBytes); }
Result<std::optional<std::int64_t>> Row::optionalInt64(std::size_t i) const {
  return readOptional<std::int64_t>(cells_, columns_.get(), i, toInt64);
}
Result<std::optional<double>> Row::optionalReal(std::size_t i) const {
  return readOptional<double>(cells_, columns_.get(), i, toDouble);
}
Result<std::optional<std::string>> Row::optionalText(std::size_t i) const {
  return readOptional<std::string>(cells_, columns_.get(), i, toText);
}
Result<std::optional<bool>> Row::optionalBoolean(std::size_t i) const {
  return readOptional<bool>(cells_, columns_.get(), i, toBool);
}
Result<std::optional<Bytes>> Row::optionalBytes(std::size_t i) const {
  return readOptional<Bytes>(cells_, columns_.get(), i, toBytes);
}

// Defines the by-name overload of a column reader: find the index, then call the overload that
// takes one.
#define TOLVANE_SQL_BY_NAME(Type, Method)                   \
  Result<Type> Row::Method(std::string_view name) const {   \
    auto i = columnIndex(name);                             \
    if (!i) return fail(std::move(i.error()));              \
    return Method(*i);                                      \
  }
TOLVANE_SQL_BY_NAME(std::int64_t, int64)
TOLVANE_SQL_BY_NAME(double, real)
TOLVANE_SQL_BY_NAME(std::string, text)
TOLVANE_SQL_BY_NAME(bool, boolean)
TOLVANE_SQL_BY_NAME(Bytes, bytes)
TOLVANE_SQL_BY_NAME(std::optional<std::int64_t>, optionalInt64)
TOLVANE_SQL_BY_NAME(std::optional<double>, optionalReal)
TOLVANE_SQL_BY_NAME(std::optional<std::string>, optionalText)
TOLVANE_SQL_BY_NAME(std::optional<bool>, optionalBoolean)
TOLVANE_SQL_BY_NAME(std::optional<Bytes>, optionalBytes)
#undef TOLVANE_SQL_BY_NAME

Result<void> Row::scanInto(std::size_t i, int& out) const {
  auto v = int64(i);
  if (!v) return fail(std::move(v.error()));
  // Where int has 32 bits, 3000000000 is refused here and out keeps its old value.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return fail(fmt::format(
        "sql: Scan error on column index {}, name {}: converting driver.Value type int64 (\"{}\") "
        "to a int: value out of range",
        i, text::quote(columnName(i)), *v));
  }
  out = static_cast<int>(*v);
  return {};
}

std::string_view Rows::columnName(std::size_t i) const {
  if (!columns_ || i >= columns_->size()) return {};
  return (*columns_)[i];
}

// ---- the pool ---------------------------------------------------------------

namespace internal {

// State shared by a DB and its transactions through a shared_ptr, so a Tx can outlast its DB. The
// driver, the addresses and the options are set in DB::open before anyone else sees them and are
// read without the lock; idle, waiters, numOpen and closed need mu.
struct DBState {
  Driver driver = Driver::SQLite;
  std::string sqliteDSN;
  MySQLConfig mysql;
  PoolOptions options;

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently returned last

  // Lives on the stack of acquire while the queue holds a pointer to it, so acquire must take it
  // out before returning. Whoever grants conn or mayOpen pops it first, hence it gets at most one
  // of the two.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // handed over by `release`
    bool mayOpen = false;        // a slot was freed for this waiter: dial
    bool cancelled = false;      // its context ended
  };
  std::deque<Waiter*> waiters;  // first come, first served
  int numOpen = 0;              // in use + idle + being dialled
  bool closed = false;

  // Age counts from creation, not last use, and is checked when a connection is taken or returned;
  // zero sets no limit.
  bool expired(const Conn& c) const {
    return options.maxLifetime > Duration::zero() && Clock::now() - c.createdAt() >= options.maxLifetime;
  }

  Result<std::unique_ptr<Conn>> dial(const Context& ctx) {
    if (driver == Driver::SQLite) return openSQLiteConn(ctx, sqliteDSN);
    return openMySQLConn(ctx, mysql);
  }

  // Called with `mu` held after a connection slot was freed: lets the first
  // waiter open a connection of its own.
  void passSlotLocked() {
    if (closed || waiters.empty()) return;
    if (options.maxOpen > 0 && numOpen >= options.maxOpen) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    // The slot is counted for the waiter before it wakes, so a newcomer cannot take it in between.
    ++numOpen;
    w->mayOpen = true;
    w->cv.notify_one();
  }

  // Expects a slot already counted in numOpen and mu not held. On failure the slot goes back and
  // the next waiter gets its own try; without that, failed dials would use up maxOpen for good.
  Result<std::unique_ptr<Conn>> dialReserved(const Context& ctx) {
    auto c = dial(ctx);
    if (!c) {
      std::lock_guard lock(mu);
      --numOpen;
      passSlotLocked();
    }
    return c;
  }

  // Takes an idle connection, else opens one if a slot is free, else waits. What it returns stays
  // counted in numOpen until release.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return fail(dbClosedError());
      if (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        if (!expired(*c)) {
          // The connection belongs to this call now, so the check can run unlocked and not hold up
          // others.
          lock.unlock();
          if (c->alive()) return c;
          lock.lock();
        }
        --numOpen;
        lock.unlock();
        c.reset();  // closing may talk to the server: not under the lock
        lock.lock();
        continue;
      }
      if (options.maxOpen <= 0 || numOpen < options.maxOpen) {
        // Reserved before unlocking, or two callers could both dial for the last slot.
        ++numOpen;
        lock.unlock();
        return dialReserved(ctx);
      }
      break;
    }

    Waiter w;
    // Queued under the same lock that found the pool full, so a release cannot slip by unnoticed.
    // The lock is dropped next because the callback takes it.
    waiters.push_back(&w);
    lock.unlock();
    // May run at once, on this thread, when the context has already ended.
    DoneRegistration reg = ctx.onDone([this, &w] {
      std::lock_guard g(mu);
      w.cancelled = true;
      w.cv.notify_one();
    });
    lock.lock();
    w.cv.wait(lock, [&] { return w.conn || w.mayOpen || w.cancelled || closed; });
    lock.unlock();
    reg.reset();  // the callback takes `mu`: never reset it while holding it
    lock.lock();
    // After a cancel or close it may still be queued; left there, a later release would write into
    // a dead stack frame.
    if (auto it = std::find(waiters.begin(), waiters.end(), &w); it != waiters.end()) {
      waiters.erase(it);
    }
    // A grant and a cancel can both have happened. The context's error wins, and what was granted
    // must then be passed on: a connection through release, a slot through passSlotLocked.
    std::optional<Error> ctxErr = w.cancelled ? ctx.err() : std::nullopt;
    if (w.conn) {
      if (!ctxErr) return std::move(w.conn);
      lock.unlock();
      release(std::move(w.conn));
      return fail(std::move(*ctxErr));
    }
    if (w.mayOpen) {
      if (!ctxErr) {
        lock.unlock();
        return dialReserved(ctx);
      }
      --numOpen;
      passSlotLocked();
      return fail(std::move(*ctxErr));
    }
    if (ctxErr) return fail(std::move(*ctxErr));
    return fail(dbClosedError());
  }

  void release(std::unique_ptr<Conn> c) {
    std::unique_lock lock(mu);
    if (!closed && !c->broken() && !expired(*c)) {
      // Handed straight to the longest waiter: numOpen stays as it is, and a newcomer cannot take
      // the connection from idle first.
      if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->conn = std::move(c);
        w->cv.notify_one();
        return;
      }
      int maxIdle = options.maxIdle;
      if (options.maxOpen > 0) maxIdle = std::min(maxIdle, options.maxOpen);
      if (static_cast<int>(idle.size()) < maxIdle) {
        idle.push_back(std::move(c));
        return;
      }
    }
    // Closed, broken, expired or surplus: the slot is freed now and the connection is destroyed
    // after unlocking.
    --numOpen;
    passSlotLocked();
    lock.unlock();
    c.reset();
  }

  // Closes idle connections. Those in use are closed by release when they come back, as closed is
  // set by then. Waiters are woken and leave the queue themselves. A second call does nothing.
  void close() {
    std::vector<std::unique_ptr<Conn>> toClose;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      toClose.swap(idle);
      numOpen -= static_cast<int>(toClose.size());
      for (Waiter* w : waiters) w->cv.notify_one();
    }
    toClose.clear();
  }
};

}  // namespace internal

using internal::Conn;
using internal::DBState;

namespace {

// Borrows a connection for one call and gives it back, whatever happens.
class Lease {
 public:
  Lease(DBState& db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Runs on each way out of a DB method, after the result has been built. After take() it has
  // nothing to release.
  ~Lease() {
    if (c_) db_.release(std::move(c_));
  }
  Conn& operator*() { return *c_; }
  Conn* operator->() { return c_.get(); }
  std::unique_ptr<Conn> take() { return std::move(c_); }

 private:
  DBState& db_;
  std::unique_ptr<Conn> c_;
};

// BEGIN IMMEDIATE takes SQLite's write lock at the start, so a transaction does not fail later on
// turning from reader to writer.
std::string_view beginStatement(Driver d) {
  return d == Driver::SQLite ? "BEGIN IMMEDIATE" : "START TRANSACTION";
}

}  // namespace

// Connects to nothing: a malformed MySQL DSN fails here, but an unreachable server shows at the
// first call that acquires a connection. For SQLite the caller's options are replaced.
Result<std::shared_ptr<DB>> DB::open(Driver driver, std::string dsn, const PoolOptions& options) {
  auto state = std::make_shared<DBState>();
  state->driver = driver;
  state->options = options;
  if (driver == Driver::SQLite) {
    if (dsn.empty()) return fail("sqlite: empty database path");
    // One connection for the handle's whole life: the per-connection settings
    // and a ":memory:" database live exactly as long as the handle.
    state->options = PoolOptions{1, 1, Duration::zero()};
    state->sqliteDSN = std::move(dsn);
  } else {
    auto cfg = parseMySQLDSN(dsn);
    if (!cfg) return fail(std::move(cfg.error()));
    state->mysql = std::move(*cfg);
    if (state->options.maxIdle < 0) state->options.maxIdle = 0;
  }
  return std::shared_ptr<DB>(new DB(std::move(state)));
}

DB::~DB() { close(); }

Driver DB::driver() const { return state_->driver; }

void DB::close() { state_->close(); }

Result<void> DB::ping(const Context& ctx) {
  auto c = state_->acquire(ctx);
  if (!c) return fail(std::move(c.error()));
  Lease lease(*state_, std::move(*c));
  return lease->ping(ctx);
}

Result<ExecResult> DB::exec(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = state_->acquire(ctx);
  if (!c) return fail(std::move(c.error()));
  Lease lease(*state_, std::move(*c));
  return lease->exec(ctx, sql, params);
}

Result<Rows> DB::query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = state_->acquire(ctx);
  if (!c) return fail(std::move(c.error()));
  Lease lease(*state_, std::move(*c));
  return lease->query(ctx, sql, params, 0);
}

Result<Row> DB::queryRow(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = state_->acquire(ctx);
  if (!c) return fail(std::move(c.error()));
  Lease lease(*state_, std::move(*c));
  return internal::firstRow(lease->query(ctx, sql, params, 1));
}

// The connection stays out of the pool until the Tx ends. SQLite has a single one, so another call
// on the same DB waits meanwhile, and code that holds a Tx must use it rather than the DB.
Result<Tx> DB::begin(const Context& ctx) {
  auto c = state_->acquire(ctx);
  if (!c) return fail(std::move(c.error()));
  Lease lease(*state_, std::move(*c));
  auto r = lease->exec(ctx, beginStatement(state_->driver), {});
  if (!r) {
    // The statement can fail here with the transaction already begun. Marked broken, the
    // connection is dropped by release, not lent on with the transaction open. SQLite's is kept,
    // as a ":memory:" database would go with it.
    if (state_->driver == Driver::MySQL && lease->inTransaction()) lease->markBroken();
    return fail(std::move(r.error()));
  }
  return Tx(state_, lease.take(), ctx);
}

// ---- transactions -----------------------------------------------------------

Tx::Tx(std::shared_ptr<DBState> db, std::unique_ptr<Conn> conn, Context ctx)
    : db_(std::move(db)), conn_(std::move(conn)), ctx_(std::move(ctx)) {}

// Leaves the other without a connection, so its destructor does nothing and its methods report
// errTxDone.
Tx::Tx(Tx&& other) noexcept
    : db_(std::move(other.db_)), conn_(std::move(other.conn_)), ctx_(other.ctx_) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // An open transaction in the target is rolled back before it is replaced, and its error is
    // dropped.
    if (conn_) (void)rollback();
    db_ = std::move(other.db_);
    conn_ = std::move(other.conn_);
    ctx_ = other.ctx_;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)rollback();
}

// Gate for each statement, with two contexts. If the one given to begin has ended, the transaction
// is rolled back and later calls get errTxDone; if just the statement's own has ended, the
// transaction stays open.
Result<Conn*> Tx::active(const Context& ctx) {
  if (!conn_) return fail(internal::txDoneError());
  if (auto e = ctx_.err()) {
    (void)rollback();
    return fail(std::move(*e));
  }
  if (auto e = ctx.err()) return fail(std::move(*e));
  return conn_.get();
}

// Releasing the connection ends the Tx: later calls, commit included, get errTxDone. A failure
// that leaves the transaction running keeps it usable.
void Tx::afterStatement(bool failed) {
  if (!failed || !conn_) return;
  // A failed statement may have ended the transaction inside the engine
  // (SQLite rolls back when a write is interrupted, MySQL on a deadlock).
  // Going on would run the next statements outside any transaction.
  if (conn_->broken() || !conn_->inTransaction()) {
    db_->release(std::move(conn_));
  }
}

Result<ExecResult> Tx::exec(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = active(ctx);
  if (!c) return fail(std::move(c.error()));
  auto r = (*c)->exec(ctx, sql, params);
  afterStatement(!r);
  return r;
}

Result<Rows> Tx::query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = active(ctx);
  if (!c) return fail(std::move(c.error()));
  auto r = (*c)->query(ctx, sql, params, 0);
  afterStatement(!r);
  return r;
}

Result<Row> Tx::queryRow(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto c = active(ctx);
  if (!c) return fail(std::move(c.error()));
  auto r = (*c)->query(ctx, sql, params, 1);
  // Judged before firstRow, so a query that finds no row does not count as failed.
  afterStatement(!r);
  return internal::firstRow(std::move(r));
}

Result<void> Tx::finish(bool commit) {
  if (!conn_) return fail(internal::txDoneError());
  // Taken out first, so the Tx is done whatever happens next and a second commit or rollback gets
  // errTxDone.
  std::unique_ptr<Conn> c = std::move(conn_);
  std::optional<Error> ctxErr = commit ? ctx_.err() : std::nullopt;
  Result<ExecResult> r;
  if (commit && !ctxErr) {
    r = c->exec(ctx_, "COMMIT", {});
  }
  // Rolls back when asked to, when the context ended before the commit, and when COMMIT failed
  // with the transaction still open. The rollback's own result counts only in the first case; a
  // failed commit keeps reporting its own error.
  if (!commit || ctxErr || (!r && c->inTransaction())) {
    // A rollback must not be cut short by the context that may have ended.
    auto rb = c->exec(withoutCancel(ctx_), "ROLLBACK", {});
    if (!commit) r = std::move(rb);
  }
  // With a transaction still open the connection must not be lent on; once marked, release drops
  // it.
  if (c->inTransaction() && db_->driver == Driver::MySQL) c->markBroken();
  db_->release(std::move(c));
  if (ctxErr) return fail(std::move(*ctxErr));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> Tx::commit() { return finish(true); }
Result<void> Tx::rollback() { return finish(false); }

}  // namespace tolvane::base::sql
