/*
 * Decides whether a finished run is to be reported, sends the report by mail and SMS, and records
 * what came of it as an operations event. notifyTaskRun parses the task's configuration, copies
 * what the send needs into a TaskRunSend and hands it to the worker pool, where
 * sendTaskRunNotifications dispatches it under one deadline. Configuration text passes through the
 * normalize functions, which trim, check and deduplicate, and the target lists are merged from two
 * sources each time they are asked for. Failures of single recipients are collected in a
 * notificationOutcome rather than ending the send. pendingNotifications counts the sends under
 * way, so add() must come before the work is submitted and done() must follow exactly once.
 */
#include "notify/notifications.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/mail/address.h"
#include "base/sched/pool.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/host.h"
#include "notify/mail.h"
#include "notify/notification_email.h"
#include "notify/operations_events.h"
#include "notify/sms.h"
#include "server/config_env.h"
#include "server/init_tables.h"

namespace tolvane {

// Shared by all sends of the process: notifyTaskRun raises it on the calling thread, and the work
// lowers it when it ends.
NotificationWaitGroup pendingNotifications;

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using base::fail;
namespace text = base::text;

// A send never outlives this, whoever waits for it.
constexpr auto kSendDeadline = 30s;
// Counted in code points, not bytes, so accented names get the same room as plain ones.
constexpr std::size_t kMaxRecipientNameChars = 80;
// Both limits apply to the head of stdout and, separately, to the tail of stderr. Lines are cut
// first, then bytes: 30 lines of 100 characters are 3029 bytes with their newlines, so the byte
// limit still shortens them to at most 2048.
constexpr std::size_t kOutputLines = 30;
constexpr std::size_t kOutputBytes = 2048;
// Limits only the output quoted in an SMS, in code points; the whole message is clipped again
// afterwards.
constexpr std::size_t kSMSExtraChars = 120;
constexpr std::string_view kEllipsis = "\u2026";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The last `n` code points of `s`.
std::string_view lastRunes(std::string_view s, std::size_t n) {
  // Skips the bytes of the first total - n code points, so a multi-byte character is never split.
  // For "héllo" and n = 2, total is 5, the first three code points take 4 bytes, and "lo" is left.
  const std::size_t total = text::runeCount(s);
  if (total <= n) return s;
  return s.substr(text::runePrefix(s, total - n).size());
}

// The addresses of `entries` as normalizeNotificationEmails has them, but
// without the cap on their number (the targets are counted later, over
// both lists).
Result<std::vector<std::string>> normalizeEmails(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = text::trimSpace(entry);
    if (trimmed.empty()) continue;
    auto invalid = [&] { return fail("invalid notification email " + text::quote(trimmed)); };
    // A line break would let an entry add headers of its own to the mail.
    if (hasLineBreak(trimmed)) return invalid();
    // Only the bare address is kept from here on; whatever else the entry held is dropped.
    auto parsed = base::mail::parseAddress(trimmed);
    if (!parsed || parsed->address.empty()) return invalid();
    if (seen.insert(text::toLower(parsed->address)).second) out.push_back(std::move(parsed->address));
  }
  return out;
}

// The numbers of `entries`, blanks skipped, normalised, exact duplicates
// dropped; the first invalid number is the error.
Result<std::vector<std::string>> normalizeNumbers(const std::vector<std::string>& entries) {
  // Duplicates are compared after normalising, so "0015551234567" and "+15551234567" count as one
  // number.
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    if (text::trimSpace(entry).empty()) continue;
    auto number = normalizeNotificationNumber(entry);
    if (!number) return fail(std::move(number.error()));
    if (std::find(out.begin(), out.end(), *number) == out.end()) out.push_back(std::move(*number));
  }
  return out;
}

Error tooManyEmails() { return Error(fmt::format("at most {} email recipients are allowed", kMaxNotificationTargets)); }
Error tooManyNumbers() { return Error(fmt::format("at most {} SMS recipients are allowed", kMaxNotificationTargets)); }

// Trims and checks a single named recipient. The channel decides how the value is read, and it is
// compared in lower case, so " SMS " is taken as "sms". The error quotes the channel as it was
// given.
Result<TaskNotificationRecipient> normalizeRecipient(const TaskNotificationRecipient& r) {
  TaskNotificationRecipient out;
  out.Name = std::string(text::trimSpace(r.Name));
  if (text::runeCount(out.Name) > kMaxRecipientNameChars || hasLineBreak(out.Name)) {
    return fail("invalid notification recipient name " + text::quote(out.Name));
  }
  out.Channel = text::toLower(text::trimSpace(r.Channel));
  if (out.Channel == "sms") {
    auto number = normalizeNotificationNumber(r.Value);
    if (!number) return fail(std::move(number.error()));
    out.Value = std::move(*number);
  } else if (out.Channel == "email") {
    // A list of one entry gives at most one address. A blank entry gives none and leaves Value
    // empty without an error, which normalizeConfig takes as the sign to drop the recipient.
    auto addresses = normalizeEmails({r.Value});
    if (!addresses) return fail(std::move(addresses.error()));
    if (!addresses->empty()) out.Value = std::move(addresses->front());
  } else {
    return fail(fmt::format("invalid notification recipient channel {} (want email or sms)", text::quote(r.Channel)));
  }
  return out;
}

// Builds a new configuration rather than changing the given one, and stops at the first error.
// Entries are cleaned before anything is counted, so blanks and duplicates do not use up the
// limit.
Result<TaskNotificationConfig> normalizeConfig(const TaskNotificationConfig& in) {
  TaskNotificationConfig out;
  std::unordered_set<std::string> seen;
  for (const auto& r : in.Recipients) {
    auto recipient = normalizeRecipient(r);
    if (!recipient) return fail(std::move(recipient.error()));
    if (recipient->Value.empty()) continue;
    if (seen.insert(recipient->Channel + ":" + text::toLower(recipient->Value)).second) {
      out.Recipients.push_back(std::move(*recipient));
    }
  }

  auto emails = normalizeNotificationEmails(in.Emails);
  if (!emails) return fail(std::move(emails.error()));
  out.Emails = std::move(*emails);

  auto numbers = normalizeNotificationNumbers(in.SMS);
  if (!numbers) return fail(std::move(numbers.error()));
  out.SMS = std::move(*numbers);

  // The ordered set removes repeats and sorts: "timeout", "FAILED" and "failed" become FAILED,
  // TIMEOUT. The same choice therefore gives the same list whatever order it was entered in.
  std::set<std::string> statuses;
  for (const std::string& entry : in.OnStatuses) {
    std::string status = text::toUpper(text::trimSpace(entry));
    if (status.empty()) continue;
    if (status != "SUCCESS" && status != "FAILED" && status != "TIMEOUT") {
      return fail(fmt::format("invalid notification status {} (want SUCCESS, FAILED, or TIMEOUT)", text::quote(entry)));
    }
    statuses.insert(std::move(status));
  }
  // All three is the same as none: every status.
  if (statuses.size() < 3) out.OnStatuses.assign(statuses.begin(), statuses.end());

  // The lists were limited on their own above, but Recipients adds to them, so the merged targets
  // are counted once more. An address found in both places counts once.
  if (out.emailTargets().size() > kMaxNotificationTargets) return fail(tooManyEmails());
  if (out.smsTargets().size() > kMaxNotificationTargets) return fail(tooManyNumbers());
  return out;
}

// The part of a send that must stay the same while the task changes: the
// event's subject and the notification already built.
struct TaskRunSend {
  // notifyTaskRun fills this struct by position. Several fields are strings, so exchanging two of
  // them would still compile but put values in the wrong place; change the order in both places
  // together.
  TaskNotificationConfig config;
  taskRunNotification notification;
  int64_t taskID = 0;
  std::string taskName;
  int64_t runID = 0;
  std::string trigger;
  std::string triggerUser;
  // The host as the run has it, possibly empty. The notification's own Host falls back to the
  // manager's hostname instead.
  std::string runHost;
};

// Carries out one send from start to finish and records a single event for it, whatever the number
// of recipients. It runs on a pool thread, or on the caller's thread if the pool refuses the work.
void sendTaskRunNotifications(const TaskRunSend& send) {
  // Starts from the background context, so the end of whatever triggered the run does not cancel
  // the send. Mail, SMS and the event record share this one deadline.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kSendDeadline);
  base::Defer release(cancel);

  const notificationOutcome outcome = dispatchTaskNotifications(ctx, send.config, send.notification);
  // One failure outweighs any number of successes: two mails sent and one failed is FAILED.
  // SKIPPED is left for sends where nothing was tried, such as SMS targets without a provider.
  const bool failed = outcome.EmailFailed > 0 || outcome.SMSFailed > 0;
  const bool sent = outcome.EmailSent > 0 || outcome.SMSSent > 0;
  const std::string summary = outcome.summary();

  OperationsEvent event;
  event.ResourceType = "task";
  event.ResourceID = send.taskID;
  event.ResourceName = send.taskName;
  event.EventType = "task.notify";
  event.Status = failed ? "FAILED" : sent ? "SUCCESS" : "SKIPPED";
  event.TriggerType = send.trigger;
  const std::string_view user = text::trimSpace(send.triggerUser);
  // A run without a user, or with a blank one, is put down to "system".
  event.Actor = user.empty() ? "system" : std::string(user);
  event.RunID = int64Ptr(send.runID);
  event.Host = send.runHost;
  event.Detail = summary;
  recordOperationsEvent(ctx, event);

  if (failed) {
    base::log::printf("scheduler: notifications for task {} run {}: {}", send.taskID, send.runID, summary);
  }
}

}  // namespace

// ---- configuration ----------------------------------------------------------------

bool TaskNotificationConfig::Enabled() const { return !Recipients.empty() || !Emails.empty() || !SMS.empty(); }

// An empty list stands for every status, which is also how normalizeConfig stores a choice of all
// three. The comparison ignores letter case.
bool TaskNotificationConfig::wants(std::string_view status) const {
  if (OnStatuses.empty()) return true;
  return std::any_of(OnStatuses.begin(), OnStatuses.end(),
                     [&](const std::string& s) { return text::equalFold(s, status); });
}

std::vector<std::string> TaskNotificationConfig::emailTargets() const {
  // The plain list goes first, so its spelling of an address wins over the same address among the
  // recipients, and it is also mailed first.
  std::vector<std::string> all = Emails;
  for (const auto& r : Recipients) {
    if (r.Channel == "email") all.push_back(r.Value);
  }
  // A parsed configuration holds only valid addresses; anything else that
  // fails here has no one to send to.
  return normalizeEmails(all).value_or(std::vector<std::string>{});
}

std::vector<std::string> TaskNotificationConfig::smsTargets() const {
  std::vector<std::string> all = SMS;
  for (const auto& r : Recipients) {
    if (r.Channel == "sms") all.push_back(r.Value);
  }
  // Numbers are normalised a second time here, so normalizeNotificationNumber has to accept its
  // own results. One refused number would empty the whole list, not just drop that entry.
  return normalizeNumbers(all).value_or(std::vector<std::string>{});
}

Result<TaskNotificationConfig> parseTaskNotificationConfig(std::string_view raw) {
  const std::string_view trimmed = text::trimSpace(raw);
  // A task without a configuration is not an error; it yields an empty one, for which Enabled() is
  // false.
  if (trimmed.empty() || trimmed == "null") return TaskNotificationConfig{};
  TaskNotificationConfig decoded;
  // A field the configuration does not know is refused, so a misspelt name is reported instead of
  // being silently ignored.
  if (auto ok = base::json::decodeFirst(trimmed, decoded, {.refuseUnknown = true}); !ok) {
    return fail(Error::wrapPrefix("invalid notification_config", std::move(ok.error())));
  }
  return normalizeConfig(decoded);
}

Result<std::optional<std::string>> canonicalTaskNotificationConfig(std::string_view raw) {
  auto config = parseTaskNotificationConfig(raw);
  if (!config) return fail(std::move(config.error()));
  // Tested after normalising, so a configuration that held only blank entries, or all three
  // statuses and no recipient, also comes out as no value. A shorter choice of statuses is kept
  // even without recipients.
  if (config->Recipients.empty() && config->Emails.empty() && config->SMS.empty() && config->OnStatuses.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(base::json::encode(*config));
}

Result<std::vector<std::string>> normalizeNotificationEmails(const std::vector<std::string>& entries) {
  auto out = normalizeEmails(entries);
  // The limit applies to what is left after blanks and duplicates are gone. An error from
  // normalizeEmails skips the test and is returned as it is.
  if (out && out->size() > kMaxNotificationTargets) return fail(tooManyEmails());
  return out;
}

Result<std::vector<std::string>> normalizeNotificationNumbers(const std::vector<std::string>& entries) {
  auto out = normalizeNumbers(entries);
  if (out && out->size() > kMaxNotificationTargets) return fail(tooManyNumbers());
  return out;
}

Result<std::string> normalizeNotificationNumber(std::string_view number) {
  const std::string_view trimmed = text::trimSpace(number);
  // Separators go first, so that one standing before or between the leading zeros cannot hide the
  // "00" prefix. That prefix then becomes "+", and only the result is matched: "0015551234567" is
  // checked as "+15551234567".
  std::string digits = replaceAllPattern(SharedPattern::mobileNumberSeparators, trimmed, "");
  if (digits.starts_with("00")) digits.replace(0, 2, "+");
  if (!matchesPattern(SharedPattern::mobileNumber, digits)) {
    // Quotes the number as it was entered, apart from outer blanks, so that the user can recognise
    // it.
    return fail(fmt::format("invalid mobile number {} (use international format, e.g. +15551234567)",
                            text::quote(trimmed)));
  }
  return digits;
}

// ---- the message ------------------------------------------------------------------

taskRunNotification buildTaskRunNotification(const TaskSchedule& task, const JobRun& run) {
  taskRunNotification n;
  n.AppName = std::string(text::trimSpace(appConfig().AppName));
  if (n.AppName.empty()) n.AppName = "Tolvane Manager";
  n.TaskName = task.Name;
  n.TaskID = task.ID;
  n.RunID = run.ID;
  n.Status = run.Status;
  n.Trigger = run.TriggeredBy;
  n.TriggerUser = run.TriggeredByUser;
  n.StartedAt = run.StartedAt;
  // An empty end time makes both mail bodies leave out their "Finished" line.
  n.FinishedAt = run.FinishedAt.value_or("");
  n.DurationMs = run.ExecutionTimeMs.value_or(0);
  // A run without an exit code shows a dash, which keeps it apart from one that exited with 0.
  n.ExitCode = run.ExitCode ? std::to_string(*run.ExitCode) : std::string("\u2014");
  n.Command = run.Command;
  n.Host = run.Host.empty() ? managerHostname() : run.Host;
  // Stdout keeps its beginning and stderr its end.
  n.StdoutHead = outputHead(run.Stdout, kOutputLines, kOutputBytes);
  n.StderrTail = outputTail(run.Stderr, kOutputLines, kOutputBytes);
  // Tells whether the stored output was cut, not whether the two calls above shortened it.
  n.Truncated = run.Truncated;
  return n;
}

std::string outputHead(std::string_view text, std::size_t lines, std::size_t maxBytes) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Trailing newlines are already gone, so a final newline does not count as a further line, and
  // output made of newlines alone gives an empty result without an ellipsis.
  if (text.empty()) return {};
  std::size_t end = text.size();
  bool linesCut = false;
  std::size_t seen = 0;
  // Stops at the newline that ends the last wanted line. For "a\nb\nc" and two lines that is index
  // 3, so the head is "a\nb" and the result "a\nb\n…". As the text no longer ends in a newline,
  // something always follows the cut and the ellipsis is true.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (++seen == lines) {
      end = i;
      linesCut = true;
      break;
    }
  }
  // The loop counts from 1 and so never matches a limit of 0, which therefore needs its own case.
  if (lines == 0) end = 0, linesCut = true;
  const std::string_view head = text.substr(0, end);
  // Tested before linesCut so that text over both limits gets a single ellipsis. The prefix ends
  // on a character boundary, and the ellipsis line is added on top of maxBytes.
  if (head.size() > maxBytes) return std::string(text::utf8Prefix(head, maxBytes)) + "\n" + std::string(kEllipsis);
  if (linesCut) return std::string(head) + "\n" + std::string(kEllipsis);
  return std::string(head);
}

// The mirror image of outputHead: it keeps the last lines and puts the ellipsis line in front.
std::string outputTail(std::string_view text, std::size_t lines, std::size_t maxBytes) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  std::size_t start = 0;
  bool linesCut = false;
  std::size_t seen = 0;
  // Walks backwards; testing i before lowering it ends the loop at 0 without the unsigned index
  // wrapping round. For "a\nb\nc" and two lines the second newline met is index 1, so the tail
  // starts at 2 and the result is "…\nb\nc".
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] != '\n') continue;
    if (++seen == lines) {
      start = i + 1;
      linesCut = true;
      break;
    }
  }
  if (lines == 0) start = text.size(), linesCut = true;
  const std::string_view tail = text.substr(start);
  // The byte limit drops text from the front here, since the end is the part to keep.
  if (tail.size() > maxBytes) return std::string(kEllipsis) + "\n" + std::string(text::utf8Suffix(tail, maxBytes));
  if (linesCut) return std::string(kEllipsis) + "\n" + std::string(tail);
  return std::string(tail);
}

std::string taskRunSMSText(const taskRunNotification& n) {
  // Gives, for example, "App: task "Backup" (#7) FAILED in 1200ms, exit 1 on db1." The facts come
  // first, so the quoted output is what clipping at the end shortens first.
  std::string message = fmt::format("{}: task \"{}\" (#{}) {} in {}ms, exit {} on {}.", n.AppName, n.TaskName,
                                    n.TaskID, n.Status, n.DurationMs, n.ExitCode, n.Host);
  // Error output is quoted whatever the status. Stdout is only a substitute for it, and only when
  // the run did not succeed.
  std::string_view extra = text::trimSpace(n.StderrTail);
  if (extra.empty() && n.Status != "SUCCESS") extra = text::trimSpace(n.StdoutHead);
  if (!extra.empty()) {
    std::string collapsed;
    collapsed.reserve(extra.size());
    // Newlines and runs of blanks become single spaces, so the character limit below is spent on
    // words.
    for (std::string_view word : text::fields(extra)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += word;
    }
    message.append(" ").append(lastRunes(collapsed, kSMSExtraChars));
  }
  return clipSMSText(std::move(message));
}

// ---- sending ----------------------------------------------------------------------

std::string notificationOutcome::summary() const {
  // Channels without any attempt are left out. Two mails sent, one failed and one SMS skipped give
  // "email 2/3 sent; sms 1 skipped: no SMS provider configured", followed by a dash and the error
  // texts if there are any.
  std::vector<std::string> parts;
  if (EmailSent + EmailFailed > 0) parts.push_back(fmt::format("email {}/{} sent", EmailSent, EmailSent + EmailFailed));
  if (SMSSent + SMSFailed > 0) parts.push_back(fmt::format("sms {}/{} sent", SMSSent, SMSSent + SMSFailed));
  if (SMSSkipped > 0) parts.push_back(fmt::format("sms {} skipped: no SMS provider configured", SMSSkipped));
  if (parts.empty()) parts.push_back("no recipients");
  std::string out = fmt::format("{}", fmt::join(parts, "; "));
  if (!Errors.empty()) out += fmt::format(" \u2014 {}", fmt::join(Errors, "; "));
  return out;
}

void mailEachRecipient(const base::Context& ctx, const std::vector<std::string>& addresses,
                       std::string_view subject, const RenderedEmail& bodies, const MailHook& send,
                       notificationOutcome& out) {
  // Each address adds exactly one to either EmailSent or EmailFailed, and a failure does not keep
  // the later ones from being tried.
  for (const std::string& address : addresses) {
    // Once the context has ended, the remaining addresses are counted as failed without calling
    // the hook, so the totals still cover the whole list.
    if (auto reason = ctx.err()) {
      ++out.EmailFailed;
      out.Errors.push_back(fmt::format("email {}: {}", address, reason->message()));
      continue;
    }
    auto sent = send(address, subject, bodies.Text, bodies.HTML);
    if (sent) {
      ++out.EmailSent;
    } else {
      ++out.EmailFailed;
      out.Errors.push_back(fmt::format("email {}: {}", address, sent.error().message()));
    }
  }
}

void textEachRecipient(const base::Context& ctx, const std::vector<std::string>& numbers, std::string_view message,
                       notificationOutcome& out) {
  if (numbers.empty()) return;
  // Looked up once, so the whole list goes through the same provider.
  auto provider = resolveSMSProvider();
  // Having no provider is a matter of setup, not a failed send: the numbers count as skipped and
  // no error is added, so this alone does not turn the event into FAILED.
  if (!provider && provider.error().isOrWraps(errNoSMSProvider)) {
    out.SMSSkipped += static_cast<int>(numbers.size());
    return;
  }
  // Any other lookup error fails all numbers at once but is listed a single time.
  if (!provider) {
    out.SMSFailed += static_cast<int>(numbers.size());
    out.Errors.push_back("sms: " + provider.error().message());
    return;
  }
  for (const std::string& number : numbers) {
    if (auto reason = ctx.err()) {
      ++out.SMSFailed;
      out.Errors.push_back(fmt::format("sms {}: {}", number, reason->message()));
      continue;
    }
    auto sent = (*provider)->Send(ctx, number, message);
    if (sent) {
      ++out.SMSSent;
    } else {
      ++out.SMSFailed;
      out.Errors.push_back(fmt::format("sms {}: {}", number, sent.error().message()));
    }
  }
}

// Sends the mails first, then the SMS, one after the other on the calling thread and into the same
// outcome. The SMS therefore have only what the mails left of the context's time.
notificationOutcome dispatchTaskNotifications(const base::Context& ctx, const TaskNotificationConfig& config,
                                              const taskRunNotification& notification) {
  notificationOutcome out;

  const std::vector<std::string> emails = config.emailTargets();
  if (!emails.empty()) {
    // Rendered once for all addresses. If that fails, every address counts as failed, yet the SMS
    // below are still sent.
    auto bodies = renderTaskRunEmail(notification);
    if (!bodies) {
      out.EmailFailed += static_cast<int>(emails.size());
      out.Errors.push_back("render email: " + bodies.error().message());
    } else {
      // Gives, for example, "[App] Task "Backup" (#7) FAILED in 1200ms".
      const std::string subject =
          fmt::format("[{}] Task \"{}\" (#{}) {} in {}ms", notification.AppName, notification.TaskName,
                      notification.TaskID, notification.Status, notification.DurationMs);
      mailEachRecipient(ctx, emails, subject, *bodies, taskNotificationMailHook, out);
    }
  }

  const std::vector<std::string> numbers = config.smsTargets();
  if (!numbers.empty()) textEachRecipient(ctx, numbers, taskRunSMSText(notification), out);
  return out;
}

void notifyTaskRun(const TaskSchedule& task, const JobRun& run) {
  // Parsed anew for each run, so a change to the task's configuration takes effect with the next
  // run that is reported.
  auto config = parseTaskNotificationConfig(task.NotificationConfig.text);
  if (!config) {
    // Nothing can be sent without a readable configuration, so the event is the place where the
    // problem shows up. It is recorded on the calling thread and never touches the wait group.
    OperationsEvent event;
    event.ResourceType = "task";
    event.ResourceID = task.ID;
    event.ResourceName = task.Name;
    event.EventType = "task.notify";
    event.Status = "FAILED";
    event.TriggerType = run.TriggeredBy;
    event.RunID = int64Ptr(run.ID);
    event.Actor = "system";
    event.Detail = "notification config is invalid: " + config.error().message();
    recordOperationsEvent(base::Context::background(), event);
    return;
  }
  if (!config->Enabled() || !config->wants(run.Status)) return;

  // The send keeps only the trimmed output, not the run's whole output.
  auto send = std::make_shared<TaskRunSend>(TaskRunSend{std::move(*config), buildTaskRunNotification(task, run),
                                                        task.ID, task.Name, run.ID, run.TriggeredBy,
                                                        run.TriggeredByUser, run.Host});
  // Has to come before submit. Otherwise a fast worker could call done() first, which would leave
  // the count at 0, and the late add() would raise it to 1 with nothing left to lower it.
  pendingNotifications.add();
  // The copies of this work share one TaskRunSend, which lives until the last of them is gone;
  // task and run themselves are not captured.
  auto work = [send] {
    // Lowers the count when the work ends, on a pool thread and on the caller's thread alike.
    base::Defer finished([] { pendingNotifications.done(); });
    sendTaskRunNotifications(*send);
  };
  if (!base::sched::WorkerPool::shared().submit(work)) {
    // No thread to be had at all: the caller waits for the send rather than
    // lose it.
    work();
  }
}

// ---- the wait group ---------------------------------------------------------------

void NotificationWaitGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void NotificationWaitGroup::done() {
  std::lock_guard lock(mu_);
  // The count is held at 0 if done() is called once too often, so that the next add() still
  // counts. Waiters are woken only when nothing is left.
  if (--count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

// A snapshot: sends may start or end as soon as the lock is released.
int64_t NotificationWaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool NotificationWaitGroup::wait(const base::Context& ctx) const {
  {
    // With nothing pending the answer is true even for a context that has already ended, and no
    // callback is registered.
    std::lock_guard lock(mu_);
    if (count_ == 0) return true;
  }
  // Registered without the lock: an ended context runs the callback at once,
  // on this thread.
  base::DoneRegistration wake = ctx.onDone([this] {
    // Taking the lock before notifying closes a gap: without it the wake-up could fall between the
    // waiter's test of its condition and its going to sleep, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Wakes for either reason and tests both again, so a spurious wake-up goes back to waiting.
  cv_.wait(lock, [&] { return count_ == 0 || ctx.done(); });
  // Read while the lock is still held. If the last send ends just as the context does, the result
  // is true; false means that sends were still under way.
  const bool zero = count_ == 0;
  // The registration goes away after the lock is released, so a callback
  // waiting for the lock is never waited for while holding it.
  lock.unlock();
  return zero;
}

}  // namespace tolvane
