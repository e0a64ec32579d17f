/*
 * Checks the handlers that show a caller's public address and open an RDS security group to it,
 * from address parsing down to the signed EC2 request. RDSWhitelistTest swaps the AWS call for a
 * recording function, so refusals, password limits and log lines are tested without a network.
 * FakeEC2Test puts the real client back and leads it through a local proxy to a TLS server that
 * recomputes its signature. The user snapshot, failure counter, authorizer and environment belong
 * to the process, so SetUp fills them and TearDown must put them back before the next test.
 */
#include "cloud/rds_whitelist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "access/password_hashing.h"
#include "access/user_snapshot.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/recorder.h"
#include "base/http/url.h"
#include "base/sched/test_support.h"
#include "base/text/strings.h"
#include "server/server_test_support.h"
#include "store/store_test_support.h"
#include "support/connect_proxy.h"
#include "support/executable.h"
#include "support/loopback_http_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// One table covers two kinds of refusal: text that is no address at all, and a well-formed address
// outside the public ranges. Accepted input comes back in canonical form: blanks trimmed,
// IPv4-mapped IPv6 unwrapped to plain IPv4, and IPv6 in lower case with zeros compressed.
TEST(RDSWhitelistAddress, PublicOnly) {
  struct Case {
    std::string in;
    std::string want;  // canonical address, or the error
  };
  const std::string notPublic = "a public IPv4 or IPv6 address is required";
  const Case cases[] = {
      {" 203.0.113.5 ", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"100.64.0.1", "100.64.0.1"},
      {"198.51.100.20", "198.51.100.20"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"10.1.2.3", notPublic},
      {"172.16.0.1", notPublic},
      {"172.31.255.1", notPublic},
      {"192.168.1.1", notPublic},
      {"127.0.0.1", notPublic},
      {"169.254.1.1", notPublic},
      {"0.0.0.0", notPublic},
      {"255.255.255.255", notPublic},
      {"224.0.0.1", notPublic},
      {"::1", notPublic},
      {"::", notPublic},
      {"fe80::1", notPublic},
      {"fd00::1", notPublic},
      {"ff02::1", notPublic},
      {"203.0.113", "invalid public IP address"},
      {"", "invalid public IP address"},
      {"example.com", "invalid public IP address"},
  };
  for (const auto& c : cases) {
    auto got = parseRequestIPAddress(c.in);
    // Value and error message are folded into one string, so a row that succeeds when it should
    // fail shows the address it returned.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
  EXPECT_TRUE(isWhitelistablePublicIP("172.32.0.1"));
}

// The password is right-pass for any user built here, stored as a legacy SHA-256 hash. A refusal
// of that password therefore comes from the account or the limiter, not from the hash.
User rdsUser(std::string name, bool flag, bool enabled = true) {
  User u;
  u.Username = std::move(name);
  u.Role = "developer";
  u.Enabled = enabled;
  u.AWSWhitelistEnabled = flag;
  u.PasswordHash = legacySHA256("right-pass");
  return u;
}

// The tests call the handlers directly with no router or login in front, so the user snapshot and
// the X-Username header stand for the signed-in account.
class RDSWhitelistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"TOLVANE_AWS_DEFAULT_REGION", "AWS_REGION", "AWS_DEFAULT_REGION", "TOLVANE_AWS_RDS_SECURITY_GROUP_ID",
          "TOLVANE_AWS_RDS_DATABASE_PORT", "TOLVANE_AWS_ACCESS_KEY_ID", "TOLVANE_AWS_SECRET_ACCESS_KEY",
          "TOLVANE_AWS_SESSION_TOKEN", "TOLVANE_TRUST_PROXY_HEADERS", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_EC2",
          "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "HTTPS_PROXY",
          "https_proxy", "NO_PROXY", "no_proxy", "QUENDRILL_AWS_DEFAULT_REGION"}) {
      // nullopt removes the variable, which differs from setting it to an empty string: an empty
      // region still hides AWS_REGION. Clearing them keeps the settings of the machine running the
      // tests out of the results.
      env_.set(name, std::nullopt);
    }
    // Nothing creates this file in SetUp, so a developer's own shared credentials cannot be picked
    // up.
    env_.set("AWS_SHARED_CREDENTIALS_FILE", dir_.path() + "/no-credentials");
    env_.set("TOLVANE_AWS_DEFAULT_REGION", "us-east-1");
    env_.set("TOLVANE_AWS_RDS_SECURITY_GROUP_ID", "sg-0123456789abcdef0");
    // alice may whitelist, bob lacks the flag and carol is disabled. The 300-letter name is there
    // for the description cut in FakeEC2Test.
    replaceUserSnapshot({rdsUser("alice", true), rdsUser("bob", false), rdsUser("carol", true, false),
                         rdsUser(std::string(300, 'z'), true)});
    // The result false means the rule was newly added, and the handler reports it as
    // already_exists. A non-empty authorizeError_ makes the call fail instead.
    setRDSIngressAuthorizer([this](const base::Context&, std::string_view address, std::string_view user,
                                   const rdsWhitelistConfig& config) -> base::Result<bool> {
      // The parallel test posts from several threads, so the call list needs the lock.
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(user) + "@" + std::string(address) + ":" + std::to_string(config.DatabasePort));
      if (!authorizeError_.empty()) return base::fail(authorizeError_);
      return false;
    });
  }
  void TearDown() override {
    // An empty function brings back the real EC2 client. The installed lambda captures this, so it
    // must be gone before the fixture is destroyed.
    setRDSIngressAuthorizer({});
    replaceUserSnapshot({});
    // Forget every failure the test recorded.
    rdsReauthFailures().setClockForTesting([] { return std::chrono::system_clock::now() + 24h; });
    (void)rdsReauthFailures().sweep();
    // The counter outlives the test, and a clock left a day ahead would upset the timing of the
    // next one.
    rdsReauthFailures().setClockForTesting({});
  }

  struct Reply {
    int status;
    nlohmann::json body;
    std::string retryAfter;
  };
  // The default remote address is private, and such a caller may name any public address. Tests
  // about the caller's own address pass another remote.
  static Reply post(std::string_view user, std::string body, std::string remote = "10.0.0.9:5555") {
    auto req = base::http::newRequest("POST", "/api/account/rds/whitelist-ip", std::move(body));
    req.headers().set("X-Username", user);
    req.setRemoteAddr(std::move(remote));
    base::http::ResponseRecorder rec;
    whitelistRDSIPAddress(rec, req);
    // With exceptions turned off, a body that is not JSON gives a discarded value, so the test
    // fails on its expectations rather than by a throw.
    return {rec.status(), nlohmann::json::parse(rec.body(), nullptr, false),
            std::string(rec.headers().get("Retry-After"))};
  }
  static std::string body(std::string_view password, std::string_view ip = "203.0.113.5") {
    return nlohmann::json{{"password", password}, {"ip_address", ip}}.dump();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  testing::TempDir dir_;
  ScopedEnv env_;
  // Guards calls_ here, and seen_ and mode_ in FakeEC2Test, where the server's handler uses them.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string authorizeError_;
};

// The endpoint answers 200 even when it finds no address; the caller has to look at success in the
// body.
TEST_F(RDSWhitelistTest, PublicAddressOfTheCaller) {
  auto call = [](std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = base::http::newRequest("GET", "/api/account/public-ip");
    req.setRemoteAddr(std::move(remote));
    for (const auto& [k, v] : headers) req.headers().set(k, v);
    base::http::ResponseRecorder rec;
    accountPublicIPAddress(rec, req);
    EXPECT_EQ(rec.status(), 200);
    return nlohmann::json::parse(rec.body());
  };
  auto loopback = call("127.0.0.1:4000");
  EXPECT_EQ(loopback["success"], false);
  EXPECT_EQ(loopback["error"], "Public IP address is unavailable from the connection or trusted proxy headers");
  EXPECT_EQ(call("127.0.0.1:4000", {{"X-Real-IP", "203.0.113.5"}})["success"], false);  // not trusted
  // The setting is read per request, so the same header that was ignored one call earlier now
  // counts.
  env_.set("TOLVANE_TRUST_PROXY_HEADERS", "true");
  auto proxied = call("127.0.0.1:4000", {{"X-Real-IP", "203.0.113.5"}});
  EXPECT_EQ(proxied["success"], true);
  EXPECT_EQ(proxied["data"]["ip_address"], "203.0.113.5");
  // Header support is still on, but this request carries no header, so the connection's address is
  // used, with brackets, port and IPv4 mapping removed.
  EXPECT_EQ(call("[::ffff:198.51.100.3]:9")["data"]["ip_address"], "198.51.100.3");
}

// Rows go from body checks through account checks to configuration. Some carry two faults to pin
// the order: the private address comes with the wrong password "x" yet gets the address error, and
// the bad port without a region gives 500, not 503.
TEST_F(RDSWhitelistTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::string user;
    std::string body;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int status;
    std::string error;
    // Last, with a default, so that a row leaves it out unless the caller's own address matters.
    std::string remote = "10.0.0.9:5555";
  };
  const std::vector<Case> cases = {
      {"not JSON", "alice", "{", {}, 400, "Invalid request body"},
      {"unknown key", "alice", R"({"password":"x","ip_address":"203.0.113.5","port":1})", {}, 400,
       "Invalid request body"},
      {"oversized", "alice", body(std::string(16400, 'p')), {}, 400, "Invalid request body"},
      {"no password", "alice", body(""), {}, 400, "Password is required"},
      {"bad address", "alice", body("x", "nope"), {}, 400, "invalid public IP address"},
      {"private address", "alice", body("x", "192.168.1.1"), {}, 400, "a public IPv4 or IPv6 address is required"},
      {"another public caller", "alice", body("right-pass"), {}, 403,
       "Public IP does not match the current connection", "198.51.100.7:4444"},
      {"no such user", "nobody", body("right-pass"), {}, 403, "Account verification failed"},
      {"disabled user", "carol", body("right-pass"), {}, 403, "Account verification failed"},
      {"user name differs in case", "Alice", body("right-pass"), {}, 403, "Account verification failed"},
      {"flag off", "bob", body("right-pass"), {}, 403, "AWS whitelist access is disabled for this account"},
      {"wrong password", "alice", body("wrong"), {}, 403, "Password verification failed"},
      {"no region", "alice", body("right-pass"), {{"TOLVANE_AWS_DEFAULT_REGION", std::nullopt}}, 503,
       "AWS RDS whitelist is not configured"},
      {"empty region hides AWS_REGION", "alice", body("right-pass"),
       {{"TOLVANE_AWS_DEFAULT_REGION", ""}, {"AWS_REGION", "us-east-1"}}, 503, "AWS RDS whitelist is not configured"},
      {"bad group", "alice", body("right-pass"), {{"TOLVANE_AWS_RDS_SECURITY_GROUP_ID", "sg-xyz"}}, 503,
       "AWS RDS whitelist is not configured"},
      {"bad port even without region", "alice", body("right-pass"),
       {{"TOLVANE_AWS_RDS_DATABASE_PORT", "70000"}, {"TOLVANE_AWS_DEFAULT_REGION", std::nullopt}}, 500,
       "AWS RDS whitelist configuration is invalid"},
      {"one key only", "alice", body("right-pass"), {{"TOLVANE_AWS_ACCESS_KEY_ID", "AKIA"}}, 500,
       "AWS RDS whitelist configuration is invalid"},
  };
  for (const auto& c : cases) {
    // Lives for one row, so its changes are undone before the next row and SetUp's values hold
    // again.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto r = post(c.user, c.body, c.remote);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body["success"], false) << c.name;
    EXPECT_EQ(r.body["message"], "") << c.name;
    EXPECT_EQ(r.body["error"], c.error) << c.name;
  }
  // No refused row may reach AWS, not even those that fail on configuration after the password was
  // accepted.
  EXPECT_TRUE(calls().empty());

  // Any caller seen from a private network may name a public address; a
  // public caller its own.
  auto own = post("alice", body("right-pass", "198.51.100.7"), "198.51.100.7:4444");
  // Same caller as in the mismatch row, but now the requested address equals the connection's, so
  // it passes.
  EXPECT_EQ(own.status, 200);
  authorizeError_ = "authorize security group ingress: denied";
  LogCapture log;
  auto failed = post("alice", body("right-pass"));
  EXPECT_EQ(failed.status, 502);
  // The client gets a general message, while the cause from AWS goes to the log alone.
  EXPECT_EQ(failed.body["error"], "Unable to update AWS RDS inbound access");
  EXPECT_EQ(log.lines.back(), R"(RDS whitelist failed for user="alice" ip=203.0.113.5 group=sg-0123456789abcdef0: )"
                              "authorize security group ingress: denied");
  authorizeError_.clear();
  auto ok = post("alice", body("right-pass", " 2001:db8::7 "));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["message"], "Public IP added to AWS RDS inbound access");
  // With no port variable set, the port falls back to 3306. A single IPv6 address becomes a /128
  // range, and the blanks around it are gone from both fields.
  EXPECT_EQ(ok.body["data"], nlohmann::json::parse(
                                 R"({"ip_address":"2001:db8::7","cidr":"2001:db8::7/128","database_port":3306,"already_exists":false})"));
  EXPECT_EQ(log.lines.back(), R"(RDS whitelist success user="alice" ip=2001:db8::7/128 port=3306 existing=false)");
}

// Failures are counted per user name and requested address. The remote address stays the same
// throughout, so the separate counts below come from the address in the body.
TEST_F(RDSWhitelistTest, PasswordFailuresAreLimited) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("alice", body("wrong")).status, 403) << i;
  // The sixth try has the right password and is still refused, so the limit is checked before the
  // password. It also precedes the account lookup, which is case-sensitive and would have answered
  // 403 for this name.
  auto closed = post(" ALICE ", body("right-pass"));  // the key ignores case and blanks
  EXPECT_EQ(closed.status, 429);
  // The window is 10 minutes and the oldest failure is moments old, so nearly the full 600 seconds
  // remain, given as a whole number.
  EXPECT_EQ(closed.retryAfter, "600");
  EXPECT_EQ(closed.body["error"], "Too many password attempts. Try again later.");
  EXPECT_EQ(post("alice", body("right-pass")).status, 429);

  // Another address has its own count; a success clears it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("alice", body("wrong", "198.51.100.1")).status, 403);
  // Without the reset, four old failures plus one new one would reach five, and the second try of
  // the next loop would get 429. With it, five more wrong passwords are still checked and only the
  // sixth is refused.
  EXPECT_EQ(post("alice", body("right-pass", "198.51.100.1")).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("alice", body("wrong", "198.51.100.1")).status, 403);
  EXPECT_EQ(post("alice", body("wrong", "198.51.100.1")).status, 403);
  EXPECT_EQ(post("alice", body("wrong", "198.51.100.1")).status, 429);

  // Unknown users and accounts without the flag never count.
  for (int i = 0; i < 8; ++i) {
    // Eight rounds exceed the limit of five, so a 429 would show up here if these refusals were
    // counted.
    EXPECT_EQ(post("nobody", body("wrong")).status, 403);
    EXPECT_EQ(post("bob", body("wrong")).status, 403);
  }

  // Once the oldest failure is over 10 minutes old, one more attempt passes.
  const auto later = std::chrono::system_clock::now() + 10min + 1s;
  // The clock is fixed at 10 minutes and 1 second after the failures, which puts all five for the
  // first address outside the window. TearDown restores it.
  rdsReauthFailures().setClockForTesting([later] { return later; });
  EXPECT_EQ(post("alice", body("right-pass")).status, 200);
}

// Checks that counting and testing the limit cannot be split by other threads: if each thread read
// the count before any had recorded a failure, all twenty guesses would be checked.
TEST_F(RDSWhitelistTest, ParallelGuessesAreHeldToTheLimit) {
  constexpr int kGuesses = 20;
  // Sized up front so that each thread writes its own element; that needs no lock, and the joins
  // come before the reads.
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> threads;
  // Holds the threads back until all have been created, so that the posts overlap instead of
  // running one after another.
  base::sched::testing::Gate go;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      (void)go.wait();
      statuses[i] = post("alice", body("wrong-" + std::to_string(i))).status;
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  const auto checked = std::count(statuses.begin(), statuses.end(), 403);
  const auto refused = std::count(statuses.begin(), statuses.end(), 429);
  // An upper bound, since how many guesses get through before the rest are refused may depend on
  // timing.
  EXPECT_LE(checked, 5);
  EXPECT_EQ(checked + refused, kGuesses);
  // Five checked guesses close the account, so even the right password gets 429. With fewer there
  // is still room for one attempt, and it succeeds.
  EXPECT_EQ(post("alice", body("right-pass")).status, checked == 5 ? 429 : 200);
}

// ---- the real EC2 call, against a fake endpoint ----------------------------------

// Recomputes the signature of a received request with Debian's Perl signer
// over the headers it names as signed.
std::string perlAuthorization(const testing::LoopbackRequest& req, const std::string& access,
                              const std::string& secret) {
  // The script is passed with -e and its input arrives as JSON on stdin, so request bodies and
  // headers need no shell quoting. It prints no newline, which lets the output be compared
  // directly with the received header.
  const char* script = R"PERL(
use strict; use warnings;
use JSON::PP; use HTTP::Request; use AWS::Signature4;
local $/; my $in = decode_json(<STDIN>);
my $req = HTTP::Request->new($in->{method}, $in->{url});
for my $h (@{$in->{headers}}) { $req->push_header($h->[0] => $h->[1]); }
$req->content($in->{body});
AWS::Signature4->new(-access_key => $in->{access}, -secret_key => $in->{secret})->sign($req, 'us-east-1');
print $req->header('Authorization');
)PERL";
  const std::string auth = req.header("Authorization");
  const auto at = auth.find("SignedHeaders=");
  if (at == std::string::npos) return "no signed headers";
  // 14 is the length of "SignedHeaders=". From "SignedHeaders=host;x-amz-date, Signature=..." this
  // cuts "host;x-amz-date"; the comma ends the list.
  const std::string names = auth.substr(at + 14, auth.find(',', at) - at - 14);
  // The received target is only a path, and the signer needs a full URL, so the regional
  // endpoint's name is put in front.
  nlohmann::json in{{"method", req.method},
                    {"url", "https://ec2.us-east-1.amazonaws.com" + req.target},
                    {"body", req.body},
                    {"access", access},
                    {"secret", secret},
                    {"headers", nlohmann::json::array()}};
  for (std::string_view name : base::text::split(names, ";")) {
    // Headers outside the signed list are left out, since the client's signature does not cover
    // them.
    in["headers"].push_back({std::string(name), req.header(name)});
  }
  base::exec::Command cmd{.path = "/usr/bin/perl", .args = {"-e", script}, .stdinData = in.dump()};
  auto out = base::exec::run(base::Context::background(), cmd);
  // The texts returned on failure can never equal a real Authorization header, so a missing Perl
  // module shows up as an invalid signature.
  if (!out || !out->ok()) return "perl failed";
  return out->output;
}

// Runs the production client unchanged: it resolves the regional host name, goes through
// HTTPS_PROXY and verifies TLS, and only the proxy's map sends the connection to the local server.
class FakeEC2Test : public RDSWhitelistTest {
 protected:
  void SetUp() override {
    // Must come first, as it clears the AWS and proxy variables set below and installs the
    // recording authorizer that is replaced next.
    RDSWhitelistTest::SetUp();
    setRDSIngressAuthorizer({});  // the real client
    ca_ = std::make_unique<testing::TestCa>();
    ASSERT_TRUE(base::fsx::writeFile(dir_.path() + "/ca.pem", ca_->certPem()).has_value());
    // The client verifies certificates against this file, so it accepts the server certificate
    // issued by the test CA.
    env_.set("SSL_CERT_FILE", dir_.path() + "/ca.pem");
    env_.set("TOLVANE_AWS_ACCESS_KEY_ID", kAccess);
    env_.set("TOLVANE_AWS_SECRET_ACCESS_KEY", kSecret);
    server_ = testing::LoopbackHttpServer::startTcp(
        [this](const testing::LoopbackRequest& req, testing::LoopbackResponse& res, const base::Context&) {
          Seen seen;
          // Worked out before taking the lock, because it starts a Perl process and the lock is
          // shared with the test thread.
          seen.signatureValid = perlAuthorization(req, kAccess, kSecret) == req.header("Authorization");
          seen.token = req.header("X-Amz-Security-Token");
          seen.host = req.header("Host");
          for (const auto& [k, v] : base::http::parseQuery(req.body)) seen.form[k] = v;
          std::string mode;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            mode = mode_;
          }
          // Any mode other than "ok" is itself the AWS error code put into the XML answer.
          if (mode == "ok") {
            res.body = "<AuthorizeSecurityGroupIngressResponse><return>true</return></AuthorizeSecurityGroupIngressResponse>";
            return;
          }
          res.status = 400;
          // The escaped ampersand checks XML decoding: the log must show "the rule & more".
          res.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + mode +
                     "</Code><Message>the rule &amp; more</Message></Error></Errors><RequestID>r1</RequestID></Response>";
        },
        "127.0.0.1", ca_->issueFor({"ec2.us-east-1.amazonaws.com", "localhost"}));
    proxy_ = std::make_unique<testing::ConnectProxy>(
        std::map<std::string, int>{{"ec2.us-east-1.amazonaws.com:443", server_->port()}});
    env_.set("HTTPS_PROXY", proxy_->url());
  }
  // The proxy goes before the server it forwards to. Both must be gone before the members are
  // destroyed, because the handler uses seen_ and mode_, which are declared after server_ and so
  // would be destroyed first.
  void TearDown() override {
    proxy_.reset();
    server_.reset();
    RDSWhitelistTest::TearDown();
  }

  struct Seen {
    // Kept as a flag rather than enforced: the server answers the same way to a wrong signature,
    // so a test has to check it in addition to the status.
    bool signatureValid = false;
    std::string token;
    std::string host;
    std::map<std::string, std::string> form;
  };
  // Returns a copy taken under the lock, so a test can index it while the server is still running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void answer(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }

  static constexpr const char* kAccess = "AKIDEXAMPLE";
  static constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  std::unique_ptr<testing::TestCa> ca_;
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  std::unique_ptr<testing::ConnectProxy> proxy_;
  std::vector<Seen> seen_;
  std::string mode_ = "ok";
};

// Compares the whole form, so an extra or missing parameter fails as well as a wrong one. The
// session token must arrive in its own header and be covered by the signature.
TEST_F(FakeEC2Test, OneSignedCallToTheRegionsEndpoint) {
  env_.set("TOLVANE_AWS_SESSION_TOKEN", "FwoGZXIvYXdzEJr//token");
  auto r = post("alice", body("right-pass"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["cidr"], "203.0.113.5/32");
  EXPECT_EQ(proxy_->targets(), std::vector<std::string>{"ec2.us-east-1.amazonaws.com:443"});
  auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].signatureValid);
  EXPECT_EQ(got[0].token, "FwoGZXIvYXdzEJr//token");
  EXPECT_EQ(got[0].form, (std::map<std::string, std::string>{
                             {"Action", "AuthorizeSecurityGroupIngress"},
                             {"Version", "2016-11-15"},
                             {"GroupId", "sg-0123456789abcdef0"},
                             {"IpPermissions.1.IpProtocol", "tcp"},
                             {"IpPermissions.1.FromPort", "3306"},
                             {"IpPermissions.1.ToPort", "3306"},
                             {"IpPermissions.1.IpRanges.1.CidrIp", "203.0.113.5/32"},
                             {"IpPermissions.1.IpRanges.1.Description", "Tolvane Manager: alice public IP"},
                         }));

  // IPv6, another port, and a name long enough to cut the description.
  env_.set("TOLVANE_AWS_RDS_DATABASE_PORT", "5432");
  ASSERT_EQ(post(std::string(300, 'z'), body("right-pass", "2001:db8::7")).status, 200);
  got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].signatureValid);
  // IPv6 uses its own parameter group with a /128 range; the last check makes sure that no IPv4
  // range is sent along.
  EXPECT_EQ(got[1].form["IpPermissions.1.Ipv6Ranges.1.CidrIpv6"], "2001:db8::7/128");
  EXPECT_EQ(got[1].form["IpPermissions.1.FromPort"], "5432");
  const std::string description = got[1].form["IpPermissions.1.Ipv6Ranges.1.Description"];
  // The prefix "Tolvane Manager: " takes 17 characters, so 238 of the 300 letters fit and the "
  // public IP" ending is lost.
  EXPECT_EQ(description.size(), 255u);
  EXPECT_EQ(description, ("Tolvane Manager: " + std::string(300, 'z')).substr(0, 255));
  EXPECT_FALSE(got[1].form.contains("IpPermissions.1.IpRanges.1.CidrIp"));
}

TEST_F(FakeEC2Test, AnswersOfTheAPI) {
  // A rule that already exists is the wanted state, so this AWS error becomes a 200 with
  // already_exists set.
  answer("InvalidPermission.Duplicate");
  auto dup = post("alice", body("right-pass"));
  EXPECT_EQ(dup.status, 200);
  EXPECT_EQ(dup.body["message"], "Public IP is already allowed for AWS RDS");
  EXPECT_EQ(dup.body["data"]["already_exists"], true);

  answer("UnauthorizedOperation");
  LogCapture log;
  auto denied = post("alice", body("right-pass"));
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.body["error"], "Unable to update AWS RDS inbound access");
  EXPECT_NE(log.lines.back().find("api error UnauthorizedOperation: the rule & more"), std::string::npos)
      << log.lines.back();
  // The log line carries the API error in full, but must not contain the secret key.
  EXPECT_EQ(log.lines.back().find(kSecret), std::string::npos);

  // A session token with a line break is never sent.
  const std::size_t before = seen().size();
  env_.set("TOLVANE_AWS_SESSION_TOKEN", "token\r\nX-Injected: 1");
  auto broken = post("alice", body("right-pass"));
  EXPECT_EQ(broken.status, 502);
  EXPECT_NE(log.lines.back().find(R"(invalid header field value for "X-Amz-Security-Token")"), std::string::npos)
      << log.lines.back();
  // The count from before the call is unchanged, so the token was rejected on the client side; a
  // line break in it would otherwise start a new header.
  EXPECT_EQ(seen().size(), before);
}

TEST_F(FakeEC2Test, CredentialsAndEndpointFromTheEnvironment) {
  // With both keys unset the client turns to the standard AWS sources. SetUp removed those too, so
  // the first call fails while loading its configuration.
  env_.set("TOLVANE_AWS_ACCESS_KEY_ID", std::nullopt);
  env_.set("TOLVANE_AWS_SECRET_ACCESS_KEY", std::nullopt);
  LogCapture log;
  EXPECT_EQ(post("alice", body("right-pass")).status, 502);
  EXPECT_NE(log.lines.back().find(": load AWS configuration: "), std::string::npos) << log.lines.back();

  // The shared credentials file, profile from AWS_PROFILE.
  dir_.write("credentials", "[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n\n[ops]\n"
                            "aws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = "
                            "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n");
  env_.set("AWS_SHARED_CREDENTIALS_FILE", dir_.path() + "/credentials");
  env_.set("AWS_PROFILE", "ops");
  EXPECT_EQ(post("alice", body("right-pass")).status, 200);
  // The signature is what proves the profile: the fake server would also have answered 200 to a
  // request signed with the default profile's WRONG keys.
  EXPECT_TRUE(seen().back().signatureValid);

  // AWS's own variables win over the file; an endpoint override is used
  // directly (loopback never goes through the proxy).
  env_.set("AWS_ACCESS_KEY_ID", kAccess);
  env_.set("AWS_SECRET_ACCESS_KEY", kSecret);
  // This profile is not in the file, so the call could not succeed if the file were still needed.
  env_.set("AWS_PROFILE", "missing");
  env_.set("AWS_ENDPOINT_URL_EC2", server_->url("/", "localhost"));
  const auto targets = proxy_->targets().size();
  EXPECT_EQ(post("alice", body("right-pass")).status, 200);
  // An unchanged number of proxy targets shows that the override was reached directly. The name
  // localhost works because the server's certificate was issued for it too.
  EXPECT_EQ(proxy_->targets().size(), targets);
  EXPECT_EQ(seen().back().host, "localhost:" + std::to_string(server_->port()));
  EXPECT_TRUE(seen().back().signatureValid);
}

// A legacy password hash becomes bcrypt after a successful check.
class RDSPasswordUpgradeTest : public test::StoreTest {};

// Needs a real store, since the new hash is written to the database while the password check reads
// the snapshot. alice is therefore set up in both, with the same legacy hash.
TEST_P(RDSPasswordUpgradeTest, LegacyHashUpgraded) {
  UserWrite w;
  w.Username = "alice";
  w.Role = "developer";
  w.Enabled = true;
  w.PasswordHash = legacySHA256("right-pass");
  w.AWSWhitelistEnabled = true;
  ASSERT_TRUE(store->CreateUser(ctx, w).has_value());
  (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
  replaceUserSnapshot({rdsUser("alice", true)});
  setRDSIngressAuthorizer([](const base::Context&, std::string_view, std::string_view,
                             const rdsWhitelistConfig&) -> base::Result<bool> { return true; });
  // Both keys are unset together, as one without the other is a configuration error that would end
  // in 500.
  ScopedEnv env{{"TOLVANE_AWS_DEFAULT_REGION", "us-east-1"},
                {"TOLVANE_AWS_RDS_SECURITY_GROUP_ID", "sg-0123456789abcdef0"},
                {"TOLVANE_AWS_ACCESS_KEY_ID", std::nullopt},
                {"TOLVANE_AWS_SECRET_ACCESS_KEY", std::nullopt}};
  auto req = base::http::newRequest("POST", "/api/account/rds/whitelist-ip",
                                    R"({"password":"right-pass","ip_address":"203.0.113.9"})");
  req.headers().set("X-Username", "alice");
  req.setRemoteAddr("10.0.0.9:5555");
  base::http::ResponseRecorder rec;
  whitelistRDSIPAddress(rec, req);
  EXPECT_EQ(rec.status(), 200) << rec.body();
  // bcrypt hashes start with "$2". The database row and the snapshot are checked separately: a
  // stale snapshot would go on using the old hash.
  EXPECT_TRUE(text("SELECT password_hash FROM users WHERE username = 'alice'").starts_with("$2"));
  EXPECT_TRUE(getUser("alice")->PasswordHash.starts_with("$2"));
  // These hooks are global to the process, and the user store refers to this test's database, so
  // it has to be detached before the fixture closes.
  setRDSIngressAuthorizer({});
  replaceUserSnapshot({});
  (void)exchangeUserStore(nullptr);
}

// A TEST_P body runs only once its suite is instantiated with parameters, here the databases.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(RDSPasswordUpgradeTest);

}  // namespace
}  // namespace tolvane
