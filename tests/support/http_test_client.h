// Blocking HTTP/1.1 and WebSocket clients for tests, over TCP or a
// Unix-domain socket. Every blocking call is bounded: a call that has not
// finished after kClientTimeout has its socket shut down and fails, so a
// broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/server.h"

namespace tolvane::testing {

inline constexpr std::chrono::seconds kClientTimeout{20};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  base::http::Headers headers;
  std::string body;
  bool chunked = false;
};

// The "session" cookie a sign-in reply set, as a "Cookie" header carries it
// ("session=<id>"), or "".
inline std::string sessionCookie(const HttpResponse& r) {
  for (std::string_view c : r.headers.values("Set-Cookie")) {
    if (c.starts_with("session=")) return std::string(c.substr(0, c.find(';')));
  }
  return "";
}

// One client connection at a time to `address`: "127.0.0.1:1234",
// "[::1]:1234", or a socket path beginning with "/".
class HttpTestClient {
 public:
  explicit HttpTestClient(std::string address);
  ~HttpTestClient();
  HttpTestClient(HttpTestClient&&) noexcept;
  HttpTestClient& operator=(HttpTestClient&&) noexcept;

  // Sends a request on the open connection (connecting first when there is
  // none) and reads the whole reply. A "Host" header is added unless given.
  // The connection stays open for the next request unless the server closed
  // it or said "Connection: close".
  base::Result<HttpResponse> request(std::string_view method, std::string_view target,
                                     const HeaderList& headers = {}, std::string_view body = {});
  base::Result<HttpResponse> get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }

  // Streaming, step by step: send, read the status and headers, then read
  // body bytes as they arrive ("" once the body has ended).
  base::Result<> sendRequest(std::string_view method, std::string_view target, const HeaderList& headers = {},
                             std::string_view body = {});
  base::Result<HttpResponse> readHead(bool headRequest = false);
  base::Result<std::string> readBodySome();

  // Raw access for malformed input.
  base::Result<> connect();
  base::Result<> writeRaw(std::string_view bytes);
  // Every byte until the server closes the connection.
  base::Result<std::string> readUntilClose();
  // True when the server has closed the connection (waits up to the client
  // timeout for that to happen).
  bool waitClosedByServer();

  // How many connections this client has opened so far.
  int connectionsOpened() const;
  bool connected() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WsMessage {
  bool text = true;
  std::string data;
};

// A WebSocket client connection.
class WsTestClient {
 public:
  ~WsTestClient();

  // Connects and performs the opening handshake ("Host" is set from the
  // address; add "Origin" and the like through `headers`).
  static base::Result<std::unique_ptr<WsTestClient>> connect(std::string address, std::string target,
                                                             const HeaderList& headers = {});

  base::Result<> writeText(std::string_view data);
  base::Result<> writeBinary(std::string_view data);
  // The next message. After the server's close frame this fails, and
  // `closeCode`/`closeReason` tell what the server sent.
  base::Result<WsMessage> read();
  // Sends a close frame and waits for the server's reply.
  base::Result<> close(int code, std::string_view reason);
  // Shuts the TCP connection down without any close frame.
  void drop();
  std::optional<int> closeCode() const;
  std::string closeReason() const;
  // Sets the socket's receive buffer (call before reading, to make the
  // client slow).
  void setReceiveBuffer(int bytes);

 private:
  WsTestClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot signal between a test and a handler.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when kClientTimeout passed first, so a test fails instead of
  // hanging.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kClientTimeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server on 127.0.0.1 (port 0) serving `handler` on its own thread;
// closed when destroyed.
class TestServer {
 public:
  explicit TestServer(base::http::Handler handler, base::http::ServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  base::http::Server& server() { return server_; }
  // Waits for the serving thread to end, and returns what serve returned.
  base::Result<> join();

 private:
  base::http::Server server_;
  std::string address_;
  std::thread thread_;
  base::Result<> result_;
};

}  // namespace tolvane::testing
