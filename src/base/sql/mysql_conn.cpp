// The MySQL (MariaDB) engine behind `Driver::MySQL`, over MariaDB Connector/C.
//
// Every call that talks to the server runs through the client's non-blocking
// API and waits in poll() on both the socket and an eventfd that the caller's
// context signals when it ends. So a dial, a query or a commit stops as soon
// as the context does; the connection is then in an unknown protocol state
// and is discarded.
//
// Only the client's types, constants and prototypes come from its headers:
// the library itself is opened on the first connection (see loadMariaDB), and
// its entry points are called through the table.
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/dl/shared_library.h"
#include "base/sql/driver.h"
#include "base/sql/mysql_client.h"

namespace tolvane::base::sql::internal {
namespace {

// The MariaDB client entry points the engine calls. The client and what it
// links (OpenSSL among them) cost resident memory and time at start-up, while
// only a console configured for the MySQL driver uses them; so the library is
// opened by the first connection instead of by the dynamic linker.
// (mysql_library_init is a macro naming mysql_server_init.)
#define TOLVANE_MARIADB_ENTRY_POINTS(X)                                                                         \
  X(mysql_server_init) X(mysql_init) X(mysql_close) X(mysql_options) X(mysql_get_socket)                        \
  X(mysql_get_timeout_value_ms) X(mysql_real_connect_start) X(mysql_real_connect_cont)                          \
  X(mysql_ping_start) X(mysql_ping_cont) X(mariadb_get_infov)                                                   \
  X(mysql_errno) X(mysql_sqlstate) X(mysql_error) X(mysql_affected_rows) X(mysql_insert_id)                     \
  X(mysql_real_query_start) X(mysql_real_query_cont) X(mysql_store_result_start) X(mysql_store_result_cont)     \
  X(mysql_more_results) X(mysql_next_result_start) X(mysql_next_result_cont) X(mysql_field_count)               \
  X(mysql_num_fields) X(mysql_num_rows) X(mysql_fetch_fields) X(mysql_fetch_row) X(mysql_fetch_lengths)         \
  X(mysql_free_result)                                                                                          \
  X(mysql_stmt_init) X(mysql_stmt_close) X(mysql_stmt_prepare_start) X(mysql_stmt_prepare_cont)                 \
  X(mysql_stmt_attr_set) X(mysql_stmt_param_count) X(mysql_stmt_bind_param) X(mysql_stmt_execute_start)        \
  X(mysql_stmt_execute_cont) X(mysql_stmt_result_metadata) X(mysql_stmt_store_result_start)                    \
  X(mysql_stmt_store_result_cont) X(mysql_stmt_bind_result) X(mysql_stmt_fetch) X(mysql_stmt_fetch_column)     \
  X(mysql_stmt_num_rows) X(mysql_stmt_free_result) X(mysql_stmt_affected_rows) X(mysql_stmt_insert_id)         \
  X(mysql_stmt_errno) X(mysql_stmt_sqlstate) X(mysql_stmt_error)

struct MariaDBApi {
#define TOLVANE_MARIADB_MEMBER(name) decltype(&::name) name = nullptr;
  TOLVANE_MARIADB_ENTRY_POINTS(TOLVANE_MARIADB_MEMBER)
#undef TOLVANE_MARIADB_MEMBER
};

// Opens the library by `soname` and fills `api` with its entry points.
Result<void> resolveMariaDB(const std::string& soname, MariaDBApi& api) {
  auto lib = dl::SharedLibrary::open(soname);
  if (!lib) return std::unexpected(lib.error());
#define TOLVANE_MARIADB_RESOLVE(name) \
  if (auto bound = lib->bind(#name, api.name); !bound) return std::unexpected(bound.error());
  TOLVANE_MARIADB_ENTRY_POINTS(TOLVANE_MARIADB_RESOLVE)
#undef TOLVANE_MARIADB_RESOLVE
  return {};
}

// Set once by loadMariaDB, before any caller gets past it; read-only after.
const MariaDBApi* gMariaDB = nullptr;

// Opens and initialises the client on the first call; every later call
// returns the first outcome (a library that failed to load is not tried
// again). The client's global set-up is not safe to run from several threads
// at once, so it runs here, once, before any connection exists.
const Result<void>& loadMariaDB() {
  static const Result<void> loaded = []() -> Result<void> {
    auto api = std::make_unique<MariaDBApi>();
    if (auto resolved = resolveMariaDB(mysqlClientSoname(), *api); !resolved) return resolved;
    if (api->mysql_server_init(0, nullptr, nullptr) != 0) {
      return fail(fmt::format("mysql: cannot initialise {}", mysqlClientSoname()));
    }
    gMariaDB = api.release();
    return {};
  }();
  return loaded;
}

// The table; only valid once loadMariaDB has succeeded.
const MariaDBApi& mariadb() { return *gMariaDB; }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr std::size_t kStatementCacheSize = 64;

unsigned int ceilSeconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s <= 0) return 0;
  if (s > 0x7fffffff) return 0x7fffffff;
  return static_cast<unsigned int>(s);
}

bool isUniqueViolation(unsigned code) { return code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME; }

// Errors after which the connection is not to be trusted again: the client's
// own (network, protocol) and the server's "going away" ones.
bool isConnectionError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED || code == ER_NET_READ_ERROR || code == ER_NET_ERROR_ON_WRITE ||
         code == ER_NET_READ_INTERRUPTED || code == ER_NET_WRITE_INTERRUPTED;
}

// "Error 1062 (23000): Duplicate entry 'x' for key 'y'": the code, the SQL
// state in parentheses when the server sent one, and the server's text.
Error formatError(unsigned code, const char* sqlstate, const char* message) {
  std::string text;
  if (sqlstate != nullptr && sqlstate[0] != '\0') {
    text = fmt::format("Error {} ({}): {}", code, sqlstate, message);
  } else {
    text = fmt::format("Error {}: {}", code, message);
  }
  if (isUniqueViolation(code)) return Error(errUniqueViolation, std::move(text));
  return Error(std::move(text));
}

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return true;
    default: return false;
  }
}

bool isTimeType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return true;
    default: return false;
  }
}

// String-like columns whose binary collation makes them bytes rather than text.
bool isBinaryData(const MYSQL_FIELD& f) {
  if (f.charsetnr != 63) return false;
  switch (f.type) {
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return true;
    default: return false;
  }
}

// A cell from the text form the server sends for non-prepared statements.
Cell textCell(const MYSQL_FIELD& f, const char* p, unsigned long len) {
  if (p == nullptr) return Cell();
  std::string_view s(p, len);
  if (isIntegerType(f.type)) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return Cell(std::in_place_type<std::int64_t>, v);
    return Cell(std::in_place_type<std::string>, s);  // an UNSIGNED BIGINT above INT64_MAX
  }
  if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return Cell(std::in_place_type<double>, v);
    return Cell(std::in_place_type<std::string>, s);
  }
  if (isBinaryData(f)) {
    auto* b = reinterpret_cast<const std::uint8_t*>(p);
    return Cell(std::in_place_type<Bytes>, b, b + len);
  }
  return Cell(std::in_place_type<std::string>, s);
}

// The text the server itself would send for a date or time value, so both
// protocols read alike: "2006-01-02 15:04:05", with as many fraction digits
// as the column declares.
std::string timeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  std::string out;
  auto fraction = [&] {
    if (decimals == 0 || decimals > 6) return;
    std::string digits = fmt::format("{:06}", t.second_part);
    out += '.';
    out.append(digits, 0, decimals);
  };
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: out = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day); break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second);
      fraction();
      break;
    default:
      out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
      fraction();
  }
  return out;
}

// Result buffers of one prepared-statement column.
struct ResultColumn {
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* my, int cancelFd) : my_(my), cancelFd_(cancelFd) {}
  ~MySQLConn() override {
    for (auto& [sql, stmt] : cache_) mariadb().mysql_stmt_close(stmt);
    if (my_) mariadb().mysql_close(my_);
    if (cancelFd_ >= 0) ::close(cancelFd_);
  }

  // Dials and prepares the session. `ctx` bounds the whole of it.
  Result<void> connect(const Context& ctx, const MySQLConfig& cfg) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    mariadb().mysql_options(my_, MYSQL_OPT_NONBLOCK, nullptr);
    unsigned int protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mariadb().mysql_options(my_, MYSQL_OPT_PROTOCOL, &protocol);
    mariadb().mysql_options(my_, MYSQL_SET_CHARSET_NAME,
                            cfg.charset.empty() ? "utf8mb4" : cfg.charset.c_str());
    // A server must never be able to make the console read a local file.
    unsigned int noLocalInfile = 0;
    mariadb().mysql_options(my_, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    my_bool noReconnect = 0;
    mariadb().mysql_options(my_, MYSQL_OPT_RECONNECT, &noReconnect);
    if (unsigned s = ceilSeconds(cfg.readTimeout)) mariadb().mysql_options(my_, MYSQL_OPT_READ_TIMEOUT, &s);
    if (unsigned s = ceilSeconds(cfg.writeTimeout)) mariadb().mysql_options(my_, MYSQL_OPT_WRITE_TIMEOUT, &s);

    bool tcp = cfg.net != "unix";
    const char* host = tcp ? cfg.host.c_str() : "localhost";
    const char* socketPath = tcp ? nullptr : cfg.addr.c_str();
    const char* db = cfg.dbName.empty() ? nullptr : cfg.dbName.c_str();
    // No CLIENT_FOUND_ROWS: affected rows count changed rows. No
    // CLIENT_MULTI_STATEMENTS: one statement per call.
    unsigned long flags = 0;
    MYSQL* ret = nullptr;
    auto r = drive(
        ctx, [&] {
          return mariadb().mysql_real_connect_start(&ret, my_, host, cfg.user.c_str(), cfg.password.c_str(),
                                                    db, tcp ? cfg.port : 0, socketPath, flags);
        },
        [&](int ready) { return mariadb().mysql_real_connect_cont(&ret, my_, ready); });
    if (!r) return r;
    if (ret == nullptr) return fail(lastError());
    if (auto s = run(ctx, "SET time_zone = '+00:00'"); !s) return fail(std::move(s.error()));
    if (!cfg.collation.empty()) {
      // Both names are checked to be plain identifiers when the DSN is parsed.
      std::string names = fmt::format("SET NAMES {} COLLATE {}",
                                      cfg.charset.empty() ? "utf8mb4" : cfg.charset, cfg.collation);
      if (auto s = run(ctx, names); !s) return fail(std::move(s.error()));
    }
    return {};
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> params) override {
    if (params.empty()) {
      auto r = textQuery(ctx, sql, nullptr, 0);
      if (!r) return fail(std::move(r.error()));
      return ExecResult{static_cast<std::int64_t>(mariadb().mysql_affected_rows(my_)),
                        static_cast<std::int64_t>(mariadb().mysql_insert_id(my_))};
    }
    auto stmt = execute(ctx, sql, params);
    if (!stmt) return fail(std::move(stmt.error()));
    MYSQL_RES* meta = mariadb().mysql_stmt_result_metadata(*stmt);
    ExecResult res;
    if (meta != nullptr) {
      // A statement that returned rows: read and drop them.
      auto rows = readStatementRows(ctx, *stmt, meta, 1);
      mariadb().mysql_free_result(meta);
      if (!rows) return fail(std::move(rows.error()));
    } else {
      res.rowsAffected = static_cast<std::int64_t>(mariadb().mysql_stmt_affected_rows(*stmt));
      res.lastInsertId = static_cast<std::int64_t>(mariadb().mysql_stmt_insert_id(*stmt));
    }
    return res;
  }

  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> params,
                     std::size_t maxRows) override {
    if (params.empty()) {
      Rows rows;
      auto r = textQuery(ctx, sql, &rows, maxRows);
      if (!r) return fail(std::move(r.error()));
      return rows;
    }
    auto stmt = execute(ctx, sql, params);
    if (!stmt) return fail(std::move(stmt.error()));
    MYSQL_RES* meta = mariadb().mysql_stmt_result_metadata(*stmt);
    if (meta == nullptr) return Rows(std::make_shared<const Columns>(), {});
    auto rows = readStatementRows(ctx, *stmt, meta, maxRows);
    mariadb().mysql_free_result(meta);
    return rows;
  }

  Result<void> ping(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(std::move(*e));
    int err = 0;
    auto r = drive(ctx, [&] { return mariadb().mysql_ping_start(&err, my_); },
                   [&](int ready) { return mariadb().mysql_ping_cont(&err, my_, ready); });
    if (!r) return r;
    if (err != 0) return fail(lastError());
    return {};
  }

  bool inTransaction() override {
    if (txAbortedByError_) return false;
    unsigned int status = 0;
    mariadb().mariadb_get_infov(my_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  bool alive() override {
    // An idle connection has nothing to read: anything readable is the
    // server's goodbye (end of stream or an error packet before closing).
    pollfd p{mariadb().mysql_get_socket(my_), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

 private:
  // Runs one non-blocking client call to its end, waiting on the socket and
  // on the context. When the context ends first, the socket is shut down so
  // the call fails at once, and the connection is marked broken.
  template <class Start, class Cont>
  Result<void> drive(const Context& ctx, Start start, Cont cont) {
    int status = start();
    if (status == 0) return {};
    drainCancel();
    int fd = cancelFd_;
    DoneRegistration reg = ctx.onDone([fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    bool cancelled = false;
    while (status != 0) {
      int ready = cancelled ? (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) | MYSQL_WAIT_TIMEOUT
                            : wait(status);
      if (ready < 0) {
        cancelled = true;
        ::shutdown(mariadb().mysql_get_socket(my_), SHUT_RDWR);
        continue;
      }
      status = cont(ready);
    }
    reg.reset();
    if (cancelled) {
      broken_ = true;
      if (auto e = ctx.err()) return fail(std::move(*e));
      return fail("sql: connection interrupted");
    }
    return {};
  }

  // Waits for what the client asked for; -1 when the context ended first.
  int wait(int status) {
    pollfd fds[2];
    fds[0].fd = mariadb().mysql_get_socket(my_);
    fds[0].events = 0;
    if (status & MYSQL_WAIT_READ) fds[0].events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) fds[0].events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) fds[0].events |= POLLPRI;
    fds[0].revents = 0;
    fds[1] = pollfd{cancelFd_, POLLIN, 0};
    int timeout =
        (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mariadb().mysql_get_timeout_value_ms(my_)) : -1;
    for (;;) {
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return status & ~MYSQL_WAIT_TIMEOUT;  // let the client find the fault
      if (fds[1].revents & POLLIN) return -1;
      if (n == 0) return MYSQL_WAIT_TIMEOUT;
      int ready = 0;
      if (fds[0].revents & POLLIN) ready |= MYSQL_WAIT_READ;
      if (fds[0].revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (fds[0].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      }
      return ready;
    }
  }

  void drainCancel() {
    std::uint64_t v;
    while (::read(cancelFd_, &v, sizeof v) > 0) {
    }
  }

  Error lastError() {
    unsigned code = mariadb().mysql_errno(my_);
    if (isConnectionError(code)) broken_ = true;
    return formatError(code, mariadb().mysql_sqlstate(my_), mariadb().mysql_error(my_));
  }

  Error stmtError(MYSQL_STMT* stmt) {
    unsigned code = mariadb().mysql_stmt_errno(stmt);
    if (isConnectionError(code)) broken_ = true;
    if (code == ER_LOCK_DEADLOCK) txAbortedByError_ = true;
    return formatError(code, mariadb().mysql_stmt_sqlstate(stmt), mariadb().mysql_stmt_error(stmt));
  }

  Result<void> run(const Context& ctx, std::string_view sql) { return textQuery(ctx, sql, nullptr, 0); }

  // A statement without parameters, in the text protocol (one round trip).
  // Rows go to `out` when given, else are read and dropped.
  Result<void> textQuery(const Context& ctx, std::string_view sql, Rows* out, std::size_t maxRows) {
    if (auto e = ctx.err()) return fail(std::move(*e));  // nothing sent yet: the connection stays good
    txAbortedByError_ = false;
    int err = 0;
    auto r = drive(ctx, [&] { return mariadb().mysql_real_query_start(&err, my_, sql.data(), sql.size()); },
                   [&](int ready) { return mariadb().mysql_real_query_cont(&err, my_, ready); });
    if (!r) return r;
    if (err != 0) {
      if (mariadb().mysql_errno(my_) == ER_LOCK_DEADLOCK) txAbortedByError_ = true;
      return fail(lastError());
    }
    MYSQL_RES* res = nullptr;
    r = drive(ctx, [&] { return mariadb().mysql_store_result_start(&res, my_); },
              [&](int ready) { return mariadb().mysql_store_result_cont(&res, my_, ready); });
    if (!r) return r;
    if (res == nullptr) {
      if (mariadb().mysql_field_count(my_) != 0) return fail(lastError());
      if (out) *out = Rows(std::make_shared<const Columns>(), {});
      return drainResults(ctx);
    }
    if (out) {
      unsigned n = mariadb().mysql_num_fields(res);
      MYSQL_FIELD* fields = mariadb().mysql_fetch_fields(res);
      auto columns = std::make_shared<Columns>();
      columns->reserve(n);
      for (unsigned i = 0; i < n; ++i) columns->emplace_back(fields[i].name, fields[i].name_length);
      std::vector<Row> rows;
      rows.reserve(static_cast<std::size_t>(mariadb().mysql_num_rows(res)));
      while (MYSQL_ROW row = mariadb().mysql_fetch_row(res)) {
        unsigned long* lengths = mariadb().mysql_fetch_lengths(res);
        std::vector<Cell> cells;
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) cells.push_back(textCell(fields[i], row[i], lengths[i]));
        rows.emplace_back(columns, std::move(cells));
        if (maxRows != 0 && rows.size() >= maxRows) break;
      }
      *out = Rows(std::move(columns), std::move(rows));
    }
    mariadb().mysql_free_result(res);
    return drainResults(ctx);
  }

  // A stored procedure may answer with more than one result; unread ones
  // would put the connection out of step with the server.
  Result<void> drainResults(const Context& ctx) {
    while (mariadb().mysql_more_results(my_)) {
      int err = 0;
      auto r = drive(ctx, [&] { return mariadb().mysql_next_result_start(&err, my_); },
                     [&](int ready) { return mariadb().mysql_next_result_cont(&err, my_, ready); });
      if (!r) return r;
      if (err > 0) return fail(lastError());
      if (err < 0) break;
      MYSQL_RES* res = nullptr;
      r = drive(ctx, [&] { return mariadb().mysql_store_result_start(&res, my_); },
                [&](int ready) { return mariadb().mysql_store_result_cont(&res, my_, ready); });
      if (!r) return r;
      if (res) mariadb().mysql_free_result(res);
    }
    return {};
  }

  // Prepares (or reuses), binds and executes a statement with parameters.
  Result<MYSQL_STMT*> execute(const Context& ctx, std::string_view sql, std::span<const Value> params) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    txAbortedByError_ = false;
    auto prepared = prepare(ctx, sql);
    if (!prepared) return fail(std::move(prepared.error()));
    MYSQL_STMT* stmt = *prepared;
    unsigned long want = mariadb().mysql_stmt_param_count(stmt);
    if (want != params.size()) return fail(argCountError(want, params.size()));

    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<signed char> flags(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value::Storage& v = params[i].storage();
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(n);
      } else if (auto* d = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else if (auto* bo = std::get_if<bool>(&v)) {
        flags[i] = *bo ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        // The client sends NULL for a null buffer: an empty blob needs a real one.
        static std::uint8_t emptyBlob = 0;
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = bytes->empty() ? &emptyBlob : const_cast<std::uint8_t*>(bytes->data());
        b.buffer_length = bytes->size();
      } else if (std::holds_alternative<UnsignedOverflow>(v)) {
        return fail(unsignedOverflowError(i));
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (mariadb().mysql_stmt_bind_param(stmt, binds.data())) return fail(stmtError(stmt));
    int err = 0;
    auto r = drive(ctx, [&] { return mariadb().mysql_stmt_execute_start(&err, stmt); },
                   [&](int ready) { return mariadb().mysql_stmt_execute_cont(&err, stmt, ready); });
    if (!r) return fail(std::move(r.error()));
    if (err != 0) return fail(stmtError(stmt));
    return stmt;
  }

  Result<MYSQL_STMT*> prepare(const Context& ctx, std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    MYSQL_STMT* stmt = mariadb().mysql_stmt_init(my_);
    if (stmt == nullptr) return fail(lastError());
    int err = 0;
    auto r = drive(ctx, [&] { return mariadb().mysql_stmt_prepare_start(&err, stmt, sql.data(), sql.size()); },
                   [&](int ready) { return mariadb().mysql_stmt_prepare_cont(&err, stmt, ready); });
    if (!r || err != 0) {
      Error e = r ? stmtError(stmt) : r.error();
      mariadb().mysql_stmt_close(stmt);
      return fail(std::move(e));
    }
    my_bool updateMaxLength = 1;
    mariadb().mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [text, s] : cache_) mariadb().mysql_stmt_close(s);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  Result<Rows> readStatementRows(const Context& ctx, MYSQL_STMT* stmt, MYSQL_RES* meta,
                                 std::size_t maxRows) {
    int err = 0;
    auto r = drive(ctx, [&] { return mariadb().mysql_stmt_store_result_start(&err, stmt); },
                   [&](int ready) { return mariadb().mysql_stmt_store_result_cont(&err, stmt, ready); });
    if (!r) return fail(std::move(r.error()));
    if (err != 0) return fail(stmtError(stmt));

    unsigned n = mariadb().mysql_num_fields(meta);
    MYSQL_FIELD* fields = mariadb().mysql_fetch_fields(meta);
    auto columns = std::make_shared<Columns>();
    columns->reserve(n);
    std::vector<ResultColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      columns->emplace_back(f.name, f.name_length);
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      ResultColumn& c = cols[i];
      b.is_null = &c.isNull;
      b.error = &c.error;
      b.length = &c.length;
      if (isIntegerType(f.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
      } else if (isTimeType(f.type)) {
        b.buffer_type = f.type;
        b.buffer = &c.t;
        b.buffer_length = sizeof c.t;
      } else if (f.type == MYSQL_TYPE_NULL) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else {
        c.buf.resize(f.max_length + 1);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
      }
    }
    if (mariadb().mysql_stmt_bind_result(stmt, binds.data())) {
      mariadb().mysql_stmt_free_result(stmt);
      return fail(stmtError(stmt));
    }
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(mariadb().mysql_stmt_num_rows(stmt)));
    for (;;) {
      int rc = mariadb().mysql_stmt_fetch(stmt);  // from the stored result: no I/O
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        Error e = stmtError(stmt);
        mariadb().mysql_stmt_free_result(stmt);
        return fail(std::move(e));
      }
      if (rc == MYSQL_DATA_TRUNCATED) {
        for (unsigned i = 0; i < n; ++i) {
          if (!cols[i].error || !binds[i].buffer || cols[i].buf.empty()) continue;
          cols[i].buf.resize(cols[i].length + 1);
          binds[i].buffer = cols[i].buf.data();
          binds[i].buffer_length = cols[i].buf.size();
          mariadb().mysql_stmt_fetch_column(stmt, &binds[i], i, 0);
        }
        mariadb().mysql_stmt_bind_result(stmt, binds.data());
      }
      std::vector<Cell> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) cells.push_back(statementCell(fields[i], binds[i], cols[i]));
      rows.emplace_back(columns, std::move(cells));
      if (maxRows != 0 && rows.size() >= maxRows) break;
    }
    mariadb().mysql_stmt_free_result(stmt);
    return Rows(std::move(columns), std::move(rows));
  }

  static Cell statementCell(const MYSQL_FIELD& f, const MYSQL_BIND& b, const ResultColumn& c) {
    if (c.isNull || b.buffer_type == MYSQL_TYPE_NULL) return Cell();
    switch (b.buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        if (b.is_unsigned && static_cast<std::uint64_t>(c.i) > static_cast<std::uint64_t>(INT64_MAX)) {
          return Cell(std::in_place_type<std::string>, std::to_string(static_cast<std::uint64_t>(c.i)));
        }
        return Cell(std::in_place_type<std::int64_t>, c.i);
      case MYSQL_TYPE_DOUBLE: return Cell(std::in_place_type<double>, c.d);
      case MYSQL_TYPE_BLOB: {
        if (isBinaryData(f)) {
          auto* p = reinterpret_cast<const std::uint8_t*>(c.buf.data());
          return Cell(std::in_place_type<Bytes>, p, p + c.length);
        }
        return Cell(std::in_place_type<std::string>, c.buf.data(), c.length);
      }
      default: return Cell(std::in_place_type<std::string>, timeText(c.t, f.type, f.decimals));
    }
  }

  MYSQL* my_;
  int cancelFd_;
  bool txAbortedByError_ = false;
  std::unordered_map<std::string, MYSQL_STMT*, StringHash, std::equal_to<>> cache_;
};

}  // namespace

const std::string& mysqlClientSoname() {
  static const std::string soname = TOLVANE_LIBMARIADB_SONAME;
  return soname;
}

Result<void> probeMySQLClient(const std::string& soname) {
  MariaDBApi api;
  return resolveMariaDB(soname, api);
}

Result<std::unique_ptr<Conn>> openMySQLConn(const Context& parent, const MySQLConfig& cfg) {
  if (const auto& loaded = loadMariaDB(); !loaded) return fail(loaded.error());
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(Error::lastErrno("eventfd"));
  MYSQL* my = mariadb().mysql_init(nullptr);
  if (my == nullptr) {
    ::close(fd);
    return fail("sql: out of memory");
  }
  auto conn = std::make_unique<MySQLConn>(my, fd);

  // The DSN's `timeout` bounds the dial as a deadline of its own.
  Context ctx = parent;
  CancelFunc cancel;
  if (cfg.timeout > Duration::zero()) std::tie(ctx, cancel) = withTimeout(parent, cfg.timeout);
  Defer release([&] { cancel(); });
  auto r = conn->connect(ctx, cfg);
  if (!r) {
    if (r.error().isOrWraps(errContextDeadlineExceeded) && !parent.done()) {
      return fail(Error(fmt::format("dial {} {}: i/o timeout", cfg.net, cfg.addr)));
    }
    return fail(std::move(r.error()));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tolvane::base::sql::internal
