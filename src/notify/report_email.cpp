/*
 * Turns one DailyReportSummary into the subject and the two bodies of a mail. Both renderers read
 * the same dailyReportEmailData, so the application's name and the rounded percentages agree
 * between them. The HTML side is a chain of helpers that append to one HtmlBody in page order;
 * some leave tags open for a later call to close, so the order of calls is part of the markup.
 * Text from the report goes in through `esc`, while `raw` carries fixed markup, style constants
 * and numbers. Nothing is kept between calls.
 */
#include "notify/report_email.h"

#include <fmt/format.h>

#include "base/text/strings.h"
#include "notify/html_body.h"

namespace tolvane {
namespace {

using namespace mailstyle;

constexpr std::string_view kDefaultAppName = "Tolvane Manager";

// Trimming comes before the test, so a name made only of blanks also falls back to the default,
// and " Ops " comes out as "Ops".
std::string appNameOrDefault(std::string_view appName) {
  const std::string_view trimmed = base::text::trimSpace(appName);
  return std::string(trimmed.empty() ? kDefaultAppName : trimmed);
}

std::string percent(double rate) { return fmt::format("{:.1f}%", rate * 100); }

// ---- HTML ---------------------------------------------------------------------------

void sectionTitle(HtmlBody& h, std::string_view title) {
  // Emits one complete row of the 640 pixel table, so it may only be called between rows, never
  // while a table from `tableHead` is still open.
  h.raw("<tr><td style=\"padding:20px 28px 6px;\">\n"
        "<div style=\"font-size:12px;letter-spacing:1px;text-transform:uppercase;color:{};\">",
        kFaint)
      .esc(title)
      .raw("</div>\n</td></tr>\n");
}

// Takes the place of a whole `tableHead` to `tableEnd` block when there are no rows, and like it
// fills one complete outer row.
void emptyNote(HtmlBody& h, std::string_view text) {
  h.raw("<tr><td style=\"padding:4px 28px 8px;font-size:14px;color:{};\">", kMuted).esc(text).raw("</td></tr>\n");
}

// A table whose first column is text and the others figures.
void tableHead(HtmlBody& h, std::initializer_list<std::string_view> columns) {
  // Opens an outer row and a nested table and leaves both open: the caller adds complete rows with
  // as many cells as there are columns, then calls `tableEnd`.
  h.raw("<tr><td style=\"padding:0 20px;\">\n"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"font-size:13px;border-collapse:collapse;\">\n<tr>");
  // Only the first heading is left-aligned, to sit over `textCell`; the later ones are
  // right-aligned like `numberCell`.
  bool first = true;
  for (std::string_view c : columns) {
    h.raw("<th style=\"padding:6px 8px;text-align:{};color:{};font-weight:600;\">", first ? "left" : "right", kMuted)
        .esc(c)
        .raw("</th>");
    first = false;
  }
  h.raw("</tr>\n");
}

// Closes what `tableHead` left open, innermost first: the nested table, then the outer cell and
// row.
void tableEnd(HtmlBody& h) { h.raw("</table>\n</td></tr>\n"); }

// The word-break rule lets a long name without blanks wrap instead of pushing the table past its
// width.
void textCell(HtmlBody& h, std::string_view value) {
  h.raw("<td style=\"padding:7px 8px;border-top:1px solid {};color:{};word-break:break-word;\">", kBorder, kInk)
      .esc(value)
      .raw("</td>");
}

// The value goes in through `raw`, unescaped, so this is for numbers only; text belongs in a cell
// that uses `esc`. The template accepts whatever numeric types the report's counts have.
template <class N>
void numberCell(HtmlBody& h, N value) {
  h.raw("<td style=\"padding:7px 8px;border-top:1px solid {};text-align:right;color:{};\">{}</td>", kBorder, kInk,
        value);
}

// One box of the figures row. At 20% each, five boxes fill the width, so adding a sixth means
// changing that number. `colour` lands unescaped in a style attribute and must be one of the fixed
// colours; `label` and `value` are escaped.
void figure(HtmlBody& h, std::string_view label, std::string_view value, std::string_view colour) {
  h.raw("<td width=\"20%\" style=\"padding:10px 6px;text-align:center;background:{};border:1px solid {};"
        "border-radius:10px;\">\n<div style=\"font-size:11px;letter-spacing:0.5px;text-transform:uppercase;"
        "color:{};\">",
        kPanel, kBorder, kMuted)
      .esc(label)
      .raw("</div>\n<div style=\"margin-top:4px;font-size:20px;font-weight:700;color:{};\">", colour)
      .esc(value)
      .raw("</div>\n</td>\n");
}

// Serves task and daemon failures alike. The caller passes `what` because the outcome sits in a
// different field for each: `Status` for a task, `EventType` for a daemon.
void criticalRow(HtmlBody& h, const DailyReportCritical& c, std::string_view kind, std::string_view what) {
  h.raw("<tr><td style=\"padding:8px 28px;border-top:1px solid {};font-size:13px;color:{};\">\n"
        "<span style=\"color:{};\">",
        kBorder, kInk, kMuted)
      .esc(c.OccurredAt)
      .raw("</span> &middot; ")
      .esc(kind)
      .raw(" <strong>")
      .esc(c.Name)
      .raw("</strong> <span style=\"color:{};font-weight:600;\">", kRed)
      .esc(what)
      .raw("</span> &mdash; ")
      .esc(c.Reason);
  // Without this test a failure with no output would show an empty dark box. In the box, pre-wrap
  // keeps the line breaks of the output and still folds long lines.
  if (!c.ErrorTail.empty()) {
    h.raw("\n<pre style=\"margin:6px 0 0;padding:10px 12px;background:{};color:#f8f4ee;border-radius:8px;"
          "font-family:{};font-size:12px;line-height:1.5;white-space:pre-wrap;word-break:break-all;\">",
          kInk, kFontMono)
        .esc(c.ErrorTail)
        .raw("</pre>");
  }
  h.raw("\n</td></tr>\n");
}

std::string renderHTML(const dailyReportEmailData& d) {
  // The size estimate grows with the report: four tasks, two daemons and one critical failure give
  // 16384 + 512 * 6 + 1536 = 20992.
  HtmlBody h(16384 + 512 * (d.Tasks.PerTask.size() + d.Daemons.PerDaemon.size()) +
             1536 * (d.Tasks.CriticalFailures.size() + d.Daemons.CriticalFailures.size()));
  // The six style values fill the braces strictly in order: page background, text colour, font,
  // wrapper background, card border, title bar background. Two tables open here, a full-width
  // wrapper and the card inside it, and stay open until the footer; the sections between add rows
  // to the card.
  h.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
      .esc(d.AppName)
      .raw(" daily operations report ")
      .esc(d.Date)
      .raw("</title>\n</head>\n<body style=\"margin:0;padding:0;background:{};color:{};font-family:{};\">\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
           "style=\"background:{};padding:32px 12px;\">\n<tr><td align=\"center\">\n"
           "<table role=\"presentation\" width=\"640\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:640px;"
           "max-width:100%;background:#ffffff;border:1px solid {};border-radius:14px;overflow:hidden;\">\n"
           "<tr><td style=\"background:{};padding:18px 28px;color:#ffffff;font-size:15px;font-weight:600;\">",
           kBackground, kInk, kFontSans, kBackground, kBorder, kInk)
      .esc(d.AppName)
      .raw(" &middot; Daily operations report</td></tr>\n"
           "<tr><td style=\"padding:24px 28px 8px;\">\n"
           "<h1 style=\"margin:0 0 6px;font-size:22px;line-height:1.3;color:{};\">",
           kInk)
      .esc(d.Date)
      .raw("</h1>\n<div style=\"font-size:13px;color:{};\">", kMuted)
      .esc(d.Host)
      .raw(" &middot; ")
      .esc(d.Timezone)
      .raw(" &middot; generated ")
      .esc(d.GeneratedAt)
      .raw(" UTC</div>\n</td></tr>\n");

  // The five figures.
  h.raw("<tr><td style=\"padding:12px 22px;\">\n"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"6\"><tr>\n");
  // The two rates arrive already formatted, so these boxes show exactly the strings the text body
  // prints.
  figure(h, "Runs", fmt::format("{}", d.Tasks.TotalRuns), kInk);
  figure(h, "Success", d.SuccessPercent, kInk);
  figure(h, "Failure", d.FailurePercent, kInk);
  figure(h, "Avg runtime", fmt::format("{} ms", d.Tasks.AvgRuntimeMs), kInk);
  figure(h, "Critical", fmt::format("{}", d.CriticalCount), d.CriticalCount > 0 ? kRed : kGreen);
  // Ends the inner table but not the outer cell, so that the summary line sits under the boxes in
  // the same row; the cell and row close after it.
  h.raw("</tr></table>\n<div style=\"margin-top:6px;font-size:13px;color:{};\">"
        "{} succeeded ({}) &middot; {} failed &middot; {} timed out ({} failure)</div>\n</td></tr>\n",
        kMuted, d.Tasks.Success, d.SuccessPercent, d.Tasks.Failed, d.Tasks.Timeout, d.FailurePercent);

  sectionTitle(h, "Tasks");
  if (d.Tasks.PerTask.empty()) {
    emptyNote(h, "No task runs in this window.");
  } else {
    // Seven headings, matched below by one text cell, five number cells and the last status. A new
    // column needs a change in both places.
    tableHead(h, {"Task", "Runs", "OK", "Failed", "Timeout", "Avg ms", "Last"});
    for (const auto& t : d.Tasks.PerTask) {
      h.raw("<tr>");
      textCell(h, t.TaskName);
      numberCell(h, t.Runs);
      numberCell(h, t.Success);
      numberCell(h, t.Failed);
      numberCell(h, t.Timeout);
      numberCell(h, t.AvgRuntimeMs);
      // Written out because neither helper fits: the status is text and needs escaping, yet is
      // right-aligned like the figures. It also closes the row.
      h.raw("<td style=\"padding:7px 8px;border-top:1px solid {};text-align:right;color:{};\">", kBorder, kInk)
          .esc(t.LastStatus)
          .raw("</td></tr>\n");
    }
    tableEnd(h);
  }

  sectionTitle(h, "Daemons");
  if (d.Daemons.PerDaemon.empty()) {
    emptyNote(h, "No daemon activity in this window.");
  } else {
    // Eight headings for one text cell, six number cells and the last state. "Exits" shows
    // `UnexpectedExits` and "Auto-restarts" shows `SupervisorRestarts`.
    tableHead(h, {"Daemon", "Starts", "Stops", "Restarts", "Exits", "Auto-restarts", "Crash loops", "Last"});
    for (const auto& r : d.Daemons.PerDaemon) {
      h.raw("<tr>");
      textCell(h, r.Name);
      numberCell(h, r.Starts);
      numberCell(h, r.Stops);
      numberCell(h, r.Restarts);
      numberCell(h, r.UnexpectedExits);
      numberCell(h, r.SupervisorRestarts);
      numberCell(h, r.CrashLoops);
      h.raw("<td style=\"padding:7px 8px;border-top:1px solid {};text-align:right;color:{};\">", kBorder, kInk)
          .esc(r.LastState)
          .raw("</td></tr>\n");
    }
    tableEnd(h);
  }

  if (!d.Tasks.CriticalFailures.empty() || !d.Daemons.CriticalFailures.empty()) {
    sectionTitle(h, "Critical failures");
    // The two lists follow one another and are not merged by time, so the times may step back
    // where the daemon failures begin.
    for (const auto& c : d.Tasks.CriticalFailures) criticalRow(h, c, "task", c.Status);
    for (const auto& c : d.Daemons.CriticalFailures) criticalRow(h, c, "daemon", c.EventType);
  }

  // Closes everything still open, in reverse order: the footer row, the card, the wrapper's cell,
  // row and table, then the page.
  h.raw("<tr><td style=\"padding:16px 28px;border-top:1px solid {};font-size:12px;line-height:1.6;color:{};\">\n"
        "Notifications: {} sent &middot; {} failed &middot; {} skipped<br>\nThis is an automated message from ",
        kBorder, kFaint, d.Notifications.Sent, d.Notifications.Failed, d.Notifications.Skipped)
      .esc(d.AppName)
      .raw(" on ")
      .esc(d.Host)
      .raw("; replies to it are not monitored.\n</td></tr>\n"
           "</table>\n</td></tr>\n</table>\n</body>\n</html>\n");
  return h.take();
}

// ---- text ---------------------------------------------------------------------------

// Each line of `tail` indented under its critical.
void appendIndented(std::string& t, std::string_view tail) {
  // Six blanks set the output deeper than the two of the failure line above it, and each line gets
  // its own line end.
  for (std::string_view line : base::text::split(tail, "\n")) t.append("      ").append(line).append("\n");
}

// Follows the section order of `renderHTML` but escapes nothing, as this is plain text. The
// maximum runtime and the daemon totals are printed only here.
std::string renderText(const dailyReportEmailData& d) {
  std::string t;
  // Merely a hint to save reallocations, since the string still grows when it is exceeded: six
  // rows and one critical failure reserve 2048 + 960 + 768 = 3776 bytes.
  t.reserve(2048 + 160 * (d.Tasks.PerTask.size() + d.Daemons.PerDaemon.size()) +
            768 * (d.Tasks.CriticalFailures.size() + d.Daemons.CriticalFailures.size()));
  t += fmt::format("{} \u2014 Daily operations report {}\n", d.AppName, d.Date);
  t += fmt::format("Server: {} \u00b7 Zone: {} \u00b7 Generated: {} UTC\n", d.Host, d.Timezone, d.GeneratedAt);

  t += "\nTASKS\n";
  t += fmt::format("Runs: {} \u00b7 Success: {} ({}) \u00b7 Failed: {} \u00b7 Timeout: {} ({} failure)\n",
                   d.Tasks.TotalRuns, d.Tasks.Success, d.SuccessPercent, d.Tasks.Failed, d.Tasks.Timeout,
                   d.FailurePercent);
  t += fmt::format("Average runtime: {} ms \u00b7 Max runtime: {} ms\n", d.Tasks.AvgRuntimeMs, d.Tasks.MaxRuntimeMs);
  // Needs no else: with an empty list the loop below does nothing, and the note stands alone.
  if (d.Tasks.PerTask.empty()) t += "  No task runs in this window.\n";
  for (const auto& r : d.Tasks.PerTask) {
    t += fmt::format("  {}: {} runs, {} ok, {} failed, {} timeout, avg {} ms, last {}\n", r.TaskName, r.Runs,
                     r.Success, r.Failed, r.Timeout, r.AvgRuntimeMs, r.LastStatus);
  }

  t += "\nDAEMONS\n";
  t += fmt::format(
      "Events: {} \u00b7 Starts: {} \u00b7 Stops: {} \u00b7 Restarts: {} \u00b7 Reloads: {} \u00b7 Unexpected exits: "
      "{} \u00b7 Supervisor restarts: {} \u00b7 Crash loops: {}\n",
      d.Daemons.TotalEvents, d.Daemons.Starts, d.Daemons.Stops, d.Daemons.Restarts, d.Daemons.Reloads,
      d.Daemons.UnexpectedExits, d.Daemons.SupervisorRestarts, d.Daemons.CrashLoops);
  if (d.Daemons.PerDaemon.empty()) t += "  No daemon activity in this window.\n";
  for (const auto& r : d.Daemons.PerDaemon) {
    t += fmt::format("  {}: starts {}, stops {}, restarts {}, exits {}, auto-restarts {}, crash loops {}, last {}\n",
                     r.Name, r.Starts, r.Stops, r.Restarts, r.UnexpectedExits, r.SupervisorRestarts, r.CrashLoops,
                     r.LastState);
  }

  // The number comes from the summary but the lines from the two lists, so whoever fills the
  // summary must keep them in step. Unlike the HTML, the heading appears even when there is
  // nothing to list.
  t += fmt::format("\nCRITICAL FAILURES ({})\n", d.CriticalCount);
  if (d.Tasks.CriticalFailures.empty() && d.Daemons.CriticalFailures.empty()) t += "  None.\n";
  for (const auto& c : d.Tasks.CriticalFailures) {
    t += fmt::format("  {} task {} {} \u2014 {}\n", c.OccurredAt, c.Name, c.Status, c.Reason);
    if (!c.ErrorTail.empty()) appendIndented(t, c.ErrorTail);
  }
  for (const auto& c : d.Daemons.CriticalFailures) {
    t += fmt::format("  {} daemon {} {} \u2014 {}\n", c.OccurredAt, c.Name, c.EventType, c.Reason);
  }

  t += "\nNOTIFICATIONS\n";
  t += fmt::format("Sent: {} \u00b7 Failed: {} \u00b7 Skipped: {}\n", d.Notifications.Sent, d.Notifications.Failed,
                   d.Notifications.Skipped);
  t += "\n---\n";
  t += fmt::format("This is an automated message from {} on {}; replies to it are not monitored.\n", d.AppName,
                   d.Host);
  return t;
}

}  // namespace

// Aggregate initialisation: the summary is copied into the base part, then the members are filled
// in the order they are declared. A field added to the struct has to take the same position here.
dailyReportEmailData makeDailyReportEmailData(const DailyReportSummary& summary, std::string_view appName) {
  dailyReportEmailData d{summary, appNameOrDefault(appName), percent(summary.Tasks.SuccessRate),
                         percent(summary.Tasks.FailureRate)};
  return d;
}

// Formats the rate with the same one decimal as `percent` and picks the name with the same helper,
// so subject and bodies cannot disagree: a rate of 0.2 reads "20.0%" in each.
std::string dailyReportEmailSubject(const DailyReportSummary& summary, std::string_view appName) {
  return fmt::format("[{}] Daily operations report {} \u2014 {} runs, {:.1f}% success, {} critical",
                     appNameOrDefault(appName), summary.Date, summary.Tasks.TotalRuns,
                     summary.Tasks.SuccessRate * 100, summary.CriticalCount);
}

base::Result<RenderedEmail> renderDailyReportEmail(const DailyReportSummary& summary, std::string_view appName) {
  // Built once and shared by both renderers.
  const dailyReportEmailData data = makeDailyReportEmailData(summary, appName);
  return RenderedEmail{renderHTML(data), renderText(data)};
}

}  // namespace tolvane
