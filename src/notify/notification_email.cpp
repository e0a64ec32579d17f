/*
 * Turns one finished run's notification into the two bodies of its mail. renderTaskRunEmail joins
 * the notification with a badge colour and hands the same data to renderHTML and renderText, which
 * do not call each other and share only that data and the truncation note. Both leave out the same
 * optional facts under the same conditions, so a new fact or condition has to be added to both to
 * keep the bodies equal. Escaping happens only on the HTML side, value by value, while the text
 * side appends values as they are.
 */
#include "notify/notification_email.h"

#include <fmt/format.h>

#include <algorithm>

#include "notify/html_body.h"

namespace tolvane {
namespace {

using namespace mailstyle;
using Html = HtmlBody;

// Used by both bodies so that the wording stays equal. The size is fixed text, not taken from the
// limit that cut the output.
constexpr std::string_view kTruncatedNote = "The stored output of this run was truncated at 1 MB.";

// One row of the details table.
void detailRow(HtmlBody& h, std::string_view label, std::string_view value, std::string_view suffix = {},
               bool mono = false) {
  // Markup and style constants go through raw(), which fills the {} places; label, value and
  // suffix go through esc(). The suffix needs that too, since the trigger row passes a user name
  // in it. With mono set, break-all lets a long command without spaces wrap instead of widening
  // the table.
  h.raw("<tr><td style=\"padding:7px 0;width:120px;color:{};border-top:1px solid {};vertical-align:top;\">", kMuted,
        kBorder)
      .esc(label)
      .raw("</td><td style=\"padding:7px 0;color:{};border-top:1px solid {};{}\">", kInk, kBorder,
           mono ? fmt::format("font-family:{};word-break:break-all;", kFontMono) : std::string())
      .esc(value)
      .esc(suffix)
      .raw("</td></tr>\n");
}

std::string renderHTML(const taskRunEmailData& d) {
  // A size estimate: fixed markup plus room for the values, counted more than once because
  // escaping lengthens them and the task name is written twice. With 1000 bytes of each output, a
  // 20-byte name and an 80-byte command it is 8192 + 4000 + 400 = 12592.
  HtmlBody h(8192 + 2 * (d.StderrTail.size() + d.StdoutHead.size()) + 4 * (d.TaskName.size() + d.Command.size()));
  // Styles are inline and the layout is made of tables because many mail clients drop style
  // sheets. The hidden div comes first in the body so that clients can show its sentence as the
  // preview next to the subject. StatusColor enters a style attribute through raw(), so it has to
  // stay one of the constants of taskRunStatusColor and never hold text from a run.
  h.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
      .esc(d.AppName)
      .raw(" task ")
      .esc(d.Status)
      .raw("</title>\n</head>\n<body style=\"margin:0;padding:0;background:{};color:{};font-family:{};\">\n"
           "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;\">Task ",
           kBackground, kInk, kFontSans)
      .esc(d.TaskName)
      .raw(" (#{}) ", d.TaskID)
      .esc(d.Status)
      .raw(" in {} ms on ", d.DurationMs)
      .esc(d.Host)
      .raw(".</div>\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
           "style=\"background:{};padding:32px 12px;\">\n<tr><td align=\"center\">\n"
           "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:600px;"
           "max-width:100%;background:#ffffff;border:1px solid {};border-radius:14px;overflow:hidden;\">\n"
           "<tr><td style=\"background:{};padding:18px 28px;color:#ffffff;font-size:15px;font-weight:600;\">",
           kBackground, kBorder, kInk)
      .esc(d.AppName)
      .raw(" &middot; Task Scheduler</td></tr>\n"
           "<tr><td style=\"padding:28px 28px 8px;\">\n"
           "<span style=\"display:inline-block;padding:4px 12px;border-radius:999px;background:{};color:#ffffff;"
           "font-size:12px;font-weight:700;letter-spacing:0.5px;\">",
           d.StatusColor)
      .esc(d.Status)
      .raw("</span>\n<h1 style=\"margin:14px 0 6px;font-size:22px;line-height:1.3;color:{};word-break:break-word;\">",
           kInk)
      .esc(d.TaskName)
      .raw("</h1>\n<div style=\"font-size:13px;color:{};\">Task #{} &middot; Run #{} &middot; ", kMuted, d.TaskID,
           d.RunID)
      .esc(d.Host)
      .raw("</div>\n</td></tr>\n"
           "<tr><td style=\"padding:12px 28px;\">\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"font-size:14px;\">\n");
  detailRow(h, "Status", d.Status);
  detailRow(h, "Duration", fmt::format("{} ms", d.DurationMs));
  detailRow(h, "Exit code", d.ExitCode);
  // Without a user the suffix is empty, so no bare parentheses appear; with user "anna" it is "
  // (anna)". The temporary string lives until the call returns, which is long enough for the view
  // that detailRow takes.
  detailRow(h, "Trigger", d.Trigger, d.TriggerUser.empty() ? std::string() : " (" + d.TriggerUser + ")");
  detailRow(h, "Started", d.StartedAt, " UTC");
  // An empty value means the run has no end time; without the check the row would show only "
  // UTC".
  if (!d.FinishedAt.empty()) detailRow(h, "Finished", d.FinishedAt, " UTC");
  if (!d.Command.empty()) detailRow(h, "Command", d.Command, {}, true);
  // Closes the inner table of details. The sections below are rows of the outer card table, so
  // they have to come after this.
  h.raw("</table>\n</td></tr>\n");
  // The pre-wrap style keeps the line breaks of the output while still wrapping long lines.
  if (!d.StderrTail.empty()) {
    h.raw("<tr><td style=\"padding:12px 28px;\">\n"
          "<div style=\"font-size:12px;letter-spacing:1px;text-transform:uppercase;color:{};margin-bottom:6px;\">"
          "Error output (tail)</div>\n"
          "<pre style=\"margin:0;padding:14px 16px;background:{};color:#f8f4ee;border-radius:10px;font-family:{};"
          "font-size:12px;line-height:1.5;white-space:pre-wrap;word-break:break-all;\">",
          kFaint, kInk, kFontMono)
        .esc(d.StderrTail)
        .raw("</pre>\n</td></tr>\n");
  }
  if (!d.StdoutHead.empty()) {
    h.raw("<tr><td style=\"padding:12px 28px;\">\n"
          "<div style=\"font-size:12px;letter-spacing:1px;text-transform:uppercase;color:{};margin-bottom:6px;\">"
          "Output summary</div>\n"
          "<pre style=\"margin:0;padding:14px 16px;background:{};color:{};border:1px solid {};border-radius:10px;"
          "font-family:{};font-size:12px;line-height:1.5;white-space:pre-wrap;word-break:break-all;\">",
          kFaint, kPanel, kInk, kBorder, kFontMono)
        .esc(d.StdoutHead)
        .raw("</pre>\n</td></tr>\n");
  }
  h.raw("<tr><td style=\"padding:16px 28px;border-top:1px solid {};font-size:12px;line-height:1.6;color:{};\">\n",
        kBorder, kFaint);
  if (d.Truncated) h.raw("{}<br>\n", kTruncatedNote);
  h.raw("This is an automated message from ")
      .esc(d.AppName)
      .raw(" on ")
      .esc(d.Host)
      .raw("; replies to it are not monitored.\n</td></tr>\n"
           "</table>\n</td></tr>\n</table>\n</body>\n</html>\n");
  return h.take();
}

std::string renderText(const taskRunEmailData& d) {
  std::string t;
  // Only a starting capacity: the application name counts twice, for the title and the footer, and
  // the string still grows if the other values need more.
  t.reserve(768 + d.StderrTail.size() + d.StdoutHead.size() + d.Command.size() + 2 * d.AppName.size());
  // The padding is 11 minus the label's length, with that length capped at 10: "Task:" gets 6
  // spaces and "Exit code:" gets 1. The cap keeps one space after a longer label and stops the
  // unsigned subtraction from wrapping round.
  auto label = [&t](std::string_view name, std::string_view value, std::string_view suffix = {}) {
    // Values start in the twelfth column.
    t.append(name).append(11 - std::min<std::size_t>(name.size(), 10), ' ').append(value).append(suffix).append("\n");
  };
  t.append(d.AppName).append(" \u2014 Task Scheduler\n\n");
  label("Task:", d.TaskName, fmt::format(" (#{})", d.TaskID));
  label("Run:", fmt::format("#{}", d.RunID));
  label("Status:", d.Status);
  label("Duration:", fmt::format("{} ms", d.DurationMs));
  label("Exit code:", d.ExitCode);
  label("Trigger:", d.Trigger, d.TriggerUser.empty() ? std::string() : " (" + d.TriggerUser + ")");
  label("Server:", d.Host);
  label("Started:", d.StartedAt, " UTC");
  if (!d.FinishedAt.empty()) label("Finished:", d.FinishedAt, " UTC");
  if (!d.Command.empty()) label("Command:", d.Command);
  // The output arrives without trailing newlines, as outputTail and outputHead strip them, so the
  // one added here ends its last line without leaving a blank one.
  if (!d.StderrTail.empty()) t.append("\n--- error output (tail) ---\n").append(d.StderrTail).append("\n");
  if (!d.StdoutHead.empty()) t.append("\n--- output summary ---\n").append(d.StdoutHead).append("\n");
  t.append("\n---\n");
  if (d.Truncated) t.append(kTruncatedNote).append("\n");
  t.append("This is an automated message from ")
      .append(d.AppName)
      .append(" on ")
      .append(d.Host)
      .append("; replies to it are not monitored.\n");
  return t;
}

}  // namespace

// The views point at string literals, so they stay valid however long the caller keeps them.
std::string_view taskRunStatusColor(std::string_view status) {
  if (status == "SUCCESS") return "#16a34a";
  if (status == "TIMEOUT") return "#d97706";
  return "#dc2626";
}

base::Result<RenderedEmail> renderTaskRunEmail(const taskRunNotification& notification) {
  // The first initialiser copies the whole notification into the base part, the second fills
  // StatusColor.
  taskRunEmailData data{notification, std::string(taskRunStatusColor(notification.Status))};
  // RenderedEmail is filled by position, HTML first and text second. Swapping the two calls would
  // still compile and send each body as the other.
  return RenderedEmail{renderHTML(data), renderText(data)};
}

}  // namespace tolvane
