/*
 * Exercises the mail code end to end against a test SMTP server that records commands and accepted
 * messages, plus tables for the pure helpers. A typical case points settingsFor at a fresh server,
 * sends, and then compares the returned error, the delivered message and the exact command
 * transcript. The transcript shows what the result alone cannot: whether traffic was encrypted,
 * whether credentials were sent, and how far a failed conversation got. The process-wide test
 * changes environment variables and reloads the configuration, so it must put both back before it
 * ends.
 */
#include "notify/mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "notify/mail_otp.h"
#include "support/smtp_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::SMTPSecurity;
using tolvane::testing::SMTPServer;
using tolvane::testing::SMTPServerOptions;

// The values follow the field order of SMTPConfig: host, port, user name, password, FromEmail. The
// last is empty, so From is the user name unless a test sets it.
SMTPConfig settingsFor(const SMTPServer& server, std::string host = {}) {
  return {host.empty() ? server.host() : host, server.port(), "mailer@example.com", "s3cret", ""};
}

// The commands the server saw, with " [tls]" marking encrypted ones.
std::vector<std::string> commands(const SMTPServer& server) {
  std::vector<std::string> out;
  for (const auto& c : server.transcript()) out.push_back(c.command + (c.tls ? " [tls]" : ""));
  return out;
}

std::string boundaryOf(const std::string& data) {
  std::smatch m;
  // The pattern also checks the boundary's format: the fixed prefix and exactly 32 lower-case hex
  // digits. Anything else gives an empty string, which the caller asserts against.
  static const std::regex re("boundary=\"(----=_Quendrill_[0-9a-f]{32})\"\r\n");
  if (!std::regex_search(data, m, re)) return {};
  return m[1];
}

// The expected MAIL command. The two parameters go with what the messages contain: 8-bit bodies,
// and UTF-8 in headers and addresses that is not encoded.
const std::string kMailFrom = "MAIL FROM:<mailer@example.com> BODY=8BITMIME SMTPUTF8";

TEST(SendSMTPMailHTMLWithCC, DeliversTheTwoPartMessageIntact) {
  SMTPServer server;
  SMTPConfig smtp = settingsFor(server);
  smtp.FromEmail = "Tolvane Ops – Café";
  // A padded upper-case copy of the To address, a blank, and two spellings of bob. After trimming
  // and de-duplication only bob is new, so with To there are two recipients.
  const std::vector<std::string> cc = {" ANN@example.com ", "", "bob@example.com", "Bob@Example.com"};
  // A lone "." line would end the data early if it were not stuffed.
  const std::string text = "line one\nline two\r\n.\nlone\rcr\n.leading dot";
  // The second line starts with a dot as well, so dot-stuffing is checked in both parts.
  const std::string html = "<p>x</p>\n<p>.y</p>";

  // CR and LF in the subject each become a space, hence the two spaces in the expected "Deploy
  // failed".
  auto sent = sendSMTPMailHTMLWithCC(smtp, "ann@example.com", cc, "Deploy\r\nfailed: é", text, html);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mailFrom, "mailer@example.com");
  EXPECT_EQ(got[0].rcptTo, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(got[0].authUser, "");  // the server offered no AUTH

  // The boundary is random, so it is read back from the message and woven into the expected text.
  std::string b = boundaryOf(got[0].data);
  ASSERT_FALSE(b.empty()) << got[0].data;
  // The Cc line keeps the stray spaces, the blank entry and both spellings of bob, although the
  // envelope above dropped them. The lone CR stays, while bare LFs have become CRLF.
  const std::string want =
      "From: =?utf-8?q?Tolvane_Ops_=E2=80=93_Caf=C3=A9?= <mailer@example.com>\r\n"
      "To: ann@example.com\r\n"
      "Cc:  ANN@example.com , , bob@example.com, Bob@Example.com\r\n"
      "Subject: Deploy  failed: é\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n"
      "\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "\r\n"
      "--" + b + "\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      "line one\r\nline two\r\n.\r\nlone\rcr\r\n.leading dot\r\n"
      "--" + b + "\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      "<p>x</p>\r\n<p>.y</p>\r\n"
      "--" + b + "--\r\n"
      "\r\n";
  // Comparing the whole message also catches an extra header, a changed order or a missing blank
  // line.
  EXPECT_EQ(got[0].data, want);

  EXPECT_EQ(commands(server), (std::vector<std::string>{"EHLO localhost", kMailFrom, "RCPT TO:<ann@example.com>",
                                                        "RCPT TO:<bob@example.com>", "DATA", "QUIT"}));
}

TEST(SendSMTPMail, DeliversPlainTextWithCRLFLineEnds) {
  SMTPServer server;
  // The body has bare LFs, a line holding a lone dot, and no line end at the close. It must arrive
  // with CRLFs, the dot intact and a final CRLF added.
  auto sent = sendSMTPMail(settingsFor(server), "ann@example.com", "Reset code", "Your code\nis 123\n.\nbye");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(got[0].data,
            "From: mailer@example.com\r\n"
            "To: ann@example.com\r\n"
            "Subject: Reset code\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Your code\r\nis 123\r\n.\r\nbye\r\n");
}

TEST(DeliverSMTPMessage, TLSAndAuthentication) {
  struct Case {
    std::string name;
    SMTPServerOptions server;
    std::string host;  // empty: the server's address
    bool implicitTLS = false;
    std::string password = "s3cret";
    std::string wantErr;
    std::string wantAuthUser;
    std::vector<std::string> wantCommands;
  };
  const std::string user = "mailer@example.com";
  const Case cases[] = {
      {"STARTTLS then AUTH PLAIN",
       {.security = SMTPSecurity::StartTLSRequired, .authUser = user, .authPassword = "s3cret"},
       "localhost", false, "s3cret", "", user,
       {"EHLO localhost", "STARTTLS", "EHLO localhost [tls]", "AUTH PLAIN [tls]", kMailFrom + " [tls]",
        "RCPT TO:<ann@example.com> [tls]", "DATA [tls]", "QUIT [tls]"}},
      {"implicit TLS",
       {.security = SMTPSecurity::ImplicitTLS, .authUser = user, .authPassword = "s3cret"},
       "localhost", true, "s3cret", "", user,
       {"EHLO localhost [tls]", "AUTH PLAIN [tls]", kMailFrom + " [tls]", "RCPT TO:<ann@example.com> [tls]",
        "DATA [tls]", "QUIT [tls]"}},
      {"wrong password",
       {.security = SMTPSecurity::StartTLS, .authUser = user, .authPassword = "s3cret"},
       "localhost", false, "wrong", "535 5.7.8 Authentication credentials invalid", "",
       {"EHLO localhost", "STARTTLS", "EHLO localhost [tls]", "AUTH PLAIN [tls]", "QUIT [tls]"}},
      {"clear-text AUTH to a loopback name",
       {.authUser = user, .authPassword = "s3cret", .authOverCleartext = true},
       "127.0.0.1", false, "s3cret", "", user,
       {"EHLO localhost", "AUTH PLAIN", kMailFrom, "RCPT TO:<ann@example.com>", "DATA", "QUIT"}},
      {"clear-text AUTH to any other host",
       {.host = "127.0.0.2", .authUser = user, .authPassword = "s3cret", .authOverCleartext = true},
       "", false, "s3cret", "unencrypted connection", "",
       {"EHLO localhost", "QUIT"}},
      {"no AUTH offered: no credentials sent",
       {.host = "127.0.0.2", .authUser = user, .authPassword = "s3cret"},
       "", false, "s3cret", "", "",
       {"EHLO localhost", kMailFrom, "RCPT TO:<ann@example.com>", "DATA", "QUIT"}},
      {"untrusted certificate",
       {.security = SMTPSecurity::StartTLS, .untrustedCertificate = true},
       "localhost", false, "s3cret", "tls: failed to verify certificate: unable to get local issuer certificate", "",
       {"EHLO localhost", "STARTTLS"}},
  };
  tolvane::testing::testCAFile();
  const std::vector<std::string> to = {"ann@example.com"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so transcripts and messages do not mix.
    SMTPServer server(c.server);
    SMTPConfig smtp = settingsFor(server, c.host);
    smtp.Password = c.password;
    // The TLS mode is passed in directly, since deriving it from the port would give implicit TLS
    // only on 465.
    auto sent = internal::deliverSMTPMessage(smtp, to, "Subject: hi\r\n\r\nbody\r\n", c.implicitTLS);
    auto got = server.messages();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(sent.has_value()) << sent.error().message();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].authUser, c.wantAuthUser);
      EXPECT_EQ(got[0].data, "Subject: hi\r\n\r\nbody\r\n");
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message(), c.wantErr);
      EXPECT_TRUE(got.empty());
    }
    // Checked for failures too. A wrong password is followed by QUIT, because the conversation was
    // already set up; a rejected certificate ends at STARTTLS, because until then a failure just
    // drops the connection.
    EXPECT_EQ(commands(server), c.wantCommands);
  }
}

TEST(DeliverSMTPMessageRecipients, RecipientRules) {
  struct Case {
    std::string name;
    std::vector<std::string> recipients;
    std::string wantErr;
    std::vector<std::string> wantRcpt;  // as delivered
    std::vector<std::string> wantCommands;
  };
  // In the first case four entries reduce to one key or to nothing, so Ann is sent once in her
  // first spelling, and bob follows. In the refusal case the good address is accepted, the bad one
  // gets a 550, the third is never tried and no DATA is sent. The quoting cases make sure that a
  // ">" inside a local part cannot close the address early and turn the rest into a RCPT
  // parameter. With blanks alone, MAIL has already gone out when the call gives up.
  const Case cases[] = {
      {"case and space duplicates collapse to the first, as written",
       {" Ann@Example.com ", "ann@example.com", "", "ANN@EXAMPLE.COM\t", "bob@example.com"},
       "",
       {"Ann@Example.com", "bob@example.com"},
       {"EHLO localhost", kMailFrom, "RCPT TO:<Ann@Example.com>", "RCPT TO:<bob@example.com>", "DATA", "QUIT"}},
      {"a refused recipient ends the call before any data",
       {"good@example.com", "bad@example.com", "other@example.com"},
       "550 5.1.1 <bad@example.com>: Recipient address rejected",
       {},
       {"EHLO localhost", kMailFrom, "RCPT TO:<good@example.com>", "RCPT TO:<bad@example.com>", "QUIT"}},
      {"a local part that needs quotes travels quoted, never as a bracket and a parameter",
       {"a>NOTIFY=x@example.com", "\"j r\"@example.com", "jos\xc3\xa9@example.com"},
       "",
       {"\"a>NOTIFY=x\"@example.com", "\"j r\"@example.com", "jos\xc3\xa9@example.com"},
       {"EHLO localhost", kMailFrom, "RCPT TO:<\"a>NOTIFY=x\"@example.com>", "RCPT TO:<\"j r\"@example.com>",
        "RCPT TO:<jos\xc3\xa9@example.com>", "DATA", "QUIT"}},
      {"an address given in its quoted form is quoted once on the wire",
       {"\"b>NOTIFY=SUCCESS\"@example.com"},
       "",
       {"\"b>NOTIFY=SUCCESS\"@example.com"},
       {"EHLO localhost", kMailFrom, "RCPT TO:<\"b>NOTIFY=SUCCESS\"@example.com>", "DATA", "QUIT"}},
      {"nobody to send to",
       {"", "  "},
       "email recipient is not configured",
       {},
       {"EHLO localhost", kMailFrom, "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs with the same refused address, but only the second one uses it.
    SMTPServer server({.refuseRecipients = {"bad@example.com"}});
    auto sent = deliverSMTPMessageRecipients(settingsFor(server), c.recipients, "Subject: x\r\n\r\ny\r\n");
    auto got = server.messages();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(sent.has_value()) << sent.error().message();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rcptTo, c.wantRcpt);
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message(), c.wantErr);
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(commands(server), c.wantCommands);
  }
}

// A line break in a header value would let the caller's data add headers
// (a Bcc, a second body); such sends are refused before any connection.
TEST(SendSMTPMail, RefusesHeaderValuesWithLineBreaks) {
  // One server serves all the cases, so the empty transcript at the end covers them together.
  SMTPServer server;
  SMTPConfig smtp = settingsFor(server);
  SMTPConfig badFrom = smtp;
  // With a user name set, this text would become a display name and might be encoded; the check on
  // the raw value has to catch it first.
  badFrom.FromEmail = "Ops\r\nBcc: spy@example.com";
  SMTPConfig badFromNoUser = badFrom;
  // Without a user name FromEmail is used as the header unchanged. These settings are also
  // incomplete, yet the header error is expected, which fixes the order: headers are checked
  // before the configuration is.
  badFromNoUser.Username = "";
  badFromNoUser.FromEmail = "ops@example.com\nBcc: spy@example.com";
  const std::vector<std::string> none;
  const std::vector<std::string> badCc = {"x@example.com\nBcc: spy@example.com"};
  struct Case {
    std::string name;
    std::function<base::Result<>()> send;
    std::string wantErr;
  };
  // There is no two-part Subject case, because that form folds line breaks to spaces instead of
  // refusing them. The lambdas capture by reference, and what they refer to lives until the end of
  // the test.
  const Case cases[] = {
      {"plain To", [&] { return sendSMTPMail(smtp, "a@example.com\r\nBcc: spy@example.com", "s", "b"); },
       "mail header To must not contain CR or LF"},
      {"plain Subject", [&] { return sendSMTPMail(smtp, "a@example.com", "Hi\r\nBcc: spy@example.com", "b"); },
       "mail header Subject must not contain CR or LF"},
      {"plain From", [&] { return sendSMTPMail(badFrom, "a@example.com", "s", "b"); },
       "mail header From must not contain CR or LF"},
      {"From used as it is", [&] { return sendSMTPMail(badFromNoUser, "a@example.com", "s", "b"); },
       "mail header From must not contain CR or LF"},
      {"two-part To",
       [&] { return sendSMTPMailHTMLWithCC(smtp, "a@example.com\nBcc: spy@example.com", none, "s", "t", "h"); },
       "mail header To must not contain CR or LF"},
      {"two-part Cc", [&] { return sendSMTPMailHTMLWithCC(smtp, "a@example.com", badCc, "s", "t", "h"); },
       "mail header Cc must not contain CR or LF"},
      {"two-part From", [&] { return sendSMTPMailHTMLWithCC(badFrom, "a@example.com", none, "s", "t", "h"); },
       "mail header From must not contain CR or LF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = c.send();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), c.wantErr);
  }
  // No command at all may have reached the server, not even an EHLO.
  EXPECT_TRUE(server.transcript().empty());
}

TEST(SMTPConfig, ConfiguredOnlyWhenComplete) {
  struct Case {
    SMTPConfig smtp;
    bool want;
  };
  // Each failing row spoils one field. The no-break space U+00A0 counts as blank, so trimming has
  // to know more than ASCII spaces.
  const Case cases[] = {
      {{"mail.example.com", 587, "u", "p", ""}, true},
      {{" \t", 587, "u", "p", ""}, false},
      {{"mail.example.com", 0, "u", "p", ""}, false},
      {{"mail.example.com", 587, "\u00a0", "p", ""}, false},
      {{"mail.example.com", 587, "u", " ", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smtp.Host + "|" + c.smtp.Username + "|" + c.smtp.Password);
    EXPECT_EQ(smtpConfigured(c.smtp), c.want);
    if (!c.want) {
      // No server is running for this; the settings are refused before anything is dialled.
      auto sent = sendSMTPMail(c.smtp, "a@example.com", "s", "b");
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message(), "smtp is not configured");
    }
  }
  EXPECT_TRUE(internal::smtpImplicitTLS(465));
  EXPECT_FALSE(internal::smtpImplicitTLS(587));
  EXPECT_FALSE(internal::smtpImplicitTLS(25));
}

TEST(SMTPFromHeader, Table) {
  struct Case {
    std::string username, from, want;
  };
  // Plain ASCII text is quoted, non-ASCII text becomes an encoded word, and a comma in it switches
  // the expected form from q to b. Something that already parses as an address, with or without a
  // display name, stays as written. With no user name there is no address to attach the text to,
  // so it too stays as it is.
  const Case cases[] = {
      {"mailer@example.com", "", "mailer@example.com"},
      {"mailer@example.com", "Ops Desk", "\"Ops Desk\" <mailer@example.com>"},
      {"mailer@example.com", "ops@example.com", "ops@example.com"},
      {"mailer@example.com", "Ops <ops@example.com>", "Ops <ops@example.com>"},
      {"mailer@example.com", "Café Ops", "=?utf-8?q?Caf=C3=A9_Ops?= <mailer@example.com>"},
      {"mailer@example.com", "Café, Ops", "=?utf-8?b?Q2Fmw6ksIE9wcw==?= <mailer@example.com>"},
      {"mailer", "Ops Desk", "\"Ops Desk\" <mailer@>"},
      {"", "Ops Desk", "Ops Desk"},
  };
  for (const auto& c : cases) {
    // Host, port and password are fillers; smtpFromHeader reads the user name and FromEmail alone.
    SMTPConfig smtp{"h", 25, c.username, "p", c.from};
    EXPECT_EQ(smtpFromHeader(smtp), c.want) << c.username << " / " << c.from;
  }
}

TEST(NormalizeCRLF, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Existing CRLFs must not be doubled, so running the function twice changes nothing more. Only a
  // CR directly before an LF is merged: "a\rb" and the first CR of "a\r\r\n" are kept.
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\r\nb"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb", "a\rb"},
      {"a\r\r\n", "a\r\r\n"},
      {"\n\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failure shows which line ends differ.
    EXPECT_EQ(normalizeCRLF(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
  }
}

// Sets environment variables for one scope, restoring the old values after.
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so no other thread should be reading it while a
  // scope opens or closes. The names must be distinct: a repeated one would be saved with the
  // value just set here.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      saved_.emplace_back(k, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set, which is different from set to an empty
  // string; the destructor unsets the first and restores the second.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What the features call: the hooks and the short forms read the settings
// the process loaded at start-up.
TEST(ProcessWideSettings, HooksAndShortFormsUseTheLoadedConfiguration) {
  // Declared outside the inner scope, so it still holds the messages after the environment is
  // restored.
  SMTPServer server;
  {
    ScopedEnv env({{"TOLVANE_SMTP_HOST", server.host()},
                   {"TOLVANE_SMTP_PORT", std::to_string(server.port())},
                   {"TOLVANE_SMTP_USERNAME", "mailer@example.com"},
                   {"TOLVANE_SMTP_PASSWORD", "s3cret"},
                   {"TOLVANE_SMTP_FROM_EMAIL", "Ops Desk"},
                   {"TOLVANE_APP_NAME", "Tolvane"}});
    // The variables have no effect until this call loads them into the process-wide configuration.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    EXPECT_TRUE(smtpConfigured());
    EXPECT_EQ(smtpFromHeader(), "\"Ops Desk\" <mailer@example.com>");
    // The order of the five sends fixes the indices checked at the end: task, report, deploy,
    // reset, code.
    ASSERT_TRUE(taskNotificationMailHook("task@example.com", "Task", "t", "h").has_value());
    ASSERT_TRUE(dailyReportMailHook("report@example.com", "Report", "t", "h").has_value());
    const std::vector<std::string> cc = {"lead@example.com"};
    ASSERT_TRUE(autoDeployMailHook("dev@example.com", cc, "Deploy", "t", "h").has_value());
    ASSERT_TRUE(sendSMTPMail("reset@example.com", "Reset", "code").has_value());
    ASSERT_TRUE(sendOTPEmail("otp@example.com", "ann", "123456", "").has_value());
  }
  // ScopedEnv has restored the variables by now, and this second load brings the configuration
  // back in line for later tests. The check below expects the outer environment to hold no
  // complete SMTP settings.
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  EXPECT_FALSE(smtpConfigured());
  // The same hook that worked above now fails, which shows that it looks the settings up on each
  // call.
  auto unconfigured = taskNotificationMailHook("task@example.com", "Task", "t", "h");
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().message(), "smtp is not configured");

  auto got = server.messages();
  // Three hooks, the reset mail and the code mail; the send without settings must not have added a
  // sixth.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"task@example.com"});
  EXPECT_EQ(got[1].rcptTo, std::vector<std::string>{"report@example.com"});
  EXPECT_EQ(got[2].rcptTo, (std::vector<std::string>{"dev@example.com", "lead@example.com"}));
  // The leading CRLF ties the match to the start of a header line.
  EXPECT_NE(got[2].data.find("\r\nCc: lead@example.com\r\n"), std::string::npos);
  EXPECT_EQ(got[3].rcptTo, std::vector<std::string>{"reset@example.com"});
  EXPECT_EQ(got[4].rcptTo, std::vector<std::string>{"otp@example.com"});
  EXPECT_NE(got[4].data.find("\r\nSubject: Tolvane verification code: 123456\r\n"), std::string::npos);
  EXPECT_NE(got[4].data.find("It expires in 5 minutes."), std::string::npos);  // the default lifetime
}

TEST(SendOTPEmail, SubjectAndBodies) {
  struct Case {
    std::string appName;
    base::Duration lifetime;
    std::string wantSubject, wantExpiry;
  };
  // The first row needs trimming and keeps its ampersand, since a subject is not HTML. The second
  // has a blank name and a zero lifetime, so both defaults apply.
  const Case cases[] = {
      {"  Tolvane & Co  ", 90s, "Subject: Tolvane & Co verification code: 123456\r\n", "It expires in 1 min 30 sec."},
      {" ", 0s, "Subject: Quendrill Manager verification code: 123456\r\n", "It expires in 5 minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    SMTPServer server;
    AppConfig app;
    app.AppName = c.appName;
    // The spaces must be gone in the mail, where the address is expected between single spaces.
    app.AdminEmail = " admin@example.com ";
    app.SMTP = settingsFor(server);
    auto sent = sendOTPEmail(app, c.lifetime, "ann@example.com", "ann", "123456", "192.0.2.7");
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    const std::string& data = got[0].data;
    EXPECT_NE(data.find(c.wantSubject), std::string::npos) << data;
    EXPECT_NE(data.find(c.wantExpiry), std::string::npos);
    // The template ends its lines with LF; the CRLFs here show that the text part went through
    // normalizeCRLF.
    EXPECT_NE(data.find("\r\n    123456\r\n"), std::string::npos);
    EXPECT_NE(data.find("IP address: 192.0.2.7\r\n"), std::string::npos);
    EXPECT_NE(data.find(" and let admin@example.com know"), std::string::npos);
    EXPECT_NE(data.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
  }
}

TEST(HumanizeDuration, Table) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  // 1999 ms is cut to one second, not rounded to two, and 61 minutes are not turned into hours.
  const Case cases[] = {
      {5min, "5 minutes"}, {1min, "1 minute"},        {90s, "1 min 30 sec"}, {45s, "45 seconds"},
      {1s, "1 seconds"},   {1999ms, "1 seconds"},      {0s, "0 seconds"},     {61min + 1s, "61 min 1 sec"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanizeDuration(c.d), c.want);
}

TEST(FormatOTPRequestTime, DayWithoutLeadingZeroAndZoneAbbreviation) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 stand for March 2026.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_zone = "UTC";
  EXPECT_EQ(internal::formatOTPRequestTime(t), "7 Mar 2026, 09:05 UTC");
  // A two-digit day and the last valid month index, 11, which must still find its name in the
  // table.
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_zone = "CET";
  EXPECT_EQ(internal::formatOTPRequestTime(t), "31 Dec 2026, 23:59 CET");
}

}  // namespace
}  // namespace tolvane
