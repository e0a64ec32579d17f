#include "autopull/autodeploy_incident.h"

#include <fmt/core.h>

#include <memory>
#include <vector>

#include "access/user_snapshot.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sched/pool.h"
#include "base/text/strings.h"
#include "notify/host.h"
#include "notify/mail.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "server/config_env.h"

namespace tolvane {
namespace {

constexpr auto kIncidentMailDeadline = std::chrono::seconds(30);

struct IncidentMail {
  std::string to;
  std::vector<std::string> cc;
  std::string subject, text, html;
  int64_t projectID = 0;
  std::string projectName, trigger, actor;
};

void sendIncidentMail(const IncidentMail& mail) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kIncidentMailDeadline);
  base::Defer release(cancel);
  auto sent = autoDeployMailHook(mail.to, mail.cc, mail.subject, mail.text, mail.html);
  OperationsEvent event;
  event.ResourceType = "project";
  event.ResourceID = mail.projectID;
  event.ResourceName = mail.projectName;
  event.EventType = "git.autodeploy.notify";
  event.Status = sent ? "SUCCESS" : "FAILED";
  event.TriggerType = mail.trigger;
  event.Actor = mail.actor;
  event.Detail = sent ? fmt::format("{} sent to {}", mail.subject, mail.to)
                      : fmt::format("{} to {} failed: {}", mail.subject, mail.to, sent.error().message());
  recordOperationsEvent(ctx, event);
  if (!sent) base::log::printf("autodeploy: incident mail for {}: {}", mail.projectName, sent.error().message());
}

}  // namespace

std::string autoDeployIncidentSubject(const std::string& status, bool recovered, const ProjectRecord& project) {
  std::string app(base::text::trimSpace(appConfig().AppName));
  if (app.empty()) app = "Tolvane Manager";
  return fmt::format("[{}] {} {} {}", app, project.ProjectName, project.AutoDeploy ? "Auto-Deploy" : "Auto-Pull",
                     recovered ? "RECOVERED" : status);
}

void notifyAutoDeployIncident(const std::string& status, const std::string& message, const std::string& commit,
                              bool recovered, const std::string& trigger, const ProjectRecord& project,
                              const std::string& actor) {
  auto owner = getUser(base::text::trimSpace(project.AutoPullEnabledBy));
  if (!owner || base::text::trimSpace(owner->Email).empty()) return;
  auto mail = std::make_shared<IncidentMail>();
  mail->to = std::string(base::text::trimSpace(owner->Email));
  for (const auto& [name, user] : getUsersSnapshot()) {
    const std::string_view address = base::text::trimSpace(user.Email);
    if (!base::text::equalFold(user.Role, "admin") || address.empty() || address == mail->to) continue;
    mail->cc.emplace_back(address);
  }
  mail->subject = autoDeployIncidentSubject(status, recovered, project);
  const std::string shortCommit(base::text::utf8Prefix(commit, 10));
  const std::string host = managerHostname();
  mail->text = fmt::format("Project: {}\nCommit: {}\nHost: {}\n\n{}\n", project.ProjectName, shortCommit, host,
                           message);
  mail->html = fmt::format(
      "<html><body><p><strong>Project:</strong> {}<br><strong>Commit:</strong> {}<br><strong>Host:</strong> "
      "{}</p><p>{}</p></body></html>",
      base::text::htmlEscape(project.ProjectName), base::text::htmlEscape(shortCommit), base::text::htmlEscape(host),
      base::text::htmlEscape(message));
  mail->projectID = project.ID;
  mail->projectName = project.ProjectName;
  mail->trigger = trigger;
  mail->actor = actor;
  pendingNotifications.add();
  auto work = [mail] {
    base::Defer finished([] { pendingNotifications.done(); });
    sendIncidentMail(*mail);
  };
  // Without any thread to be had the caller waits for the mail rather than
  // lose it.
  if (!base::sched::WorkerPool::shared().submit(work)) work();
}

}  // namespace tolvane
