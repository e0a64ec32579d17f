// Task-run notifications: the notification settings a scheduled task carries
// (who to tell, by mail or text message, about which outcomes), their
// validation and canonical stored form, and the sending after each finished
// run, recorded as a "task.notify" operations event.
//
// The scheduler calls `canonicalTaskNotificationConfig` when a task is saved
// and `notifyTaskRun` when a run ends; the send runs in the background and
// is counted by `pendingNotifications`, which the scheduler's stop waits for.
// The outcome counters and the output trimming are shared with the daily
// reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "notify/email_template.h"
#include "notify/mail.h"
#include "store/task_records.h"

namespace tolvane {

// One named recipient on one channel.
struct TaskNotificationRecipient {
  std::string Name;     // at most 80 characters, no line breaks; may be empty
  std::string Channel;  // "email" or "sms"
  std::string Value;    // the bare address or the number in international form
};

// The notification settings of a task. Every list of a parsed configuration
// is normalised: bare addresses, numbers as "+" and digits, statuses upper
// case and sorted, duplicates removed.
struct TaskNotificationConfig {
  std::vector<TaskNotificationRecipient> Recipients;
  std::vector<std::string> Emails;
  std::vector<std::string> SMS;
  // The run statuses to notify about; empty means every status.
  std::vector<std::string> OnStatuses;

  // True when there is anyone to tell (statuses alone enable nothing).
  bool Enabled() const;
  // True when the list of statuses is empty or holds `status` (compared
  // without regard to letter case).
  bool wants(std::string_view status) const;
  // The addresses followed by the e-mail recipients' values, de-duplicated
  // without regard to letter case, first spelling kept.
  std::vector<std::string> emailTargets() const;
  // The numbers followed by the SMS recipients' values, de-duplicated.
  std::vector<std::string> smsTargets() const;

  bool operator==(const TaskNotificationConfig&) const = default;
};

// Most e-mail targets and most SMS targets one task may have.
inline constexpr std::size_t kMaxNotificationTargets = 20;

// Reads and normalises a stored or submitted configuration. Empty text,
// blanks and "null" give an empty configuration. Only the first JSON value
// is read; unknown keys are refused. Errors (with an empty configuration):
// "invalid notification_config: <decoder error>", "invalid notification
// recipient name \"...\"" (over 80 characters or a line break), "invalid
// notification recipient channel \"pager\" (want email or sms)", "invalid
// notification email \"...\"", the mobile-number error, "invalid
// notification status \"...\" (want SUCCESS, FAILED, or TIMEOUT)", "at most
// 20 email recipients are allowed" and "at most 20 SMS recipients are
// allowed" (counted over the targets).
base::Result<TaskNotificationConfig> parseTaskNotificationConfig(std::string_view raw);

// The form the scheduler stores: the JSON of the parsed configuration with
// empty lists left out, or nothing when all four lists are empty. The error
// is the validation error.
base::Result<std::optional<std::string>> canonicalTaskNotificationConfig(std::string_view raw);

// Each entry trimmed (blank ones skipped) and parsed as exactly one e-mail
// address ("Ops <ops@example.com>" is accepted) without CR or LF; the bare
// addresses, de-duplicated without regard to letter case (first spelling
// kept), in order. Errors: "invalid notification email \"...\"", "at most 20
// email recipients are allowed". Also used by the daily report delivery and
// the auto-deploy incident mail.
base::Result<std::vector<std::string>> normalizeNotificationEmails(const std::vector<std::string>& entries);

// A mobile number in international form: separators (white space, "-",
// "(", ")", ".") removed, a leading "00" made "+", then "+" and 7 to 15
// digits not starting with 0. Else "invalid mobile number \"...\" (use
// international format, e.g. +15551234567)" quoting the trimmed input.
base::Result<std::string> normalizeNotificationNumber(std::string_view number);

// Each entry blank after trimming skipped, the others normalised as above
// (the first invalid one is the error), exact duplicates dropped, in order.
// More than 20 give "at most 20 SMS recipients are allowed". Also used by
// the daily report delivery.
base::Result<std::vector<std::string>> normalizeNotificationNumbers(const std::vector<std::string>& entries);

// What the mail and the text message of one finished run say.
struct taskRunNotification {
  std::string AppName;  // "Tolvane Manager" when the setting is blank
  std::string TaskName;
  int64_t TaskID = 0;
  int64_t RunID = 0;
  std::string Status;
  std::string Trigger;
  std::string TriggerUser;
  std::string StartedAt;   // as stored, UTC
  std::string FinishedAt;  // empty when the run has none
  int64_t DurationMs = 0;
  std::string ExitCode;  // decimal, or "—" when absent
  std::string Command;
  std::string Host;        // the run's, else this machine's
  std::string StdoutHead;  // first 30 lines, at most 2048 bytes
  std::string StderrTail;  // last 30 lines, at most 2048 bytes
  bool Truncated = false;
};

// Fills the notification from a task and its finished run.
taskRunNotification buildTaskRunNotification(const TaskSchedule& task, const JobRun& run);

// The first `lines` lines of `text` (trailing line feeds ignored), at most
// `maxBytes` bytes of them (never half a character); when anything was cut,
// a line feed and "…" follow. Empty text gives empty text.
std::string outputHead(std::string_view text, std::size_t lines, std::size_t maxBytes);
// The mirror image: the last lines and bytes, "…" and a line feed first
// when anything was cut.
std::string outputTail(std::string_view text, std::size_t lines, std::size_t maxBytes);

// "<app>: task \"<name>\" (#<id>) <status> in <ms>ms, exit <code> on
// <host>." and, when there is any, the last 120 characters of the error
// tail (or, for a run that did not succeed, of the output head) with white
// space runs collapsed; at most 320 characters in all ("…" marks a cut).
std::string taskRunSMSText(const taskRunNotification& n);

// The counts of one dispatch and the error of every failed target.
struct notificationOutcome {
  int EmailSent = 0;
  int EmailFailed = 0;
  int SMSSent = 0;
  int SMSFailed = 0;
  int SMSSkipped = 0;
  std::vector<std::string> Errors;

  // "email 1/2 sent; sms 1/1 sent; sms 2 skipped: no SMS provider
  // configured" (each part only when it applies, "no recipients" when none
  // does), then " — " and the errors joined by "; " when there are any.
  std::string summary() const;
};

// Mails `bodies` under `subject` to each address through `send`, in order,
// counting into `out`: an address reached after `ctx` has ended fails with
// the context's reason, and a failure never stops the others.
void mailEachRecipient(const base::Context& ctx, const std::vector<std::string>& addresses,
                       std::string_view subject, const RenderedEmail& bodies, const MailHook& send,
                       notificationOutcome& out);

// Texts `message` to each number through the SMS provider of the moment, in
// order, counting into `out` as above. Without a provider the numbers are
// skipped; a provider that cannot be built fails them all ("sms: <reason>").
void textEachRecipient(const base::Context& ctx, const std::vector<std::string>& numbers, std::string_view message,
                       notificationOutcome& out);

// Sends the mails, then the text messages, one per target and in order,
// through `taskNotificationMailHook` and the provider of the moment. A
// target reached after `ctx` has ended fails with the context's reason; a
// failure never stops the other targets. Without an SMS provider the numbers
// are skipped, not failed.
notificationOutcome dispatchTaskNotifications(const base::Context& ctx, const TaskNotificationConfig& config,
                                              const taskRunNotification& notification);

// Called by the scheduler after each finished run. An invalid stored
// configuration records a FAILED "task.notify" event at once; a
// configuration that is not enabled or does not want the run's status does
// nothing. Otherwise the sends start in the background (with their own 30 s
// limit and copies of everything they need) and this returns at once; their
// outcome is recorded as a "task.notify" event.
void notifyTaskRun(const TaskSchedule& task, const JobRun& run);

// Counts background notification sends still running, so the scheduler's
// stop can wait for them. Safe for concurrent use.
class NotificationWaitGroup {
 public:
  void add();
  void done();
  int64_t count() const;
  // Blocks until the count is zero or `ctx` ends; true when it reached zero.
  bool wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

// The task-run notices and the auto-deploy incident mails in flight.
extern NotificationWaitGroup pendingNotifications;

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::TaskNotificationRecipient> {
  using T = tolvane::TaskNotificationRecipient;
  static constexpr auto list = std::make_tuple(field("name", &T::Name, omitEmpty), field("channel", &T::Channel),
                                               field("value", &T::Value));
};

template <>
struct tolvane::base::json::Fields<tolvane::TaskNotificationConfig> {
  using T = tolvane::TaskNotificationConfig;
  static constexpr auto list =
      std::make_tuple(field("recipients", &T::Recipients, omitEmpty), field("emails", &T::Emails, omitEmpty),
                      field("sms", &T::SMS, omitEmpty), field("on_statuses", &T::OnStatuses, omitEmpty));
};
