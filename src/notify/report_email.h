// The mail of a daily operations report: its subject, and a text body and
// an HTML body in the console's look carrying the same facts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "notify/email_template.h"
#include "notify/operations_reports.h"

namespace tolvane {

// What both bodies are rendered from: the report, the application's name
// (trimmed; "Tolvane Manager" when blank) and the two rates as percentages
// with one decimal ("20.0%").
struct dailyReportEmailData : DailyReportSummary {
  std::string AppName;
  std::string SuccessPercent;
  std::string FailurePercent;
};

dailyReportEmailData makeDailyReportEmailData(const DailyReportSummary& summary, std::string_view appName);

// "[<app>] Daily operations report <date> — 5 runs, 20.0% success, 2
// critical", the application's name as in the body.
std::string dailyReportEmailSubject(const DailyReportSummary& summary, std::string_view appName);

// Renders the HTML body, then the text body. Both hold: the application,
// the date, host, zone and generation time; the task totals (five figures
// in the HTML, the critical one red above 0 and green at 0); one row per
// task and per daemon, or "No task runs in this window." / "No daemon
// activity in this window."; the critical failures (task ones first, each
// with its error tail; the HTML shows the section only when there are
// any); the notification counts and the automated-message footer. Every
// value is escaped in the HTML. A failure would be reported as "render
// daily report html: ..." or "render daily report text: ..."; with these
// fixed layouts rendering does not fail.
base::Result<RenderedEmail> renderDailyReportEmail(const DailyReportSummary& summary, std::string_view appName);

}  // namespace tolvane
