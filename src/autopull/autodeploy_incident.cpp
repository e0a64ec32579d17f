/*
 * Mails people about an auto-deploy incident and records deployments and mail attempts as
 * operations events. For an incident, the recipients are derived from the user who enabled
 * auto-pull, the mail is composed on the caller's thread, and a pool task sends it and records the
 * outcome. The shared pendingNotifications count covers such a task from before it is queued until
 * it ends. Recording a deployment result is a separate path that sends no mail.
 */
#include "autopull/autodeploy_incident.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "access/user_snapshot.h"
#include "base/context.h"
#include "base/sched/pool.h"
#include "base/text/strings.h"
#include "git/git_credentials.h"
#include "notify/host.h"
#include "notify/mail.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "server/config_env.h"

namespace tolvane {

namespace text = base::text;

namespace {

constexpr auto kIncidentMailTimeout = std::chrono::seconds(30);

// The single address `value` holds, or empty.
std::string singleAddress(std::string_view value) {
  auto addresses = normalizeNotificationEmails({std::string(value)});
  if (!addresses || addresses->size() != 1) return {};
  return (*addresses)[0];
}

// A configured name of nothing but blanks counts as missing, so the bracketed subject prefix is
// not left empty.
std::string applicationName() {
  std::string name(text::trimSpace(appConfig().AppName));
  return name.empty() ? "Tolvane Manager" : name;
}

}  // namespace

// A replaceable hook. The mail task reads it when it runs, not when it is queued, so a replacement
// has to stay in place until the pending tasks are done.
AutoDeployMailSender autoDeployMailSender = [](std::string_view to, std::span<const std::string> cc,
                                               std::string_view subject, std::string_view textBody,
                                               std::string_view htmlBody) {
  return sendSMTPMailHTMLWithCC(to, cc, subject, textBody, htmlBody);
};

// To is the named user's address, provided the user exists, is enabled and has exactly one. CC is
// filled independently, so To can be empty while CC is not.
autoDeployNotificationRecipients autoDeployNotificationTargetsForUsername(std::string_view username) {
  autoDeployNotificationRecipients r;
  if (auto user = getUser(username); user != nullptr && user->Enabled) r.To = singleAddress(user->Email);

  std::vector<std::string> candidates;
  // A usable AdminEmail replaces the admin users instead of joining them. If it is blank or holds
  // several addresses, singleAddress returns empty and the enabled admins are taken.
  if (std::string admin = singleAddress(appConfig().AdminEmail); !admin.empty()) {
    candidates.push_back(std::move(admin));
  } else {
    for (const auto& [name, u] : getUsersSnapshot()) {
      if (u.Enabled && text::toLower(u.Role) == "admin") candidates.push_back(u.Email);
    }
  }
  const std::string toLower = text::toLower(r.To);
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    auto addresses = normalizeNotificationEmails({candidate});
    if (!addresses || addresses->empty()) continue;
    // An admin entry with several addresses contributes its first normalized one, whereas the same
    // entry would give no To address.
    const std::string& address = (*addresses)[0];
    const std::string lower = text::toLower(address);
    // Compared in lower case, so an admin who is also the To recipient, or who is listed twice
    // with different capitals, gets one copy.
    if (!r.To.empty() && lower == toLower) continue;
    if (!seen.insert(lower).second) continue;
    r.CC.push_back(address);
  }
  // Sorting keeps the CC order independent of the order in the user snapshot.
  std::sort(r.CC.begin(), r.CC.end(),
            [](const std::string& a, const std::string& b) { return text::toLower(a) < text::toLower(b); });
  return r;
}

// With a To and two CC addresses this gives 3; without a To only the CC addresses count.
int autoDeployNotificationRecipientCount(const ProjectRecord& project) {
  auto r = autoDeployNotificationTargetsForUsername(project.AutoPullEnabledBy);
  return static_cast<int>(r.CC.size()) + (r.To.empty() ? 0 : 1);
}

AutoDeployIncidentMail composeAutoDeployIncidentMail(std::string_view status, std::string_view message,
                                                     std::string_view commit, bool recovered,
                                                     const ProjectRecord& project) {
  const std::string app = applicationName();
  const std::string kind = project.AutoDeploy ? "Auto-Deploy" : "Auto-Pull";
  // A recovery overrides the caller's status: the subject says RECOVERED, and the body uses the
  // same word in lower case.
  const std::string word = recovered ? "RECOVERED" : std::string(status);
  const std::string lowerWord = text::toLower(word);
  // A commit shorter than ten characters is shown whole.
  const std::string_view shortCommit = commit.substr(0, std::min<std::size_t>(commit.size(), 10));
  const std::string& host = managerHostname();
  AutoDeployIncidentMail mail;
  // The composer writes CR and LF of a subject as blanks, so a project
  // named across lines still gives one Subject header.
  mail.subject = fmt::format("[{}] {} {} {}", app, project.ProjectName, kind, word);
  mail.text = fmt::format(
      "{} {} {}\n\nProject: {}\nCommit: {}\nServer: {}\n\n{}\n\nThis is an automated message; replies are not "
      "monitored.\n",
      app, kind, lowerWord, project.ProjectName, shortCommit, host, message);
  // Each value placed in the HTML goes through this, since a project name or message with a "<"
  // would otherwise be read as markup. The plain-text part takes the values as they are.
  const auto esc = [](std::string_view s) { return text::htmlEscape(s); };
  mail.html = fmt::format(
      "<!DOCTYPE html><html><body style=\"font-family: Arial, sans-serif; background: #f4ede2; padding: 24px;\">"
      "<div style=\"max-width: 640px; margin: 0 auto; background: #ffffff; padding: 28px; border-radius: 16px;\">"
      "<h2 style=\"margin-top: 0;\">{} {} {}</h2>"
      "<p><strong>Project:</strong> {}<br><strong>Commit:</strong> {}<br><strong>Server:</strong> {}</p>"
      "<p>{}</p><hr><p><small>Automated message from {}; replies are not monitored.</small></p>"
      "</div></body></html>",
      esc(app), esc(kind), esc(lowerWord), esc(project.ProjectName), esc(shortCommit), esc(host), esc(message),
      esc(app));
  return mail;
}

void notifyAutoDeployIncident(std::string_view status, std::string_view message, std::string_view commit,
                              bool recovered, std::string_view trigger, const ProjectRecord& project,
                              std::string_view actor) {
  auto recipients = autoDeployNotificationTargetsForUsername(project.AutoPullEnabledBy);
  // Without a To address the CC recipients get nothing either, and no event is recorded.
  if (recipients.To.empty()) return;
  // Composed before queueing, so the task owns its texts and needs neither the project nor the
  // caller's string views, which may be gone when it runs.
  auto mail = composeAutoDeployIncidentMail(status, message, commit, recovered, project);

  // Counted before the submit: counting inside the task would let the total read zero while a mail
  // is still queued.
  pendingNotifications.add();
  auto task = [recipients = std::move(recipients), mail = std::move(mail), trigger = std::string(trigger),
               actor = std::string(actor), id = project.ID, name = project.ProjectName] {
    // Runs when the task's scope ends, so the count covers recording the event as well as sending
    // the mail.
    base::Defer done([] { pendingNotifications.done(); });
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kIncidentMailTimeout);
    base::Defer release(cancel);
    auto sent = autoDeployMailSender(recipients.To, recipients.CC, mail.subject, mail.text, mail.html);
    // The 1 is the To address, known to be present here. The sender reports one result for the
    // whole mail, so with two CC addresses the detail reads 3/3 or 0/3, with nothing in between.
    const std::size_t total = recipients.CC.size() + 1;
    OperationsEvent event;
    event.ResourceType = "project";
    event.ResourceID = id;
    event.ResourceName = name;
    event.EventType = "git.autodeploy.notify";
    event.Status = sent ? "SUCCESS" : "FAILED";
    event.TriggerType = trigger;
    event.Actor = actor;
    event.Detail = sent ? fmt::format("email {}/{} recipients sent", total, total)
                        : fmt::format("email 0/{} recipients sent: {}", total, sent.error().message());
    (void)recordOperationsEvent(ctx, event);
  };
  // The submitted lambda holds just this pointer, so copying it does not copy the recipients and
  // the mail.
  auto run = std::make_shared<decltype(task)>(std::move(task));
  if (auto submitted = base::sched::WorkerPool::shared().submit([run] { (*run)(); }); !submitted) {
    // No thread to send on: the pool dropped the task, so the count it held
    // is given back here.
    pendingNotifications.done();
  }
}

// Condenses a whole run into one event: step times are summed, commands joined, and the message
// extended with dependency changes and a repair note.
void recordAutoDeployResult(std::string_view trigger, std::string_view actor, const ProjectRecord& project,
                            const autoDeployResult& result) {
  OperationsEvent event;
  event.ResourceType = "project";
  event.ResourceID = project.ID;
  event.ResourceName = project.ProjectName;
  event.EventType = "git.autodeploy";
  event.Status = result.Status;
  event.TriggerType = std::string(trigger);
  event.Actor = std::string(actor);
  int64_t duration = 0;
  for (const AutoDeployStep& step : result.Steps) {
    // Added before the command check, so a step without a command still counts: steps of 200 and
    // 300 give 500 even if one has no command to show.
    duration += step.Duration;
    if (step.Command.empty()) continue;
    if (!event.Command.empty()) event.Command += " \u2192 ";
    event.Command += step.Command;
  }
  event.DurationMs = duration;
  std::string detail = result.Message;
  if (!result.DependencyChanges.empty()) {
    detail += " \u00b7 dependencies: ";
    for (std::size_t i = 0; i < result.DependencyChanges.size(); ++i) {
      if (i > 0) detail += ", ";
      detail += result.DependencyChanges[i];
    }
  }
  if (result.RepairAttempted) detail += " \u00b7 automatic repair attempted";
  // Redaction comes last so that it covers the message and all that was appended to it.
  event.Detail = redactGitSecrets(detail);
  (void)recordOperationsEvent(base::Context::background(), event);
}

}  // namespace tolvane
