// Incident mail on the test SMTP server, its recipients, and the events of
// deliveries and deployments in the store (both drivers).
#include "autopull/autodeploy_incident.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "store/account_test_support.h"
#include "support/smtp_server.h"

namespace tolvane {
namespace {

User person(std::string name, std::string role, std::string email, bool enabled = true) {
  User u = account_testing::account(std::move(name), std::move(role), enabled);
  u.Email = std::move(email);
  return u;
}

// Every test gets the base fixture's store, an SMTP server of its own and a scoped environment.
// The mail settings take effect through loadEnvironmentConfig(), so a test that changes a variable
// calls it again before it sends or asks for recipients.
class IncidentMailTest : public test::ProcessStoreTest {
 protected:
  void SetUp() override {
    ProcessStoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp leaves only that function, so without this
    // return the lines below would run without a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    smtp = std::make_unique<testing::SMTPServer>();
    env.emplace();
    env->set("TOLVANE_APP_NAME", "Ops");
    env->set("TOLVANE_ADMIN_EMAIL", "");
    env->set("TOLVANE_SMTP_HOST", smtp->host());
    env->set("TOLVANE_SMTP_PORT", std::to_string(smtp->port()));
    env->set("TOLVANE_SMTP_USERNAME", "mailer@example.com");
    env->set("TOLVANE_SMTP_PASSWORD", "s3cret");
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    // The addresses overlap ignoring case: boss has alice's, and ops2 has that of ops. Of the four
    // administrators only ops and root are therefore left in the Cc of alice's mail.
    replaceUserSnapshot({person("alice", "developer", "Alice@Example.com"), person("root", "admin", "root@example.com"),
                         person("boss", "Admin", "alice@example.com"), person("ops", "admin", "ops@example.com"),
                         person("ops2", "admin", "OPS@example.com"), person("nomail", "developer", "")});
  }
  void TearDown() override {
    replaceUserSnapshot({});
    // The scope ends before the reload, so that the configuration is read without this test's
    // variables and does not keep pointing at its mail server.
    env.reset();
    (void)loadEnvironmentConfig();
    ProcessStoreTest::TearDown();
  }
  // Waits for the background mail tasks first, so both the event and the message on the server can
  // be checked once it returns. Some tests call it for this wait alone and drop the list.
  std::vector<OperationsEvent> events(const std::string& type) {
    pendingNotifications.wait(base::Context::background());
    auto list = ListOperationsEvents(ctx, *store, {.EventType = type});
    EXPECT_TRUE(list.has_value()) << list.error().message();
    return list.value_or(std::vector<OperationsEvent>{});
  }
  static ProjectRecord shop(std::string enabledBy = "alice") {
    ProjectRecord p;
    p.ID = 3;
    p.ProjectName = "shop";
    p.AutoDeploy = true;
    p.AutoPullEnabledBy = std::move(enabledBy);
    return p;
  }

  std::unique_ptr<testing::SMTPServer> smtp;
  std::optional<ScopedEnv> env;
};

TEST_P(IncidentMailTest, Recipients) {
  auto r = autoDeployNotificationTargetsForUsername("alice");
  EXPECT_EQ(r.To, "Alice@Example.com");
  // Administrators in Cc, each once ignoring case, never the To address.
  EXPECT_EQ(r.CC, (std::vector<std::string>{"ops@example.com", "root@example.com"}));
  EXPECT_EQ(autoDeployNotificationRecipientCount(shop()), 3);
  EXPECT_EQ(autoDeployNotificationTargetsForUsername("nomail").To, "");
  // With no To address to leave out, the address of boss counts as well: alice's, ops's and root's
  // make 3.
  EXPECT_EQ(autoDeployNotificationRecipientCount(shop("nomail")), 3);  // Cc only

  env->set("TOLVANE_ADMIN_EMAIL", "ALICE@example.com");
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  // The one configured address replaces the administrators and equals the To address ignoring
  // case, so nothing is left for the Cc.
  EXPECT_TRUE(autoDeployNotificationTargetsForUsername("alice").CC.empty());
  EXPECT_EQ(autoDeployNotificationRecipientCount(shop()), 1);
  // Two addresses are not one: back to the administrators.
  env->set("TOLVANE_ADMIN_EMAIL", "a@example.com, b@example.com");
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  EXPECT_EQ(autoDeployNotificationTargetsForUsername("alice").CC.size(), 2u);
}

TEST_P(IncidentMailTest, MailOnTheServerAndItsEvent) {
  ProjectRecord p = shop("nomail");
  notifyAutoDeployIncident("FAILED", "x", "", false, "schedule", p, "");
  // The project has three Cc addresses, yet without a To address there is neither an event nor a
  // mail.
  EXPECT_TRUE(events("git.autodeploy.notify").empty());
  EXPECT_TRUE(smtp->messages().empty());

  env->set("TOLVANE_ADMIN_EMAIL", "ops@example.com");
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  p = shop();
  notifyAutoDeployIncident("FAILED", "fetch <failed>", "0123456789abcdef", false, "schedule", p, "");
  auto ev = events("git.autodeploy.notify");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "SUCCESS");
  EXPECT_EQ(ev[0].Detail, "email 2/2 recipients sent");
  EXPECT_EQ(ev[0].Actor, "system");
  auto got = smtp->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTo, (std::vector<std::string>{"Alice@Example.com", "ops@example.com"}));
  const std::string& data = got[0].data;
  EXPECT_NE(data.find("Subject: [Ops] shop Auto-Deploy FAILED\r\n"), std::string::npos) << data;
  // The commit is cut to its first ten characters.
  EXPECT_NE(data.find("Commit: 0123456789\r\n"), std::string::npos) << data;
  // The text body carries the message as it is and the HTML body escapes it. Both are in the same
  // data, so each form is looked for.
  EXPECT_NE(data.find("fetch <failed>"), std::string::npos) << data;
  EXPECT_NE(data.find("fetch &lt;failed&gt;"), std::string::npos) << data;

  notifyAutoDeployIncident("SUCCESS", "ok", "", true, "manual", p, "alice");
  (void)events("git.autodeploy.notify");
  got = smtp->messages();
  ASSERT_EQ(got.size(), 2u);
  // The `recovered` flag picks this word; the status passed was "SUCCESS".
  EXPECT_NE(got[1].data.find("Subject: [Ops] shop Auto-Deploy RECOVERED\r\n"), std::string::npos);
  EXPECT_NE(got[1].data.find("Ops Auto-Deploy recovered\r\n"), std::string::npos) << got[1].data;

  // A name across lines gives one Subject line and no header of its own.
  p.ProjectName = "shop\r\nBcc: x@example.com";
  notifyAutoDeployIncident("FAILED", "m", "", false, "schedule", p, "");
  (void)events("git.autodeploy.notify");
  got = smtp->messages();
  ASSERT_EQ(got.size(), 3u);
  // CR and LF each turn into a space, hence the two spaces before "Bcc".
  EXPECT_NE(got[2].data.find("Subject: [Ops] shop  Bcc: x@example.com Auto-Deploy FAILED\r\n"), std::string::npos)
      << got[2].data;
  // Only the part before the first blank line is searched, since the body may name the project
  // too.
  const std::string headers = got[2].data.substr(0, got[2].data.find("\r\n\r\n"));
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_EQ(got[2].rcptTo.size(), 2u);
}

TEST_P(IncidentMailTest, AFailedSendIsRecorded) {
  const uint16_t port = smtp->port();
  smtp.reset();  // the server is gone
  env->set("TOLVANE_SMTP_PORT", std::to_string(port));
  ASSERT_TRUE(loadEnvironmentConfig().has_value());
  notifyAutoDeployIncident("FAILED", "m", "", false, "schedule", shop(), "");
  auto ev = events("git.autodeploy.notify");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "FAILED");
  // Of alice, ops and root none was reached. Only the beginning is compared, because the sender's
  // error follows it.
  EXPECT_TRUE(ev[0].Detail.starts_with("email 0/3 recipients sent: ")) << ev[0].Detail;
}

TEST_P(IncidentMailTest, DeployEvents) {
  autoDeployResult result;
  result.Status = "FAILED";
  result.Message = "Compose rebuild failed";
  result.DependencyChanges = {"Container definition", "Node.js dependencies"};
  result.RepairAttempted = true;
  result.Steps = {{"validated Compose rebuild", "docker compose up -d --build --remove-orphans", "FAILED", "", 1200},
                  {"repair", "docker compose start", "SUCCESS", "", 300}};
  recordAutoDeployResult("schedule", "", shop(), result);
  autoDeployResult none;
  none.Message = "compare deployment commits: fatal";
  recordAutoDeployResult("manual", "alice", shop(), none);
  auto ev = events("git.autodeploy");
  ASSERT_EQ(ev.size(), 2u);
  // The list comes newest first, so the deployment recorded first is ev[1].
  EXPECT_EQ(ev[1].Command, "docker compose up -d --build --remove-orphans \u2192 docker compose start");
  // The two steps took 1200 and 300.
  EXPECT_EQ(ev[1].DurationMs, 1500);
  EXPECT_EQ(ev[1].Detail,
            "Compose rebuild failed \u00b7 dependencies: Container definition, Node.js dependencies \u00b7 automatic "
            "repair attempted");
  // A result without steps is still recorded, with an empty command and a duration of 0.
  EXPECT_EQ(ev[0].Command, "");
  EXPECT_EQ(ev[0].DurationMs, 0);
  EXPECT_EQ(ev[0].Actor, "alice");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(IncidentMailTest);

}  // namespace
}  // namespace tolvane
