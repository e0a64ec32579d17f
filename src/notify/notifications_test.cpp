// Task-run notifications: the settings' validation and canonical form, the
// output trimming, the text message and the mail bodies, and whole sends
// through a real SMTP server and a loopback SMS gateway, recorded as
// operations events in SQLite.
#include "notify/notifications.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/host.h"
#include "notify/mail.h"
#include "notify/notification_email.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "notify/sms_test_support.h"
#include "support/loopback_http_server.h"
#include "support/smtp_server.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::LoopbackHttpServer;
using tolvane::testing::LoopbackRequest;
using tolvane::testing::LoopbackResponse;
using tolvane::testing::SMTPServer;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `{"emails":[...]}` style lists.
std::string jsonList(const std::vector<std::string>& items) {
  // Items are pasted between quotes without JSON escaping, so callers must pass text that needs
  // none. {"a","b"} becomes `["a","b"]`, and an empty list becomes `[]`.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Yields user<from> up to user<from+count-1>, all distinct. Callers take ranges that don't
// overlap, such as 0 to 14 and 100 to 104, because a repeated address would be de-duplicated and
// spoil the target counts.
std::vector<std::string> addresses(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("user" + std::to_string(i) + "@example.com");
  return out;
}

TEST(TaskNotificationConfig, ValidatesAndStoresOneCanonicalForm) {
  // Every refused number ends in this same hint, so the rows spell out only the quoted number
  // before it.
  const std::string mobileHint = " (use international format, e.g. +15551234567)";
  // The objects are written without spaces, with `channel` before `value` and no `name`, which is
  // just how the canonical form prints a nameless recipient. That is why `recipients5` can serve
  // as both input and expected output.
  std::string recipients10 = "[";
  for (const auto& a : addresses(100, 10)) {
    // A size of 1 means that only the opening bracket has been written, so the first object gets
    // no comma before it.
    recipients10 += std::string(recipients10.size() > 1 ? "," : "") + "{\"channel\":\"email\",\"value\":\"" + a + "\"}";
  }
  recipients10 += "]";
  // Five recipients on top of fifteen plain addresses make exactly 20, the most allowed. The ten
  // of `recipients10` make 25 with the same fifteen, although neither list alone is over the
  // limit.
  std::string recipients5 = "[";
  for (const auto& a : addresses(100, 5)) {
    recipients5 += std::string(recipients5.size() > 1 ? "," : "") + "{\"channel\":\"email\",\"value\":\"" + a + "\"}";
  }
  recipients5 += "]";
  std::vector<std::string> numbers21;
  // Gives +15550001000 to +15550001020: 21 valid numbers of 11 digits. They must all differ, since
  // duplicates are dropped and would bring the list back within the limit.
  for (int i = 0; i < 21; ++i) numbers21.push_back("+1555000" + std::to_string(1000 + i));

  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> want;  // the canonical form; nullopt: nothing stored
    // Empty means that the input is accepted, except in the "broken JSON" row, which is recognised
    // by its name. `want` isn't looked at in rows that expect an error.
    std::string wantError;
  };
  // Two rules here are easy to miss. Naming all three statuses is the same as naming none, so
  // nothing is stored. An e-mail recipient with a blank value is dropped silently, while an SMS
  // recipient with a blank value is an error. The order of the keys in the stored form is fixed,
  // so `recipients` comes out before `emails` even when submitted after it.
  const Case cases[] = {
      {"null", "null", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"blanks", " \n\t ", std::nullopt, ""},
      {"every status is no status", "{\"on_statuses\":[\" success\",\"Failed\",\"TIMEOUT \"]}", std::nullopt, ""},
      {"statuses sorted and upper case", "{\"on_statuses\":[\"timeout\",\"success\",\"\",\"SUCCESS\"]}",
       "{\"on_statuses\":[\"SUCCESS\",\"TIMEOUT\"]}", ""},
      {"addresses differing in case keep the first",
       "{\"emails\":[\" Ops@Example.com\",\"ops@example.com\",\"\",\"b@example.com\"]}",
       "{\"emails\":[\"Ops@Example.com\",\"b@example.com\"]}", ""},
      {"a display name is dropped", "{\"emails\":[\"Ops <ops@example.com>\"]}", "{\"emails\":[\"ops@example.com\"]}",
       ""},
      {"a number with separators and 00", "{\"sms\":[\"0044 (20) 7946-0958\",\"+44.20.7946.0958\",\" \"]}",
       "{\"sms\":[\"+442079460958\"]}", ""},
      {"recipients normalised and de-duplicated",
       "{\"recipients\":[{\"name\":\" Ann \",\"channel\":\" EMAIL \",\"value\":\"Ann <Ann@Example.com>\"},"
       "{\"name\":\"again\",\"channel\":\"email\",\"value\":\"ann@example.com\"},"
       "{\"channel\":\"EMAIL\",\"value\":\"  \"},"
       "{\"channel\":\"Sms\",\"value\":\"0015550002222\"}]}",
       "{\"recipients\":[{\"name\":\"Ann\",\"channel\":\"email\",\"value\":\"Ann@Example.com\"},"
       "{\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       ""},
      {"only the first value is read", "{\"emails\":[\"a@example.com\"]} {\"cc\":1}",
       "{\"emails\":[\"a@example.com\"]}", ""},
      {"a name of 80 characters", "{\"recipients\":[{\"name\":\"" + repeat("\u00e9", 80) +
                                      "\",\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       "{\"recipients\":[{\"name\":\"" + repeat("\u00e9", 80) + "\",\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       ""},
      {"20 addresses in all", "{\"emails\":" + jsonList(addresses(0, 15)) + ",\"recipients\":" + recipients5 + "}",
       "{\"recipients\":" + recipients5 + ",\"emails\":" + jsonList(addresses(0, 15)) + "}", ""},

      {"six digits", "{\"sms\":[\"123456\"]}", std::nullopt, "invalid mobile number \"123456\"" + mobileHint},
      {"a zero after the plus", "{\"sms\":[\"+0123456789\"]}", std::nullopt,
       "invalid mobile number \"+0123456789\"" + mobileHint},
      {"channel pager", "{\"recipients\":[{\"channel\":\" Pager\",\"value\":\"x\"}]}", std::nullopt,
       "invalid notification recipient channel \" Pager\" (want email or sms)"},
      {"sms with a blank value", "{\"recipients\":[{\"channel\":\"sms\",\"value\":\" \"}]}", std::nullopt,
       "invalid mobile number \"\"" + mobileHint},
      {"unknown key", "{\"emails\":[],\"cc\":[\"a@example.com\"]}", std::nullopt,
       "invalid notification_config: json: unknown field \"cc\""},
      {"unknown key of a recipient", "{\"recipients\":[{\"channel\":\"sms\",\"value\":\"+15550002222\",\"x\":1}]}",
       std::nullopt, "invalid notification_config: json: unknown field \"x\""},
      {"not an object", "[]", std::nullopt,
       "invalid notification_config: json: cannot unmarshal array into value of type TaskNotificationConfig"},
      {"broken JSON", "{\"emails\":", std::nullopt, ""},
      {"an address with a line break", "{\"emails\":[\"a@example.com\\r\\nBcc: spy@example.com\"]}", std::nullopt,
       "invalid notification email \"a@example.com\\r\\nBcc: spy@example.com\""},
      {"not an address", "{\"emails\":[\"ops at example\"]}", std::nullopt,
       "invalid notification email \"ops at example\""},
      {"two addresses in one entry", "{\"emails\":[\"a@example.com, b@example.com\"]}", std::nullopt,
       "invalid notification email \"a@example.com, b@example.com\""},
      {"a status", "{\"on_statuses\":[\" running \"]}", std::nullopt,
       "invalid notification status \" running \" (want SUCCESS, FAILED, or TIMEOUT)"},
      {"81 characters", "{\"recipients\":[{\"name\":\"" + repeat("a", 81) + "\",\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       std::nullopt, "invalid notification recipient name \"" + repeat("a", 81) + "\""},
      {"a name with a line break", "{\"recipients\":[{\"name\":\"a\\nb\",\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       std::nullopt, "invalid notification recipient name \"a\\nb\""},
      {"21 addresses", "{\"emails\":" + jsonList(addresses(0, 21)) + "}", std::nullopt,
       "at most 20 email recipients are allowed"},
      {"25 addresses over both lists", "{\"emails\":" + jsonList(addresses(0, 15)) + ",\"recipients\":" + recipients10 + "}",
       std::nullopt, "at most 20 email recipients are allowed"},
      {"21 numbers", "{\"sms\":" + jsonList(numbers21) + "}", std::nullopt, "at most 20 SMS recipients are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points get the same raw text, so that saving a task and later reading its
    // settings are shown to accept and refuse the same inputs.
    auto canonical = canonicalTaskNotificationConfig(c.raw);
    auto parsed = parseTaskNotificationConfig(c.raw);
    // The decoder's wording for broken JSON isn't pinned, so that row leaves `wantError` empty and
    // is picked out by name. Renaming the row without changing this line would make the test
    // expect success.
    const bool wantError = !c.wantError.empty() || c.name == "broken JSON";
    if (wantError) {
      // An ASSERT leaves the whole test, not just this row. It is needed because `error()` is read
      // next, which makes sense only when there is no value. The streamed text is evaluated only
      // if the assertion fails, when a value does exist.
      ASSERT_FALSE(canonical.has_value()) << canonical->value_or("<nothing>");
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), canonical.error().message());
      if (c.wantError.empty()) {
        // Only the prefix that the parser adds is checked here; what follows it comes from the
        // JSON decoder.
        EXPECT_TRUE(canonical.error().message().starts_with("invalid notification_config: "));
      } else {
        EXPECT_EQ(canonical.error().message(), c.wantError);
      }
      continue;
    }
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    // Compares two optionals, so a row that wants nullopt passes only if nothing at all is to be
    // stored, not an empty object.
    EXPECT_EQ(*canonical, c.want);
    // The stored form reads back as itself.
    if (*canonical) {
      // The outer dereference takes the result's value and the inner one the optional's text. An
      // error in this second pass turns into nullopt, which differs from the text wanted here, so
      // it shows up as a mismatch.
      EXPECT_EQ(canonicalTaskNotificationConfig(**canonical).value_or(std::nullopt), c.want);
    }
  }
}

TEST(TaskNotificationConfig, TargetsAndWantedStatuses) {
  auto config = parseTaskNotificationConfig(
      "{\"recipients\":[{\"channel\":\"email\",\"value\":\"OPS@example.com\"},"
      "{\"channel\":\"email\",\"value\":\"lead@example.com\"},{\"channel\":\"sms\",\"value\":\"+15550002222\"}],"
      "\"emails\":[\"ops@example.com\"],\"sms\":[\"+1 555 000 2222\",\"+15550003333\"],"
      "\"on_statuses\":[\"FAILED\"]}");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->Enabled());
  EXPECT_EQ(config->emailTargets(), (std::vector<std::string>{"ops@example.com", "lead@example.com"}));
  // "+1 555 000 2222" is normalised to +15550002222 during parsing, so the recipient with the same
  // number adds nothing and two targets are left out of three entries.
  EXPECT_EQ(config->smsTargets(), (std::vector<std::string>{"+15550002222", "+15550003333"}));
  EXPECT_TRUE(config->wants("FAILED"));
  EXPECT_TRUE(config->wants("failed"));
  EXPECT_FALSE(config->wants("SUCCESS"));

  auto statusesOnly = parseTaskNotificationConfig("{\"on_statuses\":[\"FAILED\"]}");
  ASSERT_TRUE(statusesOnly.has_value());
  // A filter on statuses without a recipient leaves the notifications off, although the settings
  // themselves are valid.
  EXPECT_FALSE(statusesOnly->Enabled());
  // A default-built configuration has no statuses, which means every status is wanted.
  EXPECT_TRUE(TaskNotificationConfig{}.wants("TIMEOUT"));
}

// Lines are limited first and bytes second. With 2 lines and 8 bytes, "line1\nline2\nline3" is
// first reduced to the 11 bytes "line1\nline2" for the head, then to "line1\nli". The tail takes
// "line2\nline3" and keeps its last 8 bytes, "e2\nline3".
TEST(OutputTrimming, HeadAndTail) {
  struct Case {
    std::string text;
    // `bytes` limits the kept text alone; the ellipsis and its line feed come on top. Trailing
    // line feeds don't count as lines, so "a\nb\nc\n" fits into 3 lines uncut.
    size_t lines, bytes;
    std::string head, tail;
  } cases[] = {
      {"a\nb\nc\n", 2, 100, "a\nb\n\u2026", "\u2026\nb\nc"},
      {"a\nb\nc\n", 3, 100, "a\nb\nc", "a\nb\nc"},
      {"a\nb\nc", 30, 100, "a\nb\nc", "a\nb\nc"},
      {"", 30, 100, "", ""},
      {"\n\n\n", 30, 100, "", ""},
      {"line1\nline2\nline3", 2, 8, "line1\nli\n\u2026", "\u2026\ne2\nline3"},
      // Byte cuts inside "é" drop the half character.
      {"ab\xc3\xa9" "cd", 30, 3, "ab\n\u2026", "\u2026\ncd"},
      {"h\xc3\xa9llo", 30, 3, "h\xc3\xa9\n\u2026", "\u2026\nllo"},
      {"\xc3\xa9\xc3\xa9", 30, 3, "\xc3\xa9\n\u2026", "\u2026\n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputHead(c.text, c.lines, c.bytes), c.head) << c.text << " " << c.lines << " " << c.bytes;
    EXPECT_EQ(outputTail(c.text, c.lines, c.bytes), c.tail) << c.text << " " << c.lines << " " << c.bytes;
  }
}

// Fills the struct directly instead of going through `buildTaskRunNotification`, so the text and
// mail tests depend on neither the host name nor the application name setting. Tests change single
// fields of their own copy.
taskRunNotification sampleNotification() {
  taskRunNotification n;
  n.AppName = "Ops";
  n.TaskName = "backup";
  n.TaskID = 7;
  n.RunID = 42;
  n.Status = "FAILED";
  n.Trigger = "manual";
  n.TriggerUser = "alice";
  // Stored without a zone; the mail body adds " UTC" when it prints the times.
  n.StartedAt = "2026-03-07 09:05:00";
  n.FinishedAt = "2026-03-07 09:05:01";
  n.DurationMs = 1500;
  n.ExitCode = "1";
  n.Command = "/usr/local/bin/backup.sh --all";
  n.Host = "host1";
  n.StdoutHead = "starting\nstep 1";
  n.StderrTail = "error: disk full";
  // Makes the mail footer mention that the stored output was cut. The text message has no such
  // remark.
  n.Truncated = true;
  return n;
}

TEST(TaskRunSMSText, SummaryLineAndTheEndOfTheError) {
  const std::string head = "Ops: task \"backup\" (#7) FAILED in 1500ms, exit 1 on host1.";
  struct Case {
    std::string name;
    std::string status, stdoutHead, stderrTail, taskName;
    std::string want;
  };
  // White space is collapsed before the cut. 100 x, one space and 50 é make 151 characters, of
  // which the last 120 are 69 x, the space and 50 é. Cutting first would leave only 66 x, because
  // the raw gap is four characters wide.
  const std::string longWords = repeat("x", 100) + " \n\t " + repeat("\u00e9", 50);
  // The last row meets the overall limit exactly: 11 characters up to the opening quote, 308 é and
  // the ellipsis make 320. The cut falls within the task name, so the status and host are lost as
  // well. In the success row the error tail is only a blank, which counts as no error output.
  const Case cases[] = {
      {"error tail with blanks collapsed", "FAILED", "out", "  line one\n\n  line   two\t\tend \n", "backup",
       head + " line one line two end"},
      {"the last 120 characters", "FAILED", "", longWords, "backup",
       head + " " + repeat("x", 69) + " " + repeat("\u00e9", 50)},
      {"no error output: the output of a failed run", "FAILED", "  step 1\nstep 2 ", "", "backup",
       head + " step 1 step 2"},
      {"no error output: nothing more for a success", "SUCCESS", "all good", " ", "backup",
       "Ops: task \"backup\" (#7) SUCCESS in 1500ms, exit 1 on host1."},
      {"at most 320 characters", "FAILED", "", "", repeat("\u00e9", 400),
       "Ops: task \"" + repeat("\u00e9", 308) + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taskRunNotification n = sampleNotification();
    n.Status = c.status;
    n.StdoutHead = c.stdoutHead;
    n.StderrTail = c.stderrTail;
    n.TaskName = c.taskName;
    const std::string got = taskRunSMSText(n);
    EXPECT_EQ(got, c.want);
    // Counted in characters, not bytes: the longest row has 320 characters but takes 630 bytes in
    // UTF-8.
    EXPECT_LE(base::text::runeCount(got), 320u);
  }
}

TEST(RenderTaskRunEmail, TextBodyLabelsSectionsAndFooter) {
  auto full = renderTaskRunEmail(sampleNotification());
  ASSERT_TRUE(full.has_value());
  // The whole body is compared, so the column alignment, the blank lines between sections and
  // their order are all fixed. Any change of wording in the template has to be repeated here.
  EXPECT_EQ(full->Text,
            "Ops \u2014 Task Scheduler\n"
            "\n"
            "Task:      backup (#7)\n"
            "Run:       #42\n"
            "Status:    FAILED\n"
            "Duration:  1500 ms\n"
            "Exit code: 1\n"
            "Trigger:   manual (alice)\n"
            "Server:    host1\n"
            "Started:   2026-03-07 09:05:00 UTC\n"
            "Finished:  2026-03-07 09:05:01 UTC\n"
            "Command:   /usr/local/bin/backup.sh --all\n"
            "\n"
            "--- error output (tail) ---\n"
            "error: disk full\n"
            "\n"
            "--- output summary ---\n"
            "starting\n"
            "step 1\n"
            "\n"
            "---\n"
            "The stored output of this run was truncated at 1 MB.\n"
            "This is an automated message from Ops on host1; replies to it are not monitored.\n");

  taskRunNotification bare = sampleNotification();
  // Each field emptied here takes its line or its whole section out of the mail, label included.
  // An empty `TriggerUser` removes just the parenthesis after the trigger.
  bare.TriggerUser = bare.FinishedAt = bare.Command = bare.StdoutHead = bare.StderrTail = "";
  bare.Trigger = "schedule";
  // The dash stands for a run without an exit code. Unlike the emptied fields, the exit code keeps
  // its line.
  bare.ExitCode = "\u2014";
  bare.Truncated = false;
  auto minimal = renderTaskRunEmail(bare);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->Text,
            "Ops \u2014 Task Scheduler\n"
            "\n"
            "Task:      backup (#7)\n"
            "Run:       #42\n"
            "Status:    FAILED\n"
            "Duration:  1500 ms\n"
            "Exit code: \u2014\n"
            "Trigger:   schedule\n"
            "Server:    host1\n"
            "Started:   2026-03-07 09:05:00 UTC\n"
            "\n"
            "---\n"
            "This is an automated message from Ops on host1; replies to it are not monitored.\n");
  // The HTML body must leave out the same parts as the text body. These searches cover the whole
  // document and heed letter case, so the words mustn't appear elsewhere in the template either.
  EXPECT_EQ(minimal->HTML.find("Error output (tail)"), std::string::npos);
  EXPECT_EQ(minimal->HTML.find("Output summary"), std::string::npos);
  EXPECT_EQ(minimal->HTML.find("Finished"), std::string::npos);
  EXPECT_EQ(minimal->HTML.find("truncated"), std::string::npos);
}

TEST(RenderTaskRunEmail, HTMLHoldsValuesAsTextAndColoursTheStatus) {
  taskRunNotification n = sampleNotification();
  n.TaskName = "<b>x</b>";
  // Command output lands in a preformatted block, so a closing tag inside it would end that block
  // early unless it is escaped.
  n.StderrTail = "</pre><script>alert(1)</script>";
  n.Command = "run \"a\" & 'b'";
  auto mail = renderTaskRunEmail(n);
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->HTML.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(mail->HTML.find("<script>"), std::string::npos);
  // Including the closing `</h1>` ties the match to the heading, where the task name stands last.
  EXPECT_NE(mail->HTML.find("&lt;b&gt;x&lt;/b&gt;</h1>"), std::string::npos);
  // Both kinds of quotes are expected as numeric entities, so an equally valid named form such as
  // `&quot;` would fail here.
  EXPECT_NE(mail->HTML.find("run &#34;a&#34; &amp; &#39;b&#39;"), std::string::npos);
  EXPECT_NE(mail->HTML.find("background:#dc2626"), std::string::npos);
  // The text body is plain text: nothing escaped there.
  EXPECT_NE(mail->Text.find("Task:      <b>x</b> (#7)"), std::string::npos);

  // Statuses are matched exactly, letter case included. Anything other than "SUCCESS" or
  // "TIMEOUT", even "success" or an empty status, gets the colour of a failure.
  struct Case {
    std::string status, color;
  } cases[] = {{"SUCCESS", "#16a34a"}, {"TIMEOUT", "#d97706"}, {"FAILED", "#dc2626"},
               {"success", "#dc2626"}, {"Timeout", "#dc2626"}, {"", "#dc2626"}};
  for (const auto& c : cases) {
    EXPECT_EQ(taskRunStatusColor(c.status), c.color) << c.status;
    n.Status = c.status;
    // The trailing semicolon makes sure that the colour is a complete style value and not the
    // start of a longer one.
    EXPECT_NE(renderTaskRunEmail(n)->HTML.find("background:" + c.color + ";"), std::string::npos) << c.status;
  }
}

TEST(DispatchTaskNotifications, TextMessagesByProvider) {
  // Two numbers and no address, so no mail is attempted and the summaries have no e-mail part.
  const auto config = parseTaskNotificationConfig("{\"sms\":[\"+15550002222\",\"+15550003333\"]}").value();
  struct Case {
    std::string provider;
    // With an unknown provider both numbers count as failed, but the reason is listed once,
    // because the provider can't be built at all and the numbers aren't tried one by one.
    std::string wantSummary;
    std::vector<std::string> wantLog;
  } cases[] = {
      {"", "sms 2 skipped: no SMS provider configured", {}},
      {"off", "sms 2 skipped: no SMS provider configured", {}},
      {"sms", "sms 0/2 sent \u2014 sms: unknown TOLVANE_SMS_PROVIDER \"sms\" (want twilio, http, log, or disabled)", {}},
      {"log", "sms 2/2 sent",
       {"sms(log): to=+15550002222 message=" + base::text::quote(taskRunSMSText(sampleNotification())),
        "sms(log): to=+15550003333 message=" + base::text::quote(taskRunSMSText(sampleNotification()))}},
  };
  for (const auto& c : cases) {
    // The provider is looked up during the dispatch, so setting the variable before the call is
    // enough. `env` has to live until the dispatch has returned.
    SMSEnv env({{"TOLVANE_SMS_PROVIDER", c.provider}});
    LogCapture log;
    auto outcome = dispatchTaskNotifications(base::Context::background(), config, sampleNotification());
    EXPECT_EQ(outcome.summary(), c.wantSummary) << c.provider;
    // The complete log is compared, which fixes the order of the numbers and shows that nothing is
    // logged when they are skipped or failed.
    EXPECT_EQ(log.lines, c.wantLog) << c.provider;
  }
  EXPECT_EQ(dispatchTaskNotifications(base::Context::background(), TaskNotificationConfig{}, sampleNotification())
                .summary(),
            "no recipients");
}

TEST(DispatchTaskNotifications, TargetsLeftAtTheDeadlineFail) {
  // The deadline passes while the first mail is on its way; a real server
  // cannot be made that slow on cue, so the mail hook stands in for it.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 50ms);
  base::Defer release(cancel);
  const MailHook saved = taskNotificationMailHook;
  // The hook is shared by the whole process, and the one installed below refers to locals of this
  // test. Putting the old one back on every way out keeps later sends from calling it with dead
  // references.
  base::Defer restore([&] { taskNotificationMailHook = saved; });
  std::vector<std::string> mailed;
  taskNotificationMailHook = [&, ctx = ctx](std::string_view to, std::string_view, std::string_view, std::string_view) {
    mailed.emplace_back(to);
    // Blocks until the 50 ms have passed, so the deadline expires during the first mail and not
    // before or after it.
    ctx.wait();
    // Success is reported although the context has ended by now. The mail still counts as sent,
    // because the context is checked before each target and not after the send.
    return base::Result<>{};
  };
  // A working provider is set so that the number can fail for one reason only, the expired
  // context, and isn't merely skipped.
  SMSEnv env({{"TOLVANE_SMS_PROVIDER", "log"}});
  const auto config =
      parseTaskNotificationConfig("{\"emails\":[\"a@example.com\",\"b@example.com\"],\"sms\":[\"+15550002222\"]}")
          .value();
  auto outcome = dispatchTaskNotifications(ctx, config, sampleNotification());
  // The second address must not reach the hook at all; it is failed before any attempt.
  EXPECT_EQ(mailed, std::vector<std::string>{"a@example.com"});
  EXPECT_EQ(outcome.summary(),
            "email 1/2 sent; sms 0/1 sent \u2014 email b@example.com: context deadline exceeded; sms +15550002222: "
            "context deadline exceeded");
}

// Whole sends after a run: the real mail transport against a test SMTP
// server that refuses bad@example.com, a loopback SMS gateway, and the events
// in SQLite.
class NotifyTaskRunTest : public ProcessStoreTest {
 protected:
  void SetUp() override {
    ProcessStoreTest::SetUp();
    // Skipping or failing in the base class only returns from its own `SetUp`, so it must be
    // checked here before servers are started on top of it.
    if (IsSkipped() || HasFatalFailure()) return;
    smtp = std::make_unique<SMTPServer>(testing::SMTPServerOptions{.refuseRecipients = {"bad@example.com"}});
    gateway = LoopbackHttpServer::startTcp([this](const LoopbackRequest& req, LoopbackResponse& res, const base::Context&) {
      // The handler appends while the test may be copying the list, so both sides take `mu`.
      std::lock_guard lock(mu);
      texts.push_back(req.body);
      // The gateway's 202 counts as delivered: the row that uses it expects "sms 1/1 sent".
      res.status = 202;
    });
    env.emplace();
    env->set("TOLVANE_APP_NAME", "Ops");
    env->set("TOLVANE_SMTP_HOST", smtp->host());
    env->set("TOLVANE_SMTP_PORT", std::to_string(smtp->port()));
    env->set("TOLVANE_SMTP_USERNAME", "mailer@example.com");
    env->set("TOLVANE_SMTP_PASSWORD", "s3cret");
    // Must follow the `set` calls, since it reads the variables into the process-wide settings.
    // Anything set later would go unnoticed until the next load.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
  }
  // The test's variables have to be dropped before the settings are loaded again, or the reload
  // would pick up the test server. This also works after an early return from `SetUp`, when `env`
  // is still empty.
  void TearDown() override {
    // The process-wide settings go back to what the environment says.
    env.reset();
    (void)loadEnvironmentConfig();
    ProcessStoreTest::TearDown();
  }

  // A failed query is reported but doesn't end the test; the caller then sees an empty list.
  std::vector<OperationsEvent> notifyEvents() {
    auto events = ListOperationsEvents(ctx, *store, {.EventType = "task.notify"});
    EXPECT_TRUE(events.has_value()) << events.error().message();
    return events.value_or(std::vector<OperationsEvent>{});
  }
  std::vector<std::string> gatewayTexts() {
    // The copy is made under the lock, so callers can read it freely while the gateway goes on
    // receiving.
    std::lock_guard lock(mu);
    return texts;
  }

  std::optional<ScopedEnv> env;
  std::unique_ptr<SMTPServer> smtp;
  std::unique_ptr<LoopbackHttpServer> gateway;
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_P(NotifyTaskRunTest, SendsAndRecordsTheOutcome) {
  // `TriggeredByUser` is replaced for each row. The line feeds ending both outputs don't show up
  // in what is sent.
  const JobRun finished{.ID = 42,
                        .Status = "FAILED",
                        .TriggeredBy = "manual",
                        .TriggeredByUser = " alice ",
                        .StartedAt = "2026-03-07 09:05:00",
                        .FinishedAt = "2026-03-07 09:05:01",
                        .ExecutionTimeMs = 1500,
                        .ExitCode = 1,
                        .Stdout = "starting\n",
                        .Stderr = "error: disk full\n",
                        .Truncated = false,
                        .Command = "backup.sh",
                        .Host = "host1"};
  // The server's reply is expected word for word in the event, after the address it belongs to.
  const std::string refused = "550 5.1.1 <bad@example.com>: Recipient address rejected";
  struct Case {
    std::string name;
    std::string config;
    std::string provider;  // TOLVANE_SMS_PROVIDER
    // Becomes the event's actor after trimming: " alice " gives "alice", and a blank name gives
    // "system". An event about invalid settings has "system" as its actor whoever started the run.
    std::string triggeredByUser;
    // Rows that expect no event stop here and leave the remaining fields at their defaults, which
    // still check that nothing was mailed or texted.
    bool wantEvent = true;
    std::string wantStatus, wantDetail, wantActor;
    std::string wantHost;  // "" for this machine's name
    // Concerns only the scheduler's line about failed sends. Skipped numbers don't produce it, and
    // neither does an invalid configuration, though that event is FAILED too.
    bool wantLogged = false;
    std::vector<std::string> wantMailedTo;
    int wantTexts = 0;
  };
  // One failed target is enough to make the event FAILED, even when another was reached, as with 1
  // of 2 mails sent. SKIPPED is expected when numbers were skipped and nothing was sent or failed.
  const Case cases[] = {
      {"an invalid stored configuration", "{\"emails\":[\"not an address\"]}", "", "alice", true, "FAILED",
       "notification config is invalid: invalid notification email \"not an address\"", "system", "", false, {}, 0},
      {"a status not wanted", "{\"emails\":[\"ops@example.com\"],\"on_statuses\":[\"SUCCESS\",\"TIMEOUT\"]}", "",
       "alice", false},
      {"nobody to tell", "{\"on_statuses\":[\"FAILED\"]}", "", "alice", false},
      {"one address refused", "{\"emails\":[\"ops@example.com\",\"bad@example.com\"]}", "", " alice ", true,
       "FAILED", "email 1/2 sent \u2014 email bad@example.com: " + refused, "alice", "host1", true,
       {"ops@example.com"}, 0},
      {"only numbers and no provider", "{\"sms\":[\"+15550002222\"]}", "", "  ", true, "SKIPPED",
       "sms 1 skipped: no SMS provider configured", "system", "host1", false, {}, 0},
      {"a mail and a text delivered",
       "{\"recipients\":[{\"name\":\"Ann\",\"channel\":\"email\",\"value\":\"ann@example.com\"},"
       "{\"channel\":\"sms\",\"value\":\"+15550002222\"}]}",
       "http", "alice", true, "SUCCESS", "email 1/1 sent; sms 1/1 sent", "alice", "host1", false, {"ann@example.com"},
       1},
  };
  // Incremented before use, so the six rows get the ids 7 to 12. An event or mail left by an
  // earlier row can't be taken for the current one.
  int64_t taskID = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The background send reads these variables after `notifyTaskRun` has returned, so they must
    // stay set until the wait below is over.
    SMSEnv sms({{"TOLVANE_SMS_PROVIDER", c.provider}, {"TOLVANE_SMS_HTTP_URL", gateway->url("/send")}});
    // The mail server, the gateway and the event table are shared by all rows and only grow, so
    // each row is judged by what it adds to these starting counts.
    const size_t mailsBefore = smtp->messages().size();
    const size_t textsBefore = gatewayTexts().size();
    const size_t eventsBefore = notifyEvents().size();
    TaskSchedule task{++taskID, "backup", c.config};
    JobRun run = finished;
    run.TriggeredByUser = c.triggeredByUser;
    LogCapture log;

    notifyTaskRun(task, run);
    // Twice the 30 s limit that a send has of its own, so a stuck send ends by itself and is
    // recorded before this wait gives up.
    auto [waitCtx, cancelWait] = base::withTimeout(ctx, 60s);
    // Everything below reads results of the background send and would race with it without this
    // wait. When no send was started the count is already zero and the wait returns at once.
    ASSERT_TRUE(pendingNotifications.wait(waitCtx));
    cancelWait();
    EXPECT_EQ(pendingNotifications.count(), 0);

    auto mails = smtp->messages();
    std::vector<std::string> mailedTo;
    for (size_t i = mailsBefore; i < mails.size(); ++i) {
      // Collects the recipients the server accepted, so a refused address must not turn up in the
      // list.
      mailedTo.insert(mailedTo.end(), mails[i].rcptTo.begin(), mails[i].rcptTo.end());
      // The line breaks on both sides make this match the complete header line, not just part of
      // it.
      EXPECT_NE(mails[i].data.find("\r\nSubject: [Ops] Task \"backup\" (#" + std::to_string(task.ID) +
                                   ") FAILED in 1500ms\r\n"),
                std::string::npos)
          << mails[i].data;
    }
    EXPECT_EQ(mailedTo, c.wantMailedTo);
    auto sent = gatewayTexts();
    // Fatal on a mismatch, because `sent.back()` below needs at least one text.
    ASSERT_EQ(sent.size() - textsBefore, static_cast<size_t>(c.wantTexts));
    if (c.wantTexts > 0) {
      // The request body is compared as a whole, including the order of its keys and the escaped
      // quotes around the task name.
      EXPECT_EQ(sent.back(), "{\"from\":\"\",\"message\":\"Ops: task \\\"backup\\\" (#" + std::to_string(task.ID) +
                                 ") FAILED in 1500ms, exit 1 on host1. error: disk full\",\"to\":\"+15550002222\"}");
    }

    auto events = notifyEvents();
    if (!c.wantEvent) {
      EXPECT_EQ(events.size(), eventsBefore);
      continue;
    }
    // Fatal as well, since `front()` needs an event. The count also shows that one run leaves a
    // single event, however many targets it had.
    ASSERT_EQ(events.size(), eventsBefore + 1);
    // Relies on the listing giving the newest event first.
    const OperationsEvent& e = events.front();
    EXPECT_EQ(e.ResourceType, "task");
    EXPECT_EQ(e.ResourceID, task.ID);
    EXPECT_EQ(e.ResourceName, "backup");
    EXPECT_EQ(e.Status, c.wantStatus);
    EXPECT_EQ(e.Detail, c.wantDetail);
    EXPECT_EQ(e.Actor, c.wantActor);
    EXPECT_EQ(e.TriggerType, "manual");
    EXPECT_EQ(e.RunID, std::optional<int64_t>(42));
    // Settings that can't be read are reported under this machine's name, while the outcome of a
    // send carries the host of the run.
    EXPECT_EQ(e.Host, c.wantHost.empty() ? managerHostname() : c.wantHost);
    const std::string failureLine =
        fmt::format("scheduler: notifications for task {} run 42: {}", task.ID, c.wantDetail);
    // Looks for the exact line among all those captured, so other log output during the send
    // doesn't disturb the check.
    const bool logged = std::find(log.lines.begin(), log.lines.end(), failureLine) != log.lines.end();
    EXPECT_EQ(logged, c.wantLogged);
  }
}

// A parameterised suite runs only for the drivers listed here. The fixture takes its database from
// this parameter, so another driver would repeat all rows against it.
INSTANTIATE_TEST_SUITE_P(SQLite, NotifyTaskRunTest, ::testing::Values(base::sql::Driver::SQLite), driverParamName);

}  // namespace
}  // namespace tolvane::test
