// A real SMTP server for tests: tests/support/smtp_server.py (aiosmtpd) on
// a loopback address and a free port, started by the test and stopped when
// the object goes away.
//
//   SMTPServer server({.security = SMTPSecurity::StartTLS});
//   ... send to server.host():server.port() ...
//   auto got = server.messages();
//
// TLS modes use a certificate for "localhost", 127.0.0.1 and ::1 issued by a
// test CA made once per process; `testCAFile()` makes it and points
// SSL_CERT_FILE at it, so clients in the test process trust it the way they
// trust the system's roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/exec/exec.h"

namespace tolvane::testing {

enum class SMTPSecurity {
  Plain,             // no TLS at all
  StartTLS,          // STARTTLS offered, clear text allowed
  StartTLSRequired,  // STARTTLS offered, nothing but EHLO/NOOP/QUIT before it
  ImplicitTLS,       // TLS from the first byte
};

struct SMTPServerOptions {
  SMTPSecurity security = SMTPSecurity::Plain;
  // Where to listen; any 127.0.0.0/8 address works on Linux.
  std::string host = "127.0.0.1";
  // AUTH PLAIN is offered (only) when a user is set.
  std::string authUser;
  std::string authPassword;
  // Offer and accept AUTH on a clear connection; otherwise the server offers
  // it only once the connection is encrypted, and refuses it before.
  bool authOverCleartext = false;
  // Recipients refused at RCPT TO with "550 5.1.1 <addr>: Recipient address
  // rejected" (compared without regard to letter case).
  std::vector<std::string> refuseRecipients;
  // Serve a certificate from a CA the client does not trust.
  bool untrustedCertificate = false;
};

// One accepted message.
struct ReceivedMessage {
  std::string mailFrom;
  std::vector<std::string> mailOptions;  // e.g. "BODY=8BITMIME", "SMTPUTF8"
  std::vector<std::string> rcptTo;
  std::string authUser;  // empty when the session did not authenticate
  std::string data;      // DATA content, dot-unstuffed, line ends as sent
};

// One command a client sent, in arrival order across connections.
struct SMTPCommand {
  int connection;       // 1 for the first connection, and so on
  std::string command;  // "EHLO localhost", "AUTH PLAIN" (never credentials)
  bool tls;             // sent over an encrypted connection
};

class SMTPServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error
  // (with the server's own output) when it cannot start.
  explicit SMTPServer(SMTPServerOptions options = {});
  ~SMTPServer();
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  const std::string& host() const { return options_.host; }
  uint16_t port() const { return port_; }

  // Messages accepted so far, oldest first. A message is on disk before the
  // server answers the end of its data, so a client that got its reply
  // finds it here.
  std::vector<ReceivedMessage> messages() const;
  // Commands received so far.
  std::vector<SMTPCommand> transcript() const;

 private:
  SMTPServerOptions options_;
  std::filesystem::path dir_;
  std::optional<base::exec::Process> process_;
  uint16_t port_ = 0;
};

// The test CA's certificate file; made on first use, which also sets
// SSL_CERT_FILE to it for the rest of the process.
const std::string& testCAFile();

}  // namespace tolvane::testing
