/*
 * Checks the DSN parser through its public function with text alone; no server is needed. One
 * table lists accepted forms with the fields they must yield, one long DSN exercises the
 * parameters, and a second table pairs refused DSNs with their exact messages. Table rows are
 * traced by their DSN, so a failure shows which one it was.
 */
#include "base/sql/mysql_dsn.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvane::base::sql {
namespace {

using namespace std::chrono_literals;

TEST(MySQLDSNTest, ParsesGoDriverForms) {
  struct Case {
    std::string dsn;
    std::string user, password, net, addr, host;
    unsigned port;
    std::string db;
  };
  // Rows fill Case in field order. They cover explicit and default ports, bracketed hosts and, in
  // the last four, left-out parts that must come back as defaults; unix rows expect an empty host
  // and port 0.
  const Case cases[] = {
      {"tolvane:secret@tcp(127.0.0.1:3306)/tolvane?parseTime=true", "tolvane", "secret", "tcp",
       "127.0.0.1:3306", "127.0.0.1", 3306, "tolvane"},
      {"root@unix(/run/mysqld/mysqld.sock)/db", "root", "", "unix", "/run/mysqld/mysqld.sock", "", 0,
       "db"},
      {"u:p@tcp(db.example)/x", "u", "p", "tcp", "db.example:3306", "db.example", 3306, "x"},
      {"u:p@tcp([::1]:3307)/x", "u", "p", "tcp", "[::1]:3307", "::1", 3307, "x"},
      {"u:p@tcp([::1])/x", "u", "p", "tcp", "[::1]:3306", "::1", 3306, "x"},
      // The password runs from the first ":" to the last "@" before the last
      // "/": it may hold ":", "@" and "/".
      {"u:p:a@ss/w@tcp(h:1)/x", "u", "p:a@ss/w", "tcp", "h:1", "h", 1, "x"},
      {"u:@tcp(h:1)/x", "u", "", "tcp", "h:1", "h", 1, "x"},
      {"/db", "", "", "tcp", "127.0.0.1:3306", "127.0.0.1", 3306, "db"},
      {"u@/", "u", "", "tcp", "127.0.0.1:3306", "127.0.0.1", 3306, ""},
      {"u@tcp/db", "u", "", "tcp", "127.0.0.1:3306", "127.0.0.1", 3306, "db"},
      {"u@unix/db", "u", "", "unix", "/tmp/mysql.sock", "", 0, "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = parseMySQLDSN(c.dsn);
    // ASSERT leaves the test on failure, since the lines below dereference cfg; the EXPECT lines
    // go on and report each wrong field of the row.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    EXPECT_EQ(cfg->addr, c.addr);
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->dbName, c.db);
  }
}

// Mixes honoured, ignored and bare parameters in one DSN. The slash in loc is written %2F: a raw
// one would be the last slash and move the cut away from "/x".
TEST(MySQLDSNTest, HonoursParameters) {
  auto cfg = parseMySQLDSN(
      "u:p@tcp(h:1)/x?timeout=1m30s&readTimeout=500ms&writeTimeout=2.5s&charset=utf8mb4,utf8"
      "&collation=utf8mb4_unicode_ci&parseTime=true&loc=Europe%2FParis&interpolateParams=true&tls=false"
      "&bareword");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->timeout, 90s);
  EXPECT_EQ(cfg->readTimeout, 500ms);
  EXPECT_EQ(cfg->writeTimeout, 2500ms);
  EXPECT_EQ(cfg->charset, "utf8mb4");
  EXPECT_EQ(cfg->collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(cfg->dbName, "x");
}

TEST(MySQLDSNTest, RefusesWithoutQuotingTheDSN) {
  struct Case {
    std::string dsn;
    std::string message;
  };
  // Message texts are compared in full, so rewording one in the parser means changing it here. The
  // rows fail at different stages, among them the cut at the slash, the network, the port and
  // single parameters.
  const Case cases[] = {
      {"u:hunter2@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"u:hunter2@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:hunter2@tcp(h:1)/db?loc=Europe/Paris", "invalid DSN: did you forget to escape a param value?"},
      {"u:hunter2@udp(h:1)/db", "invalid DSN: unsupported network (use tcp or unix)"},
      {"u:hunter2@tcp(h:0)/db", "invalid DSN: invalid port"},
      {"u:hunter2@tcp(h:99999)/db", "invalid DSN: invalid port"},
      {"u:hunter2@tcp(::1)/db", "invalid DSN: invalid tcp address (put IPv6 hosts in brackets)"},
      {"u:hunter2@tcp(h:1)/db?timeout=soon", "invalid DSN: invalid value for timeout"},
      {"u:hunter2@tcp(h:1)/db?readTimeout=-1s", "invalid DSN: invalid value for readTimeout"},
      {"u:hunter2@tcp(h:1)/db?charset=utf8;DROP", "invalid DSN: invalid value for charset"},
      {"u:hunter2@tcp(h:1)/db?collation=%ZZ", "invalid DSN: invalid value for collation"},
      // Asked-for encryption that this client does not provide is refused,
      // not dropped.
      {"u:hunter2@tcp(h:1)/db?tls=true", "invalid DSN: tls=true is not supported; remove the parameter"},
      {"u:hunter2@tcp(h:1)/db?sql_mode=ANSI", "invalid DSN: unsupported parameter \"sql_mode\""},
      // A "/" in the password cuts the DSN there: the tail must not reach a
      // server error that would quote it as a database name.
      {"u:hunt/er2@tcp(h:1)",
       "invalid DSN: unexpected character in the database name (a \"/\" in the password?)"},
      {"u:hunter2/x", "invalid DSN: unsupported network (use tcp or unix)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = parseMySQLDSN(c.dsn);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.message);
    // Stated apart from the exact text, so that a password copied into an expected message would
    // still fail the test.
    EXPECT_EQ(cfg.error().message().find("hunter"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::base::sql
