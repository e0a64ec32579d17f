// The real executable serving HTTP: status endpoints, the banner, the
// shutdown on a signal with and without requests in flight, and a port
// already in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

// A console with a managed root and a store that start-up seeds with one
// administrator.
struct FrontConsole : ConsoleRun {
  FrontConsole() {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  }
};

// The shutdown lines, in order. Background workers may still log while the
// front drains, so their lines are left out.
std::vector<std::string> shutdownLines(const RunResult& r) {
  std::vector<std::string> out;
  for (auto& line : logLines(r)) {
    if (line.starts_with("shutdown:")) out.push_back(std::move(line));
  }
  return out;
}

TEST(FrontServing, AnswersThenShutsDownCleanlyOnEachSignal) {
  struct Case {
    int signal;
    std::optional<std::string> timeout;
    std::string received;
  } cases[] = {
      {SIGTERM, std::nullopt, "shutdown: received terminated; draining in-flight requests (timeout 25s)"},
      {SIGINT, "5s", "shutdown: received interrupt; draining in-flight requests (timeout 5s)"},
      {SIGTERM, "soon", "shutdown: received terminated; draining in-flight requests (timeout 25s)"},
  };
  for (const auto& c : cases) {
    FrontConsole console;
    if (c.timeout) console.env["TOLVANE_SHUTDOWN_TIMEOUT"] = *c.timeout;
    ServingConsole run(console, {});
    ASSERT_TRUE(run.serving()) << run.wait().err;
    HttpTestClient client(run.address());
    auto health = client.get("/api/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    EXPECT_NE(health->body.find("\"database\":\"sqlite\""), std::string::npos) << health->body;
    EXPECT_NE(health->body.find("\"bootstrap\":\"ready; host-preflight="), std::string::npos) << health->body;
    EXPECT_NE(health->body.find("\"project_sandbox\":\"unavailable on this platform (non-admin terminals are "
                                "blocked)\""),
              std::string::npos);
    EXPECT_NE(health->body.find("\"dashboard_privileges\":\"unavailable on this platform (they require Linux)\""),
              std::string::npos);
    auto ready = client.get("/api/ready");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, 200);
    EXPECT_TRUE(ready->body.starts_with("{\"success\":true,\"message\":\"ready\",\"data\":{\"checks\":{\"bootstrap\":"
                                        "\"ready; host-preflight="))
        << ready->body;
    EXPECT_NE(ready->body.find("\"database\":\"ok\",\"startup\":\"ok\"},\"ready\":true}}"), std::string::npos);
    EXPECT_EQ(client.get("/login.html")->status, 200);
    EXPECT_EQ(client.get("/")->status, 302);
    client.close();  // an idle keep-alive connection would be closed by the drain anyway

    run.signal(c.signal);
    auto r = run.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shutdownLines(r), (std::vector<std::string>{c.received, "shutdown: complete"})) << r.err;
    EXPECT_TRUE(r.out.starts_with("🐳 Quendrill Manager server starting on port " + run.port() + "\n🗄️  User "
                                  "database: sqlite\n📥 Legacy import source: users.json\n📱 Web UI: "
                                  "http://localhost:" + run.port() + "\n🔌 API: http://localhost:" + run.port() +
                                  "/api\n💻 Terminal WebSocket: ws://localhost:" + run.port() +
                                  "/ws/terminal\n🖥️  Shell WebSocket: ws://localhost:" + run.port() +
                                  "/ws/shell\n✨ Features: Real-time terminal, PTY support, process management\n"))
        << r.out;
  }
}

// The libraries only some features use (the HTTP client's, TLS, the
// MariaDB client) are opened when such a feature first runs, so a console
// that has started, signed a user in and served its pages has none of them
// mapped: each would cost megabytes of resident memory for nothing.
TEST(FrontServing, IdleConsoleMapsNoLibraryItDoesNotUse) {
  FrontConsole console;
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  HttpTestClient client(run.address());
  EXPECT_EQ(client.get("/login.html")->status, 200);
  auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                              R"({"username":"admin","password":"correct horse"})");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(client.get("/api/health")->status, 200);

  std::ifstream maps("/proc/" + std::to_string(run.pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  std::set<std::string> loaded;
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libcrypto.so", "libssl.so", "libmariadb.so", "libcurl.so"}) {
      if (line.find(library) != std::string::npos) loaded.insert(library);
    }
  }
  EXPECT_EQ(loaded, std::set<std::string>{});
}

// A request still in progress when the drain time runs out. Its body never
// finishes arriving; the server reads what is left of a short body before
// it replies (as the handler did not), so the request stays in progress
// until the process ends. Nothing on the wire shows that the server has
// taken the request up, so the test gives it ample time (a loaded CI machine is slow) before the signal;
// were that too short, the connection would still count as idle and the
// drain line would be missing.
TEST(FrontServing, ARequestOutlastingTheDrainStillEndsWithStatusZero) {
  FrontConsole console;
  console.env["TOLVANE_SHUTDOWN_TIMEOUT"] = "1s";
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  HttpTestClient slow(run.address());
  ASSERT_TRUE(
      slow.sendRequest("POST", "/api/auth/ws-ticket", {{"Content-Length", "100000"}}, "{\"partial\":").has_value());
  base::Context::background().waitFor(std::chrono::milliseconds(2000));

  run.signal(SIGTERM);
  auto r = run.wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shutdownLines(r),
            (std::vector<std::string>{"shutdown: received terminated; draining in-flight requests (timeout 1s)",
                                      "shutdown: graceful drain did not finish within 1s: context deadline exceeded",
                                      "shutdown: complete"}))
      << r.err;
}

// Requests still arriving when the signal comes are answered (and told the
// connection closes), and the console then stops with status 0 within its
// drain time-out.
TEST(FrontServing, RequestsInFlightAtTheSignalAreAnswered) {
  FrontConsole console;
  console.env["TOLVANE_SHUTDOWN_TIMEOUT"] = "20s";
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  const std::string body = R"({"username":"nobody","password":"wrong"})";
  std::vector<HttpTestClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(run.address());
    ASSERT_TRUE(clients.back().writeRaw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                        body.substr(0, 10)));
  }
  HttpTestClient idle(run.address());
  ASSERT_TRUE(idle.get("/api/version"));

  run.signal(SIGTERM);
  // The idle connection is closed at once; the others get their answers.
  EXPECT_TRUE(idle.waitClosedByServer());
  for (auto& c : clients) {
    ASSERT_TRUE(c.writeRaw(body.substr(10)));
    auto res = c.readHead();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Connection"), "close");
  }
  auto r = run.wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shutdownLines(r),
            (std::vector<std::string>{"shutdown: received terminated; draining in-flight requests (timeout 20s)",
                                      "shutdown: complete"}))
      << r.err;
}

TEST(FrontServing, PortInUsePrintsTheBannerThenFails) {
  FrontConsole console;
  OccupiedPort busy;
  auto r = console.run({"-port", busy.port()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("🐳 Quendrill Manager server starting on port " + busy.port() + "\n")) << r.out;
  // The start-up daily report is written in the background and may log
  // after the failure, so the failure is looked for rather than taken last.
  const auto lines = logLines(r);
  const std::string failure =
      "cannot listen on port " + busy.port() + ": listen tcp :" + busy.port() + ": bind: address already in use";
  EXPECT_NE(std::find(lines.begin(), lines.end(), failure), lines.end()) << r.err;
}

}  // namespace
}  // namespace tolvane::testing
