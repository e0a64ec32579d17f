// The run modes that end before the server starts: version outputs, help,
// flag errors and the one-shot modes with their exit statuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_support.h"

namespace tolvane::testing {
namespace {

// Closes the message for an invalid service action. It does not list nginx-api, although the
// request mode further down is started with that name.
const std::string kAllowed =
    "Allowed values: enable, start, stop, restart, status, disable, install, uninstall, nginx, provision";
// Shared by the service actions that end with status 3 because they need systemd.
const std::string kSystemdText =
    "Systemd service management is supported only on Linux systems using systemd.\nDetected platform: windows.\n"
    "Run the backend directly, or supervise it with this platform's service manager (launchd on macOS, the Service "
    "Control Manager on Windows).\n";

// The probe prints the bare version and ends the process. It must be set, and not empty, in the
// process environment; a .env file cannot switch it on.
TEST(RunModes, VersionProbeAnswersOnlyFromTheRealEnvironment) {
  ConsoleRun c;
  c.env["TOLVANE_INTERNAL_COMPILED_VERSION_PROBE"] = "1";
  auto r = c.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.3.20\n");
  EXPECT_EQ(r.err, "");  // nothing else ran, not even the tuning summary

  // A second variable name works too, and the value need not be "1".
  ConsoleRun legacy;
  legacy.env["QUENDRILL_INTERNAL_COMPILED_VERSION_PROBE"] = "yes";
  EXPECT_EQ(legacy.run({}).out, "1.3.20\n");

  // Two ways that must not trigger the probe: a value found only in .env, and an empty value in
  // the environment. In both, -version prints its usual two lines instead of the bare number.
  for (bool inDotEnv : {false, true}) {
    ConsoleRun n;
    if (inDotEnv) {
      n.dir.write(".env", "TOLVANE_INTERNAL_COMPILED_VERSION_PROBE=1\n");
    } else {
      n.env["TOLVANE_INTERNAL_COMPILED_VERSION_PROBE"] = "";
    }
    auto v = n.run({"-version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "Tolvane Manager\nVersion 1.3.20\n") << "probe in .env: " << inDotEnv;
  }
}

// The name and version come from .env, with the quotes around "Acme Ops" removed. The malformed
// roles and the empty root path would matter to a server, but this mode must still print and end
// with 0.
TEST(RunModes, VersionUsesDotEnvAndIgnoresBrokenConfiguration) {
  ConsoleRun c;
  c.dir.write(".env", "TOLVANE_APP_NAME=\"Acme Ops\"\nTOLVANE_APP_VERSION=9.9.9\n");
  c.env["TOLVANE_ROLES_JSON"] = "{broken";
  c.env["TOLVANE_ROOT_PATH"] = "";
  auto r = c.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Acme Ops\nVersion 9.9.9\n");
}

TEST(RunModes, HelpAndFlagErrors) {
  ConsoleRun c;
  // Help that was asked for ends with 0, yet its text goes to standard error and standard output
  // stays empty.
  auto help = c.run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("HTTP listen port; overrides PORT when set"), std::string::npos);
  EXPECT_NE(help.err.find("Run a systemd or host service action: enable, start, stop, restart, status, disable, "
                          "install, uninstall, nginx, provision"),
            std::string::npos);
  EXPECT_NE(help.err.find("(default \"users.json\")"), std::string::npos);

  // One case each for an unknown flag, a flag without its value and a boolean that does not parse.
  // Each must give the problem on a line of its own, print the usage and end with 2.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-doctor=perhaps"}, "invalid boolean value \"perhaps\" for -doctor: parse error"},
  };
  for (const auto& k : cases) {
    auto r = c.run(k.args);
    EXPECT_EQ(r.status, 2) << k.problem;
    EXPECT_TRUE(hasLine(r, k.problem)) << r.err;
    EXPECT_NE(r.err.find("Usage of"), std::string::npos);
  }
}

// Status 3 stands for a mode this platform does not support and 2 for an action that does not
// exist. An action is trimmed and matched without regard to case, so "  Enable " behaves like
// "enable".
TEST(RunModes, OneShotModesEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    // -1 is a marker of this table and not an exit status; the loop handles that row apart.
    int status;
    std::string err;  // the mode's own standard error (log lines removed)
  } cases[] = {
      {{"-upgrade", "/tmp/new-tolvane"}, 3,
       "-upgrade manages the installed systemd service and is only supported on Linux.\n"},
      {{"-service", "enable"}, 3, kSystemdText},
      {{"-service", "  Enable ", "-doctor"}, 3, kSystemdText},
      {{"-service=provision", "-on-boot"}, 3,
       "Host provisioning installs apt packages and is supported only on Linux (Debian/Ubuntu).\nDetected platform: "
       "windows.\n"},
      {{"-service", "bogus"}, 2, "Invalid service action \"bogus\".\n" + kAllowed + "\n"},
      {{"-service", "NGINX-API"}, 2, "Invalid service action \"NGINX-API\".\n" + kAllowed + "\n"},
      {{"-service", "nginx", "-domain", "example.com", "-upstream", "http://127.0.0.1:3000"}, 3,
       "NGINX provisioning is supported only on Linux systems using systemd.\nDetected platform: windows.\n"},
      {{"-prepare-project-permissions", "-dry-run"}, 0, ""},
      {{"-upgrade", "  "}, -1, ""},  // ignored: the server start-up runs (and stops later)
  };
  for (const auto& k : cases) {
    // A new directory for each case, so no database or file of one mode can affect the next.
    ConsoleRun c;
    c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects";
    auto r = c.run(k.args);
    // Rebuilds standard error without the set-up lines that come before a mode, putting back the
    // newline after each line, so that it can be compared with the whole expected text.
    std::string own;
    for (const auto& line : logLines(r)) {
      // The tuning summary and the code set-up are logged before any mode runs.
      if (!line.starts_with("config: ") && line != "startup: email OTP disabled") own += line + "\n";
    }
    if (k.status == -1) {
      // A blank -upgrade value starts no upgrade, so the ordinary start-up runs and fails with its
      // own status 1 instead of 3.
      EXPECT_EQ(r.status, 1);
      // Without an account to seed, the server's start-up stops at its store.
      EXPECT_TRUE(hasLine(r, "Failed to bootstrap user database: user database is empty: provide a legacy users.json or "
                             "set TOLVANE_BOOTSTRAP_ADMIN_USERNAME, TOLVANE_BOOTSTRAP_ADMIN_PASSWORD, and "
                             "TOLVANE_BOOTSTRAP_ADMIN_EMAIL"))
          << r.err;
      continue;
    }
    EXPECT_EQ(r.status, k.status) << k.args[0];
    EXPECT_EQ(own, k.err) << k.args[0];
    EXPECT_EQ(r.out, "");
  }
}

// Option errors end with 2, while the valid options in the table above end with 3. The options are
// therefore checked before the platform, and a mistake in them is reported on any system.
TEST(RunModes, NginxOptionErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-domain", "example.com"}, "-upstream is required"},
      {{"-domain", "localhost", "-upstream", "http://127.0.0.1:3000"},
       "-domain must be a valid fully qualified domain name"},
      {{"-domain", "example.com", "-upstream", "http://127.0.0.1:3000 backup"},
       "at least one upstream server must be neither backup nor down"},
      {{"-domain", "example.com", "-upstream", "http://127.0.0.1:3000", "-upload", "1.5g"},
       "-upload must be an Nginx size such as 10m, 100M, or 1g"},
  };
  for (const auto& k : cases) {
    ConsoleRun c;
    std::vector<std::string> args{"-service", "nginx"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    auto r = c.run(args);
    EXPECT_EQ(r.status, 2) << k.problem;
    const auto lines = logLines(r);
    // The problem must be a whole line, directly followed by the usage line.
    auto it = std::find(lines.begin(), lines.end(), k.problem);
    ASSERT_NE(it, lines.end()) << r.err;
    // Guards the two reads of the following line below.
    ASSERT_NE(it + 1, lines.end());
    // Only the two ends of the command are checked, because the program's path stands between
    // them.
    EXPECT_TRUE((it + 1)->starts_with("Usage: sudo ")) << *(it + 1);
    EXPECT_NE((it + 1)->find(" -service=nginx -domain="), std::string::npos);
  }
}

// Status 2 means the request could not be read: empty, cut off, with an unknown field or a wrong
// type, or too long. Status 1 means it was read and then refused.
TEST(RunModes, NginxRequestMode) {
  // The console reads the mode's whole output back into its reply, so the
  // mode writes its own line and nothing else (no log lines before it).
  struct Case {
    // Sent on standard input. In the oversized case the JSON around the x's takes 35 bytes, 33
    // before them and 2 after, so 65537 - 35 of them make 65,537 bytes in all.
    std::string input;
    int status;
    std::string err;  // exactly, or
    // Used when `err` is empty, for messages whose ending is not pinned down here.
    std::string errPrefix;
  } cases[] = {
      {"", 2, "Invalid Nginx API request: EOF\n", ""},
      {"{\"operation\":", 2, "", "Invalid Nginx API request: "},
      {"{\"operation\":\"apply\",\"extra\":1}\n", 2, "Invalid Nginx API request: json: unknown field \"extra\"\n", ""},
      {"{\"operation\":\"apply\",\"domain\":7}\n", 2, "", "Invalid Nginx API request: "},
      {"{\"operation\":\"service\",\"action\":\"" + std::string(65537 - 35, 'x') + "\"}", 2, "",
       "Invalid Nginx API request: "},
      {"{\"operation\":\"service\",\"action\":\"start\",\"domain\":\"example.com\"}\n", 1,
       "service actions do not accept domain settings\n", ""},
      {"{\"operation\":\" SERVICE \",\"action\":\"Restart\"}\n", 1, "internal Nginx service actions require root\n", ""},
      {"{\"operation\":\"service\",\"action\":\"reload\"}\n", 1, "action must be start, stop, or restart\n", ""},
      {"{\"Operation\":\"apply\",\"domain\":\"example.com\",\"upstream\":\"http://127.0.0.1:3000\"}\n", 1,
       "NGINX provisioning is supported only on Linux systems using systemd.\nDetected platform: windows.\n", ""},
      {"{\"operation\":\"delete\",\"domain\":\"example.com\"}\n", 1,
       "Nginx host provisioning is supported only on Linux systems using systemd.\n", ""},
      {"{\"operation\":\"apply\",\"domain\":\"example.com\"}\n", 1, "-upstream is required\n", ""},
  };
  for (const auto& k : cases) {
    ConsoleRun c;
    c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects";
    c.env["TOLVANE_UPDATE_CHANNEL"] = "nightly";  // would log a config warning in any other mode
    // The blanks around the action are deliberate: it is trimmed before it is matched.
    auto r = c.run({"-service", " nginx-api "}, k.input);
    // Failure messages show only the first 60 characters, since one of the inputs is over 64 KiB
    // long.
    EXPECT_EQ(r.status, k.status) << k.input.substr(0, 60);
    EXPECT_EQ(r.out, "");
    if (!k.err.empty()) {
      EXPECT_EQ(r.err, k.err) << k.input.substr(0, 60);
    } else {
      EXPECT_TRUE(r.err.starts_with(k.errPrefix)) << r.err;
      // A prefix alone would let extra output pass unnoticed; exactly one newline means the
      // message is the only line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // The 65,537-byte request above is one byte past the cap; one byte
  // shorter it reads.
  ConsoleRun c;
  // This object is 40 bytes long, so 65536 - 40 trailing spaces fill the cap exactly. The error
  // about root shows that the request was read and got as far as the permission check.
  auto fits = c.run({"-service", "nginx-api"}, "{\"operation\":\"service\",\"action\":\"start\"}" +
                                                   std::string(65536 - 40, ' '));
  EXPECT_EQ(fits.err, "internal Nginx service actions require root\n");
}

// One ConsoleRun with three roots in turn: a directory with nothing to repair, a plain file and a
// relative path.
TEST(RunModes, PermissionRepair) {
  ConsoleRun c;
  ::mkdir((c.dir.path() + "/projects").c_str(), 0750);
  c.dir.write("file", "x");
  // The trailing slash is on purpose: the output below must name the directory without it.
  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/projects/";
  auto ok = c.run({"-repair-permissions"});
  EXPECT_EQ(ok.status, 0);
  // The owner is known only when the tests run as root. For any other user this is empty and the
  // check below stops after "for ".
  const std::string who = ::getuid() == 0 ? "root:root (0:0)" : "";
  EXPECT_TRUE(ok.out.starts_with("Repairing " + c.dir.path() + "/projects for " + who)) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(" ...\n\nApplied 0 repair(s).\n")) << ok.out;

  c.env["TOLVANE_ROOT_PATH"] = c.dir.path() + "/file";
  auto notDir = c.run({"-repair-permissions"});
  // A root that cannot be used ends with 1 and a message, not with a report of zero repairs.
  EXPECT_EQ(notDir.status, 1);
  EXPECT_TRUE(hasLine(notDir, c.dir.path() + "/file is not a directory")) << notDir.err;

  c.env["TOLVANE_ROOT_PATH"] = ".";
  auto relative = c.run({"-repair-permissions"});
  EXPECT_EQ(relative.status, 1);
  // The message quotes the value as configured and does not resolve it against the working
  // directory.
  EXPECT_TRUE(hasLine(relative, "TOLVANE_ROOT_PATH=\".\" is relative; configure an absolute path"));
}

}  // namespace
}  // namespace tolvane::testing
