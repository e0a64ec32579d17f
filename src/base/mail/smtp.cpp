/*
 * Speaks the client side of SMTP over TCP, plain or under TLS. `dial` resolves the host, connects
 * and hands out a client whose `Impl` owns the socket, the TLS session and the read buffer. A
 * command goes through `cmd`, which writes one line and reads one reply; below it, non-blocking
 * reads and writes sleep in `await` when the socket is not ready. Callers read the greeting first,
 * then call `hello`, optionally `startTLS` and `authPlain`, and then `mail`, `rcpt`, `data` and
 * `quit`. The extensions learned from EHLO decide which parameters `mail` adds.
 */
#include "base/mail/smtp.h"

#include "base/mail/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>  // explicit_bzero

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/crypto/openssl_api.h"
#include "base/sched/detached.h"
#include "base/text/strings.h"

namespace tolvane::base::mail {
namespace {

// The name the client gives itself in EHLO/HELO: it has no better one that
// a server could check, and a wrong one is worse than an honest placeholder.
constexpr std::string_view kLocalName = "localhost";


// A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 25 give "[::1]:25".
std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Gives "ip:port" for error texts. The buffer has the IPv6 size, which also holds an IPv4 address;
// other address families give "?".
std::string sockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return joinHostPort(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return joinHostPort(ip, ntohs(in6->sin6_port));
  }
  return "?";
}

// The 16 bytes hold either binary form and are thrown away. `resolve` uses the answer to skip the
// lookup thread, `handshake` to choose how the certificate is matched.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// TLS comes from libssl, opened by the first handshake (see
// base/crypto/openssl_api.h); every OpenSSL call below goes through its table.
using crypto::internal::LibSsl;

// The last OpenSSL error as a short text, clearing the queue.
std::string takeSSLError(const LibSsl& api) {
  unsigned long code = 0, last = 0;
  while ((code = api.ERR_get_error()) != 0) last = code;
  // An empty queue still has to yield some text, and OpenSSL returns null for codes it has no
  // reason string for, hence the number as a fallback.
  if (last == 0) return "handshake failure";
  const char* reason = api.ERR_reason_error_string(last);
  return reason != nullptr ? reason : fmt::format("error {:#x}", last);
}

// One client context for the process: loading the trust store is the costly
// part, and the store does not change under a running console.
SSL_CTX* clientContext(const LibSsl& api) {
  // Initialisation of a local static runs once even when several threads arrive together. The
  // lambda has finished by then, so holding `api` by reference is fine.
  static SSL_CTX* ctx = [&api] {
    SSL_CTX* c = api.SSL_CTX_new(api.TLS_client_method());
    if (c == nullptr) return c;
    // SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION)
    api.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Makes the handshake fail when the chain does not verify. The name to match differs per
    // connection, so `handshake` sets it on the SSL object and not here.
    api.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
    api.SSL_CTX_set_default_verify_paths(c);
    // A peer that drops the connection without close_notify is an end of
    // stream, as for a plain socket.
    api.SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER)
    api.SSL_CTX_ctrl(c, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    return c;
  }();
  return ctx;
}

Error eofError() { return Error(errEOF, "EOF"); }

// getaddrinfo cannot be given a time limit, so it runs on a thread of its
// own that the caller stops waiting for when the dial time runs out.
struct Lookup {
  // Guards the fields below it; `cv` is signalled when `done` becomes true.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set by the waiter when it gives up. From then on the lookup thread has to free its own result.
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

// Frees the address list on every way out of `dial`, which walks the list while connecting.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Fills `out` with the stream addresses of `host`, or fails with a "dial tcp: lookup" error. A
// literal address is only parsed, on the calling thread; a name goes to a detached thread and is
// waited for until `deadline`.
Result<> resolve(const std::string& host, uint16_t port, Clock::time_point deadline, AddrList& out) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto lookupError = [&](int rc) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = text::lowerASCII(why[0]);
    return Error(fmt::format("dial tcp: lookup {}: {}", host, why));
  };
  if (isIPLiteral(host)) {
    // Forbids a name lookup, so this call does not wait for a name server.
    hints.ai_flags = AI_NUMERICHOST;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
    if (rc != 0) return fail(lookupError(rc));
    return {};
  }
  // Shared by both sides, since the thread may outlive this call. For the same reason the lambda
  // takes host, service and hints as copies.
  auto st = std::make_shared<Lookup>();
  auto started = sched::startDetached("smtp: lookup", [st, host, service, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // Taken only after getaddrinfo has returned; holding it during the lookup would keep the
    // waiter from waking up at its deadline.
    std::lock_guard lock(st->mu);
    if (st->abandoned) {
      if (res != nullptr) freeaddrinfo(res);
      return;
    }
    st->rc = rc;
    st->res = res;
    st->done = true;
    st->cv.notify_all();
  });
  if (!started) return fail(Error::wrapPrefix(fmt::format("dial tcp: lookup {}", host), started.error()));
  std::unique_lock lock(st->mu);
  // The predicate covers spurious wakeups and a result that arrived before the wait began.
  // `abandoned` is set under the same lock as `done`, so exactly one side ends up owning the
  // address list.
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    st->abandoned = true;
    return fail(fmt::format("dial tcp: lookup {}: i/o timeout", host));
  }
  if (st->rc != 0) return fail(lookupError(st->rc));
  // Ownership moves to the caller's AddrList; the thread does not touch the result after setting
  // `done`.
  out.head = st->res;
  return {};
}

// A CR or LF in an address would end the command line early and make the rest a command of its
// own. `mail` and `rcpt` check this before they build their line.
Result<> validateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return fail("smtp: A line must not contain CR or LF");
  }
  return {};
}

// ASCII only and independent of the locale. Extension names are stored and looked up in this form,
// which makes the match ignore case.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

// The connection state behind SMTPClient. A non-null `ssl` switches `readSome` and `writeAll` from
// the plain socket to TLS; the layers above do not see the difference.
struct SMTPClient::Impl {
  // -1 means closed; reads and writes then fail with errNetClosed.
  int fd = -1;
  const LibSsl* tls = nullptr;  // set by the first handshake, with `ssl`
  SSL* ssl = nullptr;
  std::string host;
  std::string local, remote;  // endpoints as error texts name them
  // An absolute time checked by `await`. While it is unset, a wait has no time limit.
  std::optional<Clock::time_point> deadline;
  // Received bytes; those before `rpos` were already returned as lines, the rest wait for the next
  // `readLine`.
  std::string rbuf;
  size_t rpos = 0;
  // Extension name in upper case to its parameters, which are empty when the server gave none.
  std::map<std::string, std::string, std::less<>> ext;

  ~Impl() { closeConn(); }

  // May be called repeatedly, as both handles are reset. The SSL object goes first because it
  // still refers to the descriptor; SSL_set_fd does not hand over ownership, so the socket is
  // closed separately.
  void closeConn() {
    if (ssl != nullptr) {
      tls->SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  Error timeoutError(std::string_view op) const {
    return Error(fmt::format("{} tcp {}->{}: i/o timeout", op, local, remote));
  }

  Error closedError() const { return Error(errNetClosed, std::string(errNetClosed.name)); }

  // Waits until the socket is ready for `events` or the deadline passes.
  Result<> await(short events, std::string_view op) {
    // The remaining time is worked out anew on each round, so a wait interrupted by a signal does
    // not start over with the full time.
    for (;;) {
      int timeoutMs = -1;
      if (deadline) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and report a timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return fail(timeoutError(op));
        // poll takes an int, so a far deadline is capped at 2^30 ms, about 12 days.
        timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, timeoutMs);
      // Also reached when poll reports an error or hang-up; the caller's next socket call then
      // finds out what happened.
      if (n > 0) return {};
      if (n == 0) return fail(timeoutError(op));
      if (errno != EINTR) return fail(Error::wrapPrefix(fmt::format("{} tcp {}->{}", op, local, remote),
                                                        Error::lastErrno("poll")));
    }
  }

  Error sysError(std::string_view op, int e) const {
    return Error::wrapPrefix(fmt::format("{} tcp {}->{}", op, local, remote), Error::fromErrno(op, "", e));
  }

  // Handshake on the connected socket, verifying `host`.
  Result<> handshake() {
    // Loads libssl on first use; a failure to load it is reported as a "tls" error.
    const auto& loaded = crypto::internal::libSsl();
    if (!loaded) return fail(Error::wrapPrefix("tls", loaded.error()));
    tls = *loaded;
    const LibSsl& api = *tls;
    SSL_CTX* ctx = clientContext(api);
    if (ctx == nullptr) return fail(fmt::format("tls: {}", takeSSLError(api)));
    ssl = api.SSL_new(ctx);
    if (ssl == nullptr) return fail(fmt::format("tls: {}", takeSSLError(api)));
    api.SSL_set_fd(ssl, fd);
    // Belongs to `ssl` and must not be freed here.
    X509_VERIFY_PARAM* param = api.SSL_get0_param(ssl);
    // A literal address is matched against the IP entries of the certificate, and no server name
    // is sent, since SNI carries host names only. For a name, SNI lets the server choose its
    // certificate and set1_host makes verification compare the name.
    if (isIPLiteral(host)) {
      api.X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // SSL_set_tlsext_host_name(ssl, host)
      api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
      api.X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could be mistaken for a failure of this one.
    api.ERR_clear_error();
    for (;;) {
      int rc = api.SSL_connect(ssl);
      if (rc == 1) return {};
      int err = api.SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // The socket does not block, so SSL_connect stops whenever it needs the network and is
        // called again once the wanted direction is ready.
        if (auto ok = await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "read"); !ok) return ok;
        continue;
      }
      // Looked at before the general errors, so that a rejected certificate is named as the cause.
      long verify = api.SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        api.ERR_clear_error();
        return fail(fmt::format("tls: failed to verify certificate: {}", api.X509_verify_cert_error_string(verify)));
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) {
        // Saved first, since the calls that follow may change errno.
        int e = errno;
        api.ERR_clear_error();
        return fail(sysError("read", e));
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && api.ERR_peek_error() == 0)) {
        return fail(eofError());
      }
      return fail(fmt::format("tls: {}", takeSSLError(api)));
    }
  }

  // Returns as soon as some bytes are there, at most `n`. The end of the stream comes back as an
  // errEOF error and not as a count of 0.
  Result<size_t> readSome(char* buf, size_t n) {
    if (fd < 0) return fail(closedError());
    for (;;) {
      if (ssl != nullptr) {
        const LibSsl& api = *tls;
        size_t got = 0;
        api.ERR_clear_error();
        // Reading comes before waiting: the TLS layer may already hold decrypted bytes, for which
        // poll on the socket would not wake up.
        if (api.SSL_read_ex(ssl, buf, n, &got) == 1) return got;
        int err = api.SSL_get_error(ssl, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (auto ok = await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "read"); !ok) return fail(ok.error());
          continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return fail(eofError());
        if (err == SSL_ERROR_SYSCALL) {
          int e = errno;
          // A failed system call with neither an errno nor a queued error means the peer closed
          // the connection.
          if (api.ERR_peek_error() == 0 && e == 0) return fail(eofError());
          if (e != 0) return fail(sysError("read", e));
        }
        return fail(fmt::format("tls: {}", takeSSLError(api)));
      }
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return fail(eofError());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ok = await(POLLIN, "read"); !ok) return fail(ok.error());
        continue;
      }
      return fail(sysError("read", errno));
    }
  }

  // Returns success only after all of `data` was handed to the socket or TLS layer; a partial
  // write shortens the view and the loop goes on. After a failure, part of it may already have
  // been sent.
  Result<> writeAll(std::string_view data) {
    if (fd < 0) return fail(closedError());
    while (!data.empty()) {
      if (ssl != nullptr) {
        const LibSsl& api = *tls;
        size_t put = 0;
        api.ERR_clear_error();
        if (api.SSL_write_ex(ssl, data.data(), data.size(), &put) == 1) {
          data.remove_prefix(put);
          continue;
        }
        int err = api.SSL_get_error(ssl, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          // The view is left unchanged, because OpenSSL expects an interrupted write to be
          // repeated with the same data.
          if (auto ok = await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "write"); !ok) return ok;
          continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno != 0) return fail(sysError("write", errno));
        return fail(fmt::format("tls: {}", takeSSLError(api)));
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // could end the process.
      ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ok = await(POLLOUT, "write"); !ok) return ok;
        continue;
      }
      return fail(sysError("write", errno));
    }
    return {};
  }

  // One reply line without its line end.
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = rbuf.find('\n', rpos);
      if (nl != std::string::npos) {
        // The '\r' is optional. For "250 OK\r\n" the newline is at 7 and the line ends at 6; `nl >
        // rpos` keeps the look back within the current line.
        size_t end = nl > rpos && rbuf[nl - 1] == '\r' ? nl - 1 : nl;
        std::string line = rbuf.substr(rpos, end - rpos);
        rpos = nl + 1;
        return line;
      }
      // Consumed bytes are dropped only when more input is needed, so several buffered lines are
      // handed out without moving the buffer each time.
      if (rpos > 0) {
        rbuf.erase(0, rpos);
        rpos = 0;
      }
      char chunk[4096];
      auto got = readSome(chunk, sizeof chunk);
      if (!got) return fail(got.error());
      rbuf.append(chunk, *got);
    }
  }

  struct Reply {
    int code = 0;
    std::string message;
  };

  // One reply, multi-line ones joined by "\n". `expect` matches the code
  // exactly (3 digits), by its first two digits (2 digits) or by its class
  // (1 digit); 0 accepts any code.
  Result<Reply> readReply(int expect) {
    Reply reply;
    bool continued = false;
    // Splits "250-SIZE 1000" into code 250, `more` true and the text "SIZE 1000". A space in the
    // fourth place marks the last line. Codes below 100, such as "099", are refused.
    auto parse = [](std::string_view line, int& code, bool& more, std::string& msg) -> std::optional<Error> {
      if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
        return Error(fmt::format("short response: {}", line));
      }
      more = line[3] == '-';
      code = 0;
      for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return Error(fmt::format("invalid response code: {}", line));
        code = code * 10 + (line[i] - '0');
      }
      if (code < 100) return Error(fmt::format("invalid response code: {}", line));
      msg.assign(line.substr(4));
      return std::nullopt;
    };
    auto first = readLine();
    if (!first) return fail(first.error());
    if (auto perr = parse(*first, reply.code, continued, reply.message)) return fail(*perr);
    // Only a well-formed line with the same code and a space after it ends the reply. Any other
    // line is kept whole as text, and `continued` is set back to true because `parse` may have
    // cleared it.
    while (continued) {
      auto line = readLine();
      if (!line) return fail(line.error());
      int code2 = 0;
      std::string more;
      auto perr = parse(*line, code2, continued, more);
      if (perr || code2 != reply.code) {
        reply.message += "\n" + *line;
        continued = true;
        continue;
      }
      reply.message += "\n" + more;
    }
    // With 25, the codes 250 and 251 match since code / 10 is 25; with 2 any 2xx does; with 354
    // only that code.
    bool matches = expect <= 0 || (expect < 10 && reply.code / 100 == expect) ||
                   (expect >= 10 && expect < 100 && reply.code / 10 == expect) ||
                   (expect >= 100 && reply.code == expect);
    if (!matches) {
      // The server's own code and text become the error; the detail also carries the code as a
      // number, so callers need not parse the text.
      return fail(Error(fmt::format("{:03d} {}", reply.code, reply.message))
                      .withDetail(std::make_shared<SMTPReplyDetail>(reply.code)));
    }
    return reply;
  }

  // One command and its reply. `line` comes without a line end and must not contain one, or the
  // server would answer more than once and later replies would be matched to the wrong command.
  Result<Reply> cmd(int expect, std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    if (auto ok = writeAll(out); !ok) return fail(ok.error());
    return readReply(expect);
  }

  Result<> ehlo() {
    auto reply = cmd(250, fmt::format("EHLO {}", kLocalName));
    if (!reply) return fail(reply.error());
    // Replaced only after a 250, so the list describes the latest successful EHLO.
    ext.clear();
    std::string_view msg = reply->message;
    size_t nl = msg.find('\n');
    // The first line is the server's name; each later one an extension.
    while (nl != std::string_view::npos) {
      msg.remove_prefix(nl + 1);
      nl = msg.find('\n');
      std::string_view line = msg.substr(0, nl);
      size_t sp = line.find(' ');
      // "SIZE 1000" is stored as SIZE with "1000". Without a space `sp` is npos, so the whole line
      // is the name and the parameters are empty.
      ext[upper(line.substr(0, sp))] = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    }
    return {};
  }
};

SMTPClient::SMTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SMTPClient::SMTPClient(SMTPClient&&) noexcept = default;
SMTPClient& SMTPClient::operator=(SMTPClient&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr can delete an Impl only where
// the type is complete.
SMTPClient::~SMTPClient() = default;

// `timeout` becomes one absolute deadline that the name lookup and an implicit TLS handshake
// share. Addresses are tried in the resolver's order, and the first that connects is used. The
// greeting is not read here.
Result<SMTPClient> SMTPClient::dial(const std::string& host, uint16_t port, bool implicitTLS, Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  AddrList addrs;
  if (auto ok = resolve(host, port, deadline, addrs); !ok) return fail(ok.error());

  auto impl = std::make_unique<Impl>();
  impl->host = host;
  std::optional<Error> firstErr;
  for (addrinfo* ai = addrs.head; ai != nullptr; ai = ai->ai_next) {
    std::string remote = sockaddrText(ai->ai_addr);
    // Non-blocking, because reads, writes and the handshake rely on `await` for waiting. CLOEXEC
    // keeps the socket out of programs this process starts.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!firstErr) firstErr = Error::wrapPrefix(fmt::format("dial tcp {}", remote), Error::lastErrno("socket"));
      continue;
    }
    // From here on Impl owns the descriptor, so `closeConn` or the destructor closes it on each
    // path below.
    impl->fd = fd;
    impl->remote = remote;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    std::optional<Error> err;
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto ok = impl->await(POLLOUT, "dial"); !ok) {
        err = Error(fmt::format("dial tcp {}: i/o timeout", remote));
      } else {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) err = Error::wrapPrefix(fmt::format("dial tcp {}", remote), Error::fromErrno("connect", "", soerr));
      }
    } else if (rc != 0) {
      err = Error::wrapPrefix(fmt::format("dial tcp {}", remote), Error::lastErrno("connect"));
    }
    if (err) {
      impl->closeConn();
      // The error of the first failed address is the one reported if none connects.
      if (!firstErr) firstErr = std::move(err);
      if (Clock::now() >= deadline) break;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    impl->local = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
    if (implicitTLS) {
      impl->deadline = deadline;
      // A failed handshake ends the dial without trying further addresses; the Impl closes the
      // connection as it goes out of scope.
      if (auto ok = impl->handshake(); !ok) return fail(ok.error());
      // The dial deadline must not carry over to the session; callers set their own with
      // `setDeadline`.
      impl->deadline.reset();
    }
    return SMTPClient(std::move(impl));
  }
  if (firstErr) return fail(*firstErr);
  return fail(fmt::format("dial tcp: lookup {}: no such host", host));
}

// An absolute time, so the exchanges that follow share it instead of each getting a fresh
// allowance. It stays in force until set again.
void SMTPClient::setDeadline(Clock::time_point when) { impl_->deadline = when; }

// Must come before the first command; otherwise the greeting would be taken for that command's
// reply.
Result<> SMTPClient::readGreeting() {
  auto reply = impl_->readReply(220);
  if (!reply) return fail(reply.error());
  return {};
}

// Tries EHLO and falls back to HELO on any failure. HELO announces no extensions, so the list is
// emptied and `hasExtension` answers false.
Result<> SMTPClient::hello() {
  if (auto ok = impl_->ehlo(); ok) return ok;
  impl_->ext.clear();
  auto reply = impl_->cmd(250, fmt::format("HELO {}", kLocalName));
  if (!reply) return fail(reply.error());
  return {};
}

bool SMTPClient::hasExtension(std::string_view name) const { return impl_->ext.contains(upper(name)); }

bool SMTPClient::isTLS() const { return impl_->ssl != nullptr; }

// Sends STARTTLS, and after a 220 runs the handshake on the same socket. EHLO is repeated because
// a server may offer other extensions under TLS, such as AUTH.
Result<> SMTPClient::startTLS() {
  auto reply = impl_->cmd(220, "STARTTLS");
  if (!reply) return fail(reply.error());
  // Bytes that arrived before the handshake were not protected by it; a
  // man in the middle could have put commands' answers there.
  impl_->rbuf.clear();
  impl_->rpos = 0;
  if (auto ok = impl_->handshake(); !ok) return ok;
  return impl_->ehlo();
}

// Without TLS the password would cross the network readable, so that is allowed only when the
// client was dialled with a localhost name.
Result<> SMTPClient::authPlain(std::string_view username, std::string_view password) {
  if (!isTLS() && !isLocalhostName(impl_->host)) return fail("unencrypted connection");
  std::string token;
  // Reserving the full size keeps the token in one buffer; growing it could leave a copy of the
  // password behind that the wipe below would not reach.
  token.reserve(username.size() + password.size() + 2);
  token.push_back('\0');
  token.append(username);
  token.push_back('\0');
  token.append(password);
  // Sends "\0user\0password" in Base64 as part of the command. Any code is accepted here because
  // the branches below sort out the replies.
  auto reply = impl_->cmd(0, "AUTH PLAIN " + crypto::base64Encode(token));
  // Comes before the first return, so the token is wiped on failure too. Unlike memset,
  // explicit_bzero is not optimised away.
  explicit_bzero(token.data(), token.size());
  if (!reply) return fail(reply.error());
  if (reply->code == 235) return {};
  if (reply->code == 334) {
    // PLAIN sent everything up front; a further challenge is a protocol
    // error, so the exchange is cancelled.
    (void)impl_->cmd(501, "*");
    return fail("unexpected server challenge");
  }
  return fail(Error(fmt::format("{:03d} {}", reply->code, reply->message))
                  .withDetail(std::make_shared<SMTPReplyDetail>(reply->code)));
}

Result<> SMTPClient::mail(std::string_view from) {
  if (auto ok = validateLine(from); !ok) return ok;
  std::string line = fmt::format("MAIL FROM:<{}>", envelopeAddress(from));
  // These parameters are sent only to a server that announced them; others may reject the command.
  // So `hello` has to come first.
  if (hasExtension("8BITMIME")) line += " BODY=8BITMIME";
  if (hasExtension("SMTPUTF8")) line += " SMTPUTF8";
  auto reply = impl_->cmd(250, line);
  if (!reply) return fail(reply.error());
  return {};
}

Result<> SMTPClient::rcpt(std::string_view to) {
  if (auto ok = validateLine(to); !ok) return ok;
  // 25 accepts 250 as well as 251, with which a server says it will forward the message.
  auto reply = impl_->cmd(25, fmt::format("RCPT TO:<{}>", envelopeAddress(to)));
  if (!reply) return fail(reply.error());
  return {};
}

// Waits for 354 before sending the text. The message counts as accepted only with the final 250.
Result<> SMTPClient::data(std::string_view message) {
  auto reply = impl_->cmd(354, "DATA");
  if (!reply) return fail(reply.error());
  // The result of `dotStuff` already includes the closing "." line, so nothing more is written
  // before the reply is read.
  if (auto ok = impl_->writeAll(dotStuff(message)); !ok) return ok;
  auto done = impl_->readReply(250);
  if (!done) return fail(done.error());
  return {};
}

// Closes the connection whether or not the server answered 221; an error reports only a failed
// farewell. Commands sent afterwards fail with errNetClosed.
Result<> SMTPClient::quit() {
  auto reply = impl_->cmd(221, "QUIT");
  impl_->closeConn();
  if (!reply) return fail(reply.error());
  return {};
}

bool isLocalhostName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Prepares a message for DATA: a dot at the start of a line is doubled, a bare LF becomes CRLF,
// and the closing "." line is added. ".a\nb" becomes "..a\r\nb\r\n.\r\n".
std::string dotStuff(std::string_view message) {
  enum class State { Begin, BeginLine, Data, CR } state = State::Begin;
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  for (char c : message) {
    switch (state) {
      case State::Begin:
      case State::BeginLine:
        // The first character of a line gets its extra dot here and then falls through, since it
        // may itself be a line end.
        state = State::Data;
        if (c == '.') out.push_back('.');
        [[fallthrough]];
      case State::Data:
        if (c == '\r') state = State::CR;
        if (c == '\n') {
          out.push_back('\r');
          state = State::BeginLine;
        }
        break;
      case State::CR:
        // The CR is already written, so an LF after it gets no second one.
        state = c == '\n' ? State::BeginLine : State::Data;
        break;
    }
    out.push_back(c);
  }
  // Finishes the last line with whatever it lacks: CR and LF after text, only the LF after a CR,
  // nothing after a complete line. An empty message gives "\r\n.\r\n".
  switch (state) {
    case State::Begin:
    case State::Data:
      out.push_back('\r');
      [[fallthrough]];
    case State::CR:
      out.push_back('\n');
      [[fallthrough]];
    case State::BeginLine:
      out += ".\r\n";
      break;
  }
  return out;
}

}  // namespace tolvane::base::mail
