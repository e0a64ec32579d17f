/*
 * Checks the SMTP client's message encoding, its TLS set-up and the errors it reports, over
 * loopback connections. Where a conversation takes place it runs dial, setDeadline, readGreeting
 * and hello in that order, because dial reads nothing and the greeting comes before any command.
 * STARTTLS follows hello, which records whether the server offers it, while implicit TLS is
 * already up when dial returns. Each dial result is asserted before the client is used, and
 * failures are compared by their message text.
 */
#include "base/mail/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/smtp_server.h"

namespace tolvane::base::mail {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::SMTPSecurity;
using tolvane::testing::SMTPServer;

// An empty message still gains a CRLF before the final dot. A CR inside a line passes through
// unchanged, but one that ends the message gets just the missing LF: "a\r" becomes "a\r\n.\r\n",
// not "a\r\r\n.\r\n". A line that already starts with two dots gains a third.
TEST(DotStuff, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {".\n", "..\r\n.\r\n"},
      {"x\r\n.hidden\r\n..two\n", "x\r\n..hidden\r\n...two\r\n.\r\n"},
      {"a.b\n", "a.b\r\n.\r\n"},
      {"a\rb", "a\rb\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes CR and LF, so a failing input stays readable in the output.
    EXPECT_EQ(dotStuff(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
  }
}

// The client must verify the server it upgrades to; a connection it cannot
// trust ends before any command is sent over it.
TEST(SMTPClientTLS, VerifiesCertificateAndServerName) {
  struct Case {
    std::string name;
    tolvane::testing::SMTPServerOptions server;
    std::string dialHost;  // empty: the server's own address
    std::string wantErr;  // empty: success expected
  };
  const Case cases[] = {
      {"trusted CA, host name", {.security = SMTPSecurity::StartTLS}, "localhost", ""},
      {"trusted CA, IP address", {.security = SMTPSecurity::StartTLS}, "", ""},
      {"untrusted CA",
       {.security = SMTPSecurity::StartTLS, .untrustedCertificate = true},
       "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name not in certificate",
       {.security = SMTPSecurity::StartTLS, .host = "127.0.0.2"},
       "",
       "tls: failed to verify certificate: IP address mismatch"},
  };
  // Called for its effect alone, since the result is dropped, and before the first connection is
  // made.
  tolvane::testing::testCAFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server(c.server);
    std::string host = c.dialHost.empty() ? server.host() : c.dialHost;
    auto client = SMTPClient::dial(host, server.port(), false, 10s);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client->setDeadline(Clock::now() + 30s);
    ASSERT_TRUE(client->readGreeting().has_value());
    ASSERT_TRUE(client->hello().has_value());
    // The lower-case name also exercises the lookup's indifference to letter case.
    ASSERT_TRUE(client->hasExtension("starttls"));
    auto upgraded = client->startTLS();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
      EXPECT_TRUE(client->isTLS());
      // A completed QUIT shows that commands and replies really pass over the upgraded connection.
      EXPECT_TRUE(client->quit().has_value());
    } else {
      // The handshake is part of startTLS, so a certificate failure must surface here and not at a
      // later command.
      ASSERT_FALSE(upgraded.has_value());
      EXPECT_EQ(upgraded.error().message(), c.wantErr);
    }
  }
}

TEST(SMTPClientTLS, ImplicitTLSHandshakesBeforeTheGreeting) {
  tolvane::testing::testCAFile();
  SMTPServer server({.security = SMTPSecurity::ImplicitTLS});
  auto client = SMTPClient::dial("localhost", server.port(), true, 10s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // Asserted before the greeting is read: the handshake has to be finished inside dial.
  EXPECT_TRUE(client->isTLS());
  client->setDeadline(Clock::now() + 30s);
  ASSERT_TRUE(client->readGreeting().has_value());
  ASSERT_TRUE(client->hello().has_value());
  EXPECT_FALSE(client->hasExtension("STARTTLS"));
  EXPECT_TRUE(client->quit().has_value());
  auto cmds = server.transcript();
  ASSERT_FALSE(cmds.empty());
  // The first recorded command must already have arrived encrypted; the check above keeps front()
  // off an empty list.
  EXPECT_TRUE(cmds.front().tls);
}

// A server that accepts the connection and never speaks must not hold the
// client past its deadline.
TEST(SMTPClient, DeadlineEndsASilentConversation) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one and getsockname below reads it back.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog, which is enough
  // for dial to succeed while no byte is sent.
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);

  auto client = SMTPClient::dial("127.0.0.1", ntohs(addr.sin_port), false, 10s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The 10s given to dial bounds connecting; this shorter deadline is what ends the read.
  client->setDeadline(Clock::now() + 200ms);
  auto greeting = client->readGreeting();
  ::close(ls);
  ASSERT_FALSE(greeting.has_value());
  // The client's own port is picked by the kernel, so only the two ends of the message can be
  // compared.
  EXPECT_TRUE(greeting.error().message().starts_with("read tcp 127.0.0.1:")) << greeting.error().message();
  EXPECT_TRUE(greeting.error().message().ends_with(": i/o timeout")) << greeting.error().message();
}

TEST(SMTPClient, DialFailureNamesTheAddress) {
  // Find a port nobody listens on: bind, note it, close.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but never listens, so after the close a connection to its port is refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  uint16_t port = ntohs(addr.sin_port);

  auto client = SMTPClient::dial("127.0.0.1", port, false, 10s);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

}  // namespace
}  // namespace tolvane::base::mail
