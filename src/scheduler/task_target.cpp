/*
 * Runs one execution of a scheduled task's target and turns whatever happened into a
 * `TargetOutcome`. `executeTaskTarget` decodes the stored configuration by target type, prepares
 * file targets, and then hands over to the command path or the webhook path. The command path
 * takes a global slot before its time limit starts, runs the program, may repair and retry a start
 * refused for permission, and logs the result. The webhook path checks the whole request before
 * sending and keeps a bounded part of the reply. `validateTargetConfig` and
 * `prepareTaskTargetConfig` work on configurations alone and start nothing; the second expects
 * input the first has accepted.
 */
#include "scheduler/task_target.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "base/exec/exec.h"
#include "base/http/client.h"
#include "base/http/headers.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/operations_events.h"
#include "scheduler/task_configs.h"
#include "server/command_slots.h"
#include "terminal/command_log.h"

namespace tolvane {

namespace exec = base::exec;
namespace http = base::http;
namespace text = base::text;
using base::Context;
using base::Defer;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kShell = "/bin/bash";
// Limits how long a finished command's pipes are waited for. Without it, a background child that
// inherited stdout could hold the run, and its command slot, until the run's limit.
constexpr base::Duration kPipeWait = std::chrono::seconds(3);

// STUB(terminal): scheduled runs are not entered in the running-operations
// registry (`trackActiveProcess`) yet; the operation id waits for that.
struct RunningCommand {
  RunningCommand(const std::string&, const exec::Command&) {}
  void started(const exec::ProcessRef&) {}
};

// Holds a global command slot, when there is a limit, for its lifetime.
class CommandSlot {
 public:
  // A null `slots_` means there is nothing to give back, either because no limit is set or because
  // `acquire` failed. The destructor relies on this to release only a slot that was taken.
  CommandSlot() : slots_(commandSlots()) {
    // Waits as long as it takes: the run's own limit starts afterwards.
    if (slots_ != nullptr && !slots_->acquire(Context::background())) slots_ = nullptr;
  }
  ~CommandSlot() {
    if (slots_ != nullptr) slots_->release();
  }
  // A copy would release the same slot a second time.
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;

 private:
  CommandSlots* slots_;
};

// Both members can be set: a command that ran and exited non-zero has a result and an error. An
// absent result is therefore the test for "never started", not the presence of an error.
struct Attempt {
  std::optional<exec::RunResult> result;  // empty when the command never started
  std::optional<Error> error;
};

Attempt attempt(const Context& ctx, const std::string& dir, const std::string& operationID,
                const std::string& program, const std::vector<std::string>& args) {
  exec::Command cmd;
  cmd.path = program;
  cmd.args = args;
  // A blank or whitespace-only directory leaves `cmd.dir` unset instead of passing on a path of
  // spaces.
  if (!text::trimSpace(dir).empty()) cmd.dir = dir;
  exec::RunOptions options;
  // The stored copy keeps 1 MiB; one byte more tells that it was cut.
  options.outputLimit = kRunOutputBound + 1;
  options.pipeWait = kPipeWait;
  // Declared before the run because `onStart` keeps a reference to it, so it must outlive
  // `exec::run`.
  RunningCommand registration(operationID, cmd);
  options.onStart = [&registration](const exec::ProcessRef& p) { registration.started(p); };
  Attempt a;
  auto ran = exec::run(ctx, cmd, options);
  if (!ran) {
    a.error = ran.error();
    return a;
  }
  // Copied out before the next line moves the whole run result away; in the other order this would
  // read a moved-from error.
  a.error = ran->error;
  a.result = std::move(*ran);
  return a;
}

// Exit code 0 and both texts stay at their defaults, so the error alone marks the run as failed.
TargetOutcome notRun(Error error) {
  TargetOutcome o;
  o.error = std::move(error);
  return o;
}

// A context can also end by cancellation; only an expired deadline counts as a timeout here.
bool deadlinePassed(const Context& ctx) {
  auto err = ctx.err();
  return err && err->isOrWraps(base::errContextDeadlineExceeded);
}

// The event is written under the background context, so a run whose limit is used up can still
// record it. `Command` carries the path as configured, not the resolved one.
void recordRepair(const TaskSchedule& task, int64_t runID, const std::string& configuredPath, std::string status,
                  std::string detail) {
  OperationsEvent e;
  e.ResourceType = "task";
  e.ResourceID = task.ID;
  e.ResourceName = task.Name;
  e.EventType = "task.exec.repair";
  e.TriggerType = "supervisor";
  e.Status = std::move(status);
  e.Detail = std::move(detail);
  e.Command = configuredPath;
  e.RunID = int64Ptr(runID);
  recordOperationsEvent(Context::background(), e);
}

std::string readinessDetail(const executableReadiness& r) {
  return fmt::format("{} ({}, mode {})", r.Message, r.Path, r.Mode);
}

// Prepares a file target, recording a repair or a refusal.
Result<executableReadiness> prepareFileTarget(const std::string& configuredPath, std::string_view kind,
                                              std::string_view sourceType, const TaskSchedule& task, int64_t runID) {
  // A file that was already fit to run leaves no event; only a change or a refusal is recorded.
  // The result is passed on in each case, so the caller decides what a refusal means.
  auto ready = prepareExecutableTarget(configuredPath, kind, sourceType);
  if (!ready) {
    recordRepair(task, runID, configuredPath, "FAILED", ready.error().message());
  } else if (ready->Repaired) {
    recordRepair(task, runID, configuredPath, "SUCCESS", readinessDetail(*ready));
  }
  return ready;
}

// The status line's parts must be tokens to reach the wire unchanged.
bool isToken(std::string_view s) { return http::validHeaderName(s); }

// Marks the end of the 1 MiB a webhook reply contributes.
const base::ErrorKind errReplyBoundReached{"webhook reply bound reached"};

}  // namespace

// Both attempts share one context, so a retry gets only what is left of the limit: with 30 s and a
// first attempt plus repair taking 2 s, the second has 28 s. The outcome is built from the last
// attempt made.
TargetOutcome runSchedulerCommandWithRepair(const std::string& dir, const std::string& operationID,
                                            const std::string& program, const std::vector<std::string>& args,
                                            base::Duration limit, const ExecutableRepairer* repair) {
  // Taken before the timeout and the clock below are started, which keeps the queueing time out of
  // both the limit and the logged duration. Being the first local, it is released last, after the
  // command has been logged.
  CommandSlot slot;
  auto [ctx, cancel] = base::withTimeout(Context::background(), limit);
  Defer release(cancel);
  const auto start = base::Clock::now();

  Attempt a = attempt(ctx, dir, operationID, program, args);
  // The retry needs an attempt without a result, so a command that did start is not run twice,
  // even if it failed with a permission error of its own. `*repair` also rules out an empty
  // `std::function`, which would throw when called.
  if (!a.result && a.error && repair != nullptr && *repair && isPermissionDeniedError(*a.error) &&
      !deadlinePassed(ctx)) {
    auto repaired = (*repair)(true);
    if (!repaired) {
      // The refusal stays in front and the repair's failure is added in brackets, so the run shows
      // both causes.
      a.error = Error(fmt::format("{} (repair failed: {})", a.error->message(), repaired.error().message()));
    } else {
      a = attempt(ctx, dir, operationID, program, args);
    }
  }

  TargetOutcome o;
  // Read before the outputs are moved out of the result below.
  const ProcessExitStatus status = processExitStatus(a.result);
  o.exitCode = status.code;
  if (a.result) {
    o.stdoutText = std::move(a.result->output);
    o.stderrText = std::move(a.result->errorOutput);
  }
  o.error = a.error;
  // A silent failure still gets a text: a command that exits 3 without writing to stderr reports
  // "exit status 3" there. Output the command did write is left as it is.
  if (o.error && text::trimSpace(o.stderrText).empty()) o.stderrText = o.error->message();
  // A signal after the deadline is taken as the limit's own kill and gets no note; the timeout
  // error explains it.
  if (!status.signal.empty() && !deadlinePassed(ctx)) {
    const std::string note = "terminated by signal " + status.signal;
    if (text::trimSpace(o.stderrText).empty()) {
      o.stderrText = note;
    } else if (o.error && o.stderrText == o.error->message()) {
      // Here stderr holds only the error text filled in above, so the note replaces it instead of
      // repeating the same fact.
      o.stderrText = note;
    } else {
      // Trailing line ends are dropped so that exactly one newline separates the note: "boom\n\n"
      // becomes "boom", a newline, then the note. The blank case was handled above, so some text
      // remains.
      while (!o.stderrText.empty() && (o.stderrText.back() == '\n' || o.stderrText.back() == '\r')) {
        o.stderrText.pop_back();
      }
      o.stderrText += "\n" + note;
    }
  }
  const auto duration = base::Clock::now() - start;
  // Asks whether the deadline has passed by now, not how the command ended. A command that exited
  // by itself also counts as timed out if the limit ran out before this check. The deadline's
  // error replaces the command's, while the exit code and outputs collected so far are kept.
  if (deadlinePassed(ctx)) {
    o.timedOut = true;
    o.error = *ctx.err();
    logCommand(program, dir, args, &*o.error, o.stdoutText, o.exitCode, duration, true);
    return o;
  }
  logCommand(program, dir, args, o.error ? &*o.error : nullptr, o.stdoutText, o.exitCode, duration, false);
  return o;
}

// With no repairer, a start refused for permission is reported at once.
TargetOutcome runSchedulerCommand(const std::string& dir, const std::string& operationID, const std::string& program,
                                  const std::vector<std::string>& args, base::Duration limit) {
  return runSchedulerCommandWithRepair(dir, operationID, program, args, limit, nullptr);
}

// The callback owns copies of the strings and the task, so it does not depend on the caller's
// objects staying alive.
ExecutableRepairer taskExecutableRepairer(std::string configuredPath, std::string kind, std::string sourceType,
                                          const TaskSchedule& task, int64_t runID) {
  return [configuredPath = std::move(configuredPath), kind = std::move(kind), sourceType = std::move(sourceType),
          task, runID](bool retried) -> Result<executableReadiness> {
    auto ready = ensureExecutableBeforeRun(configuredPath, kind, sourceType);
    if (!ready) {
      recordRepair(task, runID, configuredPath, "FAILED", ready.error().message());
    } else if (retried) {
      recordRepair(task, runID, configuredPath, "SUCCESS",
                   fmt::format("retried after the kernel refused to execute {} (permission denied); mode now {}",
                               ready->Path, ready->Mode));
    } else if (ready->Repaired) {
      recordRepair(task, runID, configuredPath, "SUCCESS", readinessDetail(*ready));
    }
    return ready;
  };
}

// Unlike commands, a webhook takes no command slot, so its limit starts at once.
TargetOutcome runSchedulerWebhook(const std::string& url, const std::string& rawMethod,
                                  const std::map<std::string, std::string>& headers, const std::string& body,
                                  base::Duration limit) {
  std::string method = text::toUpper(text::trimSpace(rawMethod));
  // Trimming comes first, so a method of only spaces becomes "POST" as well.
  if (method.empty()) method = "POST";
  auto [ctx, cancel] = base::withTimeout(Context::background(), limit);
  Defer release(cancel);

  // Refusals that keep the request off the wire altogether.
  auto unsent = [](std::string message) {
    // Fills stderr as well as the error, unlike `notRun`, which a URL that does not parse goes
    // through. The message is copied into stderr before it is moved into the error.
    TargetOutcome o;
    o.stderrText = message;
    o.error = Error(std::move(message));
    return o;
  };
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return notRun(Error("build request: parse " + text::quote(url) + ": " + parsed.error().message()));
  }
  if (!isToken(method)) return unsent("invalid method " + text::quote(method));

  http::ClientRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  for (const auto& [name, value] : headers) {
    if (!http::validHeaderName(name)) return unsent("invalid header field name " + text::quote(name));
    const std::string key = http::canonicalHeaderKey(name);
    // Compared in canonical form, so "host" and "HOST" are dropped too.
    if (key == "Host") continue;  // the URL names the host
    request.headers.set(key, value);
  }
  // Runs once all headers are collected, so the value of a dropped "Host" is not checked.
  if (auto checked = http::checkHeaderValues(request.headers); !checked) return unsent(checked.error().message());

  // Filled from the first body chunk, so the status survives if the transfer is then cut off and
  // `send` returns only an error.
  std::optional<http::Response> head;
  std::string reply;
  request.onBody = [&](const http::Response& h, std::string_view chunk) -> Result<void> {
    if (!head) head = h;
    // The reply never grows past the bound, so this cannot underflow. With 1,048,000 bytes held
    // and a chunk of 4,096, the room is 576: that many are appended and the transfer stops.
    const std::size_t room = kRunOutputBound - reply.size();
    reply.append(chunk.substr(0, room));
    // Failing the callback is how the transfer is ended early. A body of exactly 1 MiB ends this
    // way too, and still counts by its status because `head` is set.
    if (reply.size() >= kRunOutputBound) return base::fail(errReplyBoundReached, "webhook reply bound reached");
    return {};
  };
  auto sent = http::send(ctx, std::move(request));
  if (sent) {
    // Also covers a reply without a body, for which no chunk would have set `head`.
    head = std::move(*sent);
  } else if (!head) {
    TargetOutcome o;
    o.stderrText = sent.error().message();
    o.timedOut = deadlinePassed(ctx);
    o.error = sent.error();
    return o;
  }
  // A reply cut short (by the bound, or by the limit while its body was
  // still arriving) keeps what was read and counts by its status.
  TargetOutcome o;
  const std::string statusLine = head->statusLine();
  o.stdoutText = fmt::format("{} {} -> {}", method, url, statusLine);
  if (!reply.empty()) o.stdoutText += "\n" + reply;
  // The HTTP status stands in for the exit code, so a successful webhook reports 200, not 0.
  // Success has to be read from the error.
  o.exitCode = head->status;
  // A redirect status that gets this far is a failure like any other status outside 200 to 299.
  if (head->status < 200 || head->status > 299) {
    o.stderrText = "webhook returned " + statusLine;
    o.error = Error(o.stderrText);
  }
  return o;
}

// Decoding and file preparation happen before the slot is taken and the limit starts, so neither
// counts against `limit`.
TargetOutcome executeTaskTarget(const std::string& operationID, int64_t runID, base::Duration limit,
                                const TaskSchedule& task) {
  const std::string& type = task.TargetType;
  const std::string& config = task.TargetConfig.text;
  if (type == "binary") {
    auto cfg = decodeTaskConfig<BinaryTargetConfig>(config);
    if (!cfg) return notRun(Error::wrapPrefix("invalid binary target config", cfg.error()));
    const std::string sourceType = cfg->SourceType.empty() ? "existing" : cfg->SourceType;
    // The repairer gets the configured path, while the command below runs the resolved
    // `ready->Path`.
    ExecutableRepairer repair = taskExecutableRepairer(cfg->Path, "binary", sourceType, task, runID);
    auto ready = prepareFileTarget(cfg->Path, "binary", sourceType, task, runID);
    if (!ready) return notRun(Error::wrapPrefix("binary is not ready", ready.error()));
    // Passing the address of a local is fine because the call returns only when the run is over.
    return runSchedulerCommandWithRepair(cfg->Cwd, operationID, ready->Path, cfg->Args, limit, &repair);
  }
  if (type == "webhook") {
    auto cfg = decodeTaskConfig<WebhookTargetConfig>(config);
    if (!cfg) return notRun(Error::wrapPrefix("invalid webhook target config", cfg.error()));
    return runSchedulerWebhook(cfg->URL, cfg->Method, cfg->Headers, cfg->Body, limit);
  }
  if (type == "shell") {
    auto cfg = decodeTaskConfig<ShellTargetConfig>(config);
    if (!cfg) return notRun(Error::wrapPrefix("invalid shell target config", cfg.error()));
    if (cfg->SourceType == "existing" || cfg->SourceType == "upload") {
      ExecutableRepairer repair = taskExecutableRepairer(cfg->Path, "script", cfg->SourceType, task, runID);
      auto ready = prepareFileTarget(cfg->Path, "script", cfg->SourceType, task, runID);
      if (!ready) return notRun(Error::wrapPrefix("script is not ready", ready.error()));
      // bash takes the script as its first argument and the rest as the script's own: path
      // "/opt/a.sh" with arguments "x", "y" runs as `/bin/bash /opt/a.sh x y`.
      std::vector<std::string> args{ready->Path};
      args.insert(args.end(), cfg->Args.begin(), cfg->Args.end());
      return runSchedulerCommandWithRepair(cfg->Cwd, operationID, std::string(kShell), args, limit, &repair);
    }
    // Reached for an inline script, including one with an empty source type. `-l` makes bash a
    // login shell, so it reads the profile files first; `cfg->Args` plays no part here.
    return runSchedulerCommand(cfg->Cwd, operationID, std::string(kShell), {"-lc", cfg->Script}, limit);
  }
  return notRun(Error("unknown target type " + text::quote(type)));
}

// Looks only at the text of the configuration. Whether a file exists or can be executed is left to
// `prepareTaskTargetConfig`.
Result<void> validateTargetConfig(std::string_view type, std::string_view config) {
  if (type == "shell") {
    auto cfg = decodeTaskConfig<ShellTargetConfig>(config);
    if (!cfg) return base::fail(Error::wrapPrefix("invalid shell target config", cfg.error()));
    if (cfg->SourceType == "existing" || cfg->SourceType == "upload") {
      if (text::trimSpace(cfg->Path).empty()) return base::fail("shell file target requires a path");
      // Tests the path untrimmed, so " /opt/a.sh" passes the blank check above but is refused
      // here.
      if (!base::path::isAbs(cfg->Path)) return base::fail("shell file target path must be absolute");
      return {};
    }
    // An empty source type means the same as "command".
    if (!cfg->SourceType.empty() && cfg->SourceType != "command") {
      return base::fail("shell target source_type must be command, existing, or upload");
    }
    if (text::trimSpace(cfg->Script).empty()) return base::fail("shell target requires a non-empty script");
    return {};
  }
  if (type == "binary") {
    auto cfg = decodeTaskConfig<BinaryTargetConfig>(config);
    if (!cfg) return base::fail(Error::wrapPrefix("invalid binary target config", cfg.error()));
    if (text::trimSpace(cfg->Path).empty()) return base::fail("binary target requires a path");
    if (!base::path::isAbs(cfg->Path)) return base::fail("binary target path must be absolute");
    if (!cfg->SourceType.empty() && cfg->SourceType != "existing" && cfg->SourceType != "upload") {
      return base::fail("binary target source_type must be existing or upload");
    }
    return {};
  }
  if (type == "webhook") {
    auto cfg = decodeTaskConfig<WebhookTargetConfig>(config);
    if (!cfg) return base::fail(Error::wrapPrefix("invalid webhook target config", cfg.error()));
    auto parsed = boost::urls::parse_uri(text::trimSpace(cfg->URL));
    bool ok = false;
    if (parsed) {
      const std::string scheme = text::toLower(parsed->scheme());
      ok = (scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->host().empty();
    }
    if (!ok) return base::fail("webhook target requires a valid http(s) url");
    return {};
  }
  return base::fail("unknown target_type " + text::quote(type) + " (want shell, binary, or webhook)");
}

Result<std::string> prepareTaskTargetConfig(std::string_view type, std::string_view config) {
  if (type == "shell") {
    auto cfg = decodeTaskConfig<ShellTargetConfig>(config);
    if (!cfg) return base::fail(Error::wrapPrefix("invalid shell target config", cfg.error()));
    // Returns the caller's bytes, not a re-encoding, so nothing in an inline command's
    // configuration is reordered or dropped.
    if (cfg->SourceType != "existing" && cfg->SourceType != "upload") return std::string(config);
    // Arguments and directory are checked before the executable, because preparing the executable
    // may change the file's mode. A configuration refused for either leaves the file alone.
    if (auto r = validateDaemonArguments(cfg->Args); !r) {
      return base::fail(Error::wrapPrefix("invalid script arguments", r.error()));
    }
    auto cwd = prepareWorkingDirectory(cfg->Cwd);
    if (!cwd) return base::fail(cwd.error());
    auto ready = prepareExecutableTarget(cfg->Path, "script", cfg->SourceType);
    if (!ready) return base::fail(Error::wrapPrefix("script target is not ready", ready.error()));
    cfg->Path = ready->Path;
    // A file target runs its path, so a leftover inline script is not stored beside it.
    cfg->Script.clear();
    cfg->Cwd = *cwd;
    return base::json::encode(*cfg);
  }
  if (type == "binary") {
    auto cfg = decodeTaskConfig<BinaryTargetConfig>(config);
    if (!cfg) return base::fail(Error::wrapPrefix("invalid binary target config", cfg.error()));
    // Written into the stored form, so a configuration saved with only a path comes back with
    // "source_type":"existing".
    if (cfg->SourceType.empty()) cfg->SourceType = "existing";
    if (auto r = validateDaemonArguments(cfg->Args); !r) {
      return base::fail(Error::wrapPrefix("invalid binary arguments", r.error()));
    }
    auto cwd = prepareWorkingDirectory(cfg->Cwd);
    if (!cwd) return base::fail(cwd.error());
    auto ready = prepareExecutableTarget(cfg->Path, "binary", cfg->SourceType);
    if (!ready) return base::fail(Error::wrapPrefix("binary target is not ready", ready.error()));
    cfg->Path = ready->Path;
    cfg->Cwd = *cwd;
    return base::json::encode(*cfg);
  }
  // Webhooks need no preparation, and an unknown type passes through undecoded.
  return std::string(config);
}

}  // namespace tolvane
