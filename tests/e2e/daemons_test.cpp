// Managed daemons of the real executable: a script uploaded with curl,
// registered, started, killed and relaunched, stopped; then a managed
// daemon stopped with the console and started with it again.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "base/exec/exec.h"
#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// The base class is built first, so its directory and default environment are ready to be extended
// here. The database lies in that directory, so two runs from one object share it and the second
// still knows the daemon registered in the first.
struct DaemonConsole : ConsoleRun {
  DaemonConsole() {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_DB_DRIVER"] = "sqlite";
    env["TOLVANE_DB_DSN"] = dir.path() + "/tolvane.db";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
    env["TOLVANE_UPDATE_CHECK_INTERVAL"] = "0";
  }
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. The check for a
// positive pid matters because kill treats 0 as the caller's process group and -1 as every process
// it may signal.
bool alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->asString() ? std::string(*m->asString()) : std::string();
}
// A missing or non-integer value becomes -1, which alive() rejects, so a reply without a pid never
// passes for a running process.
int64_t number(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->asInt64().value_or(-1) : -1;
}

// Signs in on construction and sends the cookie with each call. The checks are EXPECT because
// gtest's ASSERT needs a function returning void, which neither a constructor nor call() is.
struct Session {
  explicit Session(ServingConsole& console) : address(console.address()), client(console.address()) {
    auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                R"({"username":"admin","password":"correct horse"})");
    EXPECT_TRUE(login.has_value());
    if (!login) return;
    for (std::string_view c : login->headers.values("Set-Cookie")) {
      if (c.starts_with("session=")) cookie = std::string(c.substr(0, c.find(';')));
    }
    EXPECT_FALSE(cookie.empty()) << login->body;
  }

  // Returns the reply's "data" member, or an empty value when the request, the parsing or the
  // lookup fails. A `want` of 0 leaves the status unchecked.
  json::Value call(std::string_view method, std::string_view target, std::string_view body = {}, int want = 0) {
    auto r = client.request(method, target, {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    if (!r) return {};
    if (want != 0) EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    auto parsed = json::parse(r->body);
    EXPECT_TRUE(parsed.has_value()) << r->body;
    if (!parsed) return {};
    const json::Value* data = parsed->find("data");
    return data ? *data : json::Value{};
  }

  // The daemon's events of one type, newest first.
  std::vector<json::Value> events(int64_t id, std::string_view type) {
    auto page = call("GET", "/api/operations/events?resource_type=daemon&resource_id=" + std::to_string(id) +
                                "&event_type=" + std::string(type),
                     {}, 200);
    std::vector<json::Value> out;
    if (const json::Value* list = page.find("events")) {
      for (const auto& e : list->items()) out.push_back(e);
    }
    return out;
  }

  std::string address;
  HttpTestClient client;
  std::string cookie;
};

// Tests first and waits afterwards, so a condition that already holds costs no delay. It gives up
// after 600 waits of 50 ms, about 30 s plus the time spent in `done`, with one last test after the
// final wait.
template <typename Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    base::Context::background().waitFor(50ms);
  }
  return done();
}

TEST(DaemonsE2E, UploadedDaemonRunsIsRelaunchedAndFollowsTheConsole) {
  DaemonConsole c;
  const std::string local = c.dir.path() + "/run.sh";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before curl reads it. Its endless loop means the daemon ends only when something stops it.
  std::ofstream(local) << "#!/bin/bash\nwhile true; do sleep 0.1; done\n";
  // Both live outside the lambdas because they carry over from the first console run to the checks
  // after it and to the second run.
  int64_t id = 0;
  int64_t lastPid = 0;

  auto first = runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    base::exec::Command curl;
    curl.path = "curl";
    // The @ makes curl send the file's contents as a form part. HTTP error statuses do not make
    // curl fail here, so the reply's message is what proves the upload.
    curl.args = {"-sS", "-H", "Cookie: " + s.cookie, "-F", "kind=script", "-F", "file=@" + local,
                 "http://" + s.address + "/api/daemons/uploads"};
    auto uploaded = base::exec::run(base::Context::background(), curl);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
    auto reply = json::parse(uploaded->output);
    ASSERT_TRUE(reply.has_value()) << uploaded->output << uploaded->errorOutput;
    ASSERT_EQ(text(*reply, "message"), "Daemon file uploaded and validated") << uploaded->output;
    // The daemon is registered with the path the console reports for the upload, not with the
    // local script's.
    const std::string path = text(*reply->find("data"), "path");

    auto daemon = s.call("POST", "/api/daemons",
                         json::encode(json::Value::object()
                                          .set("name", "ticker")
                                          .set("unit_name", "ticker.service")
                                          .set("source_type", "upload")
                                          .set("target_kind", "script")
                                          .set("executable_path", path)),
                         201);
    id = number(daemon, "id");
    const std::string base = "/api/daemons/" + std::to_string(id);

    auto started = s.call("POST", base + "/start", {}, 200);
    const int64_t pid = number(started, "pid");
    ASSERT_TRUE(alive(pid));

    // The assertion above also guards this call: a missing pid reads as -1, and kill would then
    // signal every process it may.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    int64_t relaunched = 0;
    // Until the relaunch, the status may show the old pid or none, so the poll waits for a
    // positive one that differs from the killed one.
    EXPECT_TRUE(eventually([&] {
      relaunched = number(s.call("GET", base + "/status", {}, 200), "pid");
      return relaunched > 0 && relaunched != pid;
    }));
    EXPECT_TRUE(alive(relaunched));
    EXPECT_EQ(s.events(id, "daemon.exit").size(), 1u);

    auto stopped = s.call("POST", base + "/stop", {}, 200);
    EXPECT_EQ(text(stopped, "state"), "inactive");
    // The reply to the stop is not taken as proof; the process itself must disappear.
    EXPECT_TRUE(eventually([&] { return !alive(relaunched); }));

    // Started again so that a daemon is running when SIGTERM ends the console, which gives the
    // shutdown stop checked in the second run.
    lastPid = number(s.call("POST", base + "/start", {}, 200), "pid");
    EXPECT_TRUE(alive(lastPid));
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(eventually([&] { return !alive(lastPid); }));

  auto second = runServing(c, {}, [&](ServingConsole& console) {
    Session s(console);
    auto stops = s.events(id, "daemon.stop");
    // The size is asserted before indexing. Events come newest first, so index 1 is the stop
    // requested over the API and index 0 the one at shutdown.
    ASSERT_EQ(stops.size(), 2u);  // the operator's, then the console's
    EXPECT_EQ(text(stops[1], "trigger_type"), "manual");
    EXPECT_EQ(text(stops[0], "trigger_type"), "shutdown");
    EXPECT_EQ(text(stops[0], "status"), "inactive");
    auto starts = s.events(id, "daemon.start");
    ASSERT_FALSE(starts.empty());
    // Only the newest start is examined; the older ones belong to the first run.
    EXPECT_EQ(text(starts[0], "trigger_type"), "startup");
    EXPECT_EQ(text(starts[0], "status"), "active");
    // This run never calls start, so a live pid here comes from the console's own start-up.
    lastPid = number(s.call("GET", "/api/daemons/" + std::to_string(id) + "/status", {}, 200), "pid");
    EXPECT_TRUE(alive(lastPid));
  });
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(eventually([&] { return !alive(lastPid); }));
}

}  // namespace
}  // namespace tolvane::testing
