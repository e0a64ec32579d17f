#include "base/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "base/fsx/fsx.h"
#include "base/text/quote.h"
#include "support/loopback_http_server.h"

namespace tolvane::base::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

// Answers with what it received: "METHOD target\nbody".
void echo(const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
  res.headers.emplace_back("Content-Type", "text/plain");
  res.headers.emplace_back("X-Seen-Authorization", req.header("Authorization"));
  res.headers.emplace_back("X-Seen-Content-Type", req.header("Content-Type"));
  res.headers.emplace_back("X-Seen-Expect", req.hasHeader("Expect") ? "yes" : "no");
  res.headers.emplace_back("X-Seen-Custom", req.header("X-Custom"));
  res.body = req.method + " " + req.target + "\n" + req.body;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Response mustSend(ClientRequest req, const Context& ctx = Context::background()) {
  auto r = send(ctx, std::move(req));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Response{};
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
  auto server = LoopbackHttpServer::startTcp(echo);
  std::string streamed = "streamed body in pieces";
  std::size_t offset = 0;
  auto reader = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min<std::size_t>({size, 5, streamed.size() - offset});
    std::memcpy(buf, streamed.data() + offset, n);
    offset += n;
    return n;
  };
  struct Case {
    ClientRequest request;
    std::string wantBody;
    std::string wantContentType;
  };
  Case cases[] = {
      {{.url = server->url("/get?q=1")}, "GET /get?q=1\n", ""},
      {{.method = "POST", .url = server->url("/post"), .body = "payload"}, "POST /post\npayload", ""},
      {{.method = "PUT", .url = server->url("/put"), .body = "x"}, "PUT /put\nx", ""},
      {{.method = "DELETE", .url = server->url("/del")}, "DELETE /del\n", ""},
      {{.method = "POST", .url = server->url("/stream"), .bodyReader = reader}, "POST /stream\n" + streamed, ""},
  };
  cases[1].request.headers.set("Content-Type", "application/json");
  cases[1].wantContentType = "application/json";
  for (auto& c : cases) {
    Response r = mustSend(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.headers.get("x-seen-content-type"), c.wantContentType) << "no default form type";
    EXPECT_EQ(r.headers.get("X-Seen-Expect"), "no");
  }

  // Large bodies both ways, and a status that is not 2xx is still a response.
  auto big = LoopbackHttpServer::startTcp([](const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
    res.status = req.target == "/missing" ? 404 : 200;
    res.body = req.body + req.body;
  });
  std::string payload(3 << 20, 'p');
  EXPECT_EQ(mustSend({.method = "POST", .url = big->url("/"), .body = payload}).body.size(), payload.size() * 2);
  EXPECT_EQ(mustSend({.url = big->url("/missing")}).status, 404);

  // Nothing listening.
  int port = server->port();
  server.reset();
  auto refused = send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:")) << refused.error().message();
  EXPECT_TRUE(refused.error().hasErrno(ECONNREFUSED)) << refused.error().message();
}

TEST(HttpClient, Redirects) {
  auto handler = [](const LoopbackRequest& req, LoopbackResponse& res, const Context& stopping) {
    // /hops/N redirects N times; /code/C redirects once with status C.
    if (req.target.starts_with("/hops/")) {
      int n = std::stoi(req.target.substr(6));
      if (n > 0) {
        res.status = 302;
        res.headers.emplace_back("Location", "/hops/" + std::to_string(n - 1));
        res.body = "redirect body is not the caller's";
        return;
      }
    } else if (req.target.starts_with("/code/")) {
      res.status = std::stoi(req.target.substr(6));
      res.headers.emplace_back("Location", "/echo");
      return;
    }
    echo(req, res, stopping);
  };
  auto server = LoopbackHttpServer::startTcp(handler);

  struct Case {
    const char* what;
    std::string method;
    int code;
    bool streamed;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"301 turns POST into GET", "POST", 301, false, 200, "GET /echo\n"},
      {"302 turns PUT into GET", "PUT", 302, false, 200, "GET /echo\n"},
      {"303 turns DELETE into GET", "DELETE", 303, false, 200, "GET /echo\n"},
      {"307 repeats method and body", "POST", 307, false, 200, "POST /echo\nform"},
      {"308 repeats method and body", "PUT", 308, false, 200, "PUT /echo\nform"},
      {"307 with a streamed body is not followed", "POST", 307, true, 307, ""},
  };
  for (const auto& c : cases) {
    ClientRequest req{.method = c.method, .url = server->url("/code/" + std::to_string(c.code))};
    bool once = false;
    if (c.streamed) {
      req.bodyReader = [&once](char* buf, std::size_t) -> Result<std::size_t> {
        if (once) return 0;
        once = true;
        std::memcpy(buf, "form", 4);
        return 4;
      };
    } else {
      req.body = "form";
    }
    Response r = mustSend(req);
    EXPECT_EQ(r.status, c.wantStatus) << c.what;
    EXPECT_EQ(r.body, c.wantBody) << c.what;
  }

  // A relaying caller gets the redirect itself, body and Location intact.
  Response relayed = mustSend({.url = server->url("/hops/1"), .followRedirects = false});
  EXPECT_EQ(relayed.status, 302);
  EXPECT_EQ(relayed.headers.get("Location"), "/hops/0");
  EXPECT_EQ(relayed.body, "redirect body is not the caller's");

  Response ten = mustSend({.url = server->url("/hops/10")});
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "GET /hops/0\n");
  auto eleven = send(Context::background(), {.url = server->url("/hops/11")});
  ASSERT_FALSE(eleven.has_value());
  EXPECT_TRUE(eleven.error().isOrWraps(errTooManyRedirects));
  EXPECT_EQ(eleven.error().message(), "Get \"" + server->url("/hops/0") + "\": stopped after 10 redirects");
}

TEST(HttpClient, CredentialsStayWithTheirHost) {
  auto target = LoopbackHttpServer::startTcp(echo);
  auto origin = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
    res.status = 302;
    // The same server under another name is another host.
    std::string host = req.target == "/away" ? "localhost" : "127.0.0.1";
    res.headers.emplace_back("Location", target->url("/landed", host));
  });
  struct Case {
    const char* path;
    std::string wantAuthorization;
  };
  const Case cases[] = {{"/same", "Bearer secret"}, {"/away", ""}};
  for (const auto& c : cases) {
    ClientRequest req{.url = origin->url(c.path)};
    req.headers.set("Authorization", "Bearer secret");
    req.headers.set("X-Custom", "kept");
    Response r = mustSend(req);
    EXPECT_EQ(r.body, "GET /landed\n") << c.path;
    EXPECT_EQ(r.headers.get("X-Seen-Authorization"), c.wantAuthorization) << c.path;
    EXPECT_EQ(r.headers.get("X-Seen-Custom"), "kept") << c.path;
  }
}

TEST(HttpClient, BodyCapCountsDecompressedBytes) {
  std::string plain(100, 'a');
  std::string zeros(100000, '\0');
  auto server = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
    if (req.target == "/gzip" && req.header("Accept-Encoding").find("gzip") != std::string::npos) {
      res.headers.emplace_back("Content-Encoding", "gzip");
      res.body = gzip(zeros);
      return;
    }
    res.body = plain;
  });
  struct Case {
    const char* path;
    std::size_t cap;
    bool tooLarge;
  };
  const Case cases[] = {
      {"/plain", 100, false},
      {"/plain", 99, true},
      {"/gzip", 100000, false},
      {"/gzip", 5000, true},  // far more than the compressed size
  };
  for (const auto& c : cases) {
    auto r = send(Context::background(), {.url = server->url(c.path), .maxResponseBytes = c.cap});
    if (c.tooLarge) {
      ASSERT_FALSE(r.has_value()) << c.path << " " << c.cap;
      EXPECT_TRUE(r.error().isOrWraps(errResponseTooLarge));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path << " " << c.cap << ": " << r.error().message();
    EXPECT_EQ(r->body, std::string(c.path) == "/gzip" ? zeros : plain);
    EXPECT_FALSE(r->headers.has("Content-Encoding"));
  }

  // Streaming hands over every byte and keeps none.
  std::size_t streamed = 0;
  int status = 0;
  Response r = mustSend({.url = server->url("/gzip"), .onBody = [&](const Response& head, std::string_view chunk) -> Result<void> {
                           status = head.status;
                           streamed += chunk.size();
                           return {};
                         }});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(streamed, zeros.size());
  EXPECT_TRUE(r.body.empty());
  // A caller's own Accept-Encoding gets the raw bytes.
  ClientRequest raw{.url = server->url("/gzip")};
  raw.headers.set("Accept-Encoding", "gzip");
  Response rawResponse = mustSend(raw);
  EXPECT_EQ(rawResponse.body, gzip(zeros));
  EXPECT_EQ(rawResponse.headers.get("Content-Encoding"), "gzip");
  // Without decoding nothing is offered: the server's plain answer comes
  // back as sent, its length intact.
  Response undecoded = mustSend({.url = server->url("/gzip"), .decodeBody = false});
  EXPECT_EQ(undecoded.body, plain);
  EXPECT_EQ(undecoded.headers.get("Content-Length"), std::to_string(plain.size()));
}

TEST(HttpClient, ContextEndsTheRequest) {
  auto server = LoopbackHttpServer::startTcp(
      [](const LoopbackRequest&, LoopbackResponse&, const Context& stopping) { stopping.wait(); });

  auto [timed, cancelTimed] = withTimeout(Context::background(), 200ms);
  Defer releaseTimed(cancelTimed);
  auto late = send(timed, {.url = server->url("/slow")});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().isOrWraps(errContextDeadlineExceeded)) << late.error().message();
  EXPECT_EQ(late.error().message(), "Get \"" + server->url("/slow") + "\": context deadline exceeded");

  auto [cancellable, cancel] = withCancel(Context::background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = send(cancellable, {.url = server->url("/slow")});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().isOrWraps(errContextCanceled)) << cancelled.error().message();
}

class TempDirForHttp {
 public:
  TempDirForHttp() {
    char tmpl[] = "/tmp/http-client-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDirForHttp() { (void)fsx::removeAll(path); }
  std::string path;
};

TEST(HttpClient, UnixSocket) {
  TempDirForHttp dir;
  std::string socket = dir.path + "/api.sock";
  auto server = LoopbackHttpServer::startUnix(echo, socket);
  Response r = mustSend({.url = "http://localhost/v1/info", .unixSocketPath = socket});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /v1/info\n");
}

// Restores an environment variable at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, TlsTrustsTheConfiguredRootsOnly) {
  TempDirForHttp dir;
  testing::TestCa ca;
  std::string caFile = dir.path + "/ca.pem";
  ASSERT_TRUE(fsx::writeFile(caFile, ca.certPem()).has_value());
  ScopedEnv trust("SSL_CERT_FILE", caFile);

  auto trusted = LoopbackHttpServer::startTcp(echo, "127.0.0.1", ca.issueLoopback());
  Response r = mustSend({.url = trusted->url("/secure")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /secure\n");
  EXPECT_EQ(mustSend({.url = trusted->url("/by-name", "localhost")}).status, 200);

  auto untrusted = LoopbackHttpServer::startTcp(echo, "127.0.0.1", testing::TestCa::selfSignedLoopback());
  auto refused = send(Context::background(), {.url = untrusted->url("/secure")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(untrusted->requestCount(), 0);
}

TEST(HttpClient, ProxiesFromTheEnvironmentButNeverForLoopback) {
  // The proxy is a loopback server answering for any absolute URL it gets.
  auto proxy = LoopbackHttpServer::startTcp([](const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
    res.body = "proxied " + req.target;
  });
  auto direct = LoopbackHttpServer::startTcp(echo);
  ScopedEnv httpProxy("HTTP_PROXY", proxy->url(""));
  ScopedEnv noProxy("NO_PROXY", "");

  EXPECT_EQ(mustSend({.url = "http://service.invalid/path"}).body, "proxied http://service.invalid/path");
  EXPECT_EQ(mustSend({.url = direct->url("/here")}).body, "GET /here\n");
  EXPECT_EQ(mustSend({.url = direct->url("/here", "localhost")}).body, "GET /here\n");
  EXPECT_EQ(proxy->requestCount(), 1);
}

// Answers each connection with the next of `replies`, written byte for byte
// (status lines the usual servers would not write), then closes it.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (const std::string& reply : replies_) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, StatusLineKeepsTheServersReasonPhrase) {
  struct Case {
    std::string statusLine;
    int wantStatus;
    std::string wantLine;
  };
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request", 400, "400 Bad Request"},
      {"HTTP/1.1 418 Short and stout", 418, "418 Short and stout"},
      {"HTTP/1.1 502", 502, "502 Bad Gateway"},  // none sent: the standard text
      {"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.0 299 ", 299, "299"},  // no standard text either
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  RawReplyServer server(replies);
  for (const auto& c : cases) {
    Response r = mustSend({.url = server.url()});
    EXPECT_EQ(r.status, c.wantStatus) << c.statusLine;
    EXPECT_EQ(r.statusLine(), c.wantLine) << c.statusLine;
    EXPECT_EQ(r.body, "ok") << c.statusLine;
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreNeverSent) {
  auto server = LoopbackHttpServer::startTcp(echo);
  struct Case {
    std::string name;
    std::string value;
    std::string refusal;  // empty: sent
  };
  const std::string badValue = R"(invalid header field value for "Authorization")";
  const Case cases[] = {
      {"authorization", "Bearer abc\r\nX-Injected: 1", badValue},
      {"authorization", "Bearer abc\nX-Injected: 1", badValue},
      {"authorization", "Bearer abc\r", badValue},
      {"authorization", std::string("Bearer abc\0def", 14), badValue},
      {"authorization", "Bearer abc\tdef", ""},  // a tab is a legal part of a value
      // A name that is not a token would end its line just as early.
      {"X-Evil\r\nX-Injected", "1", "invalid header field name \"X-Evil\\r\\nX-Injected\""},
      {"X Spaced", "1", R"(invalid header field name "X Spaced")"},
  };
  for (const auto& c : cases) {
    ClientRequest req{.method = "POST", .url = server->url("/send"), .body = "x"};
    req.headers.set(c.name, c.value);
    auto checked = checkHeaderValues(req.headers);
    auto r = send(Context::background(), req);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->headers.get("X-Seen-Authorization"), c.value);
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << base::text::quote(c.value);
    EXPECT_EQ(checked.error().message(), c.refusal);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errInvalidHeaderValue));
    EXPECT_EQ(r.error().message(), "Post \"" + server->url("/send") + "\": " + c.refusal);
  }
  EXPECT_EQ(server->requestCount(), 1);  // only the tab
}

TEST(HttpClient, ErrorsNeverShowAURLPassword) {
  std::string port;
  {
    auto gone = LoopbackHttpServer::startTcp(echo);
    port = std::to_string(gone->port());
  }
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://user:s3cret@127.0.0.1:" + port + "/send?x=1", "http://user:***@127.0.0.1:" + port + "/send?x=1"},
      {"http://user:p%40ss:w@127.0.0.1:" + port, "http://user:***@127.0.0.1:" + port},
      {"http://user@127.0.0.1:" + port + "/a:b@c", "http://user@127.0.0.1:" + port + "/a:b@c"},
  };
  for (const auto& c : cases) {
    auto r = send(Context::background(), {.method = "POST", .url = c.url});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().message().starts_with("Post \"" + c.shown + "\": ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(HttpClient, TruncatedResponseKeepsItsHeadAndStopsReading) {
  const std::string big(1 << 20, 'x');
  auto server = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const Context&) {
    res.status = 502;
    res.body = req.target == "/small" ? "short" : big;
  });
  struct Case {
    const char* path;
    std::size_t cap;
    std::size_t wantSize;
  };
  const Case cases[] = {{"/big", 4096, 4096}, {"/small", 4096, 5}, {"/small", 5, 5}, {"/small", 4, 4}};
  for (const auto& c : cases) {
    auto r = send(Context::background(), {.url = server->url(c.path), .maxResponseBytes = c.cap, .truncateResponse = true});
    ASSERT_TRUE(r.has_value()) << c.path << " " << c.cap << ": " << r.error().message();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body.size(), c.wantSize) << c.path << " " << c.cap;
  }
}

}  // namespace
}  // namespace tolvane::base::http
