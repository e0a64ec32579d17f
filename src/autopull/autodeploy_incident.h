// Who hears about auto-pull and auto-deploy incidents, the incident and
// recovery mail itself (sent in the background), and the operations events
// of deployments ("git.autodeploy") and of each mail ("git.autodeploy.notify").
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autopull/autodeploy_result.h"
#include "base/error.h"
#include "store/records.h"

namespace tolvane {

// The addresses of one enabling account's incident mail.
struct autoDeployNotificationRecipients {
  std::string To;               // the account's own address, or empty
  std::vector<std::string> CC;  // distinct ignoring case, sorted by lower-cased form, never To
};

// To: the address of `username` when the account is in the user snapshot,
// enabled, and its e-mail is exactly one valid address. Cc: the
// TOLVANE_ADMIN_EMAIL address when it is exactly one, else the addresses of
// every enabled administrator; the To address and repeats left out.
autoDeployNotificationRecipients autoDeployNotificationTargetsForUsername(std::string_view username);

// The Cc count of the project's enabling account, plus one with a To address.
int autoDeployNotificationRecipientCount(const ProjectRecord& project);

// Every incident mail goes through this sender: (to, cc, subject, text body,
// HTML body). It starts as sendSMTPMailHTMLWithCC with the process-wide mail
// settings; tests replace it. Assigned during initialisation only.
using AutoDeployMailSender =
    std::function<base::Result<>(std::string_view to, std::span<const std::string> cc, std::string_view subject,
                                 std::string_view textBody, std::string_view htmlBody)>;
extern AutoDeployMailSender autoDeployMailSender;

// Mails the enabling account of `project` (administrators in Cc) about a
// failure (`status` "FAILED") or, with `recovered`, a recovery, and records
// the delivery as "git.autodeploy.notify" ("email N/M recipients sent" with
// the sender's error after a failure). Returns at once: the mail goes out on
// a background task counted by `pendingNotifications`, under 30 s of its
// own. Without a To address nothing is sent and nothing recorded.
void notifyAutoDeployIncident(std::string_view status, std::string_view message, std::string_view commit,
                              bool recovered, std::string_view trigger, const ProjectRecord& project,
                              std::string_view actor);

// Records the deployment as "git.autodeploy": the steps' commands joined by
// " → ", their summed duration, and the message with the dependency groups
// and a repair noted, credentials masked. Returns once the event is stored
// or refused.
void recordAutoDeployResult(std::string_view trigger, std::string_view actor, const ProjectRecord& project,
                            const autoDeployResult& result);

// The two bodies of an incident mail, exposed for the tests of their form.
struct AutoDeployIncidentMail {
  std::string subject;
  std::string text;
  std::string html;
};
AutoDeployIncidentMail composeAutoDeployIncidentMail(std::string_view status, std::string_view message,
                                                     std::string_view commit, bool recovered,
                                                     const ProjectRecord& project);

}  // namespace tolvane
