// Password reset through the real route table, a SQLite store and a real
// SMTP server: the neutral code request, the mailed code, the reset with its
// effects on sessions and the sign-in throttle, and the limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include "access/password_reset.h"
#include "e2e/otp_support.h"

namespace tolvane::testing {
namespace {

const std::string kNeutral =
    "{\"success\":true,\"message\":\"If an account matches that email address, a password reset code has been "
    "sent.\"}\n";
const std::string kInvalidCode = "That reset code is invalid or has expired. Request a new one.";

class PasswordResetFlow : public OTPServerTest {
 protected:
  bool codesRequired() const override { return false; }
  void SetUp() override {
    OTPServerTest::SetUp();
    addUser("ann", "old-password");
  }

  Reply forgot(const std::string& email) {
    return post("/api/auth/forgot", base::json::Value::object().set("email", email));
  }
  Reply reset(const std::string& email, const std::string& code, const std::string& password) {
    return post("/api/auth/reset",
                base::json::Value::object().set("email", email).set("code", code).set("new_password", password));
  }
  // The code of the `n`th message.
  std::string awaitResetCode(size_t n) {
    auto m = awaitMail(n);
    if (!m) return "<no mail>";
    std::smatch match;
    static const std::regex line("\r\nReset code: ([A-Z0-9]{8})\r\n");
    return std::regex_search(m->data, match, line) ? match[1].str() : "<no code>";
  }
};

TEST_F(PasswordResetFlow, CodeRequestNeverTellsWhetherAnAccountExists) {
  addUser("dora", "pw", "developer", /*enabled=*/false);
  for (const std::string email : {"ann@example.com", "nobody@example.com", "dora@example.com"}) {
    Reply r = forgot(email);
    EXPECT_EQ(r.status, 200) << email;
    EXPECT_EQ(r.body, kNeutral) << email;
  }
  // Only the enabled account got a code.
  awaitMail(1);
  auto got = smtp->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"ann@example.com"});
  EXPECT_NE(got[0].data.find("\r\nSubject: Tolvane Manager password reset code\r\n"), std::string::npos);
  EXPECT_NE(got[0].data.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_NE(got[0].data.find("Hello ann,"), std::string::npos);
  EXPECT_NE(got[0].data.find("within 15m0s"), std::string::npos);

  struct Case {
    std::string body, wantError;
  } bad[] = {
      {"{\"email\":", "Invalid request body"},
      {"{\"email\":\" \\t\"}", "Email is required"},
      {"{\"email\":\"not an address\"}", "Email address is invalid"},
      {"{\"email\":\"ann@example.com, bob@example.com\"}", "Email address is invalid"},
  };
  for (const auto& c : bad) {
    Reply r = call("POST", "/api/auth/forgot", client(), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.wantError) << c.body;
  }
}

TEST_F(PasswordResetFlow, ResetSetsThePasswordEndsSessionsAndClearsTheThrottle) {
  Reply before = signIn("ann", "old-password");
  ASSERT_TRUE(before.success()) << before.body;
  const std::string cookie = "session=" + sessionCookie(before);
  const std::string bearer = "Bearer " + token(before);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signIn("ann", "guess").error(), "Invalid username or password");
  ASSERT_EQ(signIn("ann", "old-password").status, 429);

  // A display name in the typed address is dropped, the letter case does
  // not matter, and the code goes to the address on file.
  EXPECT_EQ(forgot("Ann Example <ANN@example.com>").body, kNeutral);
  const std::string code = awaitResetCode(1);
  ASSERT_EQ(code.size(), 8u) << code;
  EXPECT_EQ(smtp->messages()[0].rcptTo, std::vector<std::string>{"ann@example.com"});
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  Reply done = reset(" Ann@Example.com ", " " + typed + " ", "new password");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body,
            "{\"success\":true,\"message\":\"Your password has been reset. You can now sign in with your new "
            "password.\"}\n");
  EXPECT_TRUE(text("SELECT password_hash FROM users WHERE username = 'ann'").starts_with("$2b$12$"));

  for (const auto& [name, value] : HeaderList{{"Cookie", cookie}, {"Authorization", bearer}}) {
    Reply status = call("GET", "/api/auth/status", {{name, value}});
    EXPECT_EQ(status.error(), "Session expired") << name;
  }
  EXPECT_EQ(signIn("ann", "old-password").error(), "Invalid username or password");
  EXPECT_TRUE(signIn("ann", "new password").success());

  // The code is used up.
  EXPECT_EQ(reset("ann@example.com", code, "third password").error(), kInvalidCode);
}

TEST_F(PasswordResetFlow, SixthTryDestroysTheCode) {
  forgot("ann@example.com");
  const std::string code = awaitResetCode(1);
  const std::string wrong = code == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA";
  for (int i = 1; i <= 5; ++i) {
    Reply r = reset("ann@example.com", wrong, "new password");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.error(), kInvalidCode) << i;
  }
  EXPECT_EQ(reset("ann@example.com", code, "new password").error(), kInvalidCode);
  EXPECT_TRUE(signIn("ann", "old-password").success());
}

TEST_F(PasswordResetFlow, NewerCodeReplacesTheOlder) {
  forgot("ann@example.com");
  const std::string first = awaitResetCode(1);
  forgot("ann@example.com");
  const std::string second = awaitResetCode(2);
  if (first == second) GTEST_SKIP() << "the random source repeated a code";
  EXPECT_EQ(reset("ann@example.com", first, "x").error(), kInvalidCode);
  EXPECT_TRUE(reset("ann@example.com", second, "x").success());  // one character is enough
  EXPECT_TRUE(signIn("ann", "x").success());
}

TEST_F(PasswordResetFlow, Limits) {
  // Five code requests per address and client; the sixth sends nothing.
  // Each mail goes out in the background: waiting for each keeps the last
  // one the newest code.
  for (size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(forgot("ann@example.com").body, kNeutral);
    awaitMail(i);
  }
  EXPECT_EQ(forgot("ann@example.com").body, kNeutral);
  EXPECT_EQ(smtp->messages().size(), 5u);

  // A password bcrypt cannot take uses the code up.
  const std::string code = awaitResetCode(5);
  Reply tooLong = reset("ann@example.com", code, std::string(73, 'p'));
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(tooLong.error(), "Unable to set the new password");
  EXPECT_EQ(reset("ann@example.com", code, "short").error(), kInvalidCode);

  struct Case {
    std::string body, wantError;
  } bad[] = {
      {"[", "Invalid request body"},
      {"{\"email\":\"ann@example.com\",\"code\":\" \",\"new_password\":\"x\"}", "Email and reset code are required"},
      {"{\"email\":\"\",\"code\":\"ABCD2345\",\"new_password\":\"x\"}", "Email and reset code are required"},
      {"{\"email\":\"ann@example.com\",\"code\":\"ABCD2345\",\"new_password\":\"  \"}", "A new password is required"},
  };
  for (const auto& c : bad) {
    Reply r = call("POST", "/api/auth/reset", client(), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.wantError) << c.body;
  }

  // Fifteen failed resets (one above) close the address for this client.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(reset("ann@example.com", "ABCD2345", "x").error(), kInvalidCode);
  Reply closed = reset("ANN@example.com", "ABCD2345", "x");
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.error(), "Too many attempts. Request a new reset code and try again later.");
}

// The mail server refuses the recipient: the reply stays neutral and the
// code, though made, is not left valid.
class PasswordResetRefused : public PasswordResetFlow {
 protected:
  SMTPServerOptions smtpOptions() const override { return {.refuseRecipients = {"ann@example.com"}}; }
};

TEST_F(PasswordResetRefused, NoCodeStaysValid) {
  env->set("TOLVANE_OTP_LOG_CODES", "true");
  SharedLog log;
  EXPECT_EQ(forgot("ann@example.com").body, kNeutral);
  auto logged = log.waitFor("auth: password reset code for \"ann\" is ");
  ASSERT_TRUE(logged.has_value());
  auto failed = log.waitFor("auth: password reset email delivery failed: ");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("550"), std::string::npos) << *failed;
  const std::string code = logged->substr(std::string("auth: password reset code for \"ann\" is ").size(), 8);
  EXPECT_EQ(reset("ann@example.com", code, "new password").error(), kInvalidCode);
  EXPECT_TRUE(smtp->messages().empty());
}

// A mail server that takes connections and never says a word: the kernel
// completes each connection on the listening socket, and nobody accepts it.
// Closing the socket resets the connections still waiting.
class SilentMailServer {
 public:
  SilentMailServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent mail server: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentMailServer() { ::close(fd_); }
  SilentMailServer(const SilentMailServer&) = delete;
  SilentMailServer& operator=(const SilentMailServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class PasswordResetSilentServer : public PasswordResetFlow {
 protected:
  void SetUp() override {
    PasswordResetFlow::SetUp();
    silent = std::make_unique<SilentMailServer>();
    env->set("TOLVANE_SMTP_PORT", std::to_string(silent->port()));
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
  }
  std::unique_ptr<SilentMailServer> silent;
};

// The reply for a real account must not wait for its mail: a mail server
// that never answers would otherwise hold it, and the delay would tell a
// real address from an unknown one.
TEST_F(PasswordResetSilentServer, TheReplyDoesNotWaitForTheMail) {
  SharedLog log;
  const size_t pending = passwordResetChallenges().size();
  EXPECT_EQ(forgot("nobody@example.com").body, kNeutral);
  EXPECT_EQ(forgot("ann@example.com").body, kNeutral);
  // Answered while the mail still waits for the server's greeting: its code
  // stands and no failure has been logged.
  EXPECT_EQ(passwordResetChallenges().size(), pending + 1);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("auth: password reset email")) << line;

  // Once the server goes away the mail fails, and its code is withdrawn.
  silent.reset();
  ASSERT_TRUE(log.waitFor("auth: password reset email delivery failed: ").has_value());
  EXPECT_EQ(passwordResetChallenges().size(), pending);
}

}  // namespace
}  // namespace tolvane::testing
