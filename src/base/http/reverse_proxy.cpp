/*
 * Relays a request to a server listening on a Unix-domain socket and streams its reply back. Each
 * call of serve dials its own connection, writes the request head by hand, forwards the body and
 * lets Beast parse the reply. A 101 reply turns both connections into a raw two-way copy; any
 * other has its headers filtered and its body passed on in pieces. Failures up to the reply header
 * go to the error handler, or become a 502 without one; once the reply has begun, a failure just
 * ends the relay.
 */
#include "base/http/reverse_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/http/headers.h"

namespace tolvane::base::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kRelayChunk = 256 * 1024;

// A blocking read side over a socket descriptor, enough for Beast's
// synchronous parser.
struct FdReadStream {
  int fd;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    // Filling only the first buffer of the sequence is enough, since a short read is allowed and
    // the parser asks again.
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    for (;;) {
      const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        // Beast needs this exact code: it is how a reply body with neither length nor chunking is
        // recognised as complete.
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = ErrorCode(errno, boost::system::system_category());
      return 0;
    }
  }
  // Beast's stream requirements ask for a throwing overload too.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// send may accept only part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into an error; otherwise SIGPIPE would by default end the
// process.
Result<void> sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", errnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  // The strict bound leaves a zero byte after the path, supplied by the zeroed struct: with
  // Linux's 108-byte field, 107 bytes is the longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return fail(fmt::format("dial unix {}: invalid argument", path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("dial unix {}: socket: {}", path, errnoText(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(fmt::format("dial unix {}: connect: {}", path, errnoText(e)));
  }
  return fd;
}

// These fields describe a single connection, so they are dropped in both directions; serve writes
// its own framing and upgrade fields where the upstream needs them.
bool hopByHop(std::string_view key) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (equalFold(key, h)) return true;
  }
  return false;
}

// Copies bytes both ways until the upstream closes its side or either side
// fails. A client's half-close is passed on, so a command reading its input
// to the end still answers.
void splice(int client, int upstream) {
  std::vector<char> buf(kRelayChunk);
  bool clientOpen = true;
  for (;;) {
    // The upstream comes first so that the count can drop to 1 once the client has finished.
    // Clearing the client's events would not be enough: poll reports a hang-up regardless, and the
    // loop would spin.
    std::array<pollfd, 2> fds{pollfd{upstream, POLLIN, 0}, pollfd{client, static_cast<short>(clientOpen ? POLLIN : 0), 0}};
    const int rc = ::poll(fds.data(), clientOpen ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event counts, including hang-up and error, so that recv gets to report the end.
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!sendAll(client, {buf.data(), static_cast<std::size_t>(n)})) return;
    }
    if (clientOpen && fds[1].revents != 0) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // The client's end, or a read error, closes only the upstream's input; the loop goes on
      // carrying output until the upstream closes.
      if (n <= 0) {
        clientOpen = false;
        ::shutdown(upstream, SHUT_WR);
        continue;
      }
      if (!sendAll(upstream, {buf.data(), static_cast<std::size_t>(n)})) return;
    }
  }
}

// True when a read on `fd` would not block.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

UnixReverseProxy::UnixReverseProxy(std::string socketPath, std::string host, ReverseProxyErrorHandler onError)
    : socketPath_(std::move(socketPath)), host_(std::move(host)), onError_(std::move(onError)) {}

void UnixReverseProxy::serve(ResponseWriter& w, Request& r, const std::optional<std::string>& body) const {
  auto failed = [&](const Error& e) {
    if (onError_) {
      onError_(w, r, e);
    } else {
      w.writeHeader(502);
    }
  };
  auto dialed = dialUnix(socketPath_);
  if (!dialed) return failed(dialed.error());
  // Declared before the registration below and therefore destroyed after it: the descriptor is
  // closed last, when its number can no longer be reused under a callback still registered.
  FdCloser upstream{*dialed};
  // The request's end (client gone, server closing) unblocks every read and
  // write on the upstream side.
  DoneRegistration onDone = r.context().onDone([fd = upstream.fd] { ::shutdown(fd, SHUT_RDWR); });

  const Headers& in = r.headers();
  const bool upgrade = headerHasToken(in, "Connection", "upgrade");
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method(), r.requestURI(), host_);
  for (const auto& f : in) {
    // Host and Content-Length are left out because this function writes its own: the configured
    // host, and the length of the body actually sent.
    if (equalFold(f.key, "Host") || equalFold(f.key, "Content-Length") || hopByHop(f.key)) continue;
    head += f.key;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (upgrade) {
    head += "Connection: Upgrade\r\n";
    if (in.has("Upgrade")) head += fmt::format("Upgrade: {}\r\n", in.get("Upgrade"));
  }
  // A body passed in replaces the request's own and has a known size. Otherwise a length of -1
  // means chunked, and a zero length is stated only for POST and PUT, so a plain GET carries no
  // framing field.
  const bool chunkedBody = !body && r.contentLength() < 0;
  if (body) {
    head += fmt::format("Content-Length: {}\r\n", body->size());
  } else if (chunkedBody) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.contentLength() > 0 || r.method() == "POST" || r.method() == "PUT") {
    head += fmt::format("Content-Length: {}\r\n", r.contentLength());
  }
  head += "\r\n";
  if (auto sent = sendAll(upstream.fd, head); !sent) return failed(sent.error());
  if (body) {
    if (auto sent = sendAll(upstream.fd, *body); !sent) return failed(sent.error());
  } else if (r.contentLength() != 0) {
    std::vector<char> buf(kRelayChunk);
    for (;;) {
      auto n = r.readSome(buf.data(), buf.size());
      if (!n) return failed(n.error());
      // The end must be caught before framing, because a chunk of size zero would itself end the
      // body.
      if (*n == 0) break;
      std::string_view piece(buf.data(), *n);
      // Declared outside the branch because piece points into it until the send. A 26-byte piece
      // is framed as "1a", CRLF, the data, CRLF.
      std::string framed;
      if (chunkedBody) {
        framed = fmt::format("{:x}\r\n{}\r\n", *n, piece);
        piece = framed;
      }
      if (auto sent = sendAll(upstream.fd, piece); !sent) return failed(sent.error());
    }
    if (chunkedBody) {
      if (auto sent = sendAll(upstream.fd, "0\r\n\r\n"); !sent) return failed(sent.error());
    }
  }

  FdReadStream stream{upstream.fd};
  boost::beast::flat_buffer fb;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's default limit on response bodies would cut off large downloads.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  // A reply to HEAD may declare a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (r.method() == "HEAD") parser.skip(true);
  ErrorCode ec;
  bhttp::read_header(stream, fb, parser, ec);
  if (ec) {
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
      return failed(Error("EOF"));
    }
    return failed(Error(fmt::format("read: {}", ec.message())));
  }
  auto& msg = parser.get();
  const int status = static_cast<int>(msg.result_int());

  if (status == 101) {
    Hijacker* hj = w.hijacker();
    if (hj == nullptr) return failed(Error("connection upgrade is not supported by this writer"));
    auto taken = hj->hijack();
    if (!taken) return;
    // The copy below now runs until a side closes; a callback still registered would shut the
    // upstream down when the request's context ends.
    onDone.reset();
    std::string reply = fmt::format("HTTP/1.1 101 {}\r\n", std::string_view(msg.reason()));
    // Fields are copied unfiltered here, since the client needs Connection and Upgrade to complete
    // the handshake.
    for (const auto& f : msg.base()) {
      reply += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
    }
    reply += "\r\n";
    // Both sides may have sent bytes of the new protocol already, held in these two buffers. They
    // must go out before splice starts, as it reads only from the sockets.
    const auto pending = fb.data();
    reply.append(static_cast<const char*>(pending.data()), pending.size());
    if (!sendAll(taken->fd(), reply)) return;
    if (!taken->buffered().empty() && !sendAll(upstream.fd, taken->buffered())) return;
    splice(taken->fd(), upstream.fd);
    return;
  }

  Headers& out = w.header();
  for (const auto& f : msg.base()) {
    const std::string_view key(f.name_string());
    if (hopByHop(key) || equalFold(key, "Content-Length")) continue;
    out.add(key, std::string_view(f.value()));
  }
  const bool streamed = !msg.has_content_length() && !parser.is_done();
  if (msg.has_content_length() && status != 204 && status != 304) {
    out.set("Content-Length", std::string_view(msg[bhttp::field::content_length]));
  }
  w.writeHeader(status);
  Flusher* flusher = w.flusher();
  // Sends the headers at once when no length is known, so the client need not wait for the first
  // body byte.
  if (streamed && flusher != nullptr) flusher->flush();

  std::vector<char> buf(kRelayChunk);
  // Flush whenever the next read may wait for the upstream: a stream
  // reaches the client as soon as it pauses, a bulk transfer goes out in
  // large writes.
  bool unflushed = false;
  while (!parser.is_done()) {
    if (unflushed && flusher != nullptr && !readable(upstream.fd)) {
      flusher->flush();
      unflushed = false;
    }
    // The parser lowers size as it fills the buffer, so both fields are set anew for each read.
    // With 262144 bytes offered and 262044 left, n is 100.
    msg.body().data = buf.data();
    msg.body().size = buf.size();
    bhttp::read_some(stream, fb, parser, ec);
    // A full buffer is no failure; the next round offers it again, emptied.
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = buf.size() - msg.body().size;
    if (n > 0) {
      if (!w.write({buf.data(), n})) return;
      unflushed = true;
    }
    // Checked only after the write, so bytes that arrived together with an error still reach the
    // client.
    if (ec) return;
  }
  if (flusher != nullptr) flusher->flush();
}

}  // namespace tolvane::base::http
