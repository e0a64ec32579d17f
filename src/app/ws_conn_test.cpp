/*
 * Tests the server's WebSocket connection wrapper in three ways: which errors count as an expected
 * end, whether messages written by several threads arrive whole while the output hook sees them,
 * and whether a foreign origin is refused. The last two tests start a server behind the middleware
 * chain and talk to it with a test client. The output hook and the origin settings are shared by
 * the whole process, so the tests that change them reset them in their last lines.
 */
#include "server/ws_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include "app/middleware.h"
#include "base/http/recorder.h"
#include "base/http/router.h"
#include "server/origin_policy.h"
#include "server/server_test_support.h"
#include "support/http_test_client.h"

namespace tolvane {

// A stream message as the terminals send it (the real one arrives with
// them): the type decides whether it is mirrored.
struct TestStreamMessage {
  std::string Type;
  std::string Message;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::TestStreamMessage> {
  using T = tolvane::TestStreamMessage;
  // The order matters: message comes last, and the test below expects each frame to end with its
  // closing quote, the brace and a newline.
  static constexpr auto list = std::make_tuple(field("type", &T::Type), field("message", &T::Message));
};

namespace tolvane {
namespace {

namespace http = base::http;
using testing::TestServer;
using testing::WsTestClient;

TEST(ExpectedWSClose, NormalEndsAndFaults) {
  // The close code travels as a detail attached to the error, not in its text.
  auto closeErr = [](int code) {
    return base::Error("websocket: close").withDetail(std::make_shared<http::WSCloseDetail>(code, ""));
  };
  // Codes 1000, 1001, 1005 and 1006 are expected ends, 1011 is not. Wrapping separates the two
  // kinds: a wrapped 1000 is no longer expected, while a wrapped EOF or broken pipe still is.
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool want;
  } cases[] = {
      {"none", std::nullopt, true},
      {"1000", closeErr(1000), true},
      {"1001", closeErr(1001), true},
      {"1005", closeErr(1005), true},
      {"1006", closeErr(1006), true},
      {"1011", closeErr(1011), false},
      {"wrapped 1000", base::Error::wrapPrefix("read", closeErr(1000)), false},
      {"wrapped EOF", base::Error::wrapPrefix("read", base::Error(base::errEOF, "EOF")), true},
      {"unexpected EOF", base::Error(base::errUnexpectedEOF, "unexpected EOF"), true},
      {"closed connection", base::Error(base::errNetClosed, "use of closed network connection"), true},
      {"broken pipe", base::Error::wrapPrefix("write", base::Error::fromErrno("write", "", EPIPE)), true},
      {"reset", base::Error::fromErrno("read", "", ECONNRESET), true},
      {"other", base::Error("websocket: read limit exceeded"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExpectedWSClose(c.err ? &*c.err : nullptr), c.want) << c.name;
  }
}

std::atomic<int> gMirrored{0};
void countMirror(std::string_view sessionID, std::string_view text) {
  // Counts a call only with the right session and the full 3000 characters, so a wrong id or a cut
  // text shows up as a missing count.
  if (sessionID == "sess-1" && text.size() == 3000) ++gMirrored;
}

TEST(WsConn, ConcurrentWritesNeverInterleaveAndOutputIsMirrored) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  // Installed before the server starts, so that the first output message is already counted.
  setTerminalSessionOutputHook(&countMirror);
  http::Router router;
  router.handle("/ws", [&](http::ResponseWriter& w, http::Request& r) {
    auto up = wsUpgrader().upgrade(w, r);
    if (!up) return;
    auto conn = std::make_shared<wsConn>(*up);
    // Set before any writer starts, because countMirror ignores other ids.
    conn->setSessionID("sess-1");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([conn, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each message is one long run of one letter: any interleaving
          // breaks the run.
          TestStreamMessage m{i % 2 == 0 ? "output" : "status", std::string(3000, static_cast<char>('a' + t))};
          (void)conn->WriteJSON(m);
        }
      });
    }
    // The handler finishes all 800 writes before it waits for the client's close.
    for (auto& t : writers) t.join();
    (void)conn->conn().read();  // until the client closes
  });
  TestServer srv(buildMiddlewareChain(router));
  // The handshake passes the chain even when the client accepts gzip.
  auto client = WsTestClient::connect(srv.address(), "/ws", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::map<char, int> perWriter;
  // The order among the writers is left open, so the loop only tallies the messages by letter.
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = (*client)->read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto open = m->data.find("\"message\":\"");
    ASSERT_NE(open, std::string::npos) << m->data.substr(0, 80);
    // The marker found above is 11 characters long, so the text starts at open + 11. Its first
    // letter names the writer, and the whole run must repeat it.
    const char letter = m->data[open + 11];
    EXPECT_EQ(m->data.substr(open + 11, 3000), std::string(3000, letter));
    EXPECT_TRUE(m->data.ends_with("\"}\n"));
    ++perWriter[letter];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perWriter[static_cast<char>('a' + t)], kEach);
  // Even turns send "output" and odd ones "status", so half of the 800 messages, 400, must reach
  // the hook.
  EXPECT_EQ(gMirrored.load(), kThreads * kEach / 2);
  (void)(*client)->close(1000, "");
  setTerminalSessionOutputHook(nullptr);
}

TEST(WsConn, UpgradeFromARefusedOriginFails) {
  ScopedEnv env{{"TOLVANE_ALLOWED_ORIGINS", "https://ops.example.com"}};
  // The reload makes the new variable count, so it comes after the change and before the server
  // starts.
  reloadOriginSettingsForTesting();
  std::atomic<bool> reached{false};
  http::Router router;
  router.handle("/ws", [&](http::ResponseWriter& w, http::Request& r) {
    reached = true;
    (void)wsUpgrader().upgrade(w, r);
  });
  TestServer srv(buildMiddlewareChain(router));
  auto refused = WsTestClient::connect(srv.address(), "/ws", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(reached);  // the origin policy refused it before routing
  // A listed origin on the same route succeeds, which shows that the refusal above was due to the
  // origin and not to a broken route.
  auto allowed = WsTestClient::connect(srv.address(), "/ws", {{"Origin", "https://ops.example.com"}});
  EXPECT_TRUE(allowed.has_value());
  // The upgrader's own check agrees with the policy.
  auto r = http::newRequest("GET", "/ws");
  r.headers().set("Origin", "https://evil.example");
  EXPECT_FALSE(wsUpgrader().checkOrigin(r));
  // `env` is still in scope here, so the variable is removed by hand first; otherwise the reload
  // would read the test's origin again.
  env.set("TOLVANE_ALLOWED_ORIGINS", std::nullopt);
  reloadOriginSettingsForTesting();
}

}  // namespace
}  // namespace tolvane
