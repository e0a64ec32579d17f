// Throughput of WebSocket writes: a handler sends 1 KiB text frames to a
// loopback client that reads flat out, beside the same bytes sent over a
// plain TCP socket in 1 KiB writes (the baseline of the same run). Both
// send in bursts of kBurst messages that the client acknowledges, since a
// WebSocket writer that outruns its client is cut off at the queue cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/http/server.h"
#include "base/http/websocket.h"

namespace tolvane::base::http {
namespace {

constexpr std::size_t kMessage = 1024;
constexpr int kBurst = 256;

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Reads exactly `n` bytes (the content is not looked at).
bool drain(int fd, std::size_t n) {
  static thread_local char sink[256 * 1024];
  while (n > 0) {
    const ssize_t got = ::recv(fd, sink, std::min(n, sizeof sink), 0);
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A masked client frame carrying "ack".
const std::string kAckFrame = [] {
  std::string f = {'\x81', static_cast<char>(0x80 | 3), 0, 0, 0, 0};
  f += "ack";
  return f;
}();

void BM_WebSocketTextFrames1KiB(benchmark::State& state) {
  const std::string payload(kMessage, 'w');
  Upgrader up;
  Server server([&](ResponseWriter& w, Request& r) {
    auto conn = up.upgrade(w, r);
    if (!conn) return;
    for (;;) {
      for (int i = 0; i < kBurst; ++i) {
        if (!(*conn)->writeText(payload)) return;
      }
      if (!(*conn)->read()) return;  // the client's acknowledgement
    }
  });
  auto listener = listenTCP("127.0.0.1:0");
  const int port = portOf(listener->address());
  std::thread serving([&, l = std::move(*listener)]() mutable { (void)server.serve(std::move(l)); });

  const int fd = dial(port);
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)!::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
  // Each frame: two header bytes, two length bytes, the payload.
  const std::size_t burstBytes = kBurst * (kMessage + 4);
  for (auto _ : state) {
    if (!drain(fd, burstBytes)) {
      state.SkipWithError("the connection ended");
      break;
    }
    (void)!::send(fd, kAckFrame.data(), kAckFrame.size(), MSG_NOSIGNAL);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst * kMessage);
  ::close(fd);
  server.close();
  serving.join();
}
BENCHMARK(BM_WebSocketTextFrames1KiB)->UseRealTime();

// The same bytes over a plain socket: 1 KiB writes, the same bursts.
void BM_WebSocketBaselinePlainTCP1KiB(benchmark::State& state) {
  const std::string payload(kMessage, 'w');
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread writer([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the server does
    char ack;
    for (;;) {
      for (int i = 0; i < kBurst; ++i) {
        if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(payload.size())) {
          ::close(fd);
          return;
        }
      }
      if (::recv(fd, &ack, 1, 0) != 1) break;
    }
    ::close(fd);
  });
  const int fd = dial(ntohs(a.sin_port));
  for (auto _ : state) {
    if (!drain(fd, kBurst * kMessage)) {
      state.SkipWithError("the connection ended");
      break;
    }
    (void)!::send(fd, "a", 1, MSG_NOSIGNAL);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst * kMessage);
  ::close(fd);
  writer.join();
  ::close(lfd);
}
BENCHMARK(BM_WebSocketBaselinePlainTCP1KiB)->UseRealTime();

}  // namespace
}  // namespace tolvane::base::http
