// The real executable against malformed and hostile HTTP over raw sockets:
// oversized header fields, framing it does not speak, request lines that
// are not HTTP, a WebSocket message past its endpoint's limit, and a
// descriptor table that runs out. After each, the console keeps serving.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "e2e/e2e_support.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

struct HardeningConsole : ConsoleRun {
  HardeningConsole() {
    env["TOLVANE_ROOT_PATH"] = dir.path() + "/projects";
    env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
    env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
    env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  }
};

// Sends `raw` on a fresh connection and returns everything the console sent
// until it closed the connection.
std::string exchange(const std::string& address, const std::string& raw) {
  HttpTestClient c(address);
  (void)c.writeRaw(raw);  // a refusal may cut the sending short
  auto all = c.readUntilClose();
  return all ? *all : "(no close: " + all.error().message() + ")";
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

void expectStillServing(const std::string& address) {
  HttpTestClient c(address);
  auto res = c.get("/api/version");
  ASSERT_TRUE(res) << "the console stopped serving: " << res.error().message();
  EXPECT_EQ(res->status, 200);
}

long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(FrontHardening, OversizedHeaderFields) {
  HardeningConsole console;
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  std::string block;
  for (int i = 0; block.size() < 1100 * 1024; ++i) block += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'b'));
  struct Case {
    std::string name;
    std::string fields;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"value of 65,533 bytes", "X-Pad: " + std::string(65533, 'a') + "\r\n", "HTTP/1.1 200 OK"},
      {"value of 65,534 bytes", "X-Pad: " + std::string(65534, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"value of 200,000 bytes", "X-Pad: " + std::string(200000, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"block of 1.1 MiB", block, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string reply =
        exchange(run.address(), "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + tc.fields + "\r\n");
    EXPECT_EQ(statusLine(reply), tc.status);
    expectStillServing(run.address());
  }
}

TEST(FrontHardening, FramingAndMalformedRequestLines) {
  HardeningConsole console;
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  const std::string unsupported =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "Unsupported transfer encoding";
  struct Case {
    std::string name;
    std::string raw;
    std::string want;  // the whole reply, or only its status line
  };
  const std::vector<Case> cases = {
      // A body framed by a coding the console does not speak would be read
      // as a second request; behind a proxy that frames it otherwise, that
      // is a smuggled request.
      {"coding xchunked", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /api/version HTTP/1.1\r\nHost: x\r\n\r\n",
       unsupported},
      {"coding gzip", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", unsupported},
      {"chunked then identity", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       unsupported},
      {"length beside chunking",
       "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nabcdefg",
       "HTTP/1.1 400 Bad Request"},
      {"method with a bad character", "G@T /api/version HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no method", " /api/version HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"malformed version", "GET /api/version HTTP/one\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version without minor", "GET /api/version HTTP/1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version 2.0", "GET /api/version HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version 1.2", "GET /api/version HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in the target", std::string("GET /api/ver") + '\0' + "sion HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"NUL in a field", std::string("GET /api/version HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"raw space in the target", "GET /api/ver sion HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape in the target", "GET /api/%zzversion HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string reply = exchange(run.address(), tc.raw);
    if (tc.want.find("\r\n") == std::string::npos) {
      EXPECT_EQ(statusLine(reply), tc.want) << reply;
    } else {
      EXPECT_EQ(reply, tc.want);
    }
    expectStillServing(run.address());
  }

  // Requests sent back to back on one connection are answered in order.
  std::string replies = exchange(run.address(),
                                 "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "POST /api/no-such-route HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                                 "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> statuses;
  for (auto pos = replies.find("HTTP/1.1 "); pos != std::string::npos; pos = replies.find("HTTP/1.1 ", pos + 1)) {
    statuses.push_back(replies.substr(pos + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404", "200", "404"})) << replies;
}

TEST(FrontHardening, AuditStreamMessagePastItsLimitClosesWith1009) {
  HardeningConsole console;
  ServingConsole run(console, {});
  ASSERT_TRUE(run.serving()) << run.wait().err;
  HttpTestClient http(run.address());
  auto login = http.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                            R"({"username":"admin","password":"correct horse"})");
  ASSERT_TRUE(login) << login.error().message();
  std::string cookie;
  for (const auto& f : login->headers) {
    if (f.key == "Set-Cookie" && f.value.starts_with("session=")) cookie = f.value.substr(0, f.value.find(';'));
  }
  ASSERT_FALSE(cookie.empty()) << login->body;

  auto ws = WsTestClient::connect(run.address(), "/ws/audit", {{"Cookie", cookie}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto connected = (*ws)->read();
  ASSERT_TRUE(connected) << connected.error().message();
  const long before = residentKiB(run.pid());
  (void)(*ws)->writeText(std::string(2 << 20, 'm'));
  base::Result<WsMessage> m;
  for (int i = 0; i < 100 && (m = (*ws)->read()); ++i) {
    // Batches of the backlog may come first.
  }
  EXPECT_EQ((*ws)->closeCode(), 1009) << (m ? "still reading" : m.error().message());
  // The message was refused from its frame header, never held.
  EXPECT_LT(residentKiB(run.pid()) - before, 1024);
  expectStillServing(run.address());
}

// The console on a descriptor table of 64: connections past it are refused
// (and that is logged once), and once they are gone new ones are served.
TEST(FrontHardening, AcceptGoesOnWhenDescriptorsRunShort) {
  HardeningConsole console;
  // The console raises its soft limit to the hard one; a hard limit of 64
  // leaves it a few dozen connections.
  ServingConsole run(console, std::vector<std::string>{"/usr/bin/prlimit", "--nofile=64:64", TOLVANE_EXECUTABLE}, {},
                     console.dir.path());
  ASSERT_TRUE(run.serving()) << run.wait().err;
  std::vector<std::unique_ptr<HttpTestClient>> held;
  int refused = 0;
  for (int i = 0; i < 120; ++i) {
    auto c = std::make_unique<HttpTestClient>(run.address());
    auto res = c->get("/api/version");
    if (!res) {
      ++refused;
      continue;
    }
    held.push_back(std::move(c));
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(held.size(), 10u);
  held.clear();
  // Descriptors come free as the console notices the closed connections.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    HttpTestClient c(run.address());
    auto res = c.get("/api/version");
    served = res && res->status == 200;
    if (!served) base::Context::background().waitFor(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  run.signal(SIGTERM);
  auto r = run.wait();
  int reports = 0;
  for (const auto& l : logLines(r)) {
    if (l.find("refusing new connections") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1) << r.err;
}

}  // namespace
}  // namespace tolvane::testing
