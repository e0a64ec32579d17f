// SMS providers: the choice made from the settings, the requests sent to a
// loopback server standing in for Twilio and for a JSON gateway, the log
// provider, and the digest of error replies.
#include "notify/sms.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto/crypto.h"
#include "notify/sms_test_support.h"
#include "support/loopback_http_server.h"

namespace tolvane {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

using test::SMSEnv;

// What a loopback server saw, for the test thread to read.
struct Seen {
  // The server's handler writes while the test thread reads, so add, last and size each take this
  // lock for their whole body.
  std::mutex mu;
  std::vector<LoopbackRequest> requests;
  void add(const LoopbackRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy, which stays valid after the lock is released and after later requests arrive.
  // With nothing recorded it gives a default request, so a comparison fails in the ordinary way
  // instead of calling back() on an empty vector, which is undefined.
  LoopbackRequest last() {
    std::lock_guard lock(mu);
    return requests.empty() ? LoopbackRequest{} : requests.back();
  }
  size_t size() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// Each row names either a provider or an error. The row's settings are applied over a cleared SMS
// environment, so values in the developer's own shell cannot change the outcome.
TEST(ResolveSMSProvider, ChoosesFromTheSettings) {
  const std::string twilioNeeds =
      "twilio SMS provider needs TOLVANE_SMS_TWILIO_ACCOUNT_SID, TOLVANE_SMS_TWILIO_AUTH_TOKEN and TOLVANE_SMS_FROM";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // A non-empty name is what selects the success checks in the loop below; rows that expect an
    // error must leave it empty.
    std::string wantName;   // the provider's name when one is made
    std::string wantError;  // else the error ("" with wantOff)
    bool wantOff = false;
  };
  const std::map<std::string, std::string> twilio = {{"TOLVANE_SMS_TWILIO_ACCOUNT_SID", "AC1"},
                                                     {"TOLVANE_SMS_TWILIO_AUTH_TOKEN", "tok"},
                                                     {"TOLVANE_SMS_FROM", "+15550001111"}};
  // Takes the base map by value, so the shared twilio settings stay intact for the next row.
  // Entries in `more` overwrite those of the base: the row without a sender replaces
  // "+15550001111" with two blanks.
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
  };
  const Case cases[] = {
      {"unset", {}, "", "", true},
      {"empty", {{"TOLVANE_SMS_PROVIDER", ""}}, "", "", true},
      {"off", {{"TOLVANE_SMS_PROVIDER", "off"}}, "", "", true},
      {"none", {{"TOLVANE_SMS_PROVIDER", "none"}}, "", "", true},
      {"disabled in capitals", {{"TOLVANE_SMS_PROVIDER", " DISABLED "}}, "", "", true},
      {"log", {{"TOLVANE_SMS_PROVIDER", "log"}}, "log", ""},
      {"legacy name", {{"QUENDRILL_SMS_PROVIDER", "Log"}}, "log", ""},
      {"twilio in capitals with blanks", with(twilio, {{"TOLVANE_SMS_PROVIDER", " Twilio "}}), "twilio", ""},
      {"twilio without a sender",
       with(twilio, {{"TOLVANE_SMS_PROVIDER", "twilio"}, {"TOLVANE_SMS_FROM", "  "}}), "", twilioNeeds},
      {"twilio without a token",
       with(twilio, {{"TOLVANE_SMS_PROVIDER", "twilio"}, {"TOLVANE_SMS_TWILIO_AUTH_TOKEN", ""}}), "", twilioNeeds},
      {"gateway", {{"TOLVANE_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", "HTTPS://gw.example.com/send"}}, "http",
       ""},
      {"gateway without a URL", {{"TOLVANE_SMS_PROVIDER", "http"}}, "", "http SMS provider needs TOLVANE_SMS_HTTP_URL"},
      {"gateway over ftp",
       {{"TOLVANE_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", "ftp://x/y"}},
       "",
       "TOLVANE_SMS_HTTP_URL \"ftp://x/y\" is not a valid http(s) URL"},
      {"gateway without a host",
       {{"TOLVANE_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", "http:///send"}},
       "",
       "TOLVANE_SMS_HTTP_URL \"http:///send\" is not a valid http(s) URL"},
      {"gateway URL that does not parse",
       {{"TOLVANE_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", "http://gw example/send"}},
       "",
       "TOLVANE_SMS_HTTP_URL \"http://gw example/send\" is not a valid http(s) URL"},
      {"unknown", {{"TOLVANE_SMS_PROVIDER", "sms"}}, "", "unknown TOLVANE_SMS_PROVIDER \"sms\" (want twilio, http, log, or disabled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of these two objects matters. SMSEnv first unsets the settings under both
    // prefixes, then `set` adds the row's values. They are destroyed in reverse, so the row's
    // values go first and the surrounding environment comes back last.
    SMSEnv env;
    ScopedEnv set;
    for (const auto& [k, v] : c.env) set.set(k, v);
    auto provider = resolveSMSProvider();
    // Checked for every row, failures included: a faulty configuration must count as not
    // configured, just as a switched-off one does.
    EXPECT_EQ(smsConfigured(), provider.has_value());
    if (!c.wantName.empty()) {
      ASSERT_TRUE(provider.has_value()) << provider.error().message();
      EXPECT_EQ((*provider)->Name(), c.wantName);
      continue;
    }
    ASSERT_FALSE(provider.has_value());
    // The kind is compared as well as the text. Senders treat errNoSMSProvider as a skipped
    // message, so a wrong setting that carried this kind would be silently skipped instead of
    // reported as a failure.
    EXPECT_EQ(provider.error().isOrWraps(errNoSMSProvider), c.wantOff);
    EXPECT_EQ(provider.error().message(),
              c.wantOff ? "no SMS provider configured (set TOLVANE_SMS_PROVIDER)" : c.wantError);
  }
}

TEST(ResolveSMSProvider, TwilioBaseURL) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to an empty value; the two are separate
    // rows.
    std::optional<std::string> setting;
    std::string want;
  } cases[] = {
      {std::nullopt, "https://api.twilio.com"},
      {"", "https://api.twilio.com"},
      {"http://127.0.0.1:9/twilio//", "http://127.0.0.1:9/twilio"},
  };
  for (const auto& c : cases) {
    SMSEnv env({{"TOLVANE_SMS_PROVIDER", "twilio"},
                {"TOLVANE_SMS_TWILIO_ACCOUNT_SID", "AC1"},
                {"TOLVANE_SMS_TWILIO_AUTH_TOKEN", "tok"},
                {"TOLVANE_SMS_FROM", "+15550001111"},
                {"TOLVANE_SMS_TWILIO_BASE_URL", c.setting}});
    auto provider = resolveSMSProvider();
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    // The smsProvider interface exposes only Name and Send, so reading baseURL needs the concrete
    // type. The cast gives null for another provider, and the assertion after it stops the test
    // before the pointer is used.
    auto* twilio = dynamic_cast<twilioSMSProvider*>(provider->get());
    ASSERT_NE(twilio, nullptr);
    EXPECT_EQ(twilio->baseURL, c.want);
  }
}

// One server answers both sends and picks its reply from the recipient in the form, so a single
// provider object is seen to succeed and then to report a refusal.
TEST(TwilioSMSProvider, PostsTheFormAndReportsRefusals) {
  Seen seen;
  auto server = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const base::Context&) {
    seen.add(req);
    // The body is searched in its encoded form, where the "+" of a phone number is written "%2B".
    if (req.body.find("To=%2B15550009999") != std::string::npos) {
      res.status = 400;
      // The reply has two lines so that the expected error below can show that only the first one
      // reaches the digest.
      res.body = "{\"code\":21211,\"message\":\"The 'To' number is not valid.\"}\n{\"more\":true}";
      return;
    }
    res.status = 201;
    res.body = "{\"sid\":\"SM1\"}";
  });
  // The base URL as an operator may write it, with a trailing "/"; the
  // account identifier is one path segment whatever it holds.
  SMSEnv env({{"TOLVANE_SMS_PROVIDER", "twilio"},
              {"TOLVANE_SMS_TWILIO_ACCOUNT_SID", "AC12/3 4"},
              {"TOLVANE_SMS_TWILIO_AUTH_TOKEN", "s3cret"},
              {"TOLVANE_SMS_FROM", "+15550001111"},
              {"TOLVANE_SMS_TWILIO_BASE_URL", server->url("/")}});
  auto provider = resolveSMSProvider();
  ASSERT_TRUE(provider.has_value()) << provider.error().message();

  auto sent = (*provider)->Send(base::Context::background(), "+15550002222", "hello world");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // Copied before the second send, after which last() would return the refused request instead.
  LoopbackRequest req = seen.last();
  EXPECT_EQ(req.method, "POST");
  // The slash and the blank in the account identifier arrive as "%2F" and "%20". A bare slash
  // would split "AC12/3 4" into two path segments and address another resource.
  EXPECT_EQ(req.target, "/2010-04-01/Accounts/AC12%2F3%204/Messages.json");
  // An exact comparison, so the order of the fields counts too. Form encoding writes a blank as
  // "+", which is why a real plus sign has to be sent as "%2B".
  EXPECT_EQ(req.body, "Body=hello+world&From=%2B15550001111&To=%2B15550002222");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  // The credentials use the account identifier as configured, not the escaped form that stands in
  // the path.
  EXPECT_EQ(req.header("Authorization"), "Basic " + base::crypto::base64Encode("AC12/3 4:s3cret"));

  auto refused = (*provider)->Send(base::Context::background(), "+15550009999", "hello");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "twilio returned 400 Bad Request: {\"code\":21211,\"message\":\"The 'To' number is not valid.\"}");
}

TEST(HTTPSMSProvider, GatewayRequestsAndReplies) {
  // A first line cut by the 200-byte digest inside a two-byte character.
  const std::string longLine = "<!DOCTYPE html>" + std::string(184, 'x') + "\xc3\xa9" + std::string(50, 'y');
  // The first line starts with 15 + 184 = 199 bytes of ASCII, so the two-byte character fills
  // bytes 200 and 201. The digest drops it whole and keeps 199 bytes before the "…".
  const std::string page = longLine + "\n<html>\n<body>Bad gateway</body>\n</html>\n";
  const std::string huge = std::string(5000, ' ') + "the first line comes too late";
  struct Case {
    std::string name;
    std::string token;
    std::string from;
    int status;
    std::string replyBody;
    std::string wantError;  // "" for success
  };
  const Case cases[] = {
      {"204 with a token", "tok-1", "ops", 204, "", ""},
      {"200 without a token or sender", "", "", 200, "{\"ok\":true}", ""},
      {"a huge success reply", "", "ops", 200, std::string(1 << 20, 'z'), ""},
      {"502 with a long page", "", "ops", 502, page,
       "sms gateway returned 502 Bad Gateway: <!DOCTYPE html>" + std::string(184, 'x') + "\u2026"},
      {"500 with an empty body", "", "ops", 500, "",
       "sms gateway returned 500 Internal Server Error: (empty response)"},
      // Only the first 4096 bytes are read: here, blanks alone.
      {"500 with a huge body", "", "ops", 500, huge,
       "sms gateway returned 500 Internal Server Error: (empty response)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and server for each case let the count below start from zero. The recorder is
    // declared before the server, so it outlives the handler that refers to it.
    Seen seen;
    auto server = LoopbackHttpServer::startTcp([&](const LoopbackRequest& req, LoopbackResponse& res, const base::Context&) {
      seen.add(req);
      res.status = c.status;
      res.body = c.replyBody;
    });
    SMSEnv env({{"TOLVANE_SMS_PROVIDER", "http"},
                {"TOLVANE_SMS_HTTP_URL", server->url("/v1/send?via=console")},
                {"TOLVANE_SMS_HTTP_TOKEN", c.token},
                {"TOLVANE_SMS_FROM", c.from}});
    auto provider = resolveSMSProvider();
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    auto sent = (*provider)->Send(base::Context::background(), "+15550002222", "a < b & c");
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(sent.has_value()) << sent.error().message();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message(), c.wantError);
    }
    // Exactly one request, for the 500 and 502 replies as well: Send makes a single attempt and
    // leaves any repetition to its caller.
    ASSERT_EQ(seen.size(), 1u);
    LoopbackRequest req = seen.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/send?via=console");
    EXPECT_EQ(req.body, "{\"from\":\"" + c.from + "\",\"message\":\"a \\u003c b \\u0026 c\",\"to\":\"+15550002222\"}");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    // Without a token the header has to be missing altogether, not present with an empty bearer
    // value.
    EXPECT_EQ(req.hasHeader("Authorization"), !c.token.empty());
    if (!c.token.empty()) {
      EXPECT_EQ(req.header("Authorization"), "Bearer " + c.token);
    }
  }
}

TEST(HTTPSMSProvider, TokenThatWouldAddHeadersIsNeverSent) {
  Seen seen;
  auto server = LoopbackHttpServer::startTcp(
      [&](const LoopbackRequest& req, LoopbackResponse&, const base::Context&) { seen.add(req); });
  // Settings are trimmed, so the break sits inside the value.
  SMSEnv env({{"TOLVANE_SMS_PROVIDER", "http"},
              {"TOLVANE_SMS_HTTP_URL", server->url("/send")},
              {"TOLVANE_SMS_HTTP_TOKEN", "tok\r\nX-Admin: yes"}});
  auto provider = resolveSMSProvider();
  // Resolving accepts this token; the header value is first checked when Send builds the request.
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  auto sent = (*provider)->Send(base::Context::background(), "+15550002222", "hi");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "build sms gateway request: invalid header field value for \"Authorization\"");
  // The refusal has to come before anything goes out, so the server must not have seen even a
  // request without the header.
  EXPECT_EQ(server->requestCount(), 0);
}

TEST(HTTPSMSProvider, UnreachableGatewayAndEndedContext) {
  // A port that was free a moment ago: nothing listens there.
  std::string url;
  {
    auto gone = LoopbackHttpServer::startTcp([](const LoopbackRequest&, LoopbackResponse&, const base::Context&) {});
    // The address is copied out because the server ends with this block, which is what leaves the
    // port without a listener.
    url = gone->url("/send");
  }
  SMSEnv env({{"TOLVANE_SMS_PROVIDER", "http"}, {"TOLVANE_SMS_HTTP_URL", url}});
  auto provider = resolveSMSProvider();
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  auto refused = (*provider)->Send(base::Context::background(), "+15550002222", "hi");
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, since the rest is the connection error and its wording depends on
  // the system.
  EXPECT_TRUE(refused.error().message().starts_with("sms gateway request failed: Post \"" + url + "\": "))
      << refused.error().message();

  auto [ended, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto cancelled = (*provider)->Send(ended, "+15550002222", "hi");
  ASSERT_FALSE(cancelled.has_value());
  // The address refuses connections as well, so checking the kind shows that the ended context is
  // what gets reported, and that it can still be recognised inside the wrapped error.
  EXPECT_TRUE(cancelled.error().isOrWraps(base::errContextCanceled)) << cancelled.error().message();
}

TEST(LogSMSProvider, WritesTheMessageQuoted) {
  SMSEnv env({{"TOLVANE_SMS_PROVIDER", "log"}});
  auto provider = resolveSMSProvider();
  ASSERT_TRUE(provider.has_value());
  // Capturing starts after the provider is resolved, and the whole list is compared, so Send must
  // write exactly one line. The line feed in the message appears as a backslash and an "n", which
  // keeps the entry on one line.
  LogCapture log;
  ASSERT_TRUE((*provider)->Send(base::Context::background(), "+15550002222", "two\nlines").has_value());
  EXPECT_EQ(log.lines, std::vector<std::string>{"sms(log): to=+15550002222 message=\"two\\nlines\""});
}

TEST(GatewayErrorSummary, OneLineOfAtMost200Bytes) {
  const std::string a200(200, 'a');
  // The rows sit around the limit: 200 bytes pass unchanged, 201 are cut. With 199 letters the
  // two-byte character would end at byte 201 and is dropped; with 198 it ends at byte 200 and
  // stays. The "…" comes on top of the 200 bytes. Trimming happens before the cut at the line
  // break, so a leading break does not produce an empty digest.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "(empty response)"},
      {" \r\n\t ", "(empty response)"},
      {"  Service unavailable  ", "Service unavailable"},
      {"first line\nsecond line", "first line"},
      {"\r\n<html>\r\n<body>oops</body>", "<html>"},
      {a200, a200},
      {a200 + "b", a200 + "\u2026"},
      {std::string(199, 'a') + "\xc3\xa9" + "tail", std::string(199, 'a') + "\u2026"},
      {std::string(198, 'a') + "\xc3\xa9" + "tail", std::string(198, 'a') + "\xc3\xa9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayErrorSummary(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace tolvane
