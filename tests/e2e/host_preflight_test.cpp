// The host checks of the real executable: the start-up bootstrap (dry run
// and the refused repair run), the doctor and preflight outputs, and the
// Docker probe shown by the health endpoint. Each run sees a private
// /var/lib, /etc and Docker socket (a mount namespace), stand-in host
// programs alone on PATH, and TOLVANE_SERVICE_USER=nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "e2e/host_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

const std::vector<std::string> kHostCommands = {"git",  "docker", "bwrap", "nginx", "nano",  "ping",   "htop",
                                                "curl", "wget",   "sudo",  "setfacl", "rsync", "python3"};

std::string modeText(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return fmt::format("{:04o}", st.st_mode & 07777);
}

// A host as the bootstrap and the doctor see it.
struct Host : ConsoleRun {
  HostStandIns host;
  TempDir varlib;  // mounted on /var/lib
  TempDir etc;     // the overlay over /etc that holds /etc/quendrill
  // How the private Docker socket is made: "" for none, else the group and
  // mode of a real Unix socket bound at /run/docker.sock.
  std::string socketGroup = "nogroup";
  std::string socketMode = "660";
  std::vector<std::string> legacyEnv;  // the mode of a /etc/quendrill/quendrill.env to make
  std::string extraSetup;              // more shell commands for the namespace

  Host() {
    host.addStubs(kHostCommands);
    env["PATH"] = host.bin.path();
    env["TOLVANE_SERVICE_USER"] = "nobody";
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_DB_DSN"] = dir.path() + "/data/app.db";
    ::mkdir((dir.path() + "/projects").c_str(), 0755);
    ::mkdir((dir.path() + "/data").c_str(), 0700);
    ::mkdir((etc.path() + "/upper").c_str(), 0755);
    ::mkdir((etc.path() + "/work").c_str(), 0755);
  }

  RunResult run(std::vector<std::string> args) const {
    std::string setup = "/bin/mount --bind " + varlib.path() + " /var/lib && /bin/mount -t tmpfs tmpfs /run";
    setup += " && /bin/mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc.path() + "/upper,workdir=" +
             etc.path() + "/work /etc && /bin/mkdir -p /etc/quendrill";
    if (!legacyEnv.empty()) {
      setup += " && /bin/echo X=1 > /etc/quendrill/quendrill.env && /bin/chmod " + legacyEnv[0] +
               " /etc/quendrill/quendrill.env";
    }
    if (!socketGroup.empty()) {
      setup += " && /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"/run/docker.sock\")'"
               " && /bin/chgrp " + socketGroup + " /run/docker.sock && /bin/chmod " + socketMode + " /run/docker.sock";
    }
    if (!extraSetup.empty()) setup += " && " + extraSetup;
    return runInMountNamespace(setup, std::move(args));
  }
};

std::vector<std::string> bootstrapLines(const RunResult& r) {
  std::vector<std::string> out;
  for (const auto& l : logLines(r)) {
    if (l.starts_with("bootstrap:")) out.push_back(l);
  }
  return out;
}

TEST(StartupBootstrap, DryRunReportsWithoutWriting) {
  Host h;
  h.dir.write("service.env", "A=1\n");
  ::chmod((h.dir.path() + "/service.env").c_str(), 0644);
  auto r = h.run({"-startup-bootstrap", "-dry-run"});
  if (r.status == 97) GTEST_SKIP() << "cannot stage the host here: " << r.err;
  const std::string root = h.dir.path() + "/projects";
  EXPECT_EQ(bootstrapLines(r),
            (std::vector<std::string>{
                "bootstrap: [PASS] runtime identity: nobody:nogroup (65534:65534); policy private (dirs 0750, files "
                "0640, umask 0027)",
                "bootstrap: [PASS] managed root: " + root + " exists (dry-run)",
                "bootstrap: [REPAIRED] runtime directories: state, update, and executable-upload directories are ready",
                "bootstrap:   would create directory /var/lib/tolvane mode 0750 owner nobody:nogroup",
                "bootstrap:   would create directory /var/lib/tolvane/update-staging mode 0750 owner nobody:nogroup",
                "bootstrap:   would create directory " + root + "/.tolvane mode 0750 owner nobody:nogroup",
                "bootstrap:   would create directory " + root + "/.tolvane/scheduler-uploads mode 0750 owner nobody:nogroup",
                "bootstrap:   would create directory " + root + "/.tolvane/daemon-uploads mode 0750 owner nobody:nogroup",
                "bootstrap: [REPAIRED] environment files: environment files are regular, non-world-writable files",
                "bootstrap:   " + h.dir.path() + "/service.env mode 0644 -> 0640",
                "bootstrap: [PASS] database assets: " + h.dir.path() +
                    "/data/app.db and SQLite sidecars are writable by nobody",
                "bootstrap: [PASS] system binaries: 13 required and optional binaries available",
                "bootstrap: [PASS] Docker socket: /var/run/docker.sock access is group-scoped (nogroup)",
                "bootstrap: [PASS] container bind mounts: application and database bind mounts audited; database "
                "ownership preserved while runtime UID ACLs are repaired; privileged sockets excluded",
                "bootstrap: complete (ok)",
            }))
      << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(modeText(h.dir.path() + "/service.env"), "0644");
  EXPECT_TRUE(base::fsx::readDir(h.varlib.path()).value_or(std::vector<base::fsx::DirEntry>{{"x"}}).empty());
  EXPECT_NE(::access((root + "/.tolvane").c_str(), F_OK), 0);
}

TEST(StartupBootstrap, DryRunStages) {
  struct Case {
    std::string name;
    std::function<void(Host&)> prepare;
    std::string line;  // a line the run must log
    std::string last;  // its last line
    int status;
  } cases[] = {
      {"root identity", [](Host& h) { h.env["TOLVANE_SERVICE_USER"] = "root"; },
       "bootstrap: [FAILED] runtime identity: refusing to bootstrap a root application identity",
       "bootstrap: FAILED: refusing to bootstrap a root application identity", 1},
      {"root is a file",
       [](Host& h) {
         h.dir.write("plain", "");
         h.env["TOLVANE_ROOT_PATH"] = h.dir.path() + "/plain";
       },
       "", "", 1},
      {"root missing", [](Host& h) { h.env["TOLVANE_ROOT_PATH"] = h.dir.path() + "/none"; }, "", "", 1},
      {"service file absent", [](Host&) {},
       "bootstrap: [WARNING] environment files: environment files are regular, non-world-writable files; {dir}/service.env "
       "is absent (environment may be supplied directly)",
       "bootstrap: complete (warning)", 0},
      {"legacy file world-writable", [](Host& h) { h.legacyEnv = {"666"}; },
       "bootstrap:   /etc/quendrill/quendrill.env mode 0666 -> 0644", "bootstrap: complete (ok)", 0},
      {"legacy file named as the service file",
       [](Host& h) {
         h.legacyEnv = {"644"};
         h.env["TOLVANE_SYSTEMD_ENV_PATH"] = "/etc/quendrill/../quendrill/quendrill.env";
       },
       "bootstrap:   /etc/quendrill/quendrill.env mode 0644 -> 0640", "bootstrap: complete (ok)", 0},
      {"in-memory database", [](Host& h) { h.env["TOLVANE_DB_DSN"] = "file::memory:?cache=shared"; },
       "bootstrap: [PASS] database assets: in-memory SQLite selected; no filesystem asset to repair", "", 0},
      {"relative file DSN", [](Host& h) { h.env["TOLVANE_DB_DSN"] = "file:app.db?_fk=1"; },
       "bootstrap: [REPAIRED] database assets: /var/lib/tolvane/app.db and SQLite sidecars are writable by nobody", "", 0},
      {"remote file DSN", [](Host& h) { h.env["TOLVANE_DB_DSN"] = "file://db.example.com/app.db"; },
       "bootstrap: [FAILED] database assets: SQLite file DSN host \"db.example.com\" is not local", "", 1},
      {"MySQL", [](Host& h) { h.env["TOLVANE_DB_DRIVER"] = "MySQL"; },
       "bootstrap: [PASS] database assets: mysql connectivity and migrations will be verified by the application "
       "process",
       "", 0},
      {"git missing",
       [](Host& h) { ::unlink((h.host.bin.path() + "/git").c_str()); },
       "bootstrap: [FAILED] system binaries: required system binaries missing: git",
       "bootstrap: FAILED: required system binaries missing: git", 1},
      {"rsync missing", [](Host& h) { ::unlink((h.host.bin.path() + "/rsync").c_str()); },
       "bootstrap: [WARNING] system binaries: checked 13; optional binaries missing: rsync",
       "bootstrap: complete (warning)", 0},
      {"python3 missing", [](Host& h) { ::unlink((h.host.bin.path() + "/python3").c_str()); },
       "bootstrap: [FAILED] system binaries: required system binaries missing: python3", "", 1},
      {"python3 not needed",
       [](Host& h) {
         ::unlink((h.host.bin.path() + "/python3").c_str());
         ::unlink((h.host.bin.path() + "/htop").c_str());
         h.env["TOLVANE_RUNTIME_PERMISSIONS"] = "false";
       },
       "bootstrap: [WARNING] system binaries: checked 12; optional binaries missing: htop", "", 0},
      {"socket absent", [](Host& h) { h.socketGroup = ""; },
       "bootstrap: [WARNING] Docker socket: local Docker socket is absent; Docker features will be degraded",
       "bootstrap: complete (warning)", 0},
      {"socket world-writable", [](Host& h) { h.socketMode = "666"; },
       "bootstrap: [WARNING] Docker socket: /var/run/docker.sock is world-writable; bootstrap refuses to mutate this "
       "root-equivalent socket (restart Docker with group-only access)",
       "", 0},
      {"socket of another group", [](Host& h) { h.socketGroup = "daemon"; },
       "bootstrap: [WARNING] Docker socket: /var/run/docker.sock is group-owned by daemon but nobody is not a member",
       "", 0},
      {"remote daemon", [](Host& h) { h.env["DOCKER_HOST"] = "tcp://127.0.0.1:2375"; },
       "bootstrap: [PASS] Docker socket: remote/rootless DOCKER_HOST configured; local socket unchanged", "", 0},
  };
  for (const auto& c : cases) {
    Host h;
    if (c.name != "service file absent") h.dir.write("service.env", "A=1\n");
    ::chmod((h.dir.path() + "/service.env").c_str(), 0640);
    c.prepare(h);
    auto r = h.run({"-startup-bootstrap", "-dry-run"});
    if (r.status == 97) GTEST_SKIP() << "cannot stage the host here: " << r.err;
    const auto lines = bootstrapLines(r);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    std::string want = c.line;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, h.dir.path());
    if (!want.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << "\n" << r.err;
    }
    if (!c.last.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last) << c.name;
    }
    if (c.name == "git missing") {
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Docker socket") != std::string::npos; }));
    }
    if (c.name == "root is a file") {
      EXPECT_EQ(lines.back(), "bootstrap: FAILED: managed root \"" + h.dir.path() + "/plain\" is not a directory");
    }
    if (c.name == "root missing") {
      EXPECT_EQ(lines.back(), "bootstrap: FAILED: inspect managed root \"" + h.dir.path() + "/none\": stat " +
                                  h.dir.path() + "/none: no such file or directory");
    }
    EXPECT_TRUE(base::fsx::readDir(h.varlib.path()).value_or(std::vector<base::fsx::DirEntry>{{"x"}}).empty()) << c.name;
  }
}

TEST(StartupBootstrap, RepairRunIsRefusedAndRecorded) {
  Host h;
  ::mkdir((h.varlib.path() + "/tolvane").c_str(), 0750);
  auto r = h.run({"-startup-bootstrap"});
  if (r.status == 97) GTEST_SKIP() << "cannot stage the host here: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bootstrapLines(r),
            (std::vector<std::string>{"bootstrap: [FAILED] platform: startup bootstrap repairs are supported only on Linux",
                                      "bootstrap: FAILED: startup bootstrap repairs are supported only on Linux"}));
  auto report = base::json::parse(base::fsx::readFile(h.varlib.path() + "/tolvane/startup-bootstrap.json").value_or(""));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->find("status")->asString(), "failed");
  EXPECT_EQ(report->find("dry_run")->asBool(), false);
  const std::string trail = base::fsx::readFile(h.varlib.path() + "/tolvane/startup-bootstrap-audit.jsonl").value_or("");
  EXPECT_EQ(std::count(trail.begin(), trail.end(), '\n'), 1) << trail;
  EXPECT_EQ(modeText(h.varlib.path() + "/tolvane/startup-bootstrap-audit.jsonl"), "0640");
}

// A host the doctor finds healthy: every command, a working Docker, a git
// identity and credential, 5 GiB free of 10 GiB.
struct DoctorHost : Host {
  DoctorHost() {
    env["TOLVANE_APP_VERSION"] = "9.9.9";
    env["TOLVANE_GIT_AUTHOR_NAME"] = "Bot";
    env["TOLVANE_GIT_AUTHOR_EMAIL"] = "bot@example.com";
    env["TOLVANE_GIT_USERNAME"] = "bot";
    env["TOLVANE_GIT_PASSWORD"] = "tok-3141";
    setFreeKiB(5242880);
  }
  // df -kP reports 10 GiB, half of it used, and `free` KiB available (as
  // with blocks reserved for the superuser, the two need not add up).
  void setFreeKiB(uint64_t free) {
    host.add("df", fmt::format("echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                               "echo '/dev/sda1 10485760 5242880 {} 50% /'\n",
                               free));
  }
};

std::string doctorLine(const RunResult& r, const std::string& name) {
  // The block of one check in the full text: its line and what follows
  // until the next check.
  const size_t at = r.out.find("] " + name + "\n");
  if (at == std::string::npos) return "";
  const size_t start = r.out.rfind("  [", at);
  const size_t end = std::min(r.out.find("\n  [", at), r.out.find("\n\nSummary", at));
  return r.out.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

TEST(Doctor, FullTextOfAHealthyHost) {
  DoctorHost h;
  auto r = h.run({"-doctor"});
  if (r.status == 97) GTEST_SKIP() << "cannot stage the host here: " << r.err;
  const std::string root = h.dir.path() + "/projects";
  EXPECT_EQ(r.out,
            "Tolvane Manager — diagnostics\n\n"
            "  [PASS   ] Configuration\n"
            "            version 9.9.9, root path " + root + "\n"
            "  [PASS   ] Runtime identity\n"
            "            nobody:nogroup (65534:65534) (from environment)\n"
            "  [PASS   ] Managed root path\n"
            "            " + root + " writable by nobody:nogroup (65534:65534)\n"
            "  [PASS   ] Required packages\n"
            "            7 required commands present\n"
            "  [PASS   ] Docker access\n"
            "            available\n"
            "  [SKIPPED] Project terminal sandbox\n"
            "            unavailable on this platform (non-admin terminals are blocked)\n"
            "  [SKIPPED] Privileged Dashboard commands\n"
            "            requires Linux\n"
            "  [PASS   ] Git commit identity\n"
            "            Bot <bot@example.com>\n"
            "  [PASS   ] Git remote credentials\n"
            "            HTTPS credential for github.com (user bot); administrators receive it directly, project "
            "sandboxes through the session Git proxy\n"
            "  [SKIPPED] systemd service\n"
            "            requires Linux\n"
            "  [PASS   ] Disk space (managed root)\n"
            "            5.00 GB free of 10.00 GB (50% used)\n"
            "  [PASS   ] Database\n"
            "            driver sqlite (connectivity is verified at server startup)\n"
            "\nSummary: 9 PASS, 0 WARNING, 0 FAIL, 0 FIXED, 3 SKIPPED\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("tok-3141"), std::string::npos);
  EXPECT_EQ(r.err.find("tok-3141"), std::string::npos);

  auto check = h.run({"-check"});
  EXPECT_EQ(check.out, "preflight: OK\n");
  EXPECT_EQ(check.status, 0);
  // -doctor wins over -check.
  EXPECT_EQ(h.run({"-check", "-doctor"}).out, r.out);
}

TEST(Doctor, FindingsOfEachCheck) {
  struct Case {
    std::string name;
    std::function<void(DoctorHost&)> prepare;
    std::vector<std::string> args;
    std::string check;  // the check's name
    std::string block;  // its whole block in the full text ({root} for the root path)
    int status;
  } cases[] = {
      {"root unset", [](DoctorHost& h) { h.env.erase("TOLVANE_ROOT_PATH"); }, {}, "Managed root path",
       "  [FAIL   ] Managed root path\n            TOLVANE_ROOT_PATH=\".\" is relative; configure an absolute path\n"
       "            → Set TOLVANE_ROOT_PATH to an absolute path holding your managed projects,\nfor example: "
       "TOLVANE_ROOT_PATH=/srv/tolvane/projects\n",
       1},
      {"root unset: disk", [](DoctorHost& h) { h.env.erase("TOLVANE_ROOT_PATH"); }, {}, "Disk space (managed root)",
       "  [SKIPPED] Disk space (managed root)\n            root path not configured\n", 1},
      {"root unset: configuration", [](DoctorHost& h) { h.env.erase("TOLVANE_ROOT_PATH"); }, {}, "Configuration",
       "  [PASS   ] Configuration\n            version 9.9.9, root path .\n", 1},
      {"root empty", [](DoctorHost& h) { h.env["TOLVANE_ROOT_PATH"] = " "; }, {}, "Configuration",
       "  [FAIL   ] Configuration\n            TOLVANE_ROOT_PATH is not set\n            → Set TOLVANE_ROOT_PATH to an "
       "absolute path holding your managed projects,\nfor example: TOLVANE_ROOT_PATH=/srv/tolvane/projects\n",
       1},
      {"root empty: managed root", [](DoctorHost& h) { h.env["TOLVANE_ROOT_PATH"] = ""; }, {}, "Managed root path",
       "  [FAIL   ] Managed root path\n            TOLVANE_ROOT_PATH is not configured\n            → Set "
       "TOLVANE_ROOT_PATH to an absolute path holding your managed projects,\nfor example: "
       "TOLVANE_ROOT_PATH=/srv/tolvane/projects\n",
       1},
      {"unwritable root, dry run", [](DoctorHost& h) { h.extraSetup = "/bin/mount -t tmpfs -o ro tmpfs {root}"; },
       {"-dry-run"}, "Managed root path", "(would run a permission repair)\n", 1},
      {"unwritable root, fix", [](DoctorHost& h) { h.extraSetup = "/bin/mount -t tmpfs -o ro tmpfs {root}"; },
       {"-fix"}, "Managed root path",
       "  [FAIL   ] Managed root path\n            repair attempted but {root} is still not writable (0 path(s) "
       "failed)\n            → sudo {invocation} -repair-permissions\n",
       1},
      {"git missing", [](DoctorHost& h) { ::unlink((h.host.bin.path() + "/git").c_str()); ::unlink((h.host.bin.path() + "/htop").c_str()); },
       {}, "Required packages",
       "  [FAIL   ] Required packages\n            missing: git (repository operations), htop (process monitoring)\n"
       "            → Install the missing packages with this platform's package manager\n",
       1},
      {"htop missing", [](DoctorHost& h) { ::unlink((h.host.bin.path() + "/htop").c_str()); }, {}, "Required packages",
       "  [WARNING] Required packages\n            missing: htop (process monitoring)\n            → Install the "
       "missing packages with this platform's package manager\n",
       0},
      {"docker missing", [](DoctorHost& h) { ::unlink((h.host.bin.path() + "/docker").c_str()); }, {}, "Docker access",
       "  [WARNING] Docker access\n            docker CLI not found on PATH\n            → Install Docker to enable "
       "container management\n",
       0},
      {"daemon down",
       [](DoctorHost& h) { h.host.add("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1\n"); }, {},
       "Docker access",
       "  [WARNING] Docker access\n            Docker daemon unreachable\n            → Start the Docker daemon\n", 0},
      {"permission denied",
       [](DoctorHost& h) {
         h.host.add("docker", "echo 'connect: permission denied' >&2; exit 1\n");
         h.socketGroup = "daemon";
       },
       {}, "Docker access",
       "  [FAIL   ] Docker access\n            permission denied accessing the Docker daemon\n            → Add "
       "nobody:nogroup (65534:65534) to the \"daemon\" group and restart the service\n",
       1},
      {"compose missing", [](DoctorHost& h) { h.host.add("docker", "[ \"$1\" = compose ] && exit 1; echo 27.0.1\n"); },
       {}, "Docker access", "  [PASS   ] Docker access\n            Docker available, but the compose plugin is missing\n",
       0},
      {"free at 256 MiB", [](DoctorHost& h) { h.setFreeKiB(262144); }, {}, "Disk space (managed root)",
       "  [WARNING] Disk space (managed root)\n            256.0 MB free of 10.00 GB (50% used)\n", 0},
      {"free below 256 MiB", [](DoctorHost& h) { h.setFreeKiB(262143); }, {}, "Disk space (managed root)",
       "  [FAIL   ] Disk space (managed root)\n            256.0 MB free of 10.00 GB (50% used)\n            → Free up "
       "disk space before continuing\n",
       1},
      {"free at 1 GiB", [](DoctorHost& h) { h.setFreeKiB(1048576); }, {}, "Disk space (managed root)",
       "  [PASS   ] Disk space (managed root)\n            1.00 GB free of 10.00 GB (50% used)\n", 0},
      {"df fails", [](DoctorHost& h) { h.host.add("df", "exit 1\n"); }, {}, "Disk space (managed root)",
       "  [SKIPPED] Disk space (managed root)\n            could not determine free space\n", 0},
      {"password alone", [](DoctorHost& h) { h.env.erase("TOLVANE_GIT_USERNAME"); h.env.erase("TOLVANE_GIT_AUTHOR_NAME"); h.env.erase("TOLVANE_GIT_AUTHOR_EMAIL"); },
       {}, "Git remote credentials",
       "  [FAIL   ] Git remote credentials\n            TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set "
       "together\n            → Set both TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD in {dir}/service.env, or remove "
       "both\n",
       1},
      {"no git identity", [](DoctorHost& h) { h.env.erase("TOLVANE_GIT_AUTHOR_NAME"); h.env.erase("TOLVANE_GIT_AUTHOR_EMAIL"); h.env.erase("TOLVANE_GIT_USERNAME"); h.env.erase("TOLVANE_GIT_PASSWORD"); },
       {}, "Git commit identity",
       "  [WARNING] Git commit identity\n            not configured; automated commits rely on per-repository Git "
       "config\n            → Set TOLVANE_GIT_AUTHOR_NAME and TOLVANE_GIT_AUTHOR_EMAIL\n",
       0},
      {"MySQL", [](DoctorHost& h) { h.env["TOLVANE_DB_DRIVER"] = " MySQL "; }, {}, "Database",
       "  [PASS   ] Database\n            driver MySQL (connectivity is verified at server startup)\n", 0},
  };
  for (const auto& c : cases) {
    DoctorHost h;
    c.prepare(h);
    const std::string root = h.dir.path() + "/projects";
    auto fill = [&](std::string text) {
      for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
               {"{root}", root}, {"{dir}", h.dir.path()}, {"{invocation}", TOLVANE_EXECUTABLE}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    h.extraSetup = fill(h.extraSetup);
    std::vector<std::string> args{"-doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.run(args);
    if (r.status == 97) GTEST_SKIP() << "cannot stage the host here: " << r.err;
    const std::string block = doctorLine(r, c.check);
    const std::string want = fill(c.block);
    if (want.starts_with("  [")) {
      EXPECT_EQ(block, want) << c.name << "\n" << r.out;
    } else {
      EXPECT_NE(block.find(want), std::string::npos) << c.name << "\n" << r.out;
    }
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("tok-3141"), std::string::npos) << c.name;
  }
}

TEST(Doctor, PreflightAndJSON) {
  DoctorHost h;
  ::unlink((h.host.bin.path() + "/htop").c_str());
  auto warned = h.run({"-check"});
  EXPECT_EQ(warned.out, "[WARNING] Required packages: missing: htop (process monitoring)\npreflight: OK\n");
  EXPECT_EQ(warned.status, 0);

  ::unlink((h.host.bin.path() + "/git").c_str());
  auto failed = h.run({"-check"});
  EXPECT_EQ(failed.out,
            "[FAIL] Required packages: missing: git (repository operations), htop (process monitoring)\n"
            "preflight: FAILED\n");
  EXPECT_EQ(failed.status, 1);

  h.env["TOLVANE_GIT_AUTHOR_NAME"] = "Bot <ops>";
  auto json = h.run({"-check", "-output", " JSON "});
  EXPECT_EQ(json.status, 1);
  auto doc = base::json::parse(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  EXPECT_NE(json.out.find("\"detail\": \"Bot \\u003cops\\u003e \\u003cbot@example.com\\u003e\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("  \"summary\": {\n    \"FAIL\": 1,\n    \"FIXED\": 0,\n    \"PASS\": 8,\n    \"SKIPPED\": "
                          "3,\n    \"WARNING\": 0\n  },\n  \"ok\": false\n}\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(doc->find("checks")->size(), 12u);
  // Any other output value is text.
  EXPECT_EQ(h.run({"-check", "-output", "yaml"}).out, failed.out);
}

TEST(DockerProbe, HealthShowsTheStartupProbe) {
  Host h;
  h.env["PATH"] = h.host.bin.path() + ":/usr/bin:/bin";
  h.host.add("docker", "echo 'permission denied while trying to connect to the Docker daemon socket' >&2; exit 1\n");
  h.socketGroup = "daemon";
  h.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  h.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  h.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  // Served inside the namespace: the console is started by the setup
  // script, which ends by running it with the console's arguments.
  h.dir.write("serve.sh", "#!/bin/sh\nexec /usr/bin/unshare -m --propagation private /bin/sh -c '" +
                              std::string("/bin/mount -t tmpfs tmpfs /run && /usr/bin/python3 -c \"import socket; "
                                          "socket.socket(socket.AF_UNIX).bind(\\\"/run/docker.sock\\\")\" && /bin/chgrp "
                                          "daemon /run/docker.sock && exec ") +
                              TOLVANE_EXECUTABLE + " \"$@\"' sh \"$@\"\n");
  ::chmod((h.dir.path() + "/serve.sh").c_str(), 0755);
  std::string health;
  ServingConsole console(h, h.dir.path() + "/serve.sh", {}, h.dir.path());
  ASSERT_TRUE(console.serving()) << console.logSoFar();
  HttpTestClient client(console.address());
  auto r = client.get("/api/health");
  ASSERT_TRUE(r.has_value());
  auto body = base::json::parse(r->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("data")->find("docker")->asString(), "permission denied accessing the Docker daemon");
  console.signal(SIGTERM);
  auto done = console.wait();
  // The warning and the indented lines that follow it.
  std::vector<std::string> lines;
  for (const auto& l : logLines(done)) {
    if (l.starts_with("startup: WARNING docker") || (!lines.empty() && l.starts_with("startup:   "))) {
      lines.push_back(l);
    } else if (!lines.empty()) {
      break;
    }
  }
  const std::string invocation = TOLVANE_EXECUTABLE;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "startup: WARNING docker unavailable: permission denied accessing the Docker daemon (permission "
                       "denied while trying to connect to the Docker daemon socket)",
                       "startup:   The user nobody cannot access the Docker socket.",
                       "startup:   Grant access by adding it to the \"daemon\" group:",
                       "startup:     sudo usermod --append --groups daemon nobody",
                       "startup:   Then restart the service so it picks up the new membership:",
                       "startup:     sudo " + invocation + " -service=restart",
                       "startup:   Do not widen the socket permissions instead — a world-writable Docker socket",
                       "startup:   grants every local user root-equivalent access to this host.",
                       "startup:   NOTE \"nobody\" is not a member of \"daemon\". If you just added it, the service "
                       "must be restarted before the new membership takes effect.",
                   }))
      << done.err;
}

}  // namespace
}  // namespace tolvane::testing
