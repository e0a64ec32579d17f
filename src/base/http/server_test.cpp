/*
 * Exercises the HTTP server over real sockets: a test starts a server with a small handler, sends
 * requests from a client in the same process, and checks the bytes, the headers and the fate of
 * the connection. Handlers run on the server's threads, so tests steer them with latches and get
 * results back through promises, atomics or a locked vector. Such objects are declared before the
 * server that uses them, so they are destroyed after it. How many connections a client opened is
 * used as evidence of whether the server kept one open. Listener tests call serve() on a thread of
 * their own, and shutdown() must come before the join, since it is what makes serve() return.
 */
#include "base/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/worker_pool.h"
#include "base/log.h"
#include "support/http_test_client.h"

namespace tolvane::base::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::kClientTimeout;
using testing::Latch;
using testing::TestServer;

// Declares the type but no length, so the framing of the reply is left to the server. The write
// result is dropped because these handlers have nothing more to do when the client is gone.
void text(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/plain");
  (void)w.write(body);
}

// A client socket of its own, for clients the test client cannot play: one
// with a tiny receive buffer, one that stops reading. Closed when it goes.
class RawClient {
 public:
  // Connects at once, but a failure shows up only in connected(), so a test must check that before
  // it sends.
  explicit RawClient(const std::string& address, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect(): TCP settles its window scaling in the handshake, so a small
    // buffer set later would not hold back the sender from the start. 0 keeps the system's
    // default.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The count goes in as whole seconds. With this limit a recv() that gets nothing fails in the
    // end instead of hanging the test.
    timeval limit{static_cast<time_t>(kClientTimeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // Two copies would close the same descriptor, and the second close could hit a number already
  // reused by another connection.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // One call with no retry: a short send counts as failure, which is enough for the brief
    // requests sent here. MSG_NOSIGNAL turns a write to a closed connection into an error instead
    // of a SIGPIPE that would end the test process.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to `n` bytes; "" at the end of the stream or on failure.
  std::string recv(std::size_t n) {
    std::string buf(n, '\0');
    const ssize_t got = ::recv(fd_, buf.data(), n, 0);
    // recv() returns 0 at the end of the stream and -1 on an error or timeout. Both leave "", so a
    // loop that reads until "" also stops on a timeout, and its caller must check that the data is
    // complete.
    buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Threads of this process, as /proc/self/task lists them.
std::size_t threadCount() {
  std::size_t n = 0;
  // The directory has one entry per live thread, including threads that do not belong to the
  // server.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The handler replies with the client's own address and port. A new connection would come from
// another port, so equal bodies mean the connection was reused.
TEST(Server, KeepAliveReusesTheConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) { text(w, r.remoteAddr()); });
  HttpTestClient c(srv.address());
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto res = c.get("/");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // Round 0 compares the body with itself; rounds 1 and 2 do the real check.
    if (i == 0) first = res->body;
    EXPECT_EQ(res->body, first);  // the same client port: the same connection
  }
  EXPECT_EQ(c.connectionsOpened(), 1);
  EXPECT_TRUE(first.starts_with("127.0.0.1:")) << first;
}

// Each reply must be framed so that a second request on the same connection
// still works.
TEST(Server, ReplyFraming) {
  // 204,800 bytes, enough that the server cannot hold the reply back to count its length. Declared
  // before the cases because their handlers refer to it.
  const std::string big(200 * 1024, 'x');
  struct Case {
    std::string name;
    std::string method;
    Handler handler;
    int status;
    std::string body;
    std::string contentLength;  // expected header, "" for none
    bool chunked;
  };
  std::vector<Case> cases = {
      {"small reply gets a length", "GET", [](ResponseWriter& w, Request&) { text(w, "hello"); }, 200, "hello", "5",
       false},
      {"nothing written", "GET", [](ResponseWriter&, Request&) {}, 200, "", "0", false},
      {"past the buffer streams chunked", "GET", [&](ResponseWriter& w, Request&) { text(w, big); }, 200, big, "",
       true},
      {"declared length is kept", "GET",
       [&](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", std::to_string(big.size()));
         // Writes at offsets 0, 50000, 100000, 150000 and 200000; substr() clips the last one to
         // 4,800 bytes, so the total matches the declared length exactly.
         for (std::size_t i = 0; i < big.size(); i += 50000) {
           (void)w.write(std::string_view(big).substr(i, 50000));
         }
       },
       200, big, std::to_string(big.size()), false},
      {"HEAD reports the length without a body", "HEAD", [](ResponseWriter& w, Request&) { text(w, "0123456789"); },
       200, "", "10", false},
      {"no body with 204", "GET",
       [](ResponseWriter& w, Request&) {
         w.writeHeader(204);
         // The write must fail, and for the right reason. The error is looked at only when the
         // write did fail, since a successful result has none.
         auto n = w.write("nope");
         if (n || !n.error().isOrWraps(errBodyNotAllowed)) throw std::runtime_error("body accepted");
       },
       204, "", "", false},
      {"first status wins", "GET",
       [](ResponseWriter& w, Request&) {
         w.writeHeader(201);
         // This second status must have no effect: the reply stays 201, and the body still gets
         // its length of 4.
         w.writeHeader(500);
         text(w, "made");
       },
       201, "made", "4", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh server, which ends with the loop round and so before the case its
    // handler refers to. "/next" is answered here, whatever the case's own handler does.
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path() == "/next") return text(w, "next");
      tc.handler(w, r);
    });
    HttpTestClient c(srv.address());
    auto res = c.request(tc.method, "/");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    // The sizes are compared first so that a mismatch prints two numbers. The bodies are compared
    // as a plain bool to keep 200 KiB of text out of the failure message.
    EXPECT_EQ(res->body.size(), tc.body.size());
    EXPECT_TRUE(res->body == tc.body);
    // A missing header reads as "", which is why the table uses "" for none.
    EXPECT_EQ(res->headers.get("Content-Length"), tc.contentLength);
    EXPECT_EQ(res->chunked, tc.chunked);
    EXPECT_FALSE(res->headers.get("Date").empty());
    // Stray or missing bytes in the first reply would spoil this one, or make the client open a
    // second connection, which the count below would show.
    auto next = c.get("/next");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(c.connectionsOpened(), 1);
  }
}

TEST(Server, ConnectionClose) {
  struct Case {
    std::string name;
    std::string raw;
    std::string connection;  // the reply's Connection header, when it stays open
    bool staysOpen;
  };
  const std::vector<Case> cases = {
      {"client asks to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"handler asks to close", "GET /bye HTTP/1.1\r\nHost: x\r\n\r\n", "close", false},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"HTTP/1.1 stays open", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
  };
  // One server serves all the cases; what varies is the request and, for "/bye", the header the
  // handler sets.
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/bye") w.header().set("Connection", "close");
    text(w, "hi");
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpTestClient c(srv.address());
    ASSERT_TRUE(c.writeRaw(tc.raw));
    // Here the end of the stream is part of the result: readUntilClose() has to see the server
    // close, and the text must end right after the body "hi".
    if (!tc.staysOpen) {
      // The whole reply, then the server's end of the connection.
      auto all = c.readUntilClose();
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_NE(all->find("\r\nConnection: close\r\n"), std::string::npos) << *all;
      EXPECT_TRUE(all->ends_with("\r\n\r\nhi")) << *all;
      continue;
    }
    auto res = c.readHead();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->headers.get("Connection"), tc.connection);
    // On a connection that stays open the client needs the length to know where the reply ends:
    // "hi" is 2 bytes.
    EXPECT_EQ(res->headers.get("Content-Length"), "2");
    auto body = c.readBodySome();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hi");
    // Sends the same bytes again on the same socket. A second reply proves that the server really
    // kept the connection, whatever its header said.
    ASSERT_TRUE(c.writeRaw(tc.raw));
    auto again = c.readHead();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, 200);
  }
}

// A handler that blocks holds up nothing but its own connection, and the
// requests a client sends back to back on one connection are answered in
// order.
TEST(Server, ConnectionsAreIndependentAndPipelinedRequestsKeepTheirOrder) {
  // Declared before the server, so they outlive it and the handler that waits on them.
  Latch blocked, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/block") {
      blocked.open();
      release.wait();
      return text(w, "released");
    }
    if (r.method() == "POST") {
      // A failed read shows up as "posted ?" in the reply, so the comparison on the client's side
      // reports it.
      auto body = r.readBody(1024);
      return text(w, "posted " + body.value_or("?"));
    }
    text(w, r.path());
  });
  HttpTestClient slow(srv.address());
  ASSERT_TRUE(slow.sendRequest("GET", "/block"));
  // The other client starts only once this handler is known to be blocked; otherwise its replies
  // would prove nothing about independence.
  ASSERT_TRUE(blocked.wait());

  HttpTestClient c(srv.address());
  // Three requests in a single write. The POST's 3 body bytes run straight into the next GET, so a
  // server that took one byte too many or too few would misread "/three".
  ASSERT_TRUE(c.writeRaw("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                         "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                         "GET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (std::string want : {"/one", "posted abc", "/three"}) {
    auto head = c.readHead();
    ASSERT_TRUE(head) << want << ": " << head.error().message();
    auto body = c.readBodySome();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, want);
  }
  EXPECT_EQ(c.connectionsOpened(), 1);

  // Opened only after the three replies were read, which shows they were served while the first
  // handler was still blocked.
  release.open();
  auto res = slow.readHead();
  ASSERT_TRUE(res) << res.error().message();
  auto body = slow.readBodySome();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "released");
}

TEST(Server, FlushStreamsBeforeTheHandlerReturns) {
  Latch firstSeen;
  TestServer srv([&](ResponseWriter& w, Request&) {
    (void)w.write("first");
    // A failed ASSERT inside the handler returns from the handler, not from the test. The test
    // would then notice through the missing "second".
    ASSERT_NE(w.flusher(), nullptr);
    w.flusher()->flush();
    firstSeen.wait();  // the client must get "first" while we are still here
    (void)w.write("second");
  });
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.sendRequest("GET", "/"));
  auto head = c.readHead();
  ASSERT_TRUE(head) << head.error().message();
  // The head left with the flush, before the length of the body could be known, so the reply has
  // to be chunked.
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->headers.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  auto part = c.readBodySome();
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "first");
  // Until this point the handler is held back, so "first" can only have come from the flush and
  // not from the end of the request.
  firstSeen.open();
  part = c.readBodySome();
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "second");
  // The empty part is the end of the chunked body. It has to be read before the connection can
  // carry another request.
  part = c.readBodySome();
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "");
  // Runs the same handler again; the latch it waits on was opened above.
  auto again = c.get("/");
  ASSERT_TRUE(again);
  EXPECT_EQ(c.connectionsOpened(), 1);
}

TEST(Server, BodyCaps) {
  // 102,400 bytes. The cap is inclusive: a body of exactly this size is accepted and one of
  // 102,401 is refused, whether or not its length was declared.
  constexpr std::size_t cap = 100 * 1024;
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"under the cap", cap - 1, false, true},
      {"exactly the cap", cap, false, true},
      {"one byte over", cap + 1, false, false},
      {"chunked exactly the cap", cap, true, true},
      {"chunked one byte over", cap + 1, true, false},
  };
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto body = r.readBody(cap);
    if (!body) {
      // Tells a body over the cap (413) from other read failures (400), so a broken transfer
      // cannot pass for a refusal by size.
      httpError(w, body.error().message(), body.error().isOrWraps(errBodyTooLarge) ? 413 : 400);
      return;
    }
    // Replies with the size and whether every byte is still 'b', for instance "102400:intact". The
    // client can then check a large body without having it sent back.
    text(w, std::to_string(body->size()) + ":" + (*body == std::string(body->size(), 'b') ? "intact" : "garbled"));
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpTestClient c(srv.address());
    std::string body(tc.size, 'b');
    Result<testing::HttpResponse> res;
    // Chunk sizes are written in hexadecimal: one byte over the cap is 102,401 bytes, sent as c800
    // (51,200) and c801 (51,201). Neither chunk passes the cap alone, so the server has to add
    // them up.
    if (tc.chunked) {
      // Two chunks, so the length is never known up front.
      std::string raw = fmt::format(
          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
          tc.size / 2, body.substr(0, tc.size / 2), tc.size - tc.size / 2, body.substr(tc.size / 2));
      ASSERT_TRUE(c.writeRaw(raw));
      res = c.readHead();
      ASSERT_TRUE(res) << res.error().message();
      // readHead() leaves the body unread, so the parts are joined here until an empty one or a
      // failure. The checks below then work for both ways of sending.
      for (auto part = c.readBodySome(); part && !part->empty(); part = c.readBodySome()) res->body += *part;
    } else {
      res = c.request("POST", "/", {}, body);
      ASSERT_TRUE(res) << res.error().message();
    }
    if (tc.accepted) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, std::to_string(tc.size) + ":intact");
    } else {
      EXPECT_EQ(res->status, 413);
      EXPECT_EQ(res->body, "http: request body too large\n");
      // The rest of the refused body must not be read as a request.
      EXPECT_EQ(res->headers.get("Connection"), "close");
    }
  }
}

TEST(Server, UnreadBodies) {
  struct Case {
    std::string name;
    std::size_t size;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"small unread body is drained", 10 * 1024, true},
      {"large unread body closes the connection", 2 * 1024 * 1024, false},
  };
  // The handler replies without touching the body, so what is left of it is the server's to deal
  // with before it can read another request.
  TestServer srv([](ResponseWriter& w, Request& r) { text(w, r.method()); });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpTestClient c(srv.address());
    auto res = c.request("POST", "/", {}, std::string(tc.size, 'u'));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "POST");
    auto next = c.get("/");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "GET");
    // For 10 KiB the server reads the rest and keeps the connection, so the count stays 1. For 2
    // MiB it gives the connection up, and the second request makes the client open another, so the
    // count is 2.
    EXPECT_EQ(c.connectionsOpened(), tc.reused ? 1 : 2);
  }
}

TEST(Server, ExpectContinueSendsTheGoAheadOnFirstRead) {
  // The read is what asks for the body; a read error would appear as the reply's text and fail the
  // comparison with "data".
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1024);
    text(w, body ? *body : body.error().message());
  });
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.writeRaw("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds the 4 body bytes back until this interim reply arrives, so the server must
  // send it without having seen any of them.
  auto interim = c.readHead();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.writeRaw("data"));
  // A second head follows the interim one: 100 announces the real reply and does not replace it.
  auto res = c.readHead();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto body = c.readBodySome();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "data");
}

TEST(Server, MalformedRequestsAreRefused) {
  struct Case {
    std::string name;
    std::string raw;
    std::string reply;  // expected start of what the server sends before closing
  };
  const std::vector<Case> cases = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"two body lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length and chunking",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // Only plain chunking frames a body; anything else would leave the
      // body to be read as a second request.
      {"coding other than chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"lookalike of chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked followed by another coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"another coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"coding split over two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  // A request that slipped through would be answered with "served" and a 200, which none of the
  // expected replies starts with.
  TestServer srv([](ResponseWriter& w, Request&) { text(w, "served"); });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpTestClient c(srv.address());
    ASSERT_TRUE(c.writeRaw(tc.raw));
    // Needs the server to close as well as refuse. After a request whose framing is in doubt, the
    // bytes that follow cannot be read as a new request.
    auto all = c.readUntilClose();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(all->starts_with(tc.reply)) << *all;
  }
  // The table checks only how replies start; this checks that the text after the header block
  // names the reason.
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.writeRaw("GET / HTTP/1.1\r\n\r\n"));
  auto all = c.readUntilClose();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->ends_with("\r\n\r\n400 Bad Request: missing required Host header")) << *all;

  // The same refusals reach a request that follows another on the same
  // connection, which a worker reads rather than the I/O threads.
  HttpTestClient d(srv.address());
  // Uses up the connection's first request, so the bad one below is its second.
  ASSERT_TRUE(d.get("/"));
  ASSERT_TRUE(d.writeRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"));
  all = d.readUntilClose();
  ASSERT_TRUE(all);
  // The whole reply is compared, and it has no length: the close marks the end of the body.
  EXPECT_EQ(*all,
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "Unsupported transfer encoding");
}

// Header fields are bounded before they are stored: the parser's field
// container keeps sizes in 16 bits, and a larger field once ended the
// process from an I/O thread.
TEST(Server, OversizedHeaderFieldsGet431) {
  // Replies with the length of X-Pad and not its value, which keeps replies short however large
  // the field was.
  TestServer srv([](ResponseWriter& w, Request& r) { text(w, std::to_string(r.headers().get("X-Pad").size())); });
  struct Case {
    std::string name;
    std::string field;
    std::string reply;  // the start of what the server sends
  };
  // 65,535 is the largest number 16 bits can hold. The first two cases pin down the edge for a
  // value, 65,533 bytes accepted and 65,534 refused; the last keeps each field small so that only
  // the total can be too much.
  const std::vector<Case> cases = {
      {"largest value stored", "X-Pad: " + std::string(65533, 'a'), "HTTP/1.1 200 OK\r\n"},
      {"value one byte longer", "X-Pad: " + std::string(65534, 'a'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"name one byte longer", std::string(65534, 'n') + ": v", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"value of 200,000 bytes", "X-Pad: " + std::string(200000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"block of 1.1 MiB in small fields", [] {
         std::string f;
         // Adds fields of about 1,000 bytes until the block reaches 1,126,400 bytes. The number in
         // each name keeps the fields distinct.
         for (int i = 0; f.size() < 1100 * 1024; ++i) f += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'b'));
         // Drops the last line end, because the request built below adds its own after the field.
         // Left in, it would end the header block one line early.
         f.resize(f.size() - 2);
         return f;
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool second : {false, true}) {
      // The first request of a connection is read by the I/O threads, a
      // later one by the worker that served the first.
      HttpTestClient c(srv.address());
      if (second) ASSERT_TRUE(c.get("/"));
      // Writing may be cut short by the refusal.
      (void)c.writeRaw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + tc.field + "\r\n\r\n");
      // The request asks for a close, so the stream ends even in the case that is accepted, and
      // reading to the end works for every case.
      auto all = c.readUntilClose();
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_TRUE(all->starts_with(tc.reply)) << all->substr(0, 120);
    }
    // A fresh connection after each case shows that the process outlived the oversized field, and
    // that a small X-Pad still arrives whole: "xyz" gives "3".
    HttpTestClient after(srv.address());
    auto res = after.get("/", {{"X-Pad", "xyz"}});
    ASSERT_TRUE(res) << "the server must go on serving: " << res.error().message();
    EXPECT_EQ(res->body, "3");
  }
}

TEST(Server, HugeHeaderBlockGets431) {
  TestServer srv([](ResponseWriter& w, Request&) { text(w, "served"); });
  HttpTestClient c(srv.address());
  // The value alone is 1,048,576 + 8,192 = 1,056,768 bytes, so the block is over 1 MiB through a
  // single field.
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 8192, 'h') + "\r\n\r\n";
  (void)c.writeRaw(raw);  // the server may stop reading early
  auto all = c.readUntilClose();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << all->substr(0, 200);
  EXPECT_TRUE(all->ends_with("431 Request Header Fields Too Large"));
}

TEST(Server, HeaderDeadline) {
  ServerOptions opts;
  // Short, so that the test can wait for the deadline to pass several times over.
  opts.readHeaderTimeout = 200ms;
  TestServer srv([](ResponseWriter& w, Request&) { text(w, "served"); }, opts);

  // A header block that never completes gets the connection closed, while
  // other connections are served; also when it follows a reply on a
  // kept-alive connection.
  HttpTestClient slow(srv.address());
  // The blank line that ends a header block is left out, so the server keeps waiting for more.
  ASSERT_TRUE(slow.writeRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  HttpTestClient slowLater(srv.address());
  ASSERT_TRUE(slowLater.get("/"));
  // Stops in the middle of a field name. The bytes already sent mark the start of a request, so
  // this connection no longer counts as idle.
  ASSERT_TRUE(slowLater.writeRaw("GET / HTTP/1.1\r\nHo"));
  HttpTestClient other(srv.address());
  for (int i = 0; i < 3; ++i) {
    auto served = other.get("/");
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(served->body, "served");
  }
  EXPECT_TRUE(slow.waitClosedByServer());
  EXPECT_TRUE(slowLater.waitClosedByServer());

  // So does a connection that never sends anything.
  HttpTestClient silent(srv.address());
  // Only connects. The first request of a connection is under the deadline from the start, unlike
  // the wait between two requests tested below.
  ASSERT_TRUE(silent.connect());
  EXPECT_TRUE(silent.waitClosedByServer());

  // An idle keep-alive connection has no limit: the next request, sent well
  // after the deadline would have passed, is still served on it.
  HttpTestClient idle(srv.address());
  ASSERT_TRUE(idle.get("/"));
  // Three times the 200 ms deadline, so a limit wrongly applied to idle connections would have
  // closed this one.
  std::this_thread::sleep_for(600ms);
  auto res = idle.get("/");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "served");
  EXPECT_EQ(idle.connectionsOpened(), 1);
}

TEST(Server, ThousandIdleConnectionsDoNotBlockNewRequests) {
  constexpr int kIdle = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Each idle connection costs a descriptor on each side.
  if (lim.rlim_cur < 2 * kIdle + 200) {
    // Raises the soft limit to 2,200, or to the hard limit if that is lower: 1,000 connections
    // with both ends in this process, and 200 to spare for everything else.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kIdle + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // Checked again because the hard limit may have kept the raise short. The test is then skipped,
  // as it would run out of descriptors and not measure the server.
  if (lim.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  // Workers that have nothing to do end soon here, so the count settles.
  auto& pool = internal::WorkerPool::shared();
  // The pool is shared by the whole process, so this outlasts the test unless it is set again at
  // the end.
  pool.setIdleTimeout(100ms);
  // A worker leaves the pool's count a moment before its thread is gone.
  auto settle = [&](std::size_t bound = 0) {
    // Waits at most 2,000 rounds of 10 ms, about 20 seconds, for the pool to empty and, if a bound
    // is given, for the process to drop to that many threads. It does not fail on its own; the
    // caller compares the count it returns.
    for (int i = 0; i < 2000 && (pool.threads() > 0 || (bound > 0 && threadCount() > bound)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return threadCount();
  };
  TestServer srv([](ResponseWriter& w, Request&) { text(w, "ok"); });
  // One request before the baseline is taken, so that threads started on first use are part of it
  // and are not blamed on the idle connections.
  HttpTestClient warm(srv.address());
  ASSERT_TRUE(warm.get("/"));
  const std::size_t idleBound = settle();

  std::vector<HttpTestClient> idle;
  // Makes room up front, so the vector does not have to move clients with open connections as it
  // grows.
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(srv.address());
    auto res = idle.back().get("/");
    ASSERT_TRUE(res) << i << ": " << res.error().message();
  }
  // An idle keep-alive connection holds no thread.
  EXPECT_LE(settle(idleBound), idleBound);
  HttpTestClient fresh(srv.address());
  auto res = fresh.get("/");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "ok");
  // The oldest idle connection must still work, and on its first socket: a server that saved
  // resources by dropping idle connections would make the count 2.
  auto again = idle.front().get("/");
  ASSERT_TRUE(again);
  EXPECT_EQ(idle.front().connectionsOpened(), 1);
  // Sets a longer idle time again for whatever runs later in this process on the shared pool.
  pool.setIdleTimeout(std::chrono::seconds(5));
}

TEST(Server, ThrowingHandlers) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Handlers fail on the server's threads, so the log lines they cause are collected under a lock.
  log::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/before") {
      w.header().set("X-Half", "done");
      (void)w.write("partial");  // buffered only: still replaceable
      // Nothing has reached the client yet, so the server can throw away the buffered text and the
      // header and send a clean 500.
      throw std::runtime_error("boom before");
    }
    if (r.path() == "/after") {
      (void)w.write("streamed");
      // After this flush the status and the first bytes are on their way and cannot be taken back,
      // so the throw below can only cut the reply short.
      w.flusher()->flush();
      throw std::runtime_error("boom after");
    }
    text(w, "fine");
  });

  HttpTestClient c(srv.address());
  auto res = c.get("/before");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Internal Server Error\n");
  // The header set before the throw must go along with the discarded body.
  EXPECT_EQ(res->headers.get("X-Half"), "");

  HttpTestClient d(srv.address());
  auto cut = d.get("/after");
  // The client must report an error here: without the closing chunk, a truncated body can be told
  // from a finished one.
  EXPECT_FALSE(cut) << "a reply cut short must not look complete";

  HttpTestClient e(srv.address());
  auto ok = e.get("/fine");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "fine");
  // The sink refers to the local vector and mutex, so it is removed before they go out of scope.
  log::setSinkForTesting(nullptr);

  std::lock_guard lock(mu);
  int panics = 0;
  for (const auto& l : lines) {
    // Other log lines may be mixed in, so only those of failed handlers are counted: one for
    // "/before", one for "/after" and none for "/fine".
    if (l.find("http: panic serving 127.0.0.1:") != std::string::npos) {
      ++panics;
      EXPECT_TRUE(l.ends_with("boom before\n") || l.ends_with("boom after\n")) << l;
    }
  }
  EXPECT_EQ(panics, 2);
}

TEST(Server, ClientDisconnectEndsTheRequestContext) {
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"without a body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"after the body was read", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      // The worker that answered the first request reads the second itself.
      {"a later request of a kept-alive connection",
       "GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::string> outcome;
    Latch entered;
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path() == "/first") return text(w, "first");
      (void)r.readBody(16);
      entered.open();
      // Returns as soon as the context ends, or false after the time limit. The outcome then reads
      // "still running", so a missed disconnect fails with a clear text.
      bool ended = r.context().waitFor(kClientTimeout);
      auto err = r.context().err();
      outcome.set_value(ended && err ? err->message() : "still running");
      text(w, "late");
    });
    HttpTestClient c(srv.address());
    ASSERT_TRUE(c.writeRaw(tc.raw));
    // The client may hang up only once the handler is running; earlier, the request might not
    // reach it at all.
    ASSERT_TRUE(entered.wait());
    c.close();
    auto f = outcome.get_future();
    // Waits 5 seconds longer than the handler does, so the handler's own verdict arrives before
    // this limit runs out.
    ASSERT_EQ(f.wait_for(kClientTimeout + 5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "context canceled");
  }
}

TEST(Server, ShutdownDrainsRequestsInProgress) {
  Latch entered, release;
  std::atomic<bool> finished{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/quick") return text(w, "quick");
    entered.open();
    release.wait();
    text(w, "drained");
    finished = true;
  });
  HttpTestClient idle(srv.address());
  ASSERT_TRUE(idle.get("/quick"));  // now an idle keep-alive connection
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.sendRequest("GET", "/slow"));
  ASSERT_TRUE(entered.wait());

  std::promise<Result<>> shutdownResult;
  std::atomic<bool> finishedAtReturn{false};
  // shutdown() blocks until the slow request is done, and this test has to release that request,
  // so the call needs a thread of its own.
  std::thread stopper([&] {
    auto r = srv.server().shutdown(Context::background());
    // Records the state at the moment shutdown() returns. Reading the flag later on the test's
    // thread could find it true even if shutdown() had come back too early.
    finishedAtReturn = finished.load();
    shutdownResult.set_value(r);
  });
  // The shutdown closes idle connections at once, without waiting for the
  // request in progress.
  EXPECT_TRUE(idle.waitClosedByServer());
  // The slow request is released only after the idle connection was seen to close, which proves
  // that the one did not wait for the other.
  release.open();
  auto res = c.readHead();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // The request began before the shutdown, but its reply must tell the client not to send another
  // on this connection.
  EXPECT_EQ(res->headers.get("Connection"), "close");
  stopper.join();
  auto r = shutdownResult.get_future().get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(finishedAtReturn) << "shutdown returned before the request finished";
  // serve() reports errServerClosed even after an orderly shutdown, so a caller must tell that
  // error from a real failure.
  auto served = srv.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().isOrWraps(errServerClosed));
  EXPECT_EQ(served.error().message(), "http: Server closed");
  HttpTestClient late(srv.address());
  EXPECT_FALSE(late.connect()) << "the listener must be closed";
}

TEST(Server, ShutdownGivesUpWhenItsContextEnds) {
  Latch entered, release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    entered.open();
    release.wait();
    text(w, "late");
  });
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.sendRequest("GET", "/"));
  ASSERT_TRUE(entered.wait());
  // The handler is still blocked when these 100 ms run out, so the context is what ends the wait.
  auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
  auto r = srv.server().shutdown(ctx);
  // Comes before the assertions: a failed ASSERT leaves the test at once, and the handler would
  // otherwise still be waiting on the latch.
  release.open();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isOrWraps(errContextDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(Server, ShutdownLeavesHijackedConnectionsAlone) {
  Latch hijacked, shutDown;
  TestServer srv([&](ResponseWriter& w, Request&) {
    auto conn = w.hijacker()->hijack();
    if (!conn) throw std::runtime_error(conn.error().message());
    // Once the connection is taken over, the writer must refuse to work, so that it cannot mix its
    // output with the new owner's.
    auto again = w.write("x");
    if (again || !again.error().isOrWraps(errHijacked)) throw std::runtime_error("writer still usable");
    hijacked.open();
    // Keeps the handler running across the whole shutdown, so the write below happens after
    // shutdown() has returned.
    shutDown.wait();
    std::string_view msg = "still here";
    (void)::write(conn->fd(), msg.data(), msg.size());
  });
  HttpTestClient c(srv.address());
  ASSERT_TRUE(c.sendRequest("GET", "/"));
  ASSERT_TRUE(hijacked.wait());
  // This context has no deadline, so a shutdown that waited for the taken-over connection would
  // not return while its handler sits on the latch.
  auto r = srv.server().shutdown(Context::background());
  EXPECT_TRUE(r) << r.error().message();
  shutDown.open();
  auto all = c.readUntilClose();
  ASSERT_TRUE(all) << all.error().message();
  // Exactly the raw bytes, with no status line or headers: the server adds nothing of its own to a
  // taken-over connection.
  EXPECT_EQ(*all, "still here");
}

TEST(Server, UnixSocketListener) {
  // The process id keeps test runs going on at the same time from fighting over one socket path.
  auto dir = std::filesystem::temp_directory_path() / ("tolvane-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "s.sock").string();
  auto l = listenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->address(), path);
  EXPECT_EQ(l->network(), "unix");

  // Tried while the first listener is alive, so the path has to be reported as in use and not
  // quietly taken over.
  auto taken = listenUnix(path);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen unix " + path + ": bind: address already in use");

  Server server([](ResponseWriter& w, Request& r) { text(w, r.remoteAddr() + " " + r.host()); });
  Result<> served;
  // The listener is moved into the thread's lambda and from there into serve(); "mutable" is
  // needed because the captured copy would otherwise be const and could not be moved from.
  std::thread t([&, l = std::move(*l)]() mutable { served = server.serve(std::move(l)); });
  HttpTestClient c(path);
  auto res = c.get("/");
  ASSERT_TRUE(res) << res.error().message();
  // A Unix client has no address and port to show, so remoteAddr() gives "@"; the host the client
  // sent is "localhost".
  EXPECT_EQ(res->body, "@ localhost");
  ASSERT_TRUE(server.shutdown(Context::background()));
  t.join();
  // Written by the serving thread, so it is read only after the join.
  EXPECT_TRUE(served.error().isOrWraps(errServerClosed));
  // The shutdown must also remove the socket file, or the next listener on this path would find it
  // in use.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(Server, ServesTwoListenersAtOnce) {
  auto a = listenTCP("127.0.0.1:0");
  auto b = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  // Copied now, because the listeners are moved away into their threads below.
  std::string addrA = a->address(), addrB = b->address();
  Server server([](ResponseWriter& w, Request&) { text(w, "both"); });
  std::thread ta([&, l = std::move(*a)]() mutable { (void)server.serve(std::move(l)); });
  std::thread tb([&, l = std::move(*b)]() mutable { (void)server.serve(std::move(l)); });
  for (const auto& addr : {addrA, addrB}) {
    HttpTestClient c(addr);
    auto res = c.get("/");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "both");
  }
  // A single shutdown has to end both serve() calls; if it missed one listener, its join would not
  // return.
  ASSERT_TRUE(server.shutdown(Context::background()));
  ta.join();
  tb.join();
}

TEST(Listen, Addresses) {
  // Stays open to the end of the test, so its port is sure to be taken when the cases below ask
  // for it.
  auto held = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(held);
  const std::string port = held->address().substr(held->address().rfind(':') + 1);

  auto dual = listenTCP(":0");
  ASSERT_TRUE(dual) << dual.error().message();
  // With no host the listener takes all interfaces: the IPv6 form where the system offers it,
  // otherwise the IPv4 one.
  EXPECT_TRUE(dual->address().starts_with("[::]:") || dual->address().starts_with("0.0.0.0:")) << dual->address();

  struct Case {
    std::string addr;
    std::string error;
  };
  // The first case fails when binding and names that step. The others fail while the address is
  // parsed: 99999 is above the highest port, 65535, and an IPv6 host needs brackets to set its
  // colons apart from the port's.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& tc : cases) {
    auto l = listenTCP(tc.addr);
    ASSERT_FALSE(l) << tc.addr;
    EXPECT_EQ(l.error().message(), tc.error);
  }
  auto inUse = listenTCP("127.0.0.1:" + port);
  // The error also carries the system's number, so callers can test for a port in use without
  // comparing texts.
  EXPECT_TRUE(inUse.error().hasErrno(EADDRINUSE));
}

TEST(Server, AllInterfacesListenerShowsPlainAddresses) {
  auto l = listenTCP(":0");
  ASSERT_TRUE(l) << l.error().message();
  const std::string port = l->address().substr(l->address().rfind(':') + 1);
  const bool dualStack = l->address().starts_with("[::]:");
  Server server([](ResponseWriter& w, Request& r) { text(w, r.remoteAddr()); });
  std::thread t([&, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
  HttpTestClient v4("127.0.0.1:" + port);
  auto res = v4.get("/");
  ASSERT_TRUE(res) << res.error().message();
  // An IPv4 client of an IPv6 socket is shown as IPv4, not ::ffff:127.0.0.1.
  EXPECT_TRUE(res->body.starts_with("127.0.0.1:")) << res->body;
  if (dualStack) {
    HttpTestClient v6("[::1]:" + port);
    auto res6 = v6.get("/");
    ASSERT_TRUE(res6) << res6.error().message();
    EXPECT_TRUE(res6->body.starts_with("[::1]:")) << res6->body;
  }
  ASSERT_TRUE(server.shutdown(Context::background()));
  t.join();
}

TEST(Server, RequestAsTheHandlerSeesIt) {
  std::promise<std::string> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Packs what the handler sees into one line, so a single comparison covers it all and a
    // failure shows every value. The promise can be set only once, which is enough for the one
    // request sent.
    seen.set_value(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.method(), r.path(), r.rawPath(), r.rawQuery(),
                               r.query("q"), r.queryValues("k").size(), r.host(), r.cookie("session").value_or("-"),
                               r.headers().get("x-custom-header")));
    text(w, "ok");
  });
  HttpTestClient c(srv.address());
  // In the path "%20" becomes a space and "%2F" a slash, while rawPath() keeps both as sent. In
  // the query "x+y" reads as "x y", and "k" has 2 values.
  auto res = c.get("/files/a%20b%2Fc?q=x+y&k=1&k=2",
                   {{"Cookie", "theme=dark; session=\"abc\""}, {"X-CUSTOM-HEADER", "v"}});
  // The expected line below also shows that the quotes around the cookie's value are dropped, and
  // that a header sent in capitals is found by its lowercase name.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(seen.get_future().get(),
            "GET|/files/a b/c|/files/a%20b%2Fc|q=x+y&k=1&k=2|x y|2|" + srv.address() + "|abc|v");
}


// Replies go out on the handler's own thread, each wait for the client
// bounded by the write deadline.
TEST(Server, RepliesToSlowAndStoppedReaders) {
  ServerOptions opts;
  // Limits each wait for the client to take more data, not the reply as a whole, so a slow reader
  // can take longer than this in total.
  opts.writeTimeout = 300ms;
  const std::string big(8 << 20, 'r');
  std::promise<std::string> stoppedEnd;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/slow") {
          w.header().set("Content-Length", std::to_string(big.size()));
          return text(w, big);
        }
        // Far more than the socket buffers hold; the client reads none of it.
        const std::string chunk(1 << 20, 's');
        // Up to 256 MiB in all. The loop is expected to end early with a failed write, and each
        // way out sets the promise exactly once.
        for (int i = 0; i < 256; ++i) {
          if (auto n = w.write(chunk); !n) return stoppedEnd.set_value(n.error().message());
        }
        stoppedEnd.set_value("wrote everything");
      },
      opts);

  // A reader that keeps reading, however slowly, gets every byte.
  RawClient slow(srv.address(), 4096);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  // Small reads with a pause between them keep the server waiting for room again and again, yet
  // each wait stays well below 300 ms. The request asked for a close, so the stream ends after the
  // body.
  for (std::string part = slow.recv(16 * 1024); !part.empty(); part = slow.recv(16 * 1024)) {
    got += part;
    std::this_thread::sleep_for(200us);
  }
  const auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The 4 is the length of the blank line's "\r\n\r\n"; what follows must be the 8 MiB body. The
  // size is compared first because it prints well when it fails.
  EXPECT_EQ(got.size() - split - 4, big.size());
  EXPECT_TRUE(std::string_view(got).substr(split + 4) == big);

  // One that stops reading is cut off, and its handler's thread returns.
  RawClient stopped(srv.address(), 4096);
  ASSERT_TRUE(stopped.connected());
  ASSERT_TRUE(stopped.send("GET /stopped HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto end = stoppedEnd.get_future();
  // The client keeps its socket open but does not read, so the handler can only get this far
  // through the write deadline.
  ASSERT_EQ(end.wait_for(kClientTimeout), std::future_status::ready);
  EXPECT_EQ(end.get(), "write: i/o timeout");
}

// A body that stops arriving ends its request (the reads fail, the
// request's context ends) and its connection, while others are served.
TEST(Server, StalledBodyEndsItsRequest) {
  ServerOptions opts;
  // The test sets no other limit, and this one also ends the wait for the rest of a body.
  opts.readHeaderTimeout = 300ms;
  std::promise<std::string> outcome;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.method() == "GET") return text(w, "other");
        auto body = r.readBody(1 << 20);
        // Records the read error and the state of the context together, right after the read
        // fails: the context must have ended by then, without the client having disconnected.
        outcome.set_value(fmt::format("{} | context ended: {}", body ? "read" : body.error().message(),
                                      r.context().done()));
        httpError(w, "stalled", 400);
      },
      opts);
  HttpTestClient stalled(srv.address());
  // Declares 100 bytes and sends 7, then leaves the connection open, so the server sees silence
  // and not the end of the stream.
  ASSERT_TRUE(stalled.writeRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial"));
  HttpTestClient other(srv.address());
  auto served = other.get("/");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->body, "other");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(kClientTimeout), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: request body read timed out | context ended: true");
  // The handler's reply still reaches the client although the request's context has ended; after
  // it the server closes, since the missing 93 bytes could arrive later and be taken for a
  // request.
  auto all = stalled.readUntilClose();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *all;
}

}  // namespace
}  // namespace tolvane::base::http
