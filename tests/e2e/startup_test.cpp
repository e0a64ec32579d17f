// Start-up of the server up to the managed root: configuration errors,
// dotenv precedence, legacy names, tuning values and the managed root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/e2e_support.h"

namespace tolvane::testing {
namespace {

// A served start-up that a termination signal ended ends with this line.
const std::string kFrontLine = "shutdown: complete";

// Lets the start-up seed its store and get past the administrator check.
void withBootstrapAdmin(ConsoleRun& c) {
  // Serving runs that must end with status 0 need this account. The root tests that leave it out
  // still get the lines about their root, which are logged before the store is seeded.
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
}
// Compared for equality with the line right after a refusal, so the trailing comma is part of the
// expected text.
const std::string kRootAdvice =
    "Set TOLVANE_ROOT_PATH to an absolute path holding your managed projects,";

// Every bad value is tried on a plain start and on a service command, since both must load the
// configuration before doing anything else.
TEST(Startup, ConfigurationErrorsStopEveryMode) {
  struct Case {
    // The message is the start of the expected text. It carries the TOLVANE_ name even when the
    // value came in under the QUENDRILL_ one, as in the last row.
    std::string name, value, message;
  } cases[] = {
      {"TOLVANE_ROLES_JSON", "null", "TOLVANE_ROLES_JSON must define at least one role"},
      {"TOLVANE_ROLES_JSON", "{\"admin\":", "TOLVANE_ROLES_JSON contains invalid JSON: "},
      {"TOLVANE_ROLES_JSON", "[]", "TOLVANE_ROLES_JSON contains invalid JSON: "},
      {"TOLVANE_TERMINAL_COMMAND_RULES_JSON", "{\"allow\":[]}",
       "TOLVANE_TERMINAL_COMMAND_RULES_JSON must include at least one allowed command"},
      {"TOLVANE_TERMINAL_COMMAND_RULES_JSON", "{\"Allow\":null}",
       "TOLVANE_TERMINAL_COMMAND_RULES_JSON must include at least one allowed command"},
      {"TOLVANE_SMTP_PORT", "70000", "TOLVANE_SMTP_PORT must be a valid TCP port"},
      {"QUENDRILL_SMTP_PORT", "25a", "TOLVANE_SMTP_PORT must be a valid TCP port"},
  };
  for (const auto& k : cases) {
    // The first element spells out its type because the bare braced pair after it gives the
    // compiler nothing to deduce the list's type from.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-service", "enable"}}) {
      ConsoleRun c;
      c.env[k.name] = k.value;
      auto r = c.run(args);
      EXPECT_EQ(r.status, 1) << k.name << "=" << k.value;
      bool found = false;
      for (const auto& line : logLines(r)) {
        // A prefix match, because the invalid JSON messages go on with the parser's own detail
        // after the colon.
        found = found || line.starts_with("Failed to load environment configuration: " + k.message);
      }
      EXPECT_TRUE(found) << r.err;
    }
  }
}

TEST(Startup, DotEnvPrecedence) {
  struct Case {
    // An empty string means that the source is left out altogether, not set to an empty value. In
    // the second row the variable is unset, so Dot from .env beats Service.
    std::string real, dotEnv, service;
    std::string want;
  } cases[] = {
      {"Real", "Dot", "Service", "Real"},
      {"", "Dot", "Service", "Dot"},
      {"", "", "Service", "Service"},
      {"", "", "", "Tolvane Manager"},
  };
  for (const auto& k : cases) {
    ConsoleRun c;
    if (!k.real.empty()) c.env["TOLVANE_APP_NAME"] = k.real;
    if (!k.dotEnv.empty()) c.dir.write(".env", "TOLVANE_APP_NAME=" + k.dotEnv + "\n");
    // Written in shell style, with export and single quotes; the expected output Service shows
    // that the reader must strip both.
    if (!k.service.empty()) c.dir.write("service.env", "export TOLVANE_APP_NAME='" + k.service + "'\n");
    auto r = c.run({"-version"});
    // No row sets a version, so the default is printed. LegacyEnvironmentFileIsReadLast expects
    // the same number, so a version change touches both tests.
    EXPECT_EQ(r.out, k.want + "\nVersion 1.3.20\n");
  }

  // ".env" may move the service file, and an empty real variable still wins.
  ConsoleRun moved;
  // Real variables outrank .env, so a path left here would hide the one that .env gives below.
  moved.env.erase("TOLVANE_SYSTEMD_ENV_PATH");
  moved.dir.write(".env", "QUENDRILL_SYSTEMD_ENV_PATH=" + moved.dir.path() + "/elsewhere.env\n");
  moved.dir.write("elsewhere.env", "TOLVANE_APP_NAME=Moved\nTOLVANE_APP_VERSION=2.0\n");
  // Set but empty is not the same as unset: it must hide the 2.0 in elsewhere.env, which leaves
  // "Version " with nothing after it.
  moved.env["TOLVANE_APP_VERSION"] = "";
  EXPECT_EQ(moved.run({"-version"}).out, "Moved\nVersion \n");
}

TEST(Startup, LegacyEnvironmentFileIsReadLast) {
  struct Case {
    // An empty service text means that no service.env is written, so the first row falls through
    // to the legacy file.
    std::string service, legacy, want;
  } cases[] = {
      {"", "TOLVANE_APP_NAME=Legacy", "Legacy"},
      {"TOLVANE_APP_NAME=Service", "TOLVANE_APP_NAME=Legacy", "Service"},
  };
  for (const auto& k : cases) {
    ConsoleRun c;
    if (!k.service.empty()) c.dir.write("service.env", k.service + "\n");
    c.dir.write("legacy.env", k.legacy + "\n");
    // The overlay mount needs both directories to exist beforehand, and on the same file system,
    // hence side by side in the run's directory.
    std::filesystem::create_directories(c.dir.path() + "/upper");
    std::filesystem::create_directories(c.dir.path() + "/work");
    // An overlay on /etc inside a private mount namespace: the host's /etc is
    // never written.
    const std::string setup = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + c.dir.path() +
                              "/upper,workdir=" + c.dir.path() + "/work /etc && mkdir -p /etc/quendrill && cp " +
                              c.dir.path() + "/legacy.env /etc/quendrill/quendrill.env";
    auto r = c.runInMountNamespace(setup, {"-version"});
    // Status 97 is taken to mean that the staging failed rather than the console. The skip returns
    // from the whole test, so later rows are not tried either.
    if (r.status == 97) GTEST_SKIP() << "cannot stage /etc/quendrill here: " << r.err;
    EXPECT_EQ(r.out, k.want + "\nVersion 1.3.20\n");
  }
}

TEST(Startup, LegacyNamesAreUsedAndReported) {
  ConsoleRun c;
  withBootstrapAdmin(c);
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects";
  // Of the three legacy names in this test, the report may count only two: the mail host from here
  // and the author name from the real environment. The old address is overridden below.
  c.dir.write(".env", "QUENDRILL_SMTP_HOST=mail.example.com\nQUENDRILL_ADMIN_EMAIL=old@example.com\n");
  c.env["TOLVANE_ADMIN_EMAIL"] = "new@example.com";  // the current name wins and is not reported
  c.env["QUENDRILL_GIT_AUTHOR_NAME"] = "Ops Bot";
  auto r = runServing(c);
  EXPECT_EQ(r.status, 0);
  auto lines = logLines(r);
  // The overview watcher's first refresh logs its docker commands.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("exec: docker "); });
  // The legacy-name report ends the start-up checks; of the background
  // work, only the SMS line follows it, then the shutdown.
  while (!lines.empty() && !lines.back().starts_with("startup:")) lines.pop_back();
  // Calling back() on an empty vector is undefined, so a log without any start-up line must stop
  // the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "startup: SMS notifications disabled (TOLVANE_SMS_PROVIDER not set)");
  // With the SMS line gone, the legacy-name report is the tail of the vector, where the comparison
  // below looks for it.
  lines.pop_back();
  const std::vector<std::string> want{
      "startup: WARNING 2 environment variable(s) still use the deprecated QUENDRILL_ prefix. They work today but "
      "will stop being read in a future release:",
      "startup:   QUENDRILL_GIT_AUTHOR_NAME  ->  TOLVANE_GIT_AUTHOR_NAME",
      "startup:   QUENDRILL_SMTP_HOST  ->  TOLVANE_SMTP_HOST",
      "startup:   Rename them in your .env and in " + c.dir.path() + "/service.env, then restart.",
  };
  // Without this check, a short log would make the iterator arithmetic below start before the
  // first line.
  ASSERT_GE(lines.size(), want.size());
  // Compares just the last want.size() lines, here four, so earlier start-up lines may change
  // freely. The cast keeps the offset signed.
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(want.size()), lines.end()), want) << r.err;
  // The legacy author name is read, and the administrator address completes the identity.
  EXPECT_TRUE(hasLine(r, "startup: Git commit identity Ops Bot <new@example.com> available through per-command config"));
}

TEST(Startup, BadTuningValuesKeepTheirDefaults) {
  ConsoleRun c;
  c.env["TOLVANE_SESSION_TIMEOUT"] = "1d";
  // Padding is accepted around this number, as maxUpload=100MB in the summary shows, while the
  // leading space in " yes" below makes that value invalid.
  c.env["TOLVANE_MAX_UPLOAD_MB"] = " 100 ";
  c.env["TOLVANE_UPDATE_CHANNEL"] = "nightly";
  c.env["TOLVANE_PROJECT_MONITORING_ENABLED"] = " yes";
  // The tuning values are checked even when only the version is asked for, so no root or
  // administrator is needed.
  auto r = c.run({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(hasLine(r, "config: invalid TOLVANE_SESSION_TIMEOUT=\"1d\" (want a duration like 24h, 30m); using "
                         "default 24h0m0s"))
      << r.err;
  EXPECT_TRUE(hasLine(r, "config: invalid TOLVANE_PROJECT_MONITORING_ENABLED=\" yes\", using true"));
  EXPECT_TRUE(hasLine(r, "config: WARNING TOLVANE_UPDATE_CHANNEL=\"nightly\" is not stable/beta/dev; falling back "
                         "to stable"));
  // A substring search, so the summary line may carry more text. The session value repeats the
  // default that replaced 1d.
  EXPECT_NE(r.err.find("config: session=24h0m0s commandTimeout=10m0s fileWatch=5s projectWatch=30s "
                       "projectRecoveryCooldown=1m0s maxEditFile=5MB maxUpload=100MB searchMaxResults=300 "
                       "maxConcurrentCmds=0"),
            std::string::npos);
}

TEST(ManagedRoot, CreatedWhenMissingAndLeftClean) {
  ConsoleRun c;
  withBootstrapAdmin(c);
  const std::string root = c.dir.path() + "/projects";
  // The padding and the "/./" must be cleaned away: the lines expected below name the plain path.
  c.env["TOLVANE_ROOT_PATH"] = "  " + root + "/./ ";
  auto r = runServing(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(hasLine(r, "rootpath: created \"" + root + "\" (mode -rwxr-x---)")) << r.err;
  EXPECT_TRUE(hasLine(r, "startup: write verification passed for " + root));
  EXPECT_TRUE(hasLine(r, "startup: file mode policy private (dirs 0750, files 0640, umask 0027)"));
  EXPECT_TRUE(hasLine(r, "startup: project terminal sandbox unavailable on this platform (non-admin terminals are "
                         "blocked)"));
  EXPECT_TRUE(hasLine(r, "startup: dashboard privileged commands unavailable on this platform (they require Linux)"));
  EXPECT_TRUE(hasLine(r, "startup: NGINX not installed (optional; configure it with -service=nginx)"));
  EXPECT_TRUE(hasLine(r, kFrontLine));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The write verification works with a test file inside the root; an empty directory shows that
  // it was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(root));

  // Only one missing level is ever created.
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/a/b";
  // A plain run is enough, since a refused root ends the process by itself.
  auto deep = c.run({});
  EXPECT_EQ(deep.status, 1);
  bool refused = false;
  for (const auto& line : logLines(deep)) {
    refused = refused || line.starts_with("startup: TOLVANE_ROOT_PATH \"" + c.dir.path() +
                                          "/a/b\" does not exist and its parent \"" + c.dir.path() +
                                          "/a\" is unusable: stat " + c.dir.path() + "/a: no such file or directory");
  }
  EXPECT_TRUE(refused) << deep.err;
}

TEST(ManagedRoot, DangerousAndRelativeRootsAreRefused) {
  ConsoleRun c;
  // The link sits in a harmless place, so it can only be refused by looking at its target. The
  // message still names the link as configured.
  std::filesystem::create_directory_symlink("/usr", c.dir.path() + "/usr-link");
  struct Case {
    // The value is what the setting holds, and first is the whole refusal line. "/etc/" is
    // reported as "/etc", without its slash.
    std::string value, first;
  } cases[] = {
      {"/", "startup: TOLVANE_ROOT_PATH=\"/\" is a protected system directory and cannot be managed"},
      {"/etc/", "startup: TOLVANE_ROOT_PATH=\"/etc\" is a protected system directory and cannot be managed"},
      {c.dir.path() + "/usr-link",
       "startup: TOLVANE_ROOT_PATH=\"" + c.dir.path() + "/usr-link\" is a protected system directory and cannot be "
       "managed"},
      {".", "startup: TOLVANE_ROOT_PATH=\".\" is relative; configure an absolute path"},
      {"projects", "startup: TOLVANE_ROOT_PATH=\"projects\" is not an absolute path"},
      {"  ", "startup: TOLVANE_ROOT_PATH is not configured"},
  };
  for (const auto& k : cases) {
    c.env["TOLVANE_ROOT_PATH"] = k.value;
    auto r = c.run({});
    EXPECT_EQ(r.status, 1) << k.value;
    const auto lines = logLines(r);
    auto it = std::find(lines.begin(), lines.end(), k.first);
    // Fatal checks, here and on the next line, because the iterators are dereferenced afterwards;
    // an end iterator must not be.
    ASSERT_NE(it, lines.end()) << r.err;
    ASSERT_NE(it + 1, lines.end());
    EXPECT_EQ(*(it + 1), kRootAdvice);
    // The shutdown line would mean that the console had gone on to serve despite the refused root.
    EXPECT_FALSE(hasLine(r, kFrontLine));
  }
}

TEST(ManagedRoot, WorldAccessibleRootIsWarnedAboutAndStaleChecksRemoved) {
  ConsoleRun c;
  const std::string root = c.dir.path() + "/projects";
  // The mode is set by a separate chmod because the umask would otherwise take bits away from it.
  std::filesystem::create_directory(root);
  ::chmod(root.c_str(), 0755);
  // A non-empty directory, so the clean-up has to remove whole trees and not just files.
  std::filesystem::create_directories(root + "/.tolvane-permission-check-0011223344556677.dir/nested");
  std::ofstream(root + "/.tolvane-permission-check-x") << "left over";
  // The bare prefix with nothing after it does not count as a leftover and must survive, unlike
  // the name ending in x above.
  std::ofstream(root + "/.tolvane-permission-check-") << "not ours";
  std::ofstream(root + "/keep.txt") << "project file";
  c.env["TOLVANE_ROOT_PATH"] = root;
  auto r = c.run({});
  // The root passes with a warning; the run then stops because no administrator is set up to seed
  // the store.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r, "startup: WARNING " + root + " is accessible to all local users; tighten it with `chmod o= " +
                             root + "` if the projects it holds are sensitive"))
      << r.err;
  EXPECT_FALSE(hasLine(r, "rootpath: created \"" + root + "\" (mode -rwxr-x---)"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing; "." sorts
  // before "k".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tolvane-permission-check-", "keep.txt"}));
}

TEST(ManagedRoot, LinkedRootResolvesToItsTarget) {
  ConsoleRun c;
  const std::string target = c.dir.path() + "/real";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0750);
  std::filesystem::create_directory_symlink(target, c.dir.path() + "/link");
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/link";
  // The status is not checked: without an administrator the run cannot serve, but the root lines
  // are logged before that.
  auto r = c.run({});
  EXPECT_TRUE(hasLine(r, "rootpath: \"" + c.dir.path() + "/link\" resolves through a symlink to \"" + target + "\""))
      << r.err;
  // The check reports the resolved target, not the link, so later steps are seen to work on the
  // real path.
  EXPECT_TRUE(hasLine(r, "startup: write verification passed for " + target));
}

TEST(ManagedRoot, ReadOnlyRootStopsStartupWithAdvice) {
  ConsoleRun c;
  const std::string root = c.dir.path() + "/projects";
  std::filesystem::create_directory(root);
  c.env["TOLVANE_ROOT_PATH"] = root;
  RunResult r;
  // Both branches must leave a root that exists but refuses writes; only the way to get there
  // depends on the user.
  if (::getuid() == 0) {
    // As root, mode bits do not stop writes: mount a read-only file system
    // over the root inside a private mount namespace instead.
    r = c.runInMountNamespace("mount -t tmpfs -o ro,mode=0750 tmpfs " + root, {});
    if (r.status == 97) GTEST_SKIP() << "cannot mount a read-only file system here: " << r.err;
  } else {
    ::chmod(root.c_str(), 0555);
    r = c.run({});
  }
  EXPECT_EQ(r.status, 1);
  const auto lines = logLines(r);
  // Only the start is matched, because the test file's name goes on with a part that this test
  // does not know.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("startup: write verification failed under " + root + ": create test file \"" + root +
                         "/.tolvane-permission-check-");
  });
  ASSERT_NE(it, lines.end()) << r.err;
  // The reason follows the branch taken above: the read-only mount for root, the 0555 mode for
  // other users.
  EXPECT_TRUE(it->ends_with(::getuid() == 0 ? ": read-only file system" : ": permission denied")) << *it;
  ASSERT_NE(it + 1, lines.end());
  // The user's name stands between the two checked parts and differs between machines, so it is
  // left open.
  EXPECT_TRUE((it + 1)->starts_with("The runtime user ")) << *(it + 1);
  EXPECT_TRUE((it + 1)->ends_with(" could not complete a create/rename/read/delete cycle in this directory."));
  // The advice must end the log, and its paths must be those of this run rather than fixed ones.
  EXPECT_EQ(lines.back(), "  - a systemd sandbox is blocking it: confirm ReadWritePaths=" + root + " in " +
                              c.dir.path() + "/tolvane.service");
  EXPECT_FALSE(hasLine(r, kFrontLine));
}

}  // namespace
}  // namespace tolvane::testing
