/*
 * Drives the purge handler end to end without leaving the machine. The handler is called directly
 * with a recorder, its outgoing HTTPS request goes through a loopback CONNECT proxy, and the proxy
 * hands it to a local TLS server that holds a test certificate for the API's host name. That
 * server logs what it receives and replies with whatever the test set last, so a test can check
 * both the request sent and the JSON returned. Settings travel through environment variables,
 * which have to be loaded again after a change before the handler sees them.
 */
#include "cloud/cloudflare_purge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fsx/fsx.h"
#include "base/http/recorder.h"
#include "server/config_env.h"
#include "server/server_test_support.h"
#include "support/connect_proxy.h"
#include "support/executable.h"
#include "support/loopback_http_server.h"

namespace tolvane {
namespace {

// Cloudflare's API host behind a loopback CONNECT proxy: the purge goes to
// the real address, and the test CA vouches for the stand-in.
class CloudflarePurgeTest : public ::testing::Test {
 protected:
  // The order matters: the CA file must exist before SSL_CERT_FILE names it, the proxy needs the
  // server's port, and HTTPS_PROXY needs the proxy's URL.
  void SetUp() override {
    ASSERT_TRUE(base::fsx::writeFile(dir_.path() + "/ca.pem", ca_.certPem()).has_value());
    // Proxy variables inherited from the developer's shell could send the request elsewhere or
    // bypass the test proxy, so they are unset first.
    for (const char* name : {"https_proxy", "NO_PROXY", "no_proxy", "TOLVANE_CLOUDFLARE_RECORD_NAME"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("SSL_CERT_FILE", dir_.path() + "/ca.pem");
    server_ = testing::LoopbackHttpServer::startTcp(
        [this](const testing::LoopbackRequest& req, testing::LoopbackResponse& res, const base::Context&) {
          // The handler runs while the test body also uses seen_ and reply_, so both sides take
          // mu_.
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          res = reply_;
        },
        "127.0.0.1", ca_.issueFor({"api.cloudflare.com"}));
    proxy_ = std::make_unique<testing::ConnectProxy>(
        std::map<std::string, int>{{"api.cloudflare.com:443", server_->port()}});
    env_.set("HTTPS_PROXY", proxy_->url());
    configure("cf-token-123", "zone-abc", "www.example.com");
  }
  // The server's handler uses mu_, seen_ and reply_, which are declared after server_ and would be
  // destroyed before it. Stopping the server here keeps a late request from touching dead members.
  void TearDown() override {
    proxy_.reset();
    server_.reset();
  }

  // A nullopt unsets the variable. Setting variables alone has no effect on the handler's
  // configuration until the reload at the end.
  void configure(std::optional<std::string> token, std::optional<std::string> zone,
                 std::optional<std::string> record) {
    env_.set("TOLVANE_CLOUDFLARE_API_TOKEN", token);
    env_.set("TOLVANE_CLOUDFLARE_ZONE_ID", zone);
    env_.set("TOLVANE_CLOUDFLARE_RECORD_NAME", record);
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
  }
  // The reply stays in force for later requests until the next call replaces it.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = testing::LoopbackResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  nlohmann::json purge() {
    auto req = base::http::newRequest("POST", "/api/cloudflare/purge");
    base::http::ResponseRecorder rec;
    purgeCloudflareCache(rec, req);
    EXPECT_EQ(rec.status(), 200);  // every outcome
    // The last argument turns exceptions off, so a body that is not JSON yields a discarded value
    // instead of a throw here.
    return nlohmann::json::parse(rec.body(), nullptr, false);
  }
  std::size_t seenCount() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  // Restores the settings, then the configuration built from them.
  struct Reload {
    // Members are destroyed in reverse order, so declaring reload_ before env_ makes this reload
    // run after env_ has put the variables back. Swapping the two would rebuild the configuration
    // from the test's values.
    ~Reload() { (void)loadEnvironmentConfig(); }
  } reload_;
  ScopedEnv env_;
  std::unique_ptr<testing::LoopbackHttpServer> server_;
  std::unique_ptr<testing::ConnectProxy> proxy_;
  std::mutex mu_;
  std::vector<testing::LoopbackRequest> seen_;
  testing::LoopbackResponse reply_;
};

TEST_F(CloudflarePurgeTest, PurgesTheZone) {
  answer(200, R"({"success":true,"errors":[],"result":{"id":"zone-abc"}})");
  auto r = purge();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "Cloudflare cache purged successfully");
  EXPECT_EQ(r["data"], nlohmann::json::parse(R"({"record_name":"www.example.com","purge_everything":true})"));
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].target, "/client/v4/zones/zone-abc/purge_cache");
  EXPECT_EQ(seen_[0].header("Authorization"), "Bearer cf-token-123");
  EXPECT_EQ(seen_[0].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen_[0].body), nlohmann::json::parse(R"({"purge_everything":true})"));
  // Shows that the request was aimed at the real API host and did not reach the server by some
  // other way.
  EXPECT_EQ(proxy_->targets(), std::vector<std::string>{"api.cloudflare.com:443"});
}

TEST_F(CloudflarePurgeTest, AnswersOfTheAPI) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // the error; empty for success
  };
  // Success needs both a good status and a true `success`: 200 with false fails, and so does 500
  // with true. A message is passed on untrimmed, as the trailing space in the first case shows,
  // but a blank one gives way to the general text.
  const Case cases[] = {
      {"forbidden", 403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error "}]})",
       "Authentication error "},
      {"200 but not success", 200, R"({"success":false,"errors":[{"message":"Zone locked"}]})", "Zone locked"},
      {"blank message", 400, R"({"success":false,"errors":[{"message":"  "}]})", "Cloudflare purge failed"},
      {"no errors", 500, R"({"success":true})", "Cloudflare purge failed"},
      {"proxy page", 502, "<html><body>Bad gateway</body></html>", "Failed to parse Cloudflare response"},
      {"success without errors", 200, R"({"success":true})", ""},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = purge();
    if (c.want.empty()) {
      EXPECT_EQ(r["success"], true) << c.name;
      continue;
    }
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_EQ(r["message"], "") << c.name;
    EXPECT_EQ(r["error"], c.want) << c.name;
  }
}

TEST_F(CloudflarePurgeTest, RefusedBeforeSending) {
  struct Case {
    std::optional<std::string> token, zone;
    std::string want;
  };
  // Template values and blank text count as missing settings. "zone abc" gets past that check and
  // fails when the request is built, while the carriage return in the last token is caught later
  // still, by the HTTP client.
  const Case cases[] = {
      {"your_cloudflare_api_token", "zone-abc", "Cloudflare configuration is incomplete"},
      {"cf-token-123", "your_cloudflare_zone_id", "Cloudflare configuration is incomplete"},
      {std::nullopt, "zone-abc", "Cloudflare configuration is incomplete"},
      {"cf-token-123", "   ", "Cloudflare configuration is incomplete"},
      {"cf-token-123", "zone abc", "Failed to create Cloudflare request"},
      {"cf\rtoken", "zone-abc",
       "Cloudflare request failed: Post \"https://api.cloudflare.com/client/v4/zones/zone-abc/purge_cache\": "
       "invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    configure(c.token, c.zone, std::nullopt);
    auto r = purge();
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], c.want) << c.token.value_or("<unset>") << " " << c.zone.value_or("<unset>");
  }
  // Must stay ahead of the purge below, which does reach the server and would raise the count.
  EXPECT_EQ(seenCount(), 0u);
  // An unset record name is echoed as an empty text.
  configure("cf-token-123", "zone-abc", std::nullopt);
  answer(200, R"({"success":true})");
  EXPECT_EQ(purge()["data"]["record_name"], "");
}

}  // namespace
}  // namespace tolvane
