/*
 * Carries out operator actions on daemons and reads back where a unit stands afterwards.
 * controlDaemon claims the daemon's id in a shared, mutex-guarded set, then hands an executable
 * daemon to the supervisor or takes a unit through the current host: Available, Mutate, Status, in
 * that order, stopping at the first error. The real host runs its programs as child processes with
 * a filtered environment and a time limit, and parses their output into a status. controlDaemon
 * compares the action with lower-case words and checks neither action nor unit name, so callers
 * normalise and validate both first.
 */
#include "daemons/daemon_control.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "base/exec/exec.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/env.h"
#include "server/platform.h"

extern char** environ;

namespace tolvane {

namespace exec = base::exec;
namespace text = base::text;
using base::Error;
using base::Result;

const base::ErrorKind errDaemonActionInProgress{"daemon action in progress"};

namespace {

constexpr std::size_t kMaxUnitNameBytes = 255;
constexpr auto kHostCommandLimit = std::chrono::seconds(45);
constexpr std::string_view kHostCommandLimitText = "45s";

bool unitNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '@' || c == '-';
}

// An id is in the set exactly while an action on that daemon runs. The mutex covers only the
// insert and the erase, so a slow action on one daemon does not hold up another.
struct ActiveActions {
  std::mutex mu;
  std::set<int64_t> ids;
};

ActiveActions& activeDaemonActions() {
  // Allocated once and not freed, so a thread still finishing an action while static objects are
  // destroyed at exit can release its id.
  static auto* a = new ActiveActions;
  return *a;
}

realDaemonControlHost gRealHost;
daemonControlHost* gHost = &gRealHost;

// The console's environment without the elevation password: it reaches
// sudo on standard input only.
std::vector<std::string> hostCommandEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" in the prefix makes only the exact name match: "SUDO_PASSWORD=x" is dropped,
    // "SUDO_PASSWORD_FILE=x" would be kept.
    if (entry.starts_with("SUDO_PASSWORD=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

// A limit of 45 s or the caller's earlier deadline.
std::pair<base::Context, base::CancelFunc> hostCommandContext(const base::Context& ctx) {
  return base::withTimeout(ctx, kHostCommandLimit);
}

}  // namespace

// Only checks; the trimmed name is not handed back, so a caller that stores or runs the name has
// to trim it itself.
Result<void> validateDaemonUnitName(std::string_view name) {
  const std::string_view n = text::trimSpace(name);
  if (n.empty()) return base::fail("unit_name is required");
  if (n.size() > kMaxUnitNameBytes) return base::fail("unit_name is too long");
  constexpr std::string_view suffix = ".service";
  // The strict ">" refuses a bare ".service". The suffix takes 8 bytes, so a name at the 255-byte
  // limit has 247 before it, and only those go through the byte check.
  bool ok = n.size() > suffix.size() && n.ends_with(suffix);
  for (std::size_t i = 0; ok && i < n.size() - suffix.size(); ++i) ok = unitNameByte(n[i]);
  if (!ok) return base::fail(R"(unit_name must look like "name.service" (letters, digits, and "_.@-" only))");
  return {};
}

Result<std::string> normalizeDaemonAction(std::string_view action) {
  std::string a = text::toLower(text::trimSpace(action));
  if (a == "start" || a == "stop" || a == "restart" || a == "reload") return a;
  return base::fail("action must be start, stop, restart, or reload");
}

bool beginDaemonAction(int64_t id) {
  ActiveActions& a = activeDaemonActions();
  std::lock_guard lock(a.mu);
  // insert reports false when the id is already there, so test and claim are one step under the
  // lock and two callers cannot both win.
  return a.ids.insert(id).second;
}

void endDaemonAction(int64_t id) {
  ActiveActions& a = activeDaemonActions();
  std::lock_guard lock(a.mu);
  a.ids.erase(id);
}

daemonControlHost& daemonUnitHost() { return *gHost; }

void setDaemonUnitHostForTesting(daemonControlHost* host) { gHost = host != nullptr ? host : &gRealHost; }

daemonActionResult controlDaemon(const base::Context& ctx, std::string_view action, const Daemon& d) {
  if (!beginDaemonAction(d.ID)) {
    return {{}, Error(errDaemonActionInProgress, "a control action is already running for this daemon")};
  }
  // Set up only after the claim succeeded: a refused caller has already returned, so it cannot
  // free the id that the running action holds. From here each return path releases it.
  base::Defer release([id = d.ID] { endDaemonAction(id); });
  if (!d.ExecutablePath.empty()) return controlManagedDaemon(action, d);

  daemonControlHost& host = daemonUnitHost();
  if (auto available = host.Available(); !available) return {{}, std::move(available.error())};
  if (auto mutated = host.Mutate(ctx, d.UnitName, action); !mutated) return {{}, std::move(mutated.error())};
  auto status = host.Status(ctx, d.UnitName);
  if (!status) return {{}, std::move(status.error())};
  // A command that succeeded is not proof of the result, so the state read afterwards decides.
  // Reload has no expected state and passes whatever the status says.
  if (action == "stop" && status->Active) {
    return {*status, Error(fmt::format("{} still reports active after the stop command", d.UnitName))};
  }
  // Active is true only for the state "active", so a unit read as "activating" straight after a
  // start is answered with this error, and the status goes along with it.
  if ((action == "start" || action == "restart") && !status->Active) {
    return {*status, Error(fmt::format("{} did not become active after {} (state={}, substate={})", d.UnitName,
                                       action, status->State, status->SubState))};
  }
  return {std::move(*status), std::nullopt};
}

// With this host controlDaemon ends here for a unit, before Mutate or Status is reached.
Result<void> realDaemonControlHost::Available() {
  return base::fail(unsupportedPlatformError(std::string(kSystemdUnsupportedDetail)));
}

Result<void> realDaemonControlHost::Mutate(const base::Context& ctx, std::string_view unit, std::string_view action) {
  auto [c, cancel] = hostCommandContext(ctx);
  base::Defer release(cancel);
  if (auto r = runDaemonPrivilegedCommand(c, action, unit); !r) {
    return base::fail(Error::wrap(fmt::format("systemctl {} {} failed: {}", action, unit, r.error().message()),
                                  r.error()));
  }
  return {};
}

Result<daemonServiceStatus> realDaemonControlHost::Status(const base::Context& ctx, std::string_view unit) {
  auto [c, cancel] = hostCommandContext(ctx);
  base::Defer release(cancel);
  exec::Command cmd;
  cmd.path = "systemctl";
  cmd.args = {"show",
              std::string(unit),
              "--property=LoadState",
              "--property=ActiveState",
              "--property=SubState",
              "--property=UnitFileState",
              "--no-pager"};
  cmd.env = hostCommandEnvironment();
  auto run = exec::run(c, cmd, {.combinedOutput = true});
  // Looked at before the run's own outcome, so a command cut short by the deadline is reported as
  // a timeout and not by the error the cut caused.
  if (c.done()) return base::fail(fmt::format("status check timed out after {}", kHostCommandLimitText));
  if (!run) return base::fail(Error::wrap(fmt::format("read status for {}: {}", unit, run.error().message()), run.error()));
  const std::string_view output = text::trimSpace(run->output);
  // The program ran but ended badly, for example with exit status 4; what it printed is added
  // because it usually holds the actual cause.
  if (run->error) {
    if (!output.empty()) {
      return base::fail(Error::wrap(fmt::format("read status for {}: {}: {}", unit, run->error->message(), output),
                                    *run->error));
    }
    return base::fail(Error::wrap(fmt::format("read status for {}: {}", unit, run->error->message()), *run->error));
  }

  std::map<std::string, std::string, std::less<>> props;
  std::string_view rest = run->output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = text::trimSpace(rest.substr(0, nl));
    // The npos case needs its own branch: npos + 1 wraps to 0, so a last line without a line feed
    // would be read again forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first "=", and a later line with the same key wins: "SubState=a=b" followed by
    // "SubState=c=d=e" leaves "c=d=e".
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto prop = [&](std::string_view name) {
    auto it = props.find(name);
    return it == props.end() ? std::string() : it->second;
  };
  const std::string load = prop("LoadState");
  daemonServiceStatus s;
  // A missing LoadState counts as not installed, just as "not-found" does; any other value counts
  // as installed.
  s.Installed = !load.empty() && load != "not-found";
  s.State = prop("ActiveState");
  s.Active = s.State == "active";
  s.SubState = prop("SubState");
  s.UnitFileState = prop("UnitFileState");
  s.Enabled = s.UnitFileState == "enabled" || s.UnitFileState == "enabled-runtime";
  s.CheckedAt = text::formatRFC3339(std::chrono::system_clock::now());
  s.Ready = s.Installed;
  // Installed is tested first, so output with only "ActiveState=active" sets Active yet still gets
  // the "not installed" message.
  if (!s.Installed) {
    s.Message = fmt::format("{} is not installed as a systemd unit.", unit);
  } else if (s.Active) {
    s.Message = fmt::format("{} is running.", unit);
  } else {
    s.Message = fmt::format("{} is stopped.", unit);
  }
  return s;
}

Result<std::string> resolveDaemonControlBinary(std::string_view name) {
  auto found = exec::lookPath(std::string(name));
  if (!found) return base::fail(Error::wrap(fmt::format("resolve {}: {}", name, found.error().message()), found.error()));
  return found;
}

Result<void> runDaemonPrivilegedCommand(const base::Context& ctx, std::string_view action, std::string_view unit) {
  // Resolved here so that sudo is given the path found on this process's search path instead of
  // looking the name up itself.
  auto systemctl = resolveDaemonControlBinary("systemctl");
  if (!systemctl) return base::fail(std::move(systemctl.error()));
  const std::optional<std::string> password = lookupAppEnv("SUDO_PASSWORD");

  exec::Command cmd;
  cmd.path = "sudo";
  // An empty password counts as none. With one, -k ignores cached credentials, -S reads the
  // password from standard input and the empty -p keeps a prompt out of the captured output.
  // Without one, -n makes sudo fail at once instead of waiting for an answer nobody can type.
  if (password && !password->empty()) {
    cmd.args = {"-k", "-S", "-p", "", *systemctl, std::string(action), std::string(unit)};
    cmd.stdinData = *password + "\n";
  } else {
    cmd.args = {"-n", *systemctl, std::string(action), std::string(unit)};
  }
  cmd.env = hostCommandEnvironment();
  auto run = exec::run(ctx, cmd, {.combinedOutput = true});
  if (ctx.done()) return base::fail(fmt::format("command timed out after {}", kHostCommandLimitText));
  if (!run) return base::fail(std::move(run.error()));
  if (!run->error) return {};
  const std::string_view output = text::trimSpace(run->output);
  if (output.empty()) return base::fail(std::move(*run->error));
  return base::fail(Error::wrap(fmt::format("{}: {}", run->error->message(), output), *run->error));
}

}  // namespace tolvane
