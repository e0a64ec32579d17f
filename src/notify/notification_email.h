// The mail of a task-run notification: a text body and an HTML body in the
// console's look, both carrying the same facts about one finished run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "notify/email_template.h"
#include "notify/notifications.h"

namespace tolvane {

// The notification plus the colour of its status badge.
struct taskRunEmailData : taskRunNotification {
  std::string StatusColor;
};

// "#16a34a" for exactly "SUCCESS", "#d97706" for exactly "TIMEOUT",
// "#dc2626" for anything else (a status in another letter case included).
std::string_view taskRunStatusColor(std::string_view status);

// Renders the HTML body, then the text body. The text body: a title line,
// label lines (values from the twelfth column: task, run, status, duration,
// exit code, trigger with its user, server, started, and finished and
// command when set), the sections "--- error output (tail) ---" and "---
// output summary ---" when there is such output, and a footer (first saying
// that the stored output was truncated at 1 MB, when it was). The HTML body
// holds the same facts with every value escaped for where it stands. A
// failure would be reported as "render task run html email: ..." or "render
// task run text email: ..."; with these fixed layouts rendering does not
// fail.
base::Result<RenderedEmail> renderTaskRunEmail(const taskRunNotification& notification);

}  // namespace tolvane
