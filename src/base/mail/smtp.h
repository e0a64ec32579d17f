// A small SMTP client: one connection, commands in the order the caller
// chooses, every reply checked. TLS (implicit or by STARTTLS) is TLS 1.2 or
// later, verified against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured, which is how tests trust their own CA) and the host name.
//
// Errors are those of the layer that failed: "dial tcp 192.0.2.1:25: connect:
// connection refused", "tls: failed to verify certificate: ...", "read tcp
// a->b: i/o timeout", or the server's refusal as "<code> <text>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::mail {

// The server answered with a reply code other than the one expected; the
// error's text is "<code> <text>" (lines of a multi-line reply joined by
// "\n").
struct SMTPReplyDetail : ErrorDetail {
  explicit SMTPReplyDetail(int c) : code(c) {}
  int code;
};

class SMTPClient {
 public:
  // Resolves `host` and connects to it on `port`, all within `timeout`; with
  // `implicitTLS` the TLS handshake (server name `host`) is inside that time
  // too. Nothing is read yet: call `readGreeting` next.
  static Result<SMTPClient> dial(const std::string& host, uint16_t port, bool implicitTLS, Duration timeout);

  SMTPClient(SMTPClient&&) noexcept;
  SMTPClient& operator=(SMTPClient&&) noexcept;
  ~SMTPClient();  // closes the connection without a QUIT

  // Every later read and write fails with "i/o timeout" once `when` passes.
  void setDeadline(Clock::time_point when);

  // The 220 greeting.
  Result<> readGreeting();
  // EHLO with the name "localhost", or HELO when EHLO is refused. Records
  // the extensions the server advertises.
  Result<> hello();
  // Whether the last EHLO reply advertised `name` (any letter case).
  bool hasExtension(std::string_view name) const;
  // True once the connection is encrypted.
  bool isTLS() const;
  // STARTTLS, the handshake, then EHLO again (the extensions may change).
  // Anything the server sent ahead of the handshake is discarded.
  Result<> startTLS();
  // AUTH PLAIN with an empty authorisation identity. Refuses, with
  // "unencrypted connection" and before sending anything, when the
  // connection is not TLS and the host is not a loopback name (see
  // `isLocalhostName`).
  Result<> authPlain(std::string_view username, std::string_view password);
  // MAIL FROM:<from>, adding BODY=8BITMIME and SMTPUTF8 when advertised.
  // Addresses go on the wire as `envelopeAddress` writes them (a local part
  // that is not a dot-atom quoted), so none can end the brackets early.
  Result<> mail(std::string_view from);
  // RCPT TO:<to>; 250 and 251 are success.
  Result<> rcpt(std::string_view to);
  // DATA, the message as `dotStuff` writes it, and the server's verdict.
  Result<> data(std::string_view message);
  // QUIT, its 221, then closes the connection.
  Result<> quit();

 private:
  struct Impl;
  explicit SMTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host names to which credentials may go over a clear connection:
// "localhost", "127.0.0.1" and "::1", exactly.
bool isLocalhostName(std::string_view host);

// `message` as the DATA stream carries it: a "." opening a line is doubled,
// a bare LF becomes CRLF, and the stream ends with CRLF "." CRLF (a CRLF is
// added first when the message does not end with one).
std::string dotStuff(std::string_view message);

}  // namespace tolvane::base::mail
