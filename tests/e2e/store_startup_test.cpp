// The real executable's start-up through its store: a new database is made
// and seeded once, on SQLite (the working directory's tolvane.db) and on
// MariaDB; the failures that stop the start-up say why.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/sql/sql.h"
#include "e2e/e2e_support.h"
#include "support/databases.h"

namespace tolvane::testing {
namespace {

namespace sql = base::sql;
using test::DatabaseTest;

// A served start-up that a termination signal ended ends with this line.
const std::string kFrontLine = "shutdown: complete";
const std::string kReadyPrefix = "startup: application readiness passed (database=";

void withBootstrapAdmin(ConsoleRun& c, const std::string& password) {
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = password;
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
}

// A console run whose managed root lies in its own temporary directory.
struct StoreConsole : ConsoleRun {
  StoreConsole() { env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects"; }
};

bool hasLineStarting(const RunResult& r, const std::string& prefix) {
  for (const auto& l : logLines(r)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// The last line the process logged (a fatal message is always last).
std::string lastLine(const RunResult& r) {
  auto lines = logLines(r);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

class StoreStartupTest : public DatabaseTest {
 protected:
  bool mysql() const { return driver() == sql::Driver::MySQL; }

  // Points the console at this test's database: MariaDB through the
  // settings, SQLite through the default file in the working directory.
  void configure(ConsoleRun& c) {
    if (mysql()) {
      c.env["TOLVANE_DB_DRIVER"] = "mysql";
      c.env["TOLVANE_DB_DSN"] = database().dsn();
    }
  }

  std::shared_ptr<sql::DB> openConsoleDatabase(const ConsoleRun& c) {
    if (mysql()) return db;
    auto opened = sql::DB::open(sql::Driver::SQLite, c.dir.path() + "/tolvane.db");
    EXPECT_TRUE(opened.has_value());
    return opened.value_or(nullptr);
  }

  base::Context ctx = base::Context::background();
};

TEST_P(StoreStartupTest, MakesTheDatabaseSeedsItOnceAndKeepsItsData) {
  StoreConsole c;
  configure(c);
  withBootstrapAdmin(c, "first password");
  auto first = runServing(c);
  EXPECT_EQ(first.status, 0);
  const std::string name = mysql() ? "mysql" : "sqlite";
  EXPECT_TRUE(hasLine(first, "Imported 1 user(s) and their project assignments into the " + name + " database"))
      << first.err;
  EXPECT_TRUE(hasLineStarting(first, kReadyPrefix + name + ", migrations=ok, host-preflight=")) << first.err;
  EXPECT_EQ(lastLine(first), kFrontLine);
  if (!mysql()) {
    ASSERT_TRUE(std::filesystem::exists(c.dir.path() + "/tolvane.db"));
  }

  auto handle = openConsoleDatabase(c);
  ASSERT_TRUE(handle);
  auto tables = mysql() ? handle->queryRow(ctx, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                                "DATABASE()")
                        : handle->queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                                                "LIKE 'sqlite_%'");
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  EXPECT_EQ(tables->int64(0).value_or(0), 16);

  auto readUsers = [&] {
    std::string out;
    auto rows = handle->query(ctx, "SELECT id, username, password_hash, role, email, enabled FROM users");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& row : *rows) {
      for (size_t i = 0; i < row.columnCount(); ++i) out += row.text(i).value_or("NULL") + "|";
      out += "\n";
    }
    return out;
  };
  const std::string users = readUsers();
  auto row = handle->queryRow(ctx, "SELECT password_hash, role, enabled FROM users WHERE username = 'admin'");
  ASSERT_TRUE(row.has_value()) << users;
  EXPECT_TRUE(base::crypto::bcryptCompare(row->text(0).value(), "first password").has_value());
  EXPECT_EQ(row->text(1).value(), "admin");
  EXPECT_TRUE(row->boolean(2).value());
  EXPECT_EQ(std::count(users.begin(), users.end(), '\n'), 1);

  // A second start seeds nothing, whatever the settings say now.
  withBootstrapAdmin(c, "another password");
  auto second = runServing(c);
  EXPECT_EQ(second.status, 0);
  EXPECT_FALSE(hasLineStarting(second, "Imported ")) << second.err;
  EXPECT_TRUE(hasLineStarting(second, kReadyPrefix + name)) << second.err;
  EXPECT_EQ(lastLine(second), kFrontLine);
  EXPECT_EQ(readUsers(), users);
}

TEST_P(StoreStartupTest, StoreWithoutAnEnabledAdministratorStopsTheStartup) {
  StoreConsole c;
  configure(c);
  c.dir.write("users.json", R"({"users":[
      {"username":"root","password":"$2b$04$abcdefghijklmnopqrstuu","role":"admin","email":"root@example.com"},
      {"username":"dev","password":"$2b$04$abcdefghijklmnopqrstuu","role":"developer","email":"dev@example.com",
       "enabled":true}]})");
  auto r = c.run({"-config", " users.json "});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r, "Imported 2 user(s) and their project assignments into the " +
                             std::string(mysql() ? "mysql" : "sqlite") + " database"))
      << r.err;
  EXPECT_EQ(lastLine(r), "User database has no enabled administrator account");
  EXPECT_FALSE(hasLineStarting(r, kReadyPrefix));
}

TEST(StoreStartup, ImportsTheLegacyUsersFile) {
  StoreConsole c;
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/tests/fixtures/legacy-users.json");
  std::stringstream content;
  content << in.rdbuf();
  c.dir.write("users.json", content.str());
  // A blank -config keeps the default file name.
  auto r = runServing(c, {"-config", "   "});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(hasLine(r, "Imported 4 user(s) and their project assignments into the sqlite database")) << r.err;
  EXPECT_EQ(lastLine(r), kFrontLine);
}

// A TCP port on loopback that accepts connections (the kernel completes
// them) but never says a word, as a hung database server would.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StoreStartup, FailuresStopWithTheirMessage) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  SilentListener closed;
  const int closedPort = closed.port();
  closed.close();  // nothing listens there any more

  const std::string open = "Failed to initialize user database: ";
  struct Case {
    std::map<std::string, std::string> env;
    std::string last;  // the whole last line, or its start when it ends with ": "
  } cases[] = {
      {{{"TOLVANE_DB_DRIVER", " Oracle "}}, open + "unsupported TOLVANE_DB_DRIVER \"oracle\"; use sqlite or mysql"},
      {{{"TOLVANE_DB_DRIVER", "mysql"}}, open + "TOLVANE_DB_DSN is required when TOLVANE_DB_DRIVER=mysql"},
      {{{"TOLVANE_DB_DRIVER", "mysql"}, {"TOLVANE_DB_DSN", fmt::format("u:p@tcp(127.0.0.1:{})/console", closedPort)}},
       open + "connect to mysql database: "},
      // The opening's own deadline ends the wait for a server that never
      // answers.
      {{{"TOLVANE_DB_DRIVER", "mysql"}, {"TOLVANE_DB_DSN", fmt::format("u:p@tcp(127.0.0.1:{})/console", silent.port())}},
       open + "connect to mysql database: context deadline exceeded"},
      {{}, "Failed to bootstrap user database: user database is empty: provide a legacy users.json or set "
           "TOLVANE_BOOTSTRAP_ADMIN_USERNAME, TOLVANE_BOOTSTRAP_ADMIN_PASSWORD, and TOLVANE_BOOTSTRAP_ADMIN_EMAIL"},
      {{{"TOLVANE_BOOTSTRAP_ADMIN_USERNAME", "admin"},
        {"TOLVANE_BOOTSTRAP_ADMIN_PASSWORD", std::string(73, 'x')},
        {"TOLVANE_BOOTSTRAP_ADMIN_EMAIL", "admin@example.com"}},
       "Failed to bootstrap user database: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& k : cases) {
    StoreConsole c;
    for (const auto& [name, value] : k.env) c.env[name] = value;
    auto r = c.run({});
    EXPECT_FALSE(r.timedOut) << k.last;
    EXPECT_EQ(r.status, 1) << k.last;
    const std::string last = lastLine(r);
    if (k.last.ends_with(": ")) {
      EXPECT_TRUE(last.starts_with(k.last)) << last;
    } else {
      EXPECT_EQ(last, k.last);
    }
    EXPECT_FALSE(hasLineStarting(r, kReadyPrefix));
  }
}

// The database holds password hashes: its files are the owner's alone,
// whatever the umask.
TEST(StoreStartup, DatabaseFilesAreOwnerOnly) {
  StoreConsole c;
  withBootstrapAdmin(c, "pw");
  std::map<std::string, int> modes;
  auto r = runServing(c, {}, [&](ServingConsole&) {
    for (const char* name : {"tolvane.db", "tolvane.db-wal", "tolvane.db-shm"}) {
      struct stat st {};
      modes[name] = ::stat((c.dir.path() + "/" + name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modes, (std::map<std::string, int>{{"tolvane.db", 0600}, {"tolvane.db-wal", 0600}, {"tolvane.db-shm", 0600}}));
}

// A database folder the console may not write into is reported as such,
// not as a missing file.
TEST(StoreStartup, AnUnwritableDatabaseFolderSaysSo) {
  StoreConsole c;
  withBootstrapAdmin(c, "pw");
  const std::string locked = c.dir.path() + "/locked";
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(c.dir.path() + "/projects");
  c.env["TOLVANE_DB_DSN"] = locked + "/tolvane.db";
  RunOptions o;
  o.env = c.env;
  o.dir = c.dir.path();
  if (::geteuid() == 0) {
    // The superuser writes anywhere: run the console as "nobody", with a
    // working directory and managed root of its own and a database folder
    // it may only read.
    ::chmod(c.dir.path().c_str(), 0755);
    ::chown((c.dir.path() + "/projects").c_str(), 65534, 65534);
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TOLVANE_EXECUTABLE};
  } else {
    ::chmod(locked.c_str(), 0555);
  }
  auto r = runExecutable(o);
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lastLine(r), "Failed to initialize user database: connect to sqlite database: open " + locked +
                             "/tolvane.db: permission denied");
}

TEST(StoreStartup, ReadinessReportsTheStoredBootstrapStatus) {
  struct Case {
    std::string report;  // empty: no report
    std::string status;
  } cases[] = {
      {"", "not-recorded"},
      {R"({"status":"warning","stages":[]})", "warning"},
      {"{}", "invalid"},
      {"not json", "invalid"},
  };
  for (const auto& k : cases) {
    StoreConsole c;
    withBootstrapAdmin(c, "pw");
    c.dir.write("report.json", k.report);
    // The report lives in a host-wide directory: stage it in a private mount
    // namespace over an empty /var/lib.
    std::string setup = "mount -t tmpfs tmpfs /var/lib";
    if (!k.report.empty()) {
      setup += " && mkdir /var/lib/tolvane && cp " + c.dir.path() + "/report.json /var/lib/tolvane/startup-bootstrap.json";
    }
    // A port in use ends the run right after the readiness step.
    OccupiedPort busy;
    auto r = c.runInMountNamespace(setup, {"-port", busy.port()});
    if (r.status == 97) GTEST_SKIP() << "cannot stage /var/lib here: " << r.err;
    EXPECT_TRUE(hasLine(r, kReadyPrefix + "sqlite, migrations=ok, host-preflight=" + k.status + ")")) << r.err;
  }
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(StoreStartupTest);

}  // namespace
}  // namespace tolvane::testing
