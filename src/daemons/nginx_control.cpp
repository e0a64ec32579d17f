/*
 * Reads the state of the host's Nginx unit and carries out start, stop and restart for two HTTP
 * handlers. A control request is decoded, its action normalised and nginxOperationLock tried; a
 * start then runs while the client waits, whereas a stop or restart is answered first and handed
 * to the shared worker pool. Both go through invokeNginxServiceAction, which by default pipes a
 * JSON request through sudo to the installed executable, then reads the status back through
 * nginxHost to judge the outcome. Whoever takes the lock must see it released on every path,
 * including a refused background task.
 */
#include "daemons/nginx_control.h"

#include <chrono>
#include <cstdlib>

#include "base/exec/exec.h"
#include "base/exec/probe.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/sched/pool.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "daemons/nginx_request.h"
#include "server/api_response.h"
#include "server/env.h"
#include "server/platform.h"

// POSIX leaves this declaration to the program. It stays outside the namespaces, where it would
// otherwise name a different variable from the C library's.
extern char** environ;

// Has to come before the handler that decodes the body. As that decode refuses unknown fields,
// this list is also the whole accepted input: {"action":"start","force":true} is answered with
// 400.
template <>
struct tolvane::base::json::Fields<tolvane::nginxServiceControlRequest> {
  using T = tolvane::nginxServiceControlRequest;
  static constexpr auto list = std::make_tuple(field("action", &T::Action));
};

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Every control-host command runs within this; its time-out text names it
// whatever the caller's own limit.
constexpr auto kNginxCommandTimeout = 45s;
// A service action by self-invocation.
constexpr auto kNginxServiceActionTimeout = 120s;
// Between the end of a self-invocation's scope and the forced kill.
constexpr auto kNginxSelfInvocationGrace = 3s;
constexpr size_t kNginxControlBodyLimit = 8192;
constexpr std::string_view kDefaultInstallPath = "/usr/local/bin/tolvane";

// Has static storage, so nginxHost can point at it for the life of the process; it holds no state
// that requests could share.
realNginxControlHost gRealHost;

// The console's environment without the sudo password: sudo reads it from
// standard input, and nothing it starts needs it.
std::vector<std::string> sudoEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The '=' is part of the match, so only the variable of exactly this name is dropped; one
    // called SUDO_PASSWORD_HINT would stay.
    if (std::string_view(*e).starts_with("SUDO_PASSWORD=")) continue;
    env.emplace_back(*e);
  }
  return env;
}

std::string durationText(std::chrono::nanoseconds d) { return base::text::formatDuration(d); }

}  // namespace

nginxControlHost* nginxHost = &gRealHost;

// A replaceable function, so the handlers' locking and replies can be exercised without sudo or
// systemd.
std::function<base::Result<nginxServiceStatus>(const base::Context&, const std::string&)> invokeNginxServiceAction =
    invokeNginxServiceActionDefault;

// The lock records no owner, so a thread other than the one that took it may release it. Stops and
// restarts depend on this: the request thread locks and a pool thread unlocks. In turn, a stray
// unlock would release somebody else's hold.
NginxOperationLock nginxOperationLock;

const base::ErrorKind errNginxOperationBusy{"nginx operation busy"};

// Callers recognise this error by its kind, not its text, so the wording can change without
// affecting the 409 reply.
base::Error nginxOperationBusyError() { return base::Error(errNginxOperationBusy, std::string(kNginxOperationBusyText)); }

// ---- specs and sudo --------------------------------------------------------------

nginxCommandSpec nginxAPIActionSpec() { return {binaryInstallPath(), {"-service", "nginx-api"}}; }

nginxCommandSpec nginxConfigTestActionSpec() { return {"nginx", {"-t"}}; }

// The comparison is exact, so text that has not been through normalizeNginxControlAction, such as
// "Start", yields nothing. Only these three fixed words can reach the systemctl command line.
std::optional<nginxCommandSpec> nginxControlActionSpec(std::string_view action) {
  if (action != "start" && action != "stop" && action != "restart") return std::nullopt;
  return nginxCommandSpec{"systemctl", {std::string(action), "nginx"}};
}

SudoInvocation nginxSudoInvocation(const std::string& program, const std::vector<std::string>& args) {
  SudoInvocation s;
  auto password = lookupAppEnv("SUDO_PASSWORD");
  if (password && !password->empty()) {
    // -S makes sudo read the password from standard input, and -k makes it ignore cached
    // credentials. Without -k a cached login would leave the password line unread, and the started
    // program would receive it as its own input.
    s.args = {"-k", "-S", "-p", ""};
    s.stdinPrefix = *password + "\n";
  } else {
    // -n makes sudo fail at once when it would need a password, instead of waiting for an answer
    // nobody can give.
    s.args = {"-n"};
  }
  // The program follows sudo's own options and its arguments follow the program. For
  // /usr/sbin/nginx with "-t" and no password the vector is -n /usr/sbin/nginx -t.
  s.args.push_back(program);
  s.args.insert(s.args.end(), args.begin(), args.end());
  return s;
}

base::Result<std::string> runNginxPrivilegedCommand(const base::Context& ctx, const nginxCommandSpec& spec) {
  // Resolving first reports a missing program by name, before sudo is started at all.
  auto resolved = base::exec::lookPath(spec.program);
  if (!resolved) return base::fail(base::Error::wrapPrefix("resolve " + spec.program, std::move(resolved.error())));
  SudoInvocation sudo = nginxSudoInvocation(*resolved, spec.args);
  base::exec::Command cmd{.path = "sudo", .args = std::move(sudo.args), .env = sudoEnvironment()};
  if (!sudo.stdinPrefix.empty()) cmd.stdinData = std::move(sudo.stdinPrefix);
  // Both output streams are captured together, up to 1 << 20 = 1,048,576 bytes, so a program's
  // complaints end up in the error text below.
  auto run = base::exec::run(ctx, cmd, {.combinedOutput = true, .outputLimit = 1 << 20});
  // Checked before the run result, because a command cut off by the context also looks like a
  // failed run and would hide the real cause. The context's end wins even over a command that
  // finished just then.
  if (ctx.done()) return base::fail("command timed out after " + durationText(kNginxCommandTimeout));
  if (!run) return base::fail(std::move(run.error()));
  const std::string output(base::text::trimSpace(run->output));
  // The run itself worked but the command failed. Its output is added to the message when there is
  // some, and wrapping keeps the run error reachable for callers that test for it.
  if (!run->ok()) {
    if (output.empty()) return base::fail(*run->error);
    return base::fail(base::Error::wrap(run->error->message() + ": " + output, *run->error));
  }
  return output;
}

base::Result<std::string> runNginxSelfInvocation(const base::Context& parent, const std::string& requestJSON,
                                                 std::chrono::nanoseconds limit,
                                                 const NginxSelfInvocationTexts& texts) {
  const nginxCommandSpec spec = nginxAPIActionSpec();
  auto resolved = base::exec::lookPath(spec.program);
  if (!resolved) {
    return base::fail(base::Error::wrapPrefix("resolve the installed Tolvane binary", std::move(resolved.error())));
  }
  SudoInvocation sudo = nginxSudoInvocation(*resolved, spec.args);
  base::exec::Command cmd{.path = "sudo", .args = std::move(sudo.args), .env = sudoEnvironment()};
  // The order matters: sudo takes the first line as the password and the started executable reads
  // the next as its request. Without a password the prefix is empty and the JSON line comes first.
  cmd.stdinData = sudo.stdinPrefix + requestJSON + "\n";

  // Derived from the parent, so whichever ends first, the limit or the caller's context, stops the
  // process.
  auto [ctx, cancel] = base::withTimeout(parent, limit);
  base::Defer release(cancel);
  // When the context ends, the process is first asked to terminate and is killed only after the
  // grace period.
  auto run = base::exec::run(
      ctx, cmd,
      {.combinedOutput = true, .outputLimit = 1 << 20, .terminateFirst = true, .grace = kNginxSelfInvocationGrace});
  // Covers the limit and the parent's end alike, so both give the timedOut text, and it comes
  // first because a terminated process also leaves a run error.
  if (ctx.done()) return base::fail(texts.timedOut());
  // The process could not be run, so there is no output to pass on; the callback must cope with an
  // empty string.
  if (!run) return base::fail(texts.failed("", run.error()));
  std::string output(base::text::trimSpace(run->output));
  if (!run->ok()) return base::fail(texts.failed(output, *run->error));
  return output;
}

// ---- the control host --------------------------------------------------------------

base::Result<void> realNginxControlHost::Available() {
  return base::fail(unsupportedPlatformError(std::string(kSystemdUnsupportedDetail)));
}

base::Result<void> realNginxControlHost::Mutate(const base::Context& parent, std::string_view action) {
  // Refuses an unknown action before any process is started.
  auto spec = nginxControlActionSpec(action);
  if (!spec) return base::fail("unsupported Nginx action " + base::text::quote(action));
  auto [ctx, cancel] = base::withTimeout(parent, kNginxCommandTimeout);
  base::Defer release(cancel);
  if (auto ran = runNginxPrivilegedCommand(ctx, *spec); !ran) {
    return base::fail(base::Error::wrapPrefix(fmt::format("systemctl {} nginx failed", action), std::move(ran.error())));
  }
  return {};
}

base::Result<void> realNginxControlHost::ValidateConfig(const base::Context& parent) {
  auto [ctx, cancel] = base::withTimeout(parent, kNginxCommandTimeout);
  base::Defer release(cancel);
  if (auto ran = runNginxPrivilegedCommand(ctx, nginxConfigTestActionSpec()); !ran) {
    return base::fail(base::Error::wrapPrefix("Nginx configuration test failed; service state was not changed",
                                              std::move(ran.error())));
  }
  return {};
}

base::Result<nginxServiceStatus> realNginxControlHost::Status(const base::Context& parent) {
  auto [ctx, cancel] = base::withTimeout(parent, kNginxCommandTimeout);
  base::Defer release(cancel);
  // Naming the four properties keeps the output to the lines parseNginxServiceStatus knows. For an
  // absent unit systemctl show normally still succeeds and reports LoadState=not-found, so a
  // missing Nginx becomes a status rather than an error.
  base::exec::Command cmd{.path = "systemctl",
                          .args = {"show", "nginx", "--property=LoadState", "--property=ActiveState",
                                   "--property=SubState", "--property=UnitFileState", "--no-pager"}};
  auto run = base::exec::run(ctx, cmd, {.combinedOutput = true, .outputLimit = 1 << 20});
  if (ctx.done()) return base::fail("Nginx status check timed out after " + durationText(kNginxCommandTimeout));
  // Merges two kinds of failure, a command that could not be run and one that ran and failed; only
  // the second has output to add.
  std::optional<base::Error> failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else {
    output = std::string(base::text::trimSpace(run->output));
    failure = run->error;
  }
  if (failure) {
    if (output.empty()) return base::fail(base::Error::wrapPrefix("read Nginx service status", *failure));
    return base::fail(
        base::Error::wrap("read Nginx service status: " + failure->message() + ": " + output, *failure));
  }
  // The time is taken after the command returned, so CheckedAt is never earlier than the state it
  // describes.
  return parseNginxServiceStatus(output, base::text::formatRFC3339(std::chrono::system_clock::now()));
}

// Reads key=value lines in any order and ignores unknown keys. LoadState=loaded,
// ActiveState=active, SubState=running and UnitFileState=enabled give Installed, Active and
// Enabled all true and the message "Nginx is running."
nginxServiceStatus parseNginxServiceStatus(std::string_view output, std::string checkedAt) {
  std::string loadState;
  nginxServiceStatus s;
  for (std::string_view line : base::text::split(output, "\n")) {
    line = base::text::trimSpace(line);
    const size_t eq = line.find('=');
    // A line without '=' is skipped. Otherwise the cut is at the first '=', so a value may itself
    // contain one.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "LoadState") loadState = std::move(value);
    else if (key == "ActiveState") s.State = std::move(value);
    else if (key == "SubState") s.SubState = std::move(value);
    else if (key == "UnitFileState") s.UnitFileState = std::move(value);
  }
  // Output with no LoadState line at all also counts as not installed.
  s.Installed = !loadState.empty() && loadState != "not-found";
  s.Active = s.State == "active";
  s.Enabled = s.UnitFileState == "enabled" || s.UnitFileState == "enabled-runtime";
  s.CheckedAt = std::move(checkedAt);
  if (!s.Installed) {
    s.Message = "Nginx is not installed as a systemd service.";
  } else {
    s.Message = s.Active ? "Nginx is running." : "Nginx is stopped.";
  }
  return s;
}

// ---- actions -----------------------------------------------------------------------

base::Result<std::string> normalizeNginxControlAction(std::string_view text) {
  // " Restart " becomes "restart". Later code compares actions exactly, so everything past this
  // point relies on the normalised form.
  std::string action = base::text::toLower(base::text::trimSpace(text));
  if (action == "start" || action == "stop" || action == "restart") return action;
  return base::fail("action must be start, stop, or restart");
}

// These two take Nginx down and may cut the very connection that carries the reply when Nginx is
// the console's proxy; a start cannot do that.
bool nginxActionTerminatesSelf(std::string_view action) { return action == "stop" || action == "restart"; }

base::Result<nginxServiceStatus> finalizeNginxServiceStatus(std::string_view action, nginxServiceStatus status) {
  // A zero exit from systemctl is not taken as proof; the state read afterwards decides. For a
  // stop, anything other than "active" passes.
  if (action == "stop") {
    if (status.Active) return base::fail("Nginx still reports active after the stop command");
    status.Message = "Nginx stopped successfully.";
    return status;
  }
  // Only the exact state "active" passes here. A unit that failed gives, for example, "Nginx did
  // not become active after start (state=failed, substate=failed)".
  if (!status.Active) {
    return base::fail(fmt::format("Nginx did not become active after {} (state={}, substate={})", action, status.State,
                                  status.SubState));
  }
  status.Message = action == "restart" ? "Nginx restarted successfully." : "Nginx started successfully.";
  return status;
}

base::Result<nginxServiceStatus> invokeNginxServiceActionDefault(const base::Context& ctx, const std::string& action) {
  nginxInternalRequest request;
  request.Operation = "service";
  request.Action = action;
  const std::string json = encodeNginxInternalRequest(request);
  // The callbacks hold action by reference, so texts must not be kept beyond this call.
  NginxSelfInvocationTexts texts{
      .timedOut =
          [&] { return base::Error(fmt::format("Nginx {} timed out after {}", action, durationText(kNginxServiceActionTimeout))); },
      .failed =
          [&](const std::string& output, const base::Error& runError) {
            if (output.empty()) return base::Error::wrapPrefix(fmt::format("Nginx {} failed", action), runError);
            return base::Error::wrap(fmt::format("Nginx {} failed: {}", action, output), runError);
          },
  };
  if (auto ran = runNginxSelfInvocation(ctx, json, kNginxServiceActionTimeout, texts); !ran) {
    return base::fail(std::move(ran.error()));
  }
  // The privileged process's own output is not used for the result; the state is read afresh
  // without sudo. The 120 s limit no longer applies here, but Status sets its own 45 s.
  auto status = nginxHost->Status(ctx);
  if (!status) return base::fail(std::move(status.error()));
  return finalizeNginxServiceStatus(action, std::move(*status));
}

std::string binaryInstallPath() {
  const std::string value = envString("TOLVANE_MANAGER_INSTALL_PATH", "");
  if (value.empty()) return std::string(kDefaultInstallPath);
  // An absolute path is used in its cleaned form. A relative one such as bin/tolvane falls through
  // to the log line and the default, since what it meant would depend on the working directory.
  if (base::path::isAbs(value)) return base::path::clean(value);
  base::log::printf("config: TOLVANE_MANAGER_INSTALL_PATH={} is not an absolute path; using default {}",
                    base::text::quote(value), kDefaultInstallPath);
  return std::string(kDefaultInstallPath);
}

// ---- routes ------------------------------------------------------------------------

void writeNginxServiceError(base::http::ResponseWriter& w, const base::Error& err) {
  // Recognises the busy kind inside a wrapping error too, so added context does not turn a 409
  // into a 500.
  w.writeHeader(err.isOrWraps(errNginxOperationBusy) ? 409 : 500);
  writeJSON(w, APIResponse{.success = false, .error = err.message()});
}

// Does not touch nginxOperationLock, so a status request is not refused as busy while an action is
// running.
void nginxServiceStatusHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().set("Content-Type", "application/json");
  if (auto available = nginxHost->Available(); !available) return writeNginxServiceError(w, available.error());
  auto status = nginxHost->Status(r.context());
  if (!status) return writeNginxServiceError(w, status.error());
  w.writeHeader(200);
  writeJSON(w, APIResponse{.success = true, .data = base::json::encode(*status)});
}

void nginxServiceControlHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().set("Content-Type", "application/json");
  nginxServiceControlRequest request;
  auto body = r.readBody(kNginxControlBodyLimit);
  // An oversized or unreadable body, malformed JSON and an unknown field all get the same 400.
  if (!body || !base::json::decodeFirst(*body, request, {.refuseUnknown = true})) {
    w.writeHeader(400);
    writeJSON(w, APIResponse{.success = false, .error = "Invalid request body"});
    return;
  }
  auto action = normalizeNginxControlAction(request.Action);
  if (!action) {
    w.writeHeader(400);
    writeJSON(w, APIResponse{.success = false, .error = action.error().message()});
    return;
  }
  // Tried only after the request has proved valid, so the 400 replies above have nothing to
  // release. A second request is refused at once rather than queued behind the running one.
  if (!nginxOperationLock.tryLock()) return writeNginxServiceError(w, nginxOperationBusyError());
  // Hands the lock over. The guard below must stay after this return; declared earlier, it would
  // release the lock while the background action is still running.
  if (nginxActionTerminatesSelf(*action)) return acceptNginxServiceActionAsync(w, r, *action);

  // A start is carried out while the client waits; the lock goes once the
  // reply is written.
  struct Unlock {
    ~Unlock() { nginxOperationLock.unlock(); }
  } unlock;
  // Runs under the request's context, so the action is cut short if that context ends.
  auto status = invokeNginxServiceAction(r.context(), *action);
  if (!status) return writeNginxServiceError(w, status.error());
  w.writeHeader(200);
  writeJSON(w, APIResponse{.success = true, .message = status->Message, .data = base::json::encode(*status)});
}

void acceptNginxServiceActionAsync(base::http::ResponseWriter& w, base::http::Request& r, const std::string& action) {
  // Testing the configuration before the 202 lets the client see the fault while the running Nginx
  // is still untouched. A stop needs no test, as it loads no configuration.
  if (action == "restart") {
    if (auto valid = nginxHost->ValidateConfig(r.context()); !valid) {
      // No task exists yet to release the lock, so this early return has to do it.
      nginxOperationLock.unlock();
      return writeNginxServiceError(w, valid.error());
    }
  }
  w.writeHeader(202);
  writeJSON(w, APIResponse{.success = true, .message = fmt::format("Nginx {} accepted; verifying it comes back up.", action)});
  // Sent before the task is submitted, so the reply is on its way before Nginx can go down. A
  // writer without a flusher skips this step.
  if (auto* f = w.flusher()) f->flush();

  // The action outlives the request (a stop may take the console's own
  // proxy with it); the task owns the lock from here on.
  auto task = [action] {
    // Lives inside the body, so copying or destroying the task releases nothing; the lock goes
    // only when a run ends.
    struct Unlock {
      ~Unlock() { nginxOperationLock.unlock(); }
    } unlock;
    // The background context keeps the action going after the request ends; the limits inside the
    // action still bound it.
    auto status = invokeNginxServiceAction(base::Context::background(), action);
    // The client already has its 202, so the log is the only place where this failure is reported.
    if (!status) base::log::printf("nginx {} failed: {}", action, status.error().message());
  };
  // A refused task never runs and its guard never fires, so the lock is released here; otherwise
  // every later action would be told Nginx is busy.
  if (auto submitted = base::sched::WorkerPool::shared().submit(task); !submitted) {
    nginxOperationLock.unlock();
    base::log::printf("nginx {} failed: {}", action, submitted.error().message());
  }
}

void logNginxAvailability() {
  auto nginx = base::exec::lookPath("nginx");
  // Nginx is optional, so its absence is a plain note, while a program that is found but fails its
  // version check gets a WARNING.
  if (!nginx) {
    base::log::print("startup: NGINX not installed (optional; configure it with -service=nginx)");
    return;
  }
  base::exec::ProbeOutput out;
  // Limited to 5 s, so a hanging program cannot hold up the start for long.
  auto run = base::exec::runProbe(*nginx, {"-v"}, 5s, &out);
  if (!run) {
    base::log::printf("startup: WARNING NGINX was found at {} but its version check failed: {}", *nginx,
                      run.error().message());
    return;
  }
  base::log::printf("startup: NGINX available: {}", base::text::trimSpace(out.output));
}

}  // namespace tolvane
