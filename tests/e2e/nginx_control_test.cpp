// Nginx control through the real executable: the service routes and the
// provisioning route run the installed executable's request mode through
// a stand-in sudo (never the real one), which records what it was handed;
// this platform's request mode refuses every request with its fixed text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/admin_console_support.h"
#include "e2e/host_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// The refusal as it reads once the JSON is decoded, so the line break is a real newline. Checks
// against a raw response body have to spell the same break as a backslash and an n.
const std::string kApplyRefused =
    "Nginx provisioning failed: NGINX provisioning is supported only on Linux systems using systemd.\nDetected "
    "platform: windows.";

// Polls `done` for up to a minute; the tests never assert on time.
template <class F>
bool eventually(F&& done) {
  // 1200 tries with 50 ms between them add up to 60 s of sleeping. Time spent inside `done` comes
  // on top, which counts where the predicate sends an HTTP request. A condition that already holds
  // returns without any sleep.
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct NginxConsole : AdminConsole {
  HostStandIns host;
  NginxConsole() {
    host.addSudo();
    // The log path is joined on outside the raw string because it differs per fixture. Only `-t`
    // looks at `nginx.fail`; its message goes to standard error and, with exit status 1, ends up
    // in the error the restart route reports.
    host.add("nginx", "log=\"" + host.log.path() + "\"\n" +
                          R"SH(if [ "$1" = "-t" ] && [ -e "$log/nginx.fail" ]; then
  echo 'nginx: [emerg] unknown directive "bogus" in /etc/nginx/nginx.conf:12' >&2; exit 1
fi
[ "$1" = "-v" ] && echo 'nginx version: nginx/1.22.1' >&2
exit 0
)SH");
    host.add("systemctl", "echo 'LoadState=loaded'; echo 'ActiveState=active'; exit 0\n");
    env["PATH"] = host.bin.path() + ":/usr/bin:/bin";
    env["TOLVANE_MANAGER_INSTALL_PATH"] = TOLVANE_EXECUTABLE;
    // Expected as the `email` of an apply request that names none itself.
    env["TOLVANE_ADMIN_EMAIL"] = "ops@example.com";
  }
  // The scripts test only whether a marker exists, so an empty file is enough.
  void touch(const std::string& name) const { std::ofstream(host.log.path() + "/" + name) << ""; }
  void remove(const std::string& name) const { ::unlink((host.log.path() + "/" + name).c_str()); }
};

TEST(NginxControl, ServiceRoutesThroughTheRequestMode) {
  NginxConsole c;
  c.env["SUDO_PASSWORD"] = "pw-9 secret";
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string cookie = signIn(client, "admin", "correct horse");
    // A failed ASSERT leaves only this lambda, so the checks after `runServing` still run.
    ASSERT_FALSE(cookie.empty());
    const HeaderList as{{"Cookie", cookie}, {"Content-Type", "application/json"}};
    auto post = [&](const std::string& body) { return callApi(client, "POST", "/api/admin/nginx/service", as, body); };

    auto status = callApi(client, "GET", "/api/admin/nginx/service", as);
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(status.text("error"),
              "Systemd service management is supported only on Linux systems using systemd.\nDetected platform: "
              "windows.\nRun the backend directly, or supervise it with this platform's service manager (launchd on "
              "macOS, the Service Control Manager on Windows).");

    // The quotes are part of each value, as it is pasted into the JSON unchanged. `" START "` must
    // be trimmed and lowercased, because both rounds expect the same `"action":"start"` on
    // standard input.
    for (const std::string action : {R"("start")", R"(" START ")"}) {
      auto start = post(R"({"action":)" + action + "}");
      EXPECT_EQ(start.status, 500);
      EXPECT_EQ(start.raw,
                "{\"success\":false,\"message\":\"\",\"error\":\"Nginx start failed: internal Nginx service actions "
                "require root\"}\n");
      EXPECT_EQ(c.host.read("sudo.argv"), "-k\n-S\n-p\n\n" + std::string(TOLVANE_EXECUTABLE) + "\n-service\nnginx-api\n");
      EXPECT_EQ(c.host.read("sudo.stdin"), "pw-9 secret\n{\"operation\":\"service\",\"action\":\"start\"}\n");
    }
    auto reload = post(R"({"action":"reload"})");
    EXPECT_EQ(reload.status, 400);
    EXPECT_EQ(reload.text("error"), "action must be start, stop, or restart");

    // A stop is answered before it runs and holds the lock until it ends.
    c.touch("sudo.hold");
    // The start calls above left a pid behind. Without this removal the wait for `sudo.pid` below
    // would succeed at once on the old value.
    c.remove("sudo.pid");
    auto stop = post(R"({"action":"stop"})");
    EXPECT_EQ(stop.status, 202);
    EXPECT_EQ(stop.raw, "{\"success\":true,\"message\":\"Nginx stop accepted; verifying it comes back up.\"}\n");
    // Sent without waiting for sudo to start, so the lock must already be held when the 202 goes
    // out.
    auto again = post(R"({"action":"stop"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.text("error"),
              "Another domain operation or Nginx service action is still running. Wait for it to finish, then try "
              "again.");
    // Provisioning shares the lock with the service actions, so a delete is turned away as well.
    auto provisioning = callApi(client, "POST", "/api/admin/nginx", as, R"({"operation":"delete","domain":"a.example.com"})");
    EXPECT_EQ(provisioning.status, 409);
    EXPECT_TRUE(eventually([&] { return !c.host.read("sudo.pid").empty(); }));
    c.remove("sudo.hold");
    // The 202 has already been sent, so the outcome of the stop can be seen only in the console's
    // log.
    EXPECT_TRUE(eventually([&] {
      return console.logSoFar().find("nginx stop failed: Nginx stop failed: internal Nginx service actions require "
                                     "root\n") != std::string::npos;
    }));
    EXPECT_EQ(c.host.read("sudo.stdin"), "pw-9 secret\n{\"operation\":\"service\",\"action\":\"stop\"}\n");

    // A restart whose configuration test fails changes nothing and frees the lock.
    c.touch("nginx.fail");
    auto restart = post(R"({"action":"restart"})");
    EXPECT_EQ(restart.status, 500);
    EXPECT_EQ(restart.text("error"),
              "Nginx configuration test failed; service state was not changed: exit status 1: nginx: [emerg] unknown "
              "directive \"bogus\" in /etc/nginx/nginx.conf:12");
    // The configuration test is the last thing sudo was asked to run. Had the restart gone on to
    // the request mode, that call would have replaced this record.
    EXPECT_EQ(c.host.read("sudo.argv"), "-k\n-S\n-p\n\n" + c.host.bin.path() + "/nginx\n-t\n");
    EXPECT_EQ(c.host.read("sudo.stdin"), "pw-9 secret\n");
    EXPECT_EQ(post(R"({"action":"start"})").status, 500);  // not 409: the lock is free
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // The password reaches sudo on standard input only.
  EXPECT_EQ(run.err.find("pw-9"), std::string::npos);
}

TEST(NginxControl, MissingInstalledExecutable) {
  NginxConsole c;
  // Replaces the path set by the fixture's constructor, and must happen before the console starts.
  c.env["TOLVANE_MANAGER_INSTALL_PATH"] = c.dir.path() + "/missing/tolvane";
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const HeaderList as{{"Cookie", signIn(client, "admin", "correct horse")}};
    auto start = callApi(client, "POST", "/api/admin/nginx/service", as, R"({"action":"start"})");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.text("error"), "resolve the installed Tolvane binary: exec: \"" + c.dir.path() +
                                       "/missing/tolvane\": stat " + c.dir.path() +
                                       "/missing/tolvane: no such file or directory");
    auto apply = callApi(client, "POST", "/api/admin/nginx", as,
                         R"({"operation":"apply","domain":"example.com","upstream":"http://127.0.0.1:3000"})");
    EXPECT_EQ(apply.status, 500);
    EXPECT_EQ(apply.text("error"), start.text("error"));
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

// No `SUDO_PASSWORD` is set here, so sudo is called with `-n` and its standard input holds the
// request alone, with no password line.
TEST(NginxProvisioning, RequestsAreCheckedAndHandedToTheRequestMode) {
  NginxConsole c;
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const HeaderList as{{"Cookie", signIn(client, "admin", "correct horse")}};
    auto provision = [&](const HeaderList& who, const std::string& body) {
      return callApi(client, "POST", "/api/admin/nginx", who, body);
    };

    auto apply = provision(as, R"({"operation":" APPLY ","domain":" Example.COM ",)"
                               R"("upstream":" http://127.0.0.1:3000  weight=2 , http://127.0.0.1:3001 backup"})");
    EXPECT_EQ(apply.status, 500);
    EXPECT_EQ(apply.raw, "{\"success\":false,\"message\":\"\",\"error\":\"Nginx provisioning failed: NGINX provisioning "
                         "is supported only on Linux systems using systemd.\\nDetected platform: windows.\"}\n");
    EXPECT_EQ(c.host.read("sudo.argv"), "-n\n" + std::string(TOLVANE_EXECUTABLE) + "\n-service\nnginx-api\n");
    // The request is handed on in normal form: operation and domain trimmed and lowercased, the
    // double space before `weight=2` reduced to one, and the spaces around the comma dropped.
    EXPECT_EQ(c.host.read("sudo.stdin"),
              R"({"operation":"apply","domain":"example.com","upstream":"http://127.0.0.1:3000 weight=2,)"
              R"(http://127.0.0.1:3001 backup","email":"ops@example.com"})"
              "\n");

    auto del = provision(as, R"({"operation":"delete","domain":"Example.com","upstream":"http://x","email":"a@b.c"})");
    EXPECT_EQ(del.status, 500);
    EXPECT_EQ(del.text("error"),
              "Nginx provisioning failed: Nginx host provisioning is supported only on Linux systems using systemd.");
    // A delete carries only operation and domain; the upstream and email sent with it are left
    // out.
    EXPECT_EQ(c.host.read("sudo.stdin"), "{\"operation\":\"delete\",\"domain\":\"example.com\"}\n");

    auto unknown = provision(as, R"({"operation":"apply","domain":"example.com","x":1})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.text("error"), "invalid request body: json: unknown field \"x\"");

    // An operator with write access to example.com, but no administrator.
    auto user = callApi(client, "POST", "/api/admin/users", as,
                        R"({"username":"web","email":"web@example.com","password":"12345678","role":"developer",)"
                        R"("domain_access_mode":"assigned","domain_names":["example.com"],"domain_access_level":"write"})");
    ASSERT_EQ(user.status, 201) << user.raw;
    HttpTestClient other(console.address());
    // `other` only signs in. The requests below go through `client` with this cookie.
    const HeaderList web{{"Cookie", signIn(other, "web", "12345678")}};
    // A 500 in this table means the request passed the access check and reached the request mode.
    // The last row shows that write access to `example.com` also covers `shop.example.com`.
    struct Case {
      std::string body;
      int status;
      std::string error;
    } cases[] = {
        {R"({"operation":"delete","domain":"example.com"})", 403,
         "Only an administrator can remove a domain configuration."},
        {R"({"operation":"apply","domain":"other.org","upstream":"http://127.0.0.1:3000"})", 403,
         "This account does not have write access to that domain."},
        // Options are judged before access.
        {R"({"operation":"apply","domain":"other.org","upstream":"http://127.0.0.1:0"})", 400,
         "upstream \"http://127.0.0.1:0\" has an invalid port"},
        {R"({"operation":"apply","domain":"shop.example.com","upstream":"http://127.0.0.1:3000"})", 500, kApplyRefused},
    };
    for (const auto& k : cases) {
      auto r = provision(web, k.body);
      EXPECT_EQ(r.status, k.status) << k.body;
      EXPECT_EQ(r.text("error"), k.error) << k.body;
    }
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(NginxProvisioning, AClientLeavingEndsTheRequestMode) {
  NginxConsole c;
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const HeaderList as{{"Cookie", signIn(client, "admin", "correct horse")}, {"Content-Type", "application/json"}};
    c.touch("sudo.hold");
    {
      HttpTestClient leaving(console.address());
      ASSERT_TRUE(leaving
                      .sendRequest("POST", "/api/admin/nginx", as,
                                   R"({"operation":"delete","domain":"example.com"})")
                      .has_value());
      ASSERT_TRUE(eventually([&] { return !c.host.read("sudo.pid").empty(); }));
    }  // the client goes away while the stand-in holds on, deaf to SIGTERM
    const pid_t pid = std::stoi(c.host.read("sudo.pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that has
    // not been waited for still counts as existing, so this also needs the console to reap it.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    // Removed only after the process is gone, so that its end cannot come from the hold being
    // lifted. The next request needs it gone to finish.
    c.remove("sudo.hold");
    // The lock went with the request: the next one runs.
    EXPECT_TRUE(eventually([&] {
      // A request that meets the lock still held does not return 500 and is simply tried again.
      return callApi(client, "POST", "/api/admin/nginx", as, R"({"operation":"delete","domain":"example.com"})").status ==
             500;
    }));
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
