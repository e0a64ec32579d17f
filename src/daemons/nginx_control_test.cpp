/*
 * Checks the Nginx control and request code, from text functions up to the HTTP handler. The first
 * tests run tables of inputs through the parsing, sudo and request-resolving functions and compare
 * exact texts. The later ones share ControlFixture, which swaps the global host and service action
 * for fakes, so a POST goes through the real handler and operation lock while the fake action
 * waits on a condition variable. A test can thus post, look at the held lock, call release() and
 * see the lock come free before the globals are put back.
 */
#include "daemons/nginx_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/recorder.h"
#include "base/json/json.h"
#include "daemons/nginx_request.h"
#include "server/platform.h"
#include "server/server_test_support.h"

namespace tolvane {
namespace {

namespace http = base::http;

// The texts are systemd unit properties, one key=value per line. Installed and Active are judged
// separately: a masked unit still counts as installed, and `activating=x` is not active, so it
// gives the stopped message. `enabled-runtime` counts as enabled just as `enabled` does. Empty
// output reads as not installed rather than as an error.
TEST(NginxControl, ParsesServiceStatus) {
  struct Case {
    std::string output;
    bool installed, active, enabled;
    std::string state, message;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=enabled\n", true, true, true, "active",
       "Nginx is running."},
      {"LoadState=masked\nActiveState=inactive\nSubState=dead\nUnitFileState=masked", true, false, false, "inactive",
       "Nginx is stopped."},
      {"LoadState=not-found\nActiveState=inactive", false, false, false, "inactive",
       "Nginx is not installed as a systemd service."},
      {"", false, false, false, "", "Nginx is not installed as a systemd service."},
      // Lines are trimmed, lines without "=" ignored, later keys win, values
      // keep what follows the first "=".
      {"  LoadState=loaded \nnoise\nActiveState=failed\nActiveState=active\nUnitFileState=enabled-runtime", true, true,
       true, "active", "Nginx is running."},
      {"LoadState=loaded\nActiveState=activating=x", true, false, false, "activating=x", "Nginx is stopped."},
  };
  for (const auto& c : cases) {
    // The time is passed in and must come back unchanged in CheckedAt, so the result does not
    // depend on the clock.
    const nginxServiceStatus s = parseNginxServiceStatus(c.output, "2026-01-02T03:04:05Z");
    EXPECT_EQ(s.Installed, c.installed) << c.output;
    EXPECT_EQ(s.Active, c.active) << c.output;
    EXPECT_EQ(s.Enabled, c.enabled) << c.output;
    EXPECT_EQ(s.State, c.state) << c.output;
    EXPECT_EQ(s.Message, c.message) << c.output;
    EXPECT_EQ(s.CheckedAt, "2026-01-02T03:04:05Z");
  }
  // Pins the JSON form: key names, their order, and that empty fields are written rather than left
  // out.
  EXPECT_EQ(base::json::encode(parseNginxServiceStatus("", "t")),
            R"({"installed":false,"active":false,"enabled":false,"state":"","sub_state":"","unit_file_state":"",)"
            R"("message":"Nginx is not installed as a systemd service.","checked_at":"t"})");
}

// The outcome rests on whether the unit is active after the action: stop succeeds when it is not,
// start and restart when it is. The failure text of start and restart carries State and SubState,
// that of stop does not.
TEST(NginxControl, FinalizesStatusAfterAnAction) {
  struct Case {
    std::string action;
    bool active;
    std::string error, message;
  } cases[] = {
      {"stop", true, "Nginx still reports active after the stop command", ""},
      {"stop", false, "", "Nginx stopped successfully."},
      {"start", true, "", "Nginx started successfully."},
      {"restart", true, "", "Nginx restarted successfully."},
      {"start", false, "Nginx did not become active after start (state=failed, substate=exit-code)", ""},
      {"restart", false, "Nginx did not become active after restart (state=failed, substate=exit-code)", ""},
  };
  for (const auto& c : cases) {
    // State is `failed` even in the cases where Active is true, so their success shows that the
    // flag decides and not the state text. Message starts as `before`, so a success that left it
    // untouched would be caught.
    nginxServiceStatus s{.Active = c.active, .State = "failed", .SubState = "exit-code", .Message = "before"};
    auto r = finalizeNginxServiceStatus(c.action, s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.action;
      EXPECT_EQ(r->Message, c.message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.action;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(NginxControl, InstallPathAndActions) {
  // Unset and blank both give the default without a log line, while a relative path gives the
  // default and is logged. An absolute path is trimmed and cleaned: ` /opt/t//bin/./tolvane `
  // becomes `/opt/t/bin/tolvane`.
  struct Case {
    std::optional<std::string> value;
    std::string path;
    bool logged;
  } cases[] = {
      {std::nullopt, "/usr/local/bin/tolvane", false},
      {"  ", "/usr/local/bin/tolvane", false},
      {" /opt/t//bin/./tolvane ", "/opt/t/bin/tolvane", false},
      {"bin/tolvane", "/usr/local/bin/tolvane", true},
  };
  for (const auto& c : cases) {
    // Both variable names are controlled in each case, so a value in the environment of the test
    // run cannot change the result.
    ScopedEnv env{{"TOLVANE_MANAGER_INSTALL_PATH", c.value}, {"QUENDRILL_MANAGER_INSTALL_PATH", std::nullopt}};
    LogCapture log;
    EXPECT_EQ(binaryInstallPath(), c.path);
    EXPECT_EQ(binaryInstallPath(), c.path);  // logged at every call
    if (c.logged) {
      EXPECT_EQ(log.lines, std::vector<std::string>(2, "config: TOLVANE_MANAGER_INSTALL_PATH=\"bin/tolvane\" is not an "
                                                       "absolute path; using default /usr/local/bin/tolvane"));
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }

  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {" START ", "start"}, {"Stop", "stop"}, {"restart", "restart"}, {"reload", ""}, {"", ""}}) {
    auto action = normalizeNginxControlAction(text);
    // error() is read only for words that must be refused. Accepted ones go through value_or, so
    // an unexpected refusal shows as a mismatch against an empty text.
    if (want.empty()) {
      EXPECT_EQ(action.error().message(), "action must be start, stop, or restart") << text;
    } else {
      EXPECT_EQ(action.value_or(""), want) << text;
    }
  }
  // The lookup does not fold case, so callers must normalise first: `START` becomes `start` in
  // normalizeNginxControlAction but finds nothing here.
  EXPECT_FALSE(nginxControlActionSpec("START").has_value());
  EXPECT_EQ(nginxControlActionSpec("restart")->args, (std::vector<std::string>{"restart", "nginx"}));
}

TEST(NginxControl, SudoFormsKeepThePasswordOffTheCommandLine) {
  {
    // With a password, sudo gets -S to read it from standard input, -k to ignore cached
    // credentials and -p with an empty text to print no prompt. The password appears only in
    // stdinPrefix, ended by the newline that sudo needs to finish reading it; in the arguments it
    // would show up in process listings.
    ScopedEnv env{{"SUDO_PASSWORD", "pw secret"}};
    SudoInvocation s = nginxSudoInvocation("/x/tolvane", {"-service", "nginx-api"});
    EXPECT_EQ(s.args, (std::vector<std::string>{"-k", "-S", "-p", "", "/x/tolvane", "-service", "nginx-api"}));
    EXPECT_EQ(s.stdinPrefix, "pw secret\n");
  }
  // An empty password counts as none. Then -n makes sudo fail at once instead of waiting for a
  // prompt nobody can answer, and nothing is put before the input.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env{{"SUDO_PASSWORD", unset}};
    SudoInvocation s = nginxSudoInvocation("/usr/sbin/nginx", {"-t"});
    EXPECT_EQ(s.args, (std::vector<std::string>{"-n", "/usr/sbin/nginx", "-t"}));
    EXPECT_EQ(s.stdinPrefix, "");
  }
}

TEST(NginxRequest, ResolvesModeRequests) {
  ScopedEnv env{{"TOLVANE_ADMIN_EMAIL", "ops@example.com"}, {"QUENDRILL_ADMIN_EMAIL", std::nullopt}};
  // Each operation keeps only the fields it uses: apply drops the action `ignored`, and delete
  // drops upstream, e-mail and upload. A service request is stricter and refuses domain settings
  // outright; even an e-mail of one space counts as given.
  struct Case {
    std::string op, action, domain, upstream, email, upload;
    std::string wire;   // the resolved request, or
    std::string error;  // its error
  } cases[] = {
      {" Service ", "RESTART", "", "", "", "", R"({"operation":"service","action":"restart"})", ""},
      {"service", "start", "example.com", "", "", "", "", "service actions do not accept domain settings"},
      {"service", "start", "", "", " ", "", "", "service actions do not accept domain settings"},
      {"service", "reload", "", "", "", "", "", "action must be start, stop, or restart"},
      {"APPLY", "ignored", " Example.COM ", "http://127.0.0.1:3000/", "", "50m",
       R"({"operation":"apply","domain":"example.com","upstream":"http://127.0.0.1:3000/","email":"ops@example.com","upload":"50m"})",
       ""},
      {"delete", "", "Example.com", "http://h", "x@example.com", "1g", R"({"operation":"delete","domain":"example.com"})",
       ""},
      {"delete", "", "-x.com", "", "", "", "", "domain must be a valid fully qualified domain name"},
      {"apply", "", "example.com", "ftp://h", "", "", "", "upstream \"ftp://h\" must be an http:// or https:// URL"},
      {"purge", "", "example.com", "", "", "", "", "operation must be apply or delete"},
  };
  for (const auto& c : cases) {
    auto r = resolveNginxInternalRequest(c.op, c.action, c.domain, c.upstream, c.email, c.upload);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.op << ": " << r.error().message();
      // Comparing the encoded text also shows that unused fields are absent from the wire form,
      // not sent as empty strings.
      EXPECT_EQ(encodeNginxInternalRequest(*r), c.wire);
    } else {
      ASSERT_FALSE(r.has_value()) << c.op;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // This platform refuses whatever passes resolution.
  auto service = executeNginxInternalRequest("service", "start", "", "", "", "");
  // These three requests are valid, so the errors come from the checks made after resolution. The
  // service action is stopped by the root check, apply and delete by the platform check, each with
  // its own wording.
  EXPECT_EQ(service.error().message(), "internal Nginx service actions require root");
  auto apply = executeNginxInternalRequest("apply", "", "example.com", "http://h", "", "");
  EXPECT_TRUE(apply.error().isOrWraps(errUnsupportedPlatform));
  EXPECT_EQ(apply.error().message(),
            "NGINX provisioning is supported only on Linux systems using systemd.\nDetected platform: windows.");
  auto del = executeNginxInternalRequest("delete", "", "example.com", "", "", "");
  EXPECT_EQ(del.error().message(), "Nginx host provisioning is supported only on Linux systems using systemd.");
}

TEST(NginxRequest, ProvisioningFailureTexts) {
  // Stands for the error of the run itself. Its text is used only when the output is empty;
  // otherwise the output explains the failure.
  const base::Error run("exit status 1");
  const std::string dns =
      "Nginx provisioning failed: DNS is not ready for example.com. Add the required public DNS record, wait for "
      "propagation, then retry.";
  // Exactly 4000 characters with a distinct first one. Ten `h` before it make 4010, and the
  // message must keep the last 4000, so a cut that is off by one would lose the `T` or let an `h`
  // through. The case of 4000 `y` shows that the limit itself is not cut.
  const std::string tail = "T" + std::string(3999, 'x');
  // The DNS phrases are found anywhere in the output and in either letter case, and they replace
  // the whole output with the advice text. The domain named there comes from the argument: the
  // `AAAA` case does not mention it.
  struct Case {
    std::string output, want;
  } cases[] = {
      {"step 1\nDNS not ready: example.com", dns},
      {"No valid A records found for example.com", dns},
      {"error: NO VALID AAAA RECORDS FOUND", dns},
      {"certbot failed", "Nginx provisioning failed: certbot failed"},
      {"", "Nginx provisioning failed: exit status 1"},
      {std::string(4000, 'y'), "Nginx provisioning failed: " + std::string(4000, 'y')},
      {std::string(10, 'h') + tail, "Nginx provisioning failed: " + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nginxProvisioningError("example.com", c.output, run).message(), c.want) << c.output.substr(0, 40);
  }
}

// A control host that the tests steer; a status read returns `status`.
struct FakeHost : nginxControlHost {
  base::Result<void> Available() override { return {}; }
  base::Result<void> Mutate(const base::Context&, std::string_view) override { return {}; }
  base::Result<nginxServiceStatus> Status(const base::Context&) override { return status; }
  base::Result<void> ValidateConfig(const base::Context&) override {
    // Counted before the result is chosen, so failed validations count as well.
    ++validations;
    if (validateError.empty()) return {};
    return base::fail(validateError);
  }
  nginxServiceStatus status;
  // Empty means that validation succeeds; any other text becomes the error.
  std::string validateError;
  int validations = 0;
};

// Replaces the host and the service action for one test; the action waits
// until `release` is called, so the lock's holder can be seen.
class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host and the action are globals shared by the whole test program, so the old values are
    // kept for TearDown to restore.
    savedHost_ = nginxHost;
    savedAction_ = invokeNginxServiceAction;
    nginxHost = &host_;
    // The lambda holds `this` and can run on a background thread, so the fixture must stay alive
    // until the action has returned. TearDown waits for that.
    invokeNginxServiceAction = [this](const base::Context&, const std::string& action)
        -> base::Result<nginxServiceStatus> {
      std::unique_lock lock(mu_);
      // Recorded before the wait, so waitForActions can see an action that has begun but not
      // finished.
      actions_.push_back(action);
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, which lets the test thread read actions_ and call
      // release(). Once released_ is set, later actions pass straight through.
      cv_.wait(lock, [&] { return released_; });
      if (!failWith_.empty()) return base::fail(failWith_);
      return nginxServiceStatus{.Installed = true, .Active = action != "stop", .Message = "done " + action};
    };
  }
  void TearDown() override {
    // Must come before the wait below: an action still blocked would keep the lock held until the
    // loop gave up after 2000 steps of 5 ms, about ten seconds.
    release();
    // The background task lets the lock go when it ends.
    for (int i = 0; i < 2000 && nginxOperationLock.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Restored only after the wait, because the background task works with the replaced action and
    // this fixture.
    nginxHost = savedHost_;
    invokeNginxServiceAction = savedAction_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Wakes every waiter, since blocked actions and waitForActions share one condition variable
    // with different conditions.
    cv_.notify_all();
  }
  void waitForActions(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return actions_.size() >= n; });
  }
  // Returns a copy made under the mutex, because a background action may append to the vector at
  // the same time.
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // Calls the handler directly on the test's thread, with no server between. For stop and restart
  // it returns while the action is still waiting.
  http::ResponseRecorder post(const std::string& body) {
    auto r = http::newRequest("POST", "/api/admin/nginx/service", body);
    http::ResponseRecorder w;
    nginxServiceControlHandler(w, r);
    return w;
  }

  FakeHost host_;
  std::string failWith_;

 private:
  nginxControlHost* savedHost_ = nullptr;
  std::function<base::Result<nginxServiceStatus>(const base::Context&, const std::string&)> savedAction_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Goes from false to true and is not set back; each test gets a new fixture and so starts with
  // actions blocked.
  bool released_ = false;
  std::vector<std::string> actions_;
};

// Pads with trailing spaces, which JSON ignores, so the size changes but not the meaning. A size
// below the body's length would cut it.
std::string padded(std::string body, size_t size) {
  body.resize(size, ' ');
  return body;
}

// The four bodies fail for an unknown field, for being one byte over the cap of 8192, for being
// empty and for an unknown action. The first three share one general text; only the last says what
// is allowed.
TEST_F(ControlFixture, RefusesBadBodiesBeforeTakingTheLock) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"action":"start","extra":1})", 400, "Invalid request body"},
      {padded(R"({"action":"start"})", 8193), 400, "Invalid request body"},
      {"", 400, "Invalid request body"},
      {R"({"action":"reload"})", 400, "action must be start, stop, or restart"},
  };
  for (const auto& c : cases) {
    auto w = post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(w.body(), fmt::format("{{\"success\":false,\"message\":\"\",\"error\":\"{}\"}}\n", c.error));
    EXPECT_FALSE(nginxOperationLock.held());
  }
  // Exactly the cap still reads.
  release();
  // Start is answered after the action has finished, hence 200 and not 202. Without the release()
  // above, this call would block in the fake action and never return.
  auto w = post(padded(R"({"action":" START "})", 8192));
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(actions(), std::vector<std::string>{"start"});
  EXPECT_FALSE(nginxOperationLock.held());
}

TEST_F(ControlFixture, StopIsAcceptedBeforeItRunsAndHoldsTheLock) {
  // Nothing has been released yet, so the action stays blocked and the lock can be observed for as
  // long as the test needs.
  auto first = post(R"({"action":"stop"})");
  EXPECT_EQ(first.status(), 202);
  EXPECT_TRUE(first.flushed());
  EXPECT_EQ(first.body(), "{\"success\":true,\"message\":\"Nginx stop accepted; verifying it comes back up.\"}\n");
  EXPECT_TRUE(nginxOperationLock.held());

  auto second = post(R"({"action":"stop"})");
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(second.body(), fmt::format("{{\"success\":false,\"message\":\"\",\"error\":\"{}\"}}\n", kNginxOperationBusyText));
  // A provisioning request meets the same lock.
  auto provisioning = invokeNginxAdminRequest(base::Context::background(), {.Operation = "delete", .Domain = "a.example"});
  EXPECT_TRUE(provisioning.error().isOrWraps(errNginxOperationBusy));

  // The 202 can arrive before the background task has reached the action, so the list is read only
  // after this wait. It then holds a single `stop`, which shows that the refused request did not
  // start another.
  waitForActions(1);
  EXPECT_EQ(actions(), std::vector<std::string>{"stop"});
  // Set while the action is still blocked; it reads failWith_ only after release(), whose mutex
  // makes the new value visible to it.
  failWith_ = "Nginx stop failed: internal Nginx service actions require root";
  // Has to exist before release(), or the line could be logged before anything captures it.
  LogCapture log;
  release();
  for (int i = 0; i < 2000 && nginxOperationLock.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(nginxOperationLock.held());
  // The reply has already been sent, so the failure appears in the log. The line must be written
  // before the lock is let go, because the test reads it as soon as held() turns false.
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"nginx stop failed: Nginx stop failed: internal Nginx service actions require root"});
}

TEST_F(ControlFixture, RestartWhoseConfigurationTestFailsChangesNothing) {
  // Restart validates the configuration before it is accepted, so the failure can still be
  // answered with 500. The lock is free afterwards and no action has been recorded.
  host_.validateError = "Nginx configuration test failed; service state was not changed: exit status 1: bad";
  auto w = post(R"({"action":"restart"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), fmt::format("{{\"success\":false,\"message\":\"\",\"error\":\"{}\"}}\n", host_.validateError));
  EXPECT_FALSE(nginxOperationLock.held());
  EXPECT_TRUE(actions().empty());

  host_.validateError.clear();
  EXPECT_EQ(post(R"({"action":"restart"})").status(), 202);
  // One validation for the refused restart and one for the accepted one.
  EXPECT_EQ(host_.validations, 2);
  waitForActions(1);
  EXPECT_EQ(actions(), std::vector<std::string>{"restart"});
}

}  // namespace
}  // namespace tolvane
