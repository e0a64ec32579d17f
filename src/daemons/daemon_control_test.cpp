// Daemon control: the single-flight rule, the unit checks, and the systemd
// host run against stand-in `sudo` and `systemctl` programs on PATH that
// record what they were given.
#include "daemons/daemon_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/platform.h"
#include "server/server_test_support.h"
#include "support/executable.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cases sit on the edges of the rules: white space is trimmed before the empty check, so "   "
// counts as missing, and the suffix is case-sensitive. "web.service\n.service" does end in the
// suffix, so only the byte check on the part before it refuses the line feed.
TEST(DaemonUnitName, AcceptsAndRefusesAsTheAPIDoes) {
  const std::string pattern = R"(unit_name must look like "name.service" (letters, digits, and "_.@-" only))";
  // 247 letters plus the 8 bytes of ".service" make 255, the longest accepted name; the case with
  // one more "a" in front is 256.
  const std::string long255 = std::string(247, 'a') + ".service";
  ASSERT_EQ(long255.size(), 255u);
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"web.service", ""},
      {"  getty@tty1.service\t", ""},
      {"my_app-2.0.service", ""},
      {long255, ""},
      {"a" + long255, "unit_name is too long"},
      {"", "unit_name is required"},
      {"   ", "unit_name is required"},
      {"web", pattern},
      {"web.SERVICE", pattern},
      {"my web.service", pattern},
      {".service", pattern},
      {"web.service\n.service", pattern},
      {"../web.service", pattern},
  };
  for (const Case& c : cases) {
    auto r = validateDaemonUnitName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(DaemonAction, NormalisesTheFourActions) {
  // value_or turns a refusal into a plain mismatch with "?" instead of reading a value that is not
  // there.
  EXPECT_EQ(normalizeDaemonAction(" ReStart ").value_or("?"), "restart");
  EXPECT_EQ(normalizeDaemonAction("stop").value_or("?"), "stop");
  // "start now" shows that only the ends are trimmed and that the whole text has to match.
  for (const char* bad : {"kill", "", "start now"}) {
    auto r = normalizeDaemonAction(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "action must be start, stop, restart, or reload");
  }
}

// A host whose Mutate can be held open, with a status set by the test.
class FakeHost : public daemonControlHost {
 public:
  // Answers success, unlike the real host here, so that controlDaemon goes on to Mutate and
  // Status.
  base::Result<void> Available() override { return {}; }
  // Only "stop" can be held; other actions return at once. The wait gives up mu while it blocks,
  // which lets another thread's Mutate record its action in the meantime.
  base::Result<void> Mutate(const base::Context&, std::string_view, std::string_view action) override {
    std::unique_lock lock(mu);
    actions.emplace_back(action);
    if (action != "stop") return {};
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return {};
  }
  // Reads status without the lock, so a test sets it before it starts a second thread.
  base::Result<daemonServiceStatus> Status(const base::Context&, std::string_view) override { return status; }

  std::mutex mu;
  std::condition_variable cv;
  // hold, entered and actions are guarded by mu while more than one thread runs.
  bool hold = false;
  bool entered = false;
  std::vector<std::string> actions;
  daemonServiceStatus status;
};

class DaemonControlTest : public ::testing::Test {
 protected:
  void SetUp() override { setDaemonUnitHostForTesting(&host); }
  // Needed because the process-wide pointer refers to a member of this fixture; tests without the
  // fixture also count on finding the real host again.
  void TearDown() override { setDaemonUnitHostForTesting(nullptr); }

  // ExecutablePath stays empty, which is what sends controlDaemon to the unit host and not to the
  // supervisor.
  static Daemon unitDaemon(int64_t id) {
    Daemon d;
    d.ID = id;
    d.Name = "web";
    d.UnitName = "web.service";
    return d;
  }
  FakeHost host;
};

TEST_F(DaemonControlTest, OneActionPerDaemonAtATime) {
  host.status.Active = true;
  host.hold = true;
  // Status keeps reporting active, so this stop is expected to end in an error once it is let go.
  std::thread first([&] { EXPECT_TRUE(controlDaemon(base::Context::background(), "stop", unitDaemon(7)).error); });
  {
    std::unique_lock lock(host.mu);
    // Waits until the first action is inside Mutate and so surely holds id 7. Without this the
    // restart below could claim the id first.
    host.cv.wait(lock, [&] { return host.entered; });
  }
  daemonActionResult second = controlDaemon(base::Context::background(), "restart", unitDaemon(7));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error->isOrWraps(errDaemonActionInProgress));
  EXPECT_EQ(second.error->message(), "a control action is already running for this daemon");
  // Another daemon is not held up.
  EXPECT_TRUE(controlDaemon(base::Context::background(), "reload", unitDaemon(8)).ok());
  {
    std::lock_guard lock(host.mu);
    // Changed under mu, so the waiting thread cannot miss the wake-up between testing hold and
    // going to sleep.
    host.hold = false;
  }
  host.cv.notify_all();
  first.join();
  // Read after the join, when no other thread touches the list. "restart" is absent because it was
  // refused before reaching the host.
  EXPECT_EQ(host.actions, (std::vector<std::string>{"stop", "reload"}));
  // Id 7 can be claimed again although its first action ended in an error.
  EXPECT_TRUE(controlDaemon(base::Context::background(), "reload", unitDaemon(7)).ok());
}

// Mutate succeeds throughout, so the outcomes here come from the status alone.
TEST_F(DaemonControlTest, UnitsAreCheckedAfterTheAction) {
  host.status.Active = true;
  host.status.State = "active";
  daemonActionResult stop = controlDaemon(base::Context::background(), "stop", unitDaemon(1));
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error->message(), "web.service still reports active after the stop command");
  EXPECT_TRUE(stop.status.Active);
  EXPECT_TRUE(controlDaemon(base::Context::background(), "start", unitDaemon(1)).ok());

  // Clears Active as well, so the same actions now run against a unit that is down.
  host.status = {};
  host.status.State = "failed";
  host.status.SubState = "failed";
  daemonActionResult start = controlDaemon(base::Context::background(), "start", unitDaemon(1));
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error->message(), "web.service did not become active after start (state=failed, substate=failed)");
  EXPECT_EQ(start.status.State, "failed");
  // Restart is judged like start, reload is not judged, and stop passes because the unit is not
  // active.
  EXPECT_FALSE(controlDaemon(base::Context::background(), "restart", unitDaemon(1)).ok());
  EXPECT_TRUE(controlDaemon(base::Context::background(), "reload", unitDaemon(1)).ok());
  EXPECT_TRUE(controlDaemon(base::Context::background(), "stop", unitDaemon(1)).ok());
}

// Runs without the fixture, so the real host gives the answer.
TEST(DaemonControl, UnitsAreUnsupportedHereAndTheSlotIsFreedAgain) {
  Daemon d;
  d.ID = 42;
  d.Name = "web";
  d.UnitName = "web.service";
  daemonActionResult r = controlDaemon(base::Context::background(), "start", d);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->isOrWraps(errUnsupportedPlatform));
  EXPECT_EQ(r.error->message(),
            "Systemd service management is supported only on Linux systems using systemd.\n"
            "Detected platform: windows.\n"
            "Run the backend directly, or supervise it with this platform's service manager (launchd on macOS, "
            "the Service Control Manager on Windows).");
  // The claim succeeds only if the failed start released id 42. It is then ended by hand, as the
  // set outlives the test.
  ASSERT_TRUE(beginDaemonAction(42));
  endDaemonAction(42);
}

// Stand-in programs in a directory put first on PATH.
class SystemdHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Arguments, one per line, and standard input are recorded before the script sleeps or fails,
    // so they can be checked in either case. The behaviour is switched by files: sudo.sleep makes
    // it hang, sudo.fail makes it print that file and exit with 1.
    writeProgram("sudo",
                 "printf '%s\\n' \"$@\" > " + at("sudo.args") + "\ncat > " + at("sudo.stdin") + "\n" +
                     "if [ -f " + at("sudo.sleep") + " ]; then sleep 30; fi\n" + "if [ -f " + at("sudo.fail") +
                     " ]; then cat " + at("sudo.fail") + "; exit 1; fi\nexit 0");
    // Prints show.txt as the unit's properties; show.fail makes it exit with 4 after printing.
    writeProgram("systemctl", "printf '%s\\n' \"$@\" > " + at("systemctl.args") + "\ncat " + at("show.txt") +
                                  "\nif [ -f " + at("show.fail") + " ]; then exit 4; fi");
    // The directory goes in front so that its programs are found first; the rest of PATH stays
    // because the scripts themselves need cat and sleep.
    env.set("PATH", bin.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.set("SUDO_PASSWORD", std::nullopt);
  }
  std::string at(const std::string& name) const { return (fs::path(bin.path()) / name).string(); }
  void writeProgram(const std::string& name, const std::string& body) {
    std::ofstream(at(name)) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(at(name), fs::perms(0755));
  }
  // Empty content still creates the file, which is enough for the scripts' -f tests.
  void put(const std::string& name, const std::string& content) { std::ofstream(at(name)) << content; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir bin;
  ScopedEnv env;
  // The tests call Mutate and Status on it directly, as going through controlDaemon would stop at
  // Available.
  realDaemonControlHost host;
};

TEST_F(SystemdHostTest, MutateRunsSystemctlThroughSudo) {
  ASSERT_TRUE(host.Mutate(base::Context::background(), "web.service", "restart").has_value());
  // The full path shows that systemctl was resolved before it was handed to sudo.
  EXPECT_EQ(read(at("sudo.args")), "-n\n" + at("systemctl") + "\nrestart\nweb.service\n");
  EXPECT_EQ(read(at("sudo.stdin")), "");

  env.set("SUDO_PASSWORD", "s3cret pass");
  ASSERT_TRUE(host.Mutate(base::Context::background(), "web.service", "start").has_value());
  // The blank line after -p is the empty prompt, passed as an argument of its own.
  EXPECT_EQ(read(at("sudo.args")), "-k\n-S\n-p\n\n" + at("systemctl") + "\nstart\nweb.service\n");
  EXPECT_EQ(read(at("sudo.stdin")), "s3cret pass\n");

  put("sudo.fail", "sudo: a password is required\n");
  auto failed = host.Mutate(base::Context::background(), "web.service", "stop");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "systemctl stop web.service failed: exit status 1: sudo: a password is required");
  // The password must not reach an error message, since messages are passed up to the caller.
  EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos);
  // The file still exists but is empty, so the script fails without output and the message must
  // end without a trailing ": ".
  put("sudo.fail", "");
  failed = host.Mutate(base::Context::background(), "web.service", "stop");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "systemctl stop web.service failed: exit status 1");
  fs::remove(at("sudo.fail"));

  put("sudo.sleep", "");
  // The caller's 1 s comes before both the host's 45 s and the script's 30 s sleep, so it is the
  // one that ends the run.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 1s);
  auto late = host.Mutate(ctx, "x.service", "start");
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "systemctl start x.service failed: command timed out after 45s");
}

TEST_F(SystemdHostTest, StatusReadsTheUnitsProperties) {
  struct Case {
    std::string show;
    bool installed, active, enabled;
    std::string state, sub, fileState, message;
  };
  // Covers a full answer, a unit that is not found, a missing LoadState, a unit still starting,
  // and lines that are blank, padded, without "=" or repeated. Properties that are not printed
  // come back as empty strings.
  const std::vector<Case> cases = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=enabled\n", true, true, true, "active",
       "running", "enabled", "web.service is running."},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", false, false, false, "inactive", "dead", "",
       "web.service is not installed as a systemd unit."},
      {"ActiveState=active\n", false, true, false, "active", "", "", "web.service is not installed as a systemd unit."},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nUnitFileState=enabled-runtime\n", true, false, true,
       "activating", "start", "enabled-runtime", "web.service is stopped."},
      {"\n  LoadState=loaded  \nnonsense\nActiveState=inactive\nUnitFileState=static\n", true, false, false,
       "inactive", "", "static", "web.service is stopped."},
      {"LoadState=loaded\nSubState=a=b\nSubState=c=d=e\n", true, false, false, "", "c=d=e", "",
       "web.service is stopped."},
  };
  for (const Case& c : cases) {
    put("show.txt", c.show);
    auto s = host.Status(base::Context::background(), "web.service");
    ASSERT_TRUE(s.has_value()) << c.show << ": " << s.error().message();
    EXPECT_EQ(s->Installed, c.installed) << c.show;
    EXPECT_EQ(s->Ready, c.installed) << c.show;
    EXPECT_EQ(s->Active, c.active) << c.show;
    EXPECT_EQ(s->Enabled, c.enabled) << c.show;
    EXPECT_EQ(s->State, c.state) << c.show;
    EXPECT_EQ(s->SubState, c.sub) << c.show;
    EXPECT_EQ(s->UnitFileState, c.fileState) << c.show;
    EXPECT_EQ(s->Message, c.message) << c.show;
    // 20 characters is a time in whole seconds with "Z", such as "2024-01-02T03:04:05Z".
    EXPECT_EQ(s->CheckedAt.size(), 20u) << s->CheckedAt;
  }
  // The script overwrites this file on each run, so it shows the last case's call.
  EXPECT_EQ(read(at("systemctl.args")),
            "show\nweb.service\n--property=LoadState\n--property=ActiveState\n--property=SubState\n"
            "--property=UnitFileState\n--no-pager\n");

  put("show.txt", "Failed to connect to bus\n");
  put("show.fail", "");
  auto failed = host.Status(base::Context::background(), "web.service");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read status for web.service: exit status 4: Failed to connect to bus");
}

}  // namespace
}  // namespace tolvane
