/*
 * Runs a test server and drives it with a client over real connections, checking handshake
 * replies, echoed messages, ordering under concurrent writers, the ways a read can end, the cap on
 * queued bytes and the read limit. Handlers run apart from the test body, so they report what they
 * saw through promises or a mutex-guarded string, and the test body makes the assertions about it.
 * Where a handler captures local state by reference, the server is declared after that state, so
 * it is destroyed first.
 */
#include "base/http/websocket.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.h"

namespace tolvane::base::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::kClientTimeout;
using testing::Latch;
using testing::TestServer;
using testing::WsTestClient;

// The fields a valid handshake needs besides Host. The key must be Base64 of exactly 16 bytes, as
// these 24 characters are; a key of another size is refused.
const testing::HeaderList kHandshake = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// What a server-side read loop ended with.
struct Ended {
  std::string message;
  // Stays 0 when the error carries no WSCloseDetail, as after a closeNow on this side.
  int code = 0;
  bool unexpectedEOF = false;
  bool netClosed = false;
};

// The three lookups are independent, so one error can set several fields: a dropped stream gives
// code 1006 together with unexpectedEOF, while a local closeNow gives netClosed with code 0.
Ended describe(const Error& e) {
  Ended out{e.message()};
  if (auto* d = e.findDetail<WSCloseDetail>()) out.code = d->code;
  out.unexpectedEOF = e.isOrWraps(errUnexpectedEOF);
  out.netClosed = e.isOrWraps(errNetClosed);
  return out;
}

// One round trip for each message type, then a close by the client whose code and text must come
// out of the server's read. Each path that sets the promise also returns, because a second
// set_value would throw.
TEST(WebSocket, UpgradesAndEchoes) {
  std::promise<Ended> ended;
  Upgrader up;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto conn = up.upgrade(w, r);
    if (!conn) return ended.set_value(Ended{"upgrade: " + conn.error().message()});
    for (;;) {
      auto m = (*conn)->read();
      if (!m) return ended.set_value(describe(m.error()));
      // Answers in the type the message came in, so the client's checks cover the type in both
      // directions.
      auto ok = m->type == MessageType::text ? (*conn)->writeText(m->data) : (*conn)->writeBinary(m->data);
      if (!ok) return ended.set_value(Ended{"write: " + ok.error().message()});
    }
  });
  auto c = WsTestClient::connect(srv.address(), "/ws/echo");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->writeText("hello"));
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "hello");
  // The length is passed because the data starts with a zero byte; built from the bare literal,
  // the string would be empty.
  ASSERT_TRUE((*c)->writeBinary(std::string("\x00\x01\x02", 3)));
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));
  ASSERT_TRUE((*c)->close(1000, "bye"));
  auto f = ended.get_future();
  // A bounded wait: if the server's read never ends, the test fails here instead of blocking in
  // get().
  ASSERT_EQ(f.wait_for(kClientTimeout), std::future_status::ready);
  auto e = f.get();
  EXPECT_EQ(e.message, "websocket: close 1000 (normal): bye");
  EXPECT_EQ(e.code, 1000);
}

// A wrapper like the console's compressing writer: headers, status and body
// only.
class PlainWrapper final : public ResponseWriter {
 public:
  // Keeps a reference, so the wrapped writer must outlive this object. Forwarding just the three
  // calls below hides the wrapped writer's ability to hand its connection over, which is what the
  // 500 case needs.
  explicit PlainWrapper(ResponseWriter& w) : w_(w) {}
  Headers& header() override { return w_.header(); }
  void writeHeader(int s) override { w_.writeHeader(s); }
  Result<std::size_t> write(std::string_view d) override { return w_.write(d); }

 private:
  ResponseWriter& w_;
};

// Checks both sides of a refusal: what the client receives, and the error the handler gets. The
// first case lacks all the handshake fields, and its error names Connection, so that check is
// expected to come before the one for Upgrade.
TEST(WebSocket, HandshakeRefusals) {
  std::mutex mu;
  std::string lastError;
  Upgrader up;
  // Refuses a single origin and accepts everything else, so the cases that send no Origin are not
  // turned away on that ground.
  up.checkOrigin = [](const Request& r) { return r.headers().get("Origin") != "http://evil.example"; };
  Upgrader sameOrigin;  // the default check
  TestServer srv([&](ResponseWriter& w, Request& r) {
    Result<std::shared_ptr<WebSocketConn>> conn;
    if (r.path() == "/wrapped") {
      PlainWrapper wrapped(w);
      conn = up.upgrade(wrapped, r);
    } else {
      conn = (r.path() == "/same" ? sameOrigin : up).upgrade(w, r);
    }
    std::lock_guard lock(mu);
    lastError = conn ? "upgraded" : conn.error().message();
  });
  // Builds a header list from the valid fields minus dropKey, followed by extra. Replacing a field
  // takes both arguments: with version 8 as the extra and no dropKey, the request would carry 13
  // as well as 8. The name is compared exactly, so it must be spelled as in kHandshake.
  auto with = [](testing::HeaderList extra, std::string_view dropKey = "") {
    testing::HeaderList h;
    for (const auto& kv : kHandshake) {
      if (kv.first != dropKey) h.push_back(kv);
    }
    for (auto& kv : extra) h.push_back(std::move(kv));
    return h;
  };
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    testing::HeaderList headers;
    int status;
    // What upgrade returns to the handler. The client is told less: its body holds just the status
    // text.
    std::string error;
  };
  // The two origin cases reach different checks: the first is refused by the custom function on
  // /ws, the second by the default rule on /same, because its host is not the one the request
  // names. The wrapped case sends a complete handshake, so its 500 can come from the writer alone.
  const std::vector<Case> cases = {
      {"plain request", "GET", "/ws", {}, 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {"no Upgrade header", "GET", "/ws", with({}, "Upgrade"), 400,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
      {"not GET", "POST", "/ws", with({}), 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"old version", "GET", "/ws", with({{"Sec-WebSocket-Version", "8"}}, "Sec-WebSocket-Version"), 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"bad key", "GET", "/ws", with({{"Sec-WebSocket-Key", "short"}}, "Sec-WebSocket-Key"), 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte "
       "length"},
      {"origin refused", "GET", "/ws", with({{"Origin", "http://evil.example"}}), 403,
       "websocket: request origin not allowed by Upgrader.CheckOrigin"},
      {"other origin, default check", "GET", "/same", with({{"Origin", "http://other.example"}}), 403,
       "websocket: request origin not allowed by Upgrader.CheckOrigin"},
      {"wrapped writer", "GET", "/wrapped", with({}), 500, "websocket: response does not implement http.Hijacker"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new client for each case, so none depends on the state in which an earlier refusal left
    // its connection.
    HttpTestClient c(srv.address());
    auto res = c.request(tc.method, tc.path, tc.headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, std::string(statusText(tc.status)) + "\n");
    // Expected on each refusal, not just on the one for an old version.
    EXPECT_EQ(res->headers.get("Sec-Websocket-Version"), "13");
    std::lock_guard lock(mu);
    EXPECT_EQ(lastError, tc.error);
  }
  // The default check accepts an origin naming the request's own host.
  auto c = WsTestClient::connect(srv.address(), "/same", {{"Origin", "http://" + srv.address()}});
  ASSERT_TRUE(c) << c.error().message();
}

TEST(WebSocket, HandshakeReply) {
  Upgrader up;
  // The returned connection is dropped at once, so this also relies on the last owner's release
  // still letting the reply go out.
  TestServer srv([&](ResponseWriter& w, Request& r) { (void)up.upgrade(w, r); });
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.sendRequest("GET", "/ws", kHandshake));
  // A 101 reply has no body, and whatever follows it belongs to the WebSocket protocol, so just
  // the head is read.
  auto res = c.readHead();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 101);
  // The accept value of the key in RFC 6455's own example.
  EXPECT_EQ(res->headers.get("Sec-Websocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(headerHasToken(res->headers, "Upgrade", "websocket"));
  EXPECT_FALSE(res->headers.has("Server"));
}

// The handshake copies every field into the library's own container, which
// holds no field longer than the server's parser lets through.
TEST(WebSocket, HandshakeWithTheLongestFieldsTheServerTakes) {
  Upgrader up;
  TestServer srv([&](ResponseWriter& w, Request& r) { (void)up.upgrade(w, r); });
  struct Case {
    std::size_t size;
    int status;
  };
  // The sizes are neighbours and so pin the exact limit: a value of 65533 bytes is upgraded, and
  // one byte more is answered with 431.
  for (const Case& tc : {Case{65533, 101}, Case{65534, 431}}) {
    SCOPED_TRACE(tc.size);
    std::string raw = "GET /ws HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : kHandshake) raw += k + ": " + v + "\r\n";
    // The size counts the value alone; the field name, colon and blank come on top of it.
    raw += "X-Pad: " + std::string(tc.size, 'p') + "\r\n\r\n";
    HttpTestClient c(srv.address());
    ASSERT_TRUE(c.writeRaw(raw));
    auto res = c.readHead();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
  }
  // An ordinary handshake afterwards shows that the server still serves after the oversized
  // request.
  HttpTestClient after(srv.address());
  ASSERT_TRUE(after.sendRequest("GET", "/ws", kHandshake));
  auto res = after.readHead();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 101);
}

// Each message names its writer, index and pad length and is padded with its writer's own letter,
// so a torn or mixed message can be recognised from its content alone. Order is checked per
// writer; how the writers alternate is left open.
TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kEach = 300;
  Upgrader up;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto conn = up.upgrade(w, r);
    if (!conn) return;
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      // Each thread holds its own shared_ptr and its own copy of t, since the loop variable
      // changes while the threads run.
      writers.emplace_back([c = *conn, t] {
        // The pad grows by 997 bytes a step and wraps at 20000: writer 1 pads 19074 bytes at i =
        // 19 and 71 bytes at i = 20, so short and long messages compete for the connection.
        for (int i = 0; i < kEach; ++i) {
          // Sizes cross the library's frame size so that large messages span
          // several frames.
          std::size_t pad = static_cast<std::size_t>((i * 997 + t * 131) % 20000);
          (void)c->writeText(fmt::format("{}:{}:{}:{}", t, i, pad, std::string(pad, static_cast<char>('a' + t))));
        }
      });
    }
    // All writers must be done before the close, because a write after this side's close frame
    // fails and its message would be missing from the client's count.
    for (auto& th : writers) th.join();
    (void)(*conn)->close(1000, "done");
    (void)(*conn)->read();  // until the client answers the close
  });
  auto c = WsTestClient::connect(srv.address(), "/ws");
  ASSERT_TRUE(c) << c.error().message();
  // next[t] is the index expected next from writer t, so a lost, repeated or swapped message shows
  // up as a mismatch.
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = (*c)->read();
    ASSERT_TRUE(m) << n << ": " << m.error().message();
    // "<writer>:<index>:<pad>:<pad letters>"
    std::vector<std::string> parts;
    // A view into m->data, so it is good for this round of the loop only; the parts are copied
    // out.
    std::string_view rest = m->data;
    // Three splits are enough because the pad has no colon. For writer 2 at i = 5 the parts are 2,
    // 5 and 5247, and rest is left with 5247 letters c.
    for (int k = 0; k < 3; ++k) {
      auto colon = rest.find(':');
      ASSERT_NE(colon, std::string_view::npos) << m->data.substr(0, 60);
      parts.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    int t = std::stoi(parts[0]);
    int i = std::stoi(parts[1]);
    std::size_t pad = std::stoul(parts[2]);
    // Stops before a garbled writer number past the last one can index next.
    ASSERT_LT(t, kWriters);
    EXPECT_EQ(i, next[t]++) << "messages of one writer arrive in order";
    EXPECT_TRUE(rest == std::string(pad, static_cast<char>('a' + t))) << "message " << t << ":" << i << " garbled";
  }
  // All 1200 messages have been read, so the next thing to arrive must be the close frame, queued
  // behind them.
  auto end = (*c)->read();
  ASSERT_FALSE(end);
  EXPECT_EQ((*c)->closeCode(), 1000);
  EXPECT_EQ((*c)->closeReason(), "done");
}

// Each row is one way to end a connection and what the server's read must report for it. The
// action gets both ends because the last row closes from the server's side, while the others act
// as the client.
TEST(WebSocket, HowReadsEnd) {
  struct Case {
    std::string name;
    std::function<void(WsTestClient&, WebSocketConn&)> act;
    std::string message;
    int code;
    bool unexpectedEOF;
    bool netClosed;
  };
  const std::vector<Case> cases = {
      {"normal close", [](WsTestClient& c, WebSocketConn&) { (void)c.close(1000, ""); },
       "websocket: close 1000 (normal)", 1000, false, false},
      {"going away", [](WsTestClient& c, WebSocketConn&) { (void)c.close(1001, "tab closed"); },
       "websocket: close 1001 (going away): tab closed", 1001, false, false},
      {"fault code", [](WsTestClient& c, WebSocketConn&) { (void)c.close(1011, "oops"); },
       "websocket: close 1011 (internal server error): oops", 1011, false, false},
      {"application code", [](WsTestClient& c, WebSocketConn&) { (void)c.close(4000, "custom"); },
       "websocket: close 4000: custom", 4000, false, false},
      {"connection dropped", [](WsTestClient& c, WebSocketConn&) { c.drop(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF", 1006, true, false},
      {"closed on this side", [](WsTestClient&, WebSocketConn& s) { s.closeNow(); },
       "use of closed network connection", 0, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Upgrader up;
    // Made anew for each row, since a promise can be fulfilled only once.
    std::promise<std::shared_ptr<WebSocketConn>> serverSide;
    std::promise<Ended> ended;
    TestServer srv([&](ResponseWriter& w, Request& r) {
      auto conn = up.upgrade(w, r);
      if (!conn) return;
      // Published before the read, so the test body can act while this thread blocks. The action
      // may also win the race and come before the read starts; the expected result is the same.
      serverSide.set_value(*conn);
      auto m = (*conn)->read();
      ended.set_value(m ? Ended{"message: " + m->data} : describe(m.error()));
    });
    auto c = WsTestClient::connect(srv.address(), "/ws");
    ASSERT_TRUE(c) << c.error().message();
    auto conn = serverSide.get_future().get();
    tc.act(**c, *conn);
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(kClientTimeout), std::future_status::ready);
    auto e = f.get();
    EXPECT_EQ(e.message, tc.message);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.unexpectedEOF, tc.unexpectedEOF);
    EXPECT_EQ(e.netClosed, tc.netClosed);
    // The write is tried in each row, but its failure is required only after closeNow; the other
    // rows leave its outcome open.
    auto after = conn->writeText("late");
    if (tc.netClosed) {
      EXPECT_FALSE(after);
    }
  }
}

// The writer must be told of the cut-off with the cap in the message, and the reads on both sides
// must then fail.
TEST(WebSocket, SlowReaderIsCutOff) {
  std::promise<std::string> writeFailure;
  std::promise<Ended> readEnd;
  Upgrader up;
  // Four of the chunks below fill this cap, so it is passed soon after the socket stops taking
  // data. The expected error gives it as 65536 bytes.
  up.writeQueueLimit = 64 * 1024;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto conn = up.upgrade(w, r);
    if (!conn) return;
    const std::string chunk(16 * 1024, 'z');
    // Kept if all 200000 writes succeed, about 3.3 GB in total, so a cap that does not work fails
    // the comparison below instead of looping for ever.
    std::string failure = "never failed";
    // The client never reads: once the socket buffers are full the queue
    // grows past its cap.
    for (int i = 0; i < 200000; ++i) {
      auto ok = (*conn)->writeText(chunk);
      if (!ok) {
        failure = ok.error().message();
        break;
      }
    }
    writeFailure.set_value(failure);
    // The client has sent nothing, so this read can end only because passing the cap closed the
    // connection on this side.
    auto m = (*conn)->read();
    readEnd.set_value(m ? Ended{"message"} : describe(m.error()));
  });
  auto c = WsTestClient::connect(srv.address(), "/ws");
  ASSERT_TRUE(c) << c.error().message();
  (*c)->setReceiveBuffer(4096);
  auto f = writeFailure.get_future();
  ASSERT_EQ(f.wait_for(kClientTimeout), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: client too slow: more than 65536 bytes waiting to be sent");
  auto e = readEnd.get_future().get();
  EXPECT_TRUE(e.netClosed) << e.message;
  // The client, reading at last, finds the connection gone.
  Result<testing::WsMessage> m;
  // Frames already on their way may still arrive, so the client reads until the first failure,
  // which stays in m for the check below. The count keeps the loop finite.
  for (int i = 0; i < 100000 && (m = (*c)->read()); ++i) {
  }
  EXPECT_FALSE(m);
}

TEST(WebSocket, ReadLimitAndWritesAfterClose) {
  std::promise<std::string> readResult;
  std::promise<std::string> lateWrite;
  Upgrader up;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto conn = up.upgrade(w, r);
    if (!conn) return;
    (*conn)->setReadLimit(10);
    auto m = (*conn)->read();
    readResult.set_value(m ? m->data : m.error().message());
    // The read over the limit has already led to a close frame with 1009, so this close may itself
    // fail. The text of the first call to fail is reported, and the promise is set once either
    // way.
    auto first = (*conn)->close(1000, "");
    auto second = (*conn)->writeText("after close");
    lateWrite.set_value(first ? (second ? "accepted" : second.error().message()) : first.error().message());
  });
  auto c = WsTestClient::connect(srv.address(), "/ws");
  ASSERT_TRUE(c);
  // Twice the limit of 10 bytes set by the handler.
  ASSERT_TRUE((*c)->writeText(std::string(20, 'x')));
  auto m = (*c)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ((*c)->closeCode(), 1009);
  EXPECT_EQ(readResult.get_future().get(), "websocket: read limit exceeded");
  auto late = lateWrite.get_future().get();
  // Both texts are accepted because the connection may or may not be down by the time the handler
  // makes its late calls.
  EXPECT_TRUE(late == "websocket: close sent" || late == "use of closed network connection") << late;
}

}  // namespace
}  // namespace tolvane::base::http
