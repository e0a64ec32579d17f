// The update checker of the real executable against a release server on
// loopback: the start-up check and the administrators' "check now" see what
// the server publishes, failures land in `check_error` as they always have,
// and the console itself never loads libcurl for them (the request is made
// by a short-lived child process).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "e2e/admin_console_support.h"
#include "support/http_test_client.h"
#include "support/loopback_http_server.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

std::string manifest(std::string_view version) {
  return fmt::format(
      R"({{"schemaVersion":1,"product":"tolvane","version":"{}","channel":"stable","releaseDate":"2026-12-01",)"
      R"("notes":["Faster checks"],"artifacts":[]}})",
      version);
}

// The "manager" member of a status reply's data.
const json::Value* managerStatus(const ApiReply& reply) {
  const json::Value* data = reply.body.find("data");
  return data ? data->find("manager") : nullptr;
}
std::string text(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->find(key) : nullptr;
  return v && v->asString() ? std::string(*v->asString()) : std::string();
}
// "true", "false" or "null" (absent: "").
std::string verdict(const json::Value* object) {
  const json::Value* v = object ? object->find("update_available") : nullptr;
  return v ? json::encode(*v) : std::string();
}

TEST(UpdateCheck, ChecksThroughAChildProcessAndKeepsLibcurlOut) {
  std::mutex mu;
  LoopbackResponse published{200, {{"Content-Type", "application/json"}}, manifest("1.4.0")};
  auto server = LoopbackHttpServer::startTcp(
      [&](const LoopbackRequest& request, LoopbackResponse& response, const base::Context&) {
        std::lock_guard lock(mu);
        response = request.target == "/releases/stable.json" ? published : LoopbackResponse{404, {}, "missing"};
      });
  const std::string base = server->url("/releases");
  const std::string url = base + "/stable.json";
  auto publish = [&](LoopbackResponse r) {
    std::lock_guard lock(mu);
    published = std::move(r);
  };

  AdminConsole c;
  c.env["TOLVANE_UPDATE_CHECK_INTERVAL"] = "24h";
  c.env["TOLVANE_UPDATE_RELEASE_BASE_URL"] = base;
  c.env["TOLVANE_APP_VERSION"] = "1.3.20";
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string cookie = signIn(client, "admin", "correct horse");
    ASSERT_FALSE(cookie.empty());
    const HeaderList as{{"Cookie", cookie}};

    // The start-up check: its outcome shows once it has been stored.
    ApiReply status;
    for (int i = 0; i < 600; ++i) {
      status = callApi(client, "GET", "/api/updates/status", as);
      ASSERT_EQ(status.status, 200) << status.raw;
      if (!text(status.body.find("data"), "last_checked_at").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const json::Value* manager = managerStatus(status);
    ASSERT_NE(manager, nullptr) << status.raw;
    EXPECT_EQ(text(manager, "latest_version"), "1.4.0") << status.raw;
    EXPECT_EQ(verdict(manager), "true") << status.raw;
    EXPECT_EQ(text(manager, "check_error"), "") << status.raw;

    // A redirect to a port nobody listens on: the transport's own error.
    const std::string unreachable = "http://127.0.0.1:" + freeLoopbackPort() + "/stable.json";
    std::string oversized = manifest("1.4.0");
    oversized.resize((std::size_t{1} << 20) + 1, ' ');
    struct Case {
      std::string name;
      LoopbackResponse reply;
      std::string wantLatest;
      std::string wantVerdict;
      std::string wantError;
    };
    const std::vector<Case> cases = {
        {"same version", {200, {}, manifest("1.3.20")}, "1.3.20", "false", ""},
        {"not found", {404, {}, "missing"}, "", "null", "fetch " + url + ": HTTP 404"},
        {"over the limit", {200, {}, oversized}, "", "null", "fetch " + url + ": response exceeds 1048576 bytes"},
        {"transport failure",
         {302, {{"Location", unreachable}}, ""},
         "",
         "null",
         "fetch " + url + ": Get \"" + unreachable + "\": …"},
        {"newer again", {200, {}, manifest("2.0.0-rc.1")}, "2.0.0-rc.1", "true", ""},
    };
    for (const auto& k : cases) {
      publish(k.reply);
      // The start-up cycle shows its outcome a moment before it lets go.
      ApiReply checked;
      for (int i = 0; i < 100; ++i) {
        checked = callApi(client, "POST", "/api/updates/check", as);
        if (checked.text("message") != "A check is already in progress") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(checked.status, 200) << k.name << ": " << checked.raw;
      EXPECT_EQ(checked.text("message"), "") << k.name << ": " << checked.raw;
      const json::Value* m = managerStatus(checked);
      EXPECT_EQ(text(m, "latest_version"), k.wantLatest) << k.name << ": " << checked.raw;
      EXPECT_EQ(verdict(m), k.wantVerdict) << k.name << ": " << checked.raw;
      const std::string error = text(m, "check_error");
      if (k.wantError.ends_with("…")) {
        // The rest is the transport's own text.
        const std::string prefix = k.wantError.substr(0, k.wantError.size() - 3);
        EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << k.name << ": " << checked.raw;
      } else {
        EXPECT_EQ(error, k.wantError) << k.name << ": " << checked.raw;
      }
    }
    EXPECT_EQ(server->requestCount(), 1 + static_cast<int>(cases.size()));

    // None of those requests opened the HTTP client's library in the console.
    auto maps = base::fsx::readFile("/proc/" + std::to_string(console.pid()) + "/maps");
    ASSERT_TRUE(maps.has_value()) << maps.error().message();
    EXPECT_NE(maps->find("/tolvane"), std::string::npos) << "not the console's own maps";
    EXPECT_EQ(maps->find("libcurl"), std::string::npos) << "libcurl is mapped in the console";
  });
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string log = stripLogTimes(run.err);
  EXPECT_NE(log.find("update checker: Manager check failed: fetch " + url + ": HTTP 404\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane::testing
