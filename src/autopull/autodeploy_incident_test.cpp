// The auto-deploy incident mail through the real mail transport to the test
// SMTP server, and its operations event.
#include "autopull/autodeploy_incident.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "server/config_env.h"
#include "support/smtp_server.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

User person(std::string name, std::string role, std::string email) {
  User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  u.Email = std::move(email);
  u.Enabled = true;
  return u;
}

class IncidentMailTest : public ProcessStoreTest {
 protected:
  void SetUp() override {
    ProcessStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    smtp = std::make_unique<testing::SMTPServer>();
    env.emplace();
    env->set("TOLVANE_APP_NAME", "Ops");
    env->set("TOLVANE_SMTP_HOST", smtp->host());
    env->set("TOLVANE_SMTP_PORT", std::to_string(smtp->port()));
    env->set("TOLVANE_SMTP_USERNAME", "mailer@example.com");
    env->set("TOLVANE_SMTP_PASSWORD", "s3cret");
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    replaceUserSnapshot({person("owner", "developer", "owner@example.com"), person("boss", "Admin", "boss@example.com"),
                         person("quiet", "admin", ""), person("dev", "developer", "dev@example.com")});
    project.ID = 3;
    project.ProjectName = "shop";
    project.AutoDeploy = true;
    project.AutoPullEnabledBy = " owner ";
  }
  void TearDown() override {
    replaceUserSnapshot({});
    env.reset();
    (void)loadEnvironmentConfig();
    ProcessStoreTest::TearDown();
  }
  void waitForMails() {
    auto [waitCtx, cancel] = base::withTimeout(ctx, 60s);
    ASSERT_TRUE(pendingNotifications.wait(waitCtx));
    cancel();
  }
  std::vector<OperationsEvent> events() {
    auto list = ListOperationsEvents(ctx, *store, {.EventType = "git.autodeploy.notify"});
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<OperationsEvent>{});
  }

  std::optional<ScopedEnv> env;
  std::unique_ptr<testing::SMTPServer> smtp;
  ProjectRecord project;
};

TEST_P(IncidentMailTest, MailsTheOwnerWithAdministratorsInCopy) {
  notifyAutoDeployIncident("FAILED", "Automatic Compose recovery stopped after repeated failures: web: <gone>",
                           "0123456789abcdef", false, "supervisor", project, "");
  waitForMails();
  auto mails = smtp->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcptTo, (std::vector<std::string>{"owner@example.com", "boss@example.com"}));
  EXPECT_NE(mails[0].data.find("Subject: [Ops] shop Auto-Deploy FAILED"), std::string::npos) << mails[0].data;
  EXPECT_NE(mails[0].data.find("Commit: 0123456789\r\n"), std::string::npos) << mails[0].data;
  EXPECT_NE(mails[0].data.find("web: &lt;gone&gt;"), std::string::npos) << mails[0].data;
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].ResourceType, "project");
  EXPECT_EQ(recorded[0].ResourceID, 3);
  EXPECT_EQ(recorded[0].Status, "SUCCESS");
  EXPECT_EQ(recorded[0].TriggerType, "supervisor");
  EXPECT_EQ(recorded[0].Actor, "system");

  struct Subject {
    std::string status;
    bool recovered, autoDeploy;
    std::string app, want;
  } subjects[] = {{"SUCCESS", true, true, "Ops", "[Ops] shop Auto-Deploy RECOVERED"},
                  {"FAILED", false, false, "Ops", "[Ops] shop Auto-Pull FAILED"},
                  {"FAILED", false, true, " ", "[Tolvane Manager] shop Auto-Deploy FAILED"}};
  for (const auto& s : subjects) {
    env->set("TOLVANE_APP_NAME", s.app);
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    project.AutoDeploy = s.autoDeploy;
    EXPECT_EQ(autoDeployIncidentSubject(s.status, s.recovered, project), s.want);
  }
}

TEST_P(IncidentMailTest, NoRecipientNoMail) {
  for (const char* owner : {"quiet", "nobody", ""}) {
    project.AutoPullEnabledBy = owner;
    notifyAutoDeployIncident("FAILED", "m", "abc", false, "supervisor", project, "");
  }
  waitForMails();
  EXPECT_TRUE(smtp->messages().empty());
  EXPECT_TRUE(events().empty());
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(IncidentMailTest);

}  // namespace
}  // namespace tolvane::test
