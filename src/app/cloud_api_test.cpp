// The update and cloud routes through the console's route table: each
// behind its guard, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include "app/admin_api_test_support.h"
#include "install/update_checker.h"

namespace tolvane::test {
namespace {

// Walks a table of requests sent as a developer, a viewer or call's default sign-in and compares
// the status with the one its row names. Refused rows expect 403; admitted rows reach the handler,
// and where a row gives an error text, that text shows the answer came from the handler and not
// from the guard. Afterwards two routes open to a viewer are tried with a forged session, and the
// status reply is read once more for its contents.
class CloudRoutesTest : public AdminAPITest {};

TEST_P(CloudRoutesTest, EachRouteBehindItsGuard) {
  ScopedEnv env{{"TOLVANE_CLOUD_CREDENTIAL_KEY", std::nullopt},
                {"TOLVANE_CLOUDFLARE_API_TOKEN", std::nullopt},
                {"TOLVANE_TRUST_PROXY_HEADERS", std::nullopt}};
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  // With no checker set, the check route answers 503 with its disabled text, while the status
  // route still answers 200.
  setCurrentUpdateChecker(nullptr);
  createUser(account("dev", "developer"));
  createUser(account("viewer", "viewer"));
  ASSERT_TRUE(reloadUsersFromStore().has_value());
  const std::string dev = cookieOf(createSession("dev"));
  const std::string viewer = cookieOf(createSession("viewer"));

  struct Case {
    std::string method, target, cookie;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/updates/status", dev, 403, ""},
      {"POST", "/api/updates/check", dev, 403, ""},
      {"POST", "/api/updates/apply", dev, 403, ""},
      {"GET", "/api/admin/cloud-provider", dev, 403, ""},
      {"PUT", "/api/admin/cloud-provider", dev, 403, ""},
      {"DELETE", "/api/admin/cloud-provider", dev, 403, ""},
      {"POST", "/api/cloudflare/purge", viewer, 403, ""},
      // Admitted: the handlers answer.
      {"GET", "/api/account/public-ip", viewer, 200,
       "Public IP address is unavailable from the connection or trusted proxy headers"},
      {"POST", "/api/cloudflare/purge", "", 200, "Cloudflare configuration is incomplete"},
      {"POST", "/api/account/rds/whitelist-ip", viewer, 400, "Invalid request body"},
      {"POST", "/api/updates/check", "", 503,
       "Update checking is disabled on this Manager (TOLVANE_UPDATE_CHECK_INTERVAL=0)"},
      {"DELETE", "/api/admin/cloud-provider", "", 200, ""},
      {"GET", "/api/updates/status", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, "", c.cookie);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.raw;
    // An empty error means the text is not compared, so the 403 rows pin the status alone.
    if (!c.error.empty()) {
      EXPECT_EQ(r.text("error"), c.error) << c.method << " " << c.target;
    }
  }
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/account/public-ip"}, {"POST", "/api/account/rds/whitelist-ip"}}) {
    // A session value that was not issued must give 401, unlike the 403 of a known account without
    // the right.
    auto r = client->request(method, target, {{"Cookie", "session=forged"}}, "{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401) << method << " " << target;
  }
  auto status = call("GET", "/api/updates/status");
  // Without a checker nothing is known about updates, so the member is null rather than false.
  EXPECT_EQ(status.data().find("manager")->find("update_available")->isNull(), true);
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(CloudRoutesTest);

}  // namespace
}  // namespace tolvane::test
