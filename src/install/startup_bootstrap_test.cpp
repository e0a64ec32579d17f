// The bootstrap's pieces on a temporary tree: DSN mapping, runtime
// directories, environment files and database files (dry run and not),
// and the report with its rotating audit trail.
#include "install/startup_bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

// Uses lstat, so a link's own mode is returned and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, which the 2750 case below needs.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The mode is set after the write because a mode given at creation would be cut by the umask. A
// failed ASSERT returns from this helper alone, and the calling test runs on.
void writeWithMode(const std::string& path, const std::string& content, mode_t mode) {
  ASSERT_TRUE(base::fsx::writeFile(path, content).has_value());
  ::chmod(path.c_str(), mode);
}

// Points the state directory at a temporary one for one test.
class StateDirectory {
 public:
  // The earlier function is saved before it is replaced, and the lambda holds its own copy of the
  // path. Instances can therefore be nested: each restores what it found, as the report test does
  // with a relative and a missing directory.
  explicit StateDirectory(std::string path) : saved_(stateDirectory) {
    stateDirectory = [path] { return path; };
  }
  ~StateDirectory() { stateDirectory = saved_; }

 private:
  std::function<std::string()> saved_;
};

// The names and numbers appear in the expected messages, as "svc:svcgrp" and "(1000:1000)". No
// such account has to exist on the machine that runs the tests.
const runtimeIdentity kIdentity{.Username = "svc", .Group = "svcgrp", .UID = 1000, .GID = 1000};

// Covers the three in-memory spellings, relative paths placed under "/var/lib/tolvane", and
// cleaning: "/srv/db/./app.db" loses its dot, "/srv//app.db" its double slash and " data/app.db "
// its spaces. A "file:" text may name localhost but no other host.
TEST(StartupBootstrap, MapsSQLiteConnectionTexts) {
  struct Case {
    std::string dsn;
    std::string path;  // "" for in memory
    std::string error;
  } cases[] = {
      {":memory:", "", ""},
      {"file::memory:?cache=shared", "", ""},
      {"file:app.db?mode=rwc&_busy_timeout=5000", "/var/lib/tolvane/app.db", ""},
      {"file:///srv/db/./app.db?mode=ro", "/srv/db/app.db", ""},
      {"file://localhost/srv/app.db", "/srv/app.db", ""},
      {"file://db.example.com/srv/app.db", "", "SQLite file DSN host \"db.example.com\" is not local"},
      {"file:?mode=memory", "", ""},
      {" data/app.db ", "/var/lib/tolvane/data/app.db", ""},
      {"/srv//app.db", "/srv/app.db", ""},
  };
  for (const auto& c : cases) {
    auto r = sqliteDatabaseFilesystemPath(c.dsn);
    // Error rows stop here, because reading the value of a failed result below would be invalid.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.dsn;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.dsn << ": " << r.error().message();
    // An empty expected path stands for an in-memory database, so one column checks both fields of
    // the result.
    EXPECT_EQ(r->onDisk, !c.path.empty()) << c.dsn;
    EXPECT_EQ(r->path, c.path) << c.dsn;
  }
}

// The steps build on each other: the dry run must leave the directory absent, or the applied run
// would have nothing to create, and the third call needs the mode set by the second.
TEST(StartupBootstrap, RuntimeDirectoriesInADryRunAndApplied) {
  testing::TempDir d;
  const std::string dir = d.path() + "/state";
  auto dry = ensureStartupDirectory(dir, 0750, true, kIdentity);
  EXPECT_FALSE(dry.error);
  EXPECT_EQ(dry.changes, std::vector<std::string>{"would create directory " + dir + " mode 0750 owner svc:svcgrp"});
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);

  auto made = ensureStartupDirectory(dir, 0750 | S_ISGID, false, kIdentity);
  EXPECT_FALSE(made.error);
  // The new directory starts at 0750 and gains the set-group-id bit in a second step, so the
  // reported change is 0750 -> 2750 and not a creation.
  EXPECT_EQ(made.changes, std::vector<std::string>{dir + " mode 0750 -> 2750"});
  EXPECT_EQ(modeOf(dir), 02750u);
  // A second run finds the mode already right and reports nothing, so the repair can be repeated
  // without effect.
  EXPECT_TRUE(ensureStartupDirectory(dir, 0750 | S_ISGID, false, kIdentity).changes.empty());

  ::symlink(dir.c_str(), (d.path() + "/link").c_str());
  // The link's target is a valid directory, so this fails because of the link itself, and it does
  // so in a dry run too.
  auto link = ensureStartupDirectory(d.path() + "/link", 0750, true, kIdentity);
  ASSERT_TRUE(link.error);
  EXPECT_EQ(link.error->message(),
            "runtime directory \"" + d.path() + "/link\" must be a real directory, not a symlink or special file");
}

// Takes one service file through absent, too open, repaired and replaced by a link. Absence is a
// warning and no error, while a link is an error.
TEST(StartupBootstrap, EnvironmentFiles) {
  testing::TempDir d;
  const std::string service = d.path() + "/tolvane.env";
  ScopedEnv env{{"TOLVANE_SYSTEMD_ENV_PATH", service}};

  auto absent = prepareStartupEnvironmentFiles(true, kIdentity);
  EXPECT_FALSE(absent.error);
  EXPECT_EQ(absent.warnings, std::vector<std::string>{service + " is absent (environment may be supplied directly)"});

  writeWithMode(service, "A=1\n", 0644);
  auto dry = prepareStartupEnvironmentFiles(true, kIdentity);
  EXPECT_EQ(dry.changes, std::vector<std::string>{service + " mode 0644 -> 0640"});
  EXPECT_TRUE(dry.warnings.empty());
  EXPECT_EQ(modeOf(service), 0644u);
  // The applied run must report the same list as the dry run before it; the mode check that
  // follows shows that this time the file was changed.
  EXPECT_EQ(prepareStartupEnvironmentFiles(false, kIdentity).changes, dry.changes);
  EXPECT_EQ(modeOf(service), 0640u);

  ::unlink(service.c_str());
  ::symlink("/dev/null", service.c_str());
  auto link = prepareStartupEnvironmentFiles(true, kIdentity);
  ASSERT_TRUE(link.error);
  EXPECT_EQ(link.error->message(), "environment file \"" + service + "\" must be a regular file and not a symlink");
}

// Every row runs as a dry run on one shared tree, so no row alters what the next one sees. The
// "state" directory stands for the managed location, and "ext", "link" and "locked" lie outside
// it.
TEST(StartupBootstrap, DatabaseFiles) {
  testing::TempDir d;
  StateDirectory state(d.path() + "/state");
  ::mkdir((d.path() + "/state").c_str(), 0700);
  ::mkdir((d.path() + "/ext").c_str(), 0700);
  const std::string db = d.path() + "/ext/app.db";
  // The " MySQL " row shows that the driver name is trimmed and lower-cased. The "/state/sub" row
  // expects a directory to be created, which happens inside the state directory only; outside it,
  // a bad parent is an error.
  struct Case {
    std::string driver, dsn;
    std::vector<std::string> changes;
    std::string detail, error;
  } cases[] = {
      {" MySQL ", "", {}, "mysql connectivity and migrations will be verified by the application process", ""},
      {"sqlite", ":memory:", {}, "in-memory SQLite selected; no filesystem asset to repair", ""},
      {"sqlite3", db, {db + " mode 0644 -> 0640", db + "-wal mode 0666 -> 0640"},
       db + " and SQLite sidecars are writable by svc", ""},
      {"sqlite", d.path() + "/state/sub/app.db",
       {"would create directory " + d.path() + "/state/sub mode 0750 owner svc:svcgrp"},
       d.path() + "/state/sub/app.db and SQLite sidecars are writable by svc", ""},
      {"sqlite", d.path() + "/state/app.db", {d.path() + "/state mode 0700 -> 0750"},
       d.path() + "/state/app.db and SQLite sidecars are writable by svc", ""},
      {"sqlite", d.path() + "/link/app.db", {}, "", "external SQLite parent \"" + d.path() + "/link\" must be a real directory"},
      {"sqlite", d.path() + "/locked/app.db", {}, "",
       "external SQLite directory \"" + d.path() +
           "/locked\" is not readable, writable, and traversable by svc:svcgrp (1000:1000); correct that explicit path "
           "manually"},
  };
  writeWithMode(db, "", 0644);
  // Only the "-wal" file is made. The "-shm" file stays absent and adds no change to the expected
  // list.
  writeWithMode(db + "-wal", "", 0666);
  ::symlink((d.path() + "/ext").c_str(), (d.path() + "/link").c_str());
  ::mkdir((d.path() + "/locked").c_str(), 0500);
  for (const auto& c : cases) {
    ScopedEnv env{{"TOLVANE_DB_DRIVER", c.driver}, {"TOLVANE_DB_DSN", c.dsn}};
    auto r = prepareStartupDatabaseAssets(true, kIdentity);
    EXPECT_EQ(r.changes, c.changes) << c.dsn;
    EXPECT_EQ(r.detail, c.detail) << c.dsn;
    EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.dsn;
  }
  EXPECT_EQ(modeOf(db), 0644u);  // a dry run changes nothing
  EXPECT_EQ(modeOf(d.path() + "/state"), 0700u);
}

// Persists the same report twice, once on each side of the rotation limit, then checks the stored
// report and the status read back from it.
TEST(StartupBootstrap, PersistsTheReportAndRotatesTheTrail) {
  testing::TempDir d;
  StateDirectory state(d.path());
  const std::string trail = d.path() + "/startup-bootstrap-audit.jsonl";
  startupBootstrapReport report{.Version = "1.3.20", .StartedAt = "s", .CompletedAt = "c", .Status = "failed",
                                .Stages = {{"platform", "failed", "a <b> & c", {}}}};
  // The empty root path, user, group and repairs have no key in the output, while the false
  // "dry_run" is still written. The characters <, > and & are escaped.
  const std::string line =
      R"({"version":"1.3.20","started_at":"s","completed_at":"c","status":"failed","dry_run":false,)"
      R"("stages":[{"name":"platform","status":"failed","detail":"a \u003cb\u003e \u0026 c"}]})"
      "\n";
  // The limit is 5 * 1024 * 1024 = 5242880 bytes, compared with the size before the append. At
  // 5242879 the line is still added and takes the file past the limit; at 5242880 the file moves
  // first.
  struct Case {
    uint64_t trailBytes;
    bool rotated;
  } cases[] = {{5242879, false}, {5242880, true}};
  for (const auto& c : cases) {
    ::unlink((trail + ".1").c_str());
    // Starting from 0600 makes the later 0640 check show that the mode is also set on a trail that
    // already exists.
    writeWithMode(trail, std::string(c.trailBytes, 'x'), 0600);
    ASSERT_TRUE(persistStartupBootstrapReport(report).has_value());
    auto now = base::fsx::readFile(trail);
    auto old = base::fsx::readFile(trail + ".1");
    if (c.rotated) {
      EXPECT_EQ(now.value_or(""), line);
      EXPECT_EQ(old.value_or("").size(), c.trailBytes);
    } else {
      EXPECT_EQ(now.value_or("").size(), c.trailBytes + line.size());
      EXPECT_FALSE(old.has_value());
    }
    EXPECT_EQ(modeOf(trail), 0640u);
  }
  // Two reports were stored by now, yet the file holds one document: it is replaced, while the
  // trail grows.
  EXPECT_EQ(base::fsx::readFile(d.path() + "/startup-bootstrap.json").value_or(""),
            "{\n  \"version\": \"1.3.20\",\n  \"started_at\": \"s\",\n  \"completed_at\": \"c\",\n  \"status\": "
            "\"failed\",\n  \"dry_run\": false,\n  \"stages\": [\n    {\n      \"name\": \"platform\",\n      "
            "\"status\": \"failed\",\n      \"detail\": \"a \\u003cb\\u003e \\u0026 c\"\n    }\n  ]\n}\n");
  EXPECT_EQ(modeOf(d.path() + "/startup-bootstrap.json"), 0640u);
  EXPECT_EQ(loadPersistedStartupBootstrapStatus(), "failed");

  // An empty object is valid JSON but has no status, which gives "invalid" and not "unreadable".
  writeWithMode(d.path() + "/startup-bootstrap.json", "{}", 0640);
  EXPECT_EQ(loadPersistedStartupBootstrapStatus(), "invalid");
  {
    StateDirectory relative("var/lib/tolvane");
    EXPECT_EQ(persistStartupBootstrapReport(report).error().message(),
              "bootstrap state directory must be absolute: \"var/lib/tolvane\"");
  }
  // Here the directory itself is missing, which counts as no report recorded and not as a read
  // failure.
  StateDirectory missing(d.path() + "/none");
  EXPECT_EQ(loadPersistedStartupBootstrapStatus(), "not-recorded");
}

TEST(StartupBootstrap, RepairsAreRefusedWithoutADryRun) {
  auto [report, error] = runStartupBootstrap(false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "startup bootstrap repairs are supported only on Linux");
  EXPECT_EQ(report.Status, "failed");
  // Asserted before the first stage is read. A single stage also shows that none of the eight
  // checks ran.
  ASSERT_EQ(report.Stages.size(), 1u);
  EXPECT_EQ(report.Stages[0].Name, "platform");
  EXPECT_EQ(report.Stages[0].Status, "failed");
}

}  // namespace
}  // namespace tolvane
