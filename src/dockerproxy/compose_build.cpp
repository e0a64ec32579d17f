/*
 * Checks a docker compose command sent from a project's terminal and builds the images it needs.
 * composeBuild drives the work: it parses the body into a request, tests the user's rights, has
 * Compose render the configuration, validates the result and hands it to the proxy. It then picks
 * the services to build and runs the build in a sandbox with a private Engine socket. A reply of
 * 204 means that nothing was built, 200 that the build succeeded and 422 that it failed. Rights
 * are tested before rendering, and the project's lock is taken before a command slot.
 */
#include "dockerproxy/compose_build.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/listener.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/sched/detached.h"
#include "docker/compose_lock.h"
#include "dockerproxy/docker_json.h"
#include "dockerproxy/docker_proxy.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_policy.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/command_slots.h"
#include "server/roles.h"
#include "store/permissions.h"
#include "terminal/command_policy.h"
#include "terminal/exec_timeout.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
using json::Value;
using namespace dockerproxy_internal;

namespace {

constexpr std::string_view kInvalidRequest = "Invalid project Compose build request";
constexpr std::string_view kRootUnavailable = "Assigned project directory is unavailable";
// Joined with the project root to form the lock key, so builds of different projects don't block
// each other.
constexpr std::string_view kBuildLockPrefix = "terminal-build:";
// The key under which the docker client files credentials for the public
// registry.
constexpr std::string_view kPublicRegistryIndex = "https://index.docker.io/v1/";
constexpr auto kBuildSocketHeaderTimeout = std::chrono::seconds(10);
// How long a killed build's output may still arrive.
constexpr auto kBuildPipeWait = std::chrono::seconds(3);

// These options take the next word when they have no "=". Listed among the flags instead, an
// option would leave its value to be read as the verb.
constexpr std::array<std::string_view, 10> kGlobalWithValue = {
    "-f", "--file", "-p", "--project-name", "--project-directory", "--env-file", "--profile", "--parallel", "--ansi",
    "--progress"};
constexpr std::array<std::string_view, 2> kGlobalFlags = {"--all-resources", "--compatibility"};

// Compose's verbs that the proxy knows, plus the two that create.
bool knownVerb(std::string_view verb) {
  // Being listed here only lets the verb through the parse. Just up, build, create, run, down and
  // rm have their arguments scanned; for the others the request keeps an empty buildArgs and
  // composeBuild answers 204 without building.
  static constexpr std::array<std::string_view, 23> verbs = {
      "up",    "down",    "ps",   "images", "logs", "start", "stop", "restart", "pull", "build", "rm",   "kill",
      "pause", "unpause", "exec", "top",    "cp",   "attach", "wait", "port",    "ls",   "create", "run"};
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Shared by up, create and run. Most of these flags have no effect on the build and are listed so
// that the scan can step over them.
constexpr std::array<std::string_view, 25> kUpFlags = {
    "-d",        "--detach",          "-y",           "--yes",           "-V",
    "--renew-anon-volumes",           "--menu",       "--wait",          "--watch",
    "--no-color", "--no-start",       "--quiet-pull", "--timestamps",    "--quiet-build",
    "--no-recreate", "--no-log-prefix", "--force-recreate", "--remove-orphans", "--attach-dependencies",
    "--always-recreate-deps", "--abort-on-container-exit", "--abort-on-container-failure", "--build",
    "--no-build", "--no-deps"};
// Also shared by up, create and run. The scan skips the value of such an option, since it would
// otherwise count as a service name: in "up --scale web=2 api" only api is a service.
constexpr std::array<std::string_view, 8> kUpWithValue = {"-t",       "--timeout",        "--pull",
                                                         "--scale",  "--attach",         "--no-attach",
                                                         "--exit-code-from", "--wait-timeout"};
// Accepted for run alone; up and create refuse these and the value options below.
constexpr std::array<std::string_view, 10> kRunFlags = {"-P", "-T", "-i", "-q", "--quiet", "--no-tty", "--interactive",
                                                       "--use-aliases", "--service-ports", "--rm"};
constexpr std::array<std::string_view, 16> kRunWithValue = {
    "-e", "--env", "--env-from-file", "-l", "--label", "-p", "--publish", "-u", "--user", "-v", "--volume",
    "-w", "--workdir", "--name", "--cap-drop", "--entrypoint"};
constexpr std::array<std::string_view, 5> kBuildFlags = {"-q", "--quiet", "--pull", "--no-cache",
                                                        "--with-dependencies"};
// Unlike the options of up and run, build's own options and their values are copied into buildArgs
// and reach the real build.
constexpr std::array<std::string_view, 5> kBuildWithValue = {"-m", "--memory", "--sbom", "--build-arg",
                                                            "--provenance"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An option's name and, after "=", its inline value.
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Cuts at the first "=" only, so "--scale=web=2" gives the name "--scale" and the value "web=2".
// "--build=" gives an empty value, which is not the same as none: the option then doesn't take the
// next word.
OptionWord splitOption(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// An option's boolean: true without a value; the spellings Compose accepts
// otherwise.
base::Result<bool> optionBool(const OptionWord& o) {
  if (!o.value) return true;
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  // An empty value is in neither list, so "--build=" is an error while a bare "--build" is true.
  if (among(yes, *o.value)) return true;
  if (among(no, *o.value)) return false;
  return base::fail(fmt::format("Invalid boolean value for {}", o.name));
}

std::string requiresValue(std::string_view name) { return fmt::format("Compose option {} requires a value", name); }

// Scans the arguments of up, create, run and build (step 6 of the parse).
base::Result<void> scanBuildingVerb(terminalComposeBuildRequest& req, std::span<const std::string> rest) {
  const bool isBuild = req.verb == "build";
  const bool isRun = req.verb == "run";
  // The leading "build" also marks the request as one that may build, because composeBuild stops
  // early when buildArgs is empty. Service names are kept apart in req.services and composeBuild
  // appends the final choice. For example, "build --no-cache --build-arg A=1 web" leaves buildArgs
  // as build, --no-cache, --build-arg, A=1 and services as web.
  req.buildArgs = {"build"};
  req.build = isBuild;
  // up, create and run also start what a service depends on, so those images count unless
  // --no-deps is given; a plain build covers just the named services.
  req.withDependencies = !isBuild;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (!arg.starts_with("-")) {
      req.services.push_back(arg);
      if (isRun) break;  // the rest is the command the service runs
      continue;
    }
    const OptionWord o = splitOption(arg);
    if (isBuild) {
      if (among(kBuildFlags, o.name)) {
        req.buildArgs.push_back(arg);
        if (o.name == "--with-dependencies") req.withDependencies = true;
        continue;
      }
      if (!among(kBuildWithValue, o.name)) {
        return base::fail(fmt::format("Unsupported project Compose build option: {}", o.name));
      }
      req.buildArgs.push_back(arg);
      if (!o.value) {
        // A value option at the very end has nothing to take; the test keeps rest[++i] within
        // range.
        if (i + 1 >= rest.size()) return base::fail(requiresValue(o.name));
        req.buildArgs.push_back(rest[++i]);
      }
      continue;
    }
    const bool runOnlyFlag = among(kRunFlags, o.name);
    const bool runOnlyValue = among(kRunWithValue, o.name);
    // Must come before the shared lists are tried, so that "up --rm" is refused and not skipped as
    // a harmless flag.
    if ((runOnlyFlag || runOnlyValue) && !isRun) {
      return base::fail(fmt::format("Unsupported project Compose option: {}", o.name));
    }
    if (among(kUpFlags, o.name) || runOnlyFlag) {
      // Only these flags change what is built or what rights are needed. Each one assigns its
      // value, so the last spelling wins: "--build --build=false" ends with build false.
      // "--no-deps=false" turns dependencies back on.
      if (o.name == "--build" || o.name == "--no-build" || o.name == "--no-deps" || o.name == "--rm") {
        auto on = optionBool(o);
        if (!on) return base::fail(std::move(on.error()));
        if (o.name == "--build") req.build = *on;
        if (o.name == "--no-build") req.noBuild = *on;
        if (o.name == "--no-deps") req.withDependencies = !*on;
        // Compose's run --rm also removes the container's anonymous volumes, so it needs the same
        // capability as down -v.
        if (o.name == "--rm") req.removesVolumes = *on;
      }
      continue;
    }
    if (among(kUpWithValue, o.name) || runOnlyValue) {
      if (!o.value) {
        if (i + 1 >= rest.size()) return base::fail(requiresValue(o.name));
        ++i;
      }
      continue;
    }
    return base::fail(fmt::format("Unsupported project Compose up option: {}", o.name));
  }
  // Tested after the loop because the two flags may come in either order, and only their final
  // values count.
  if (req.build && req.noBuild) return base::fail("Compose --build and --no-build cannot be combined");
  // The loop stops at run's first plain word, so this fails only when no service was named.
  if (isRun && req.services.size() != 1) return base::fail("Compose run requires a service");
  return {};
}

// Scans the arguments of down and rm for volume removal (step 7).
base::Result<void> scanRemovingVerb(terminalComposeBuildRequest& req, std::span<const std::string> rest) {
  for (const std::string& arg : rest) {
    const OptionWord o = splitOption(arg);
    if (o.name == "-v" || o.name == "--volumes") {
      auto on = optionBool(o);
      if (!on) return base::fail(std::move(on.error()));
      // Only ever sets the flag, so a later "--volumes=false" doesn't withdraw an earlier "-v".
      if (*on) req.removesVolumes = true;
    } else if (arg.starts_with("-v")) {
      req.removesVolumes = true;  // combined short flags such as -vf
    }
  }
  return {};
}

// A rule made comparable with Compose command words: split, a sudo resolved
// to its project command, "docker-compose" spelled "docker compose", then
// joined again. Empty when the rule is dropped.
std::string normalisedComposeRule(const std::string& rule) {
  // A rule that can't be split into words, or has none, is dropped by returning an empty string.
  auto words = tokenizeCommand(rule);
  if (!words || words->empty()) return {};
  std::vector<std::string> w = std::move(*words);
  if (w[0] == "sudo") {
    auto target = projectSudoTarget(std::span<const std::string>(w).subspan(1));
    if (!target || target->empty()) return {};
    w = std::move(*target);
  }
  // The word is replaced and "docker" put in front: docker-compose, up becomes compose, up and
  // then docker, compose, up. The parsed command has this two-word form, so a rule in the old
  // spelling could not match it otherwise.
  if (w[0] == "docker-compose") {
    w[0] = "compose";
    w.insert(w.begin(), "docker");
  }
  return shellJoin(w);
}

std::vector<std::string> normalisedComposeRules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    if (auto n = normalisedComposeRule(rule); !n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Adds a service and, on request, everything it depends on, depth first. The insert comes first
// and ends the recursion at a name already present, so circular dependencies terminate. With web
// depending on api and api on db, asking for web yields api, db and web, or web alone without
// dependencies. A name the model doesn't have is still added, but leads no further.
void addService(const Value& services, const std::string& name, bool withDependencies, std::set<std::string>& out) {
  if (!out.insert(name).second || !withDependencies) return;
  const Value* service = services.find(name);
  if (service == nullptr) return;
  const Value* deps = objectAt(*service, "depends_on");
  if (deps == nullptr) return;
  for (const auto& [dep, _] : deps->members()) addService(services, dep, withDependencies, out);
}

// The client configuration of a build: no credentials, every plug-in
// folder the client may use.
std::string buildClientConfig() {
  // The build gets its own HOME-independent list of plug-in folders, so its client can find
  // plug-ins without the user's configuration.
  Value dirs = Value::array();
  for (const char* d :
       {"/usr/libexec/docker/cli-plugins", "/usr/local/lib/docker/cli-plugins", "/usr/lib/docker/cli-plugins"}) {
    dirs.push(d);
  }
  Value config = Value::object();
  config.set("auths", Value::object().set(std::string(kPublicRegistryIndex), Value::object()));
  config.set("cliPluginsExtraDirs", std::move(dirs));
  return json::encode(config);
}

composeBuildOutcome failedBuild(base::Error e) {
  composeBuildOutcome out;
  out.error = std::move(e);
  return out;
}

// Holds the build's command slot, when slots are configured, until it goes.
class SlotHold {
 public:
  // Copying is ruled out because two holders of one slot would release it twice.
  SlotHold() = default;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (slots_ != nullptr) slots_->release();
  }
  base::Result<void> take(const base::Context& ctx) {
    CommandSlots* slots = commandSlots();
    if (slots == nullptr) return {};
    if (auto got = slots->acquire(ctx); !got) return base::fail(std::move(got.error()));
    // Stored only after acquire succeeds, so a failed or unconfigured take leaves nothing for the
    // destructor to release.
    slots_ = slots;
    return {};
  }

 private:
  CommandSlots* slots_ = nullptr;
};

}  // namespace

base::Result<terminalComposeBuildRequest> parseTerminalComposeBuild(std::string_view body, std::string_view root) {
  // The body is a list of fields, each ended by a NUL: the working directory, then the command's
  // words. Because the last field is ended too, the split leaves one empty part at the end.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto nul = body.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.emplace_back(body.substr(start));
      break;
    }
    parts.emplace_back(body.substr(start, nul - start));
    start = nul + 1;
  }
  // Five parts are the least that can hold a command: directory, docker, compose, a verb and the
  // empty end. An end that isn't empty means the final NUL is absent, as in a body cut short. This
  // count also makes the fixed indexes below valid.
  if (parts.size() < 5 || !parts.back().empty()) return base::fail(std::string(kInvalidRequest));
  parts.pop_back();

  auto resolvedRoot = base::fsx::evalSymlinks(std::string(root));
  if (root.empty() || !resolvedRoot) return base::fail(std::string(kRootUnavailable));
  auto dir = base::fsx::evalSymlinks(parts[0]);
  if (parts[0].empty() || !dir) return base::fail("Compose working directory is unavailable");
  // Both paths have had their symlinks resolved, so a link inside the project that leads elsewhere
  // is judged by its target.
  if (!projectPathWithinRoot(*resolvedRoot, *dir)) {
    return base::fail("Compose working directory must stay within the assigned project");
  }

  terminalComposeBuildRequest req;
  req.dir = *dir;
  req.args.assign(parts.begin() + 1, parts.end());
  if (req.args[0] != "docker" || req.args[1] != "compose") {
    return base::fail("Only Docker Compose builds are supported here");
  }

  // Collects the options before the verb and stops at the first word that isn't one. For "docker
  // compose -f dev.yml up -d", globalArgs becomes -f, dev.yml, i stops at 4 on "up", and -d is
  // left for the verb's scan. An unknown option stops the loop as well and is then refused as an
  // unknown verb.
  std::size_t i = 2;
  for (; i < req.args.size(); ++i) {
    const std::string& arg = req.args[i];
    const OptionWord o = splitOption(arg);
    if (among(kGlobalFlags, o.name)) {
      req.globalArgs.push_back(arg);
      continue;
    }
    if (!among(kGlobalWithValue, o.name)) break;
    req.globalArgs.push_back(arg);
    if (!o.value) {
      if (i + 1 >= req.args.size()) return base::fail(requiresValue(o.name));
      req.globalArgs.push_back(req.args[++i]);
    }
  }
  if (i < req.args.size()) req.verb = req.args[i];
  // Also catches a command that ends after its global options, as the verb is then empty. Past
  // this point i is a valid index, which subspan(i + 1) below relies on.
  if (!knownVerb(req.verb)) return base::fail("Unsupported project Compose operation");

  const std::span<const std::string> rest = std::span<const std::string>(req.args).subspan(i + 1);
  if (req.verb == "up" || req.verb == "build" || req.verb == "create" || req.verb == "run") {
    if (auto scanned = scanBuildingVerb(req, rest); !scanned) return base::fail(std::move(scanned.error()));
  } else if (req.verb == "down" || req.verb == "rm") {
    if (auto scanned = scanRemovingVerb(req, rest); !scanned) return base::fail(std::move(scanned.error()));
  }
  return req;
}

bool projectComposeCLIAllowed(const std::vector<std::string>& args, const User& user) {
  // Full terminal access skips both rule lists.
  if (userTerminalAccess(user) == "full") return true;
  const auto& global = globalTerminalCommandRules();
  // A user's own list replaces the global one entirely, even when it is empty, and allow and deny
  // are chosen separately. A command must match an allow rule and no deny rule, so deny wins where
  // both match.
  const auto& allow = user.TerminalCmdAllow ? *user.TerminalCmdAllow : global.Allow;
  const auto& deny = user.TerminalCmdDeny ? *user.TerminalCmdDeny : global.Deny;
  return projectTerminalRuleAllowed(args, normalisedComposeRules(allow), {}) &&
         !projectTerminalRuleAllowed(args, normalisedComposeRules(deny), {});
}

// Services named in the command are taken whatever their profiles. Otherwise the choice is made
// from the model: services without profiles, and those with a profile switched on by the global
// options.
std::set<std::string> terminalComposeBuildServices(const Value& services, const terminalComposeBuildRequest& request) {
  std::set<std::string> selected;
  if (!request.services.empty()) {
    for (const auto& name : request.services) addService(services, name, request.withDependencies, selected);
    return selected;
  }
  std::set<std::string> active;
  for (std::size_t i = 0; i < request.globalArgs.size(); ++i) {
    const std::string& arg = request.globalArgs[i];
    if (arg.starts_with("--profile=")) {
      // Ten is the length of "--profile=", so "--profile=dev" adds dev. The option may be
      // repeated, and the names add up.
      active.insert(arg.substr(10));
    } else if (arg == "--profile" && i + 1 < request.globalArgs.size()) {
      active.insert(request.globalArgs[++i]);
    }
  }
  const bool all = active.contains("*");
  for (const auto& [name, service] : services.members()) {
    const Value* profiles = service.find("profiles");
    bool pick = profiles == nullptr || !profiles->isArray();
    if (!pick) {
      pick = all;
      for (const auto& p : profiles->items()) {
        if (auto text = p.asString(); text && active.contains(std::string(*text))) pick = true;
      }
    }
    // Dependencies are followed from here too, so a service whose own profile is off can still be
    // selected through another one.
    if (pick) addService(services, name, request.withDependencies, selected);
  }
  return selected;
}

composeBuildOutcome runComposeBuild(const base::Context& ctx, projectDockerProxy& proxy,
                                    const validatedComposeModel& model, const std::vector<std::string>& buildArgs) {
  // The deadline starts before the slot is requested, so time spent waiting for a slot counts
  // against the build. Cleanups run in reverse order of declaration: the server stops, the folders
  // go, the slot is released and the deadline is cancelled last.
  auto [deadline, cancel] = commandDeadline(ctx);
  base::Defer endDeadline([&] { cancel(); });
  SlotHold slot;
  if (auto taken = slot.take(deadline); !taken) return failedBuild(std::move(taken.error()));

  std::string tmpl = "/tmp/tolv-build-XXXXXX";
  // mkdtemp writes the generated name into tmpl itself, so the cleanup below sees the real folder.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return failedBuild(base::Error::wrapPrefix("create build runtime", base::Error::lastErrno("mkdtemp", tmpl)));
  }
  base::Defer removeMade([&] { (void)base::fsx::removeAll(tmpl); });  // best effort on every way out
  // The runtime uses the path without symlinks, in case /tmp is itself a link. The first cleanup
  // covers a failure here, the second the resolved path.
  auto resolved = base::fsx::evalSymlinks(tmpl);
  if (!resolved) return failedBuild(base::Error::wrapPrefix("resolve build runtime", resolved.error()));
  projectTerminalRuntime runtime;
  runtime.tools = *resolved;
  runtime.state = base::path::join({runtime.tools, "state"});
  runtime.socket = base::path::join({runtime.tools, "docker.sock"});
  base::Defer removeResolved([&] { (void)base::fsx::removeAll(runtime.tools); });
  if (::mkdir(runtime.state.c_str(), 0700) != 0) {
    return failedBuild(base::Error::lastErrno("mkdir", runtime.state));
  }
  if (auto written = base::fsx::writeFile(base::path::join({runtime.tools, "config.json"}), buildClientConfig(), 0600);
      !written) {
    return failedBuild(std::move(written.error()));
  }

  auto listener = http::listenUnix(runtime.socket);
  if (!listener) return failedBuild(std::move(listener.error()));
  if (::chmod(runtime.socket.c_str(), 0600) != 0) {
    // The error is captured before the listener is closed, since closing could change errno.
    auto err = base::Error::lastErrno("chmod", runtime.socket);
    listener->close();
    return failedBuild(std::move(err));
  }
  // The build's own client reaches the Engine unfiltered: what it sends is
  // the build the checks above allowed.
  http::ServerOptions serverOptions;
  serverOptions.readHeaderTimeout = kBuildSocketHeaderTimeout;
  http::Server server([&proxy](http::ResponseWriter& w, http::Request& r) { proxy.serveEngine(w, r); },
                      serverOptions);
  // The thread owns the listener but only refers to the server, so it must be joined before the
  // server is destroyed.
  std::thread serving([&server, l = std::move(*listener)]() mutable {
    (void)base::sched::runCatching("compose build socket", [&] { (void)server.serve(std::move(l)); });
  });
  // Set up straight after the thread starts: each return below would otherwise destroy a joinable
  // std::thread, which ends the process. Closing comes first so that serve can return and the join
  // doesn't wait forever.
  base::Defer stopServing([&] {
    server.close();
    serving.join();
  });

  std::vector<std::string> words = {"docker"};
  for (auto& a : model.Args(buildArgs)) words.push_back(std::move(a));
  auto invocation = projectSandboxInvocation(proxy.root, model.Dir, shellJoin(words), true, &runtime);
  if (!invocation) return failedBuild(std::move(invocation.error()));

  base::exec::Command cmd{.path = invocation->program,
                          .args = invocation->args,
                          .env = projectTerminalEnv(proxy.root, &runtime),
                          .dir = model.Dir,
                          .stdinData = model.Stdin()};
  base::exec::RunOptions options;
  options.combinedOutput = true;
  options.pipeWait = kBuildPipeWait;
  auto ran = base::exec::run(deadline, cmd, options);
  // A failure here yields no output. When a result exists, its output is kept next to its error,
  // so that the user can read what the build printed before it failed.
  if (!ran) return failedBuild(std::move(ran.error()));
  composeBuildOutcome out;
  out.output = std::move(ran->output);
  out.error = std::move(ran->error);
  return out;
}

void composeBuild(projectDockerProxy& proxy, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto body = r.readBody(kComposeBuildBodyLimit);
  if (!body) return dockerProjectError(w, 400, "Project Compose build request is too large");
  auto req = parseTerminalComposeBuild(*body, proxy.root);
  if (!req) return dockerProjectError(w, 403, req.error().message());
  if (!projectComposeCLIAllowed(req->args, user)) {
    return dockerProjectError(w, 403, "Compose is not permitted by this user's command rules");
  }
  // Set by down or rm with volume removal and by run --rm; tested before anything is rendered.
  if (req->removesVolumes && userVolumeAccess(user) != "remove") {
    return dockerProjectError(w, 403, "Removing Docker volume data requires the Volume Removal capability");
  }
  auto root = base::fsx::evalSymlinks(proxy.root);
  if (!root) return dockerProjectError(w, 403, kRootUnavailable);

  // Keeps the command's global options, so files, project name and profiles match the real
  // command. "docker compose -f dev.yml up" is rendered with compose -f dev.yml config --format
  // json.
  std::vector<std::string> renderArgs = {"compose"};
  renderArgs.insert(renderArgs.end(), req->globalArgs.begin(), req->globalArgs.end());
  for (const char* a : {"config", "--format", "json"}) renderArgs.emplace_back(a);
  BufferedCommandResult rendered = resolveComposeArguments(req->dir, renderArgs, *root);
  if (rendered.error) {
    return dockerProjectError(
        w, 403, "Compose configuration could not be resolved: " + redactComposeOutput(rendered.error->message()));
  }
  auto validated = validateResolvedComposeModel(rendered.output, req->dir, *root);
  if (!validated) return dockerProjectError(w, 403, validated.error().message());
  // Stored before the early 204 replies, so the proxy has the validated model even when no image
  // is built.
  proxy.setComposeModel(*validated);
  if (req->noBuild || req->buildArgs.empty()) {
    w.writeHeader(204);
    return;
  }

  auto model = json::parse(validated->Model);
  if (!model || !model->isObject()) return dockerProjectError(w, 403, "Compose file could not be parsed");
  const Value* servicesIn = objectAt(*model, "services");
  const Value services = servicesIn != nullptr ? *servicesIn : Value::object();
  // Unknown names have to be refused here, because the selection would carry them along and the
  // loop below would pass over them in silence.
  for (const auto& name : req->services) {
    if (services.find(name) == nullptr) return dockerProjectError(w, 400, "No such Compose service: " + name);
  }

  const std::set<std::string> selected = terminalComposeBuildServices(services, *req);
  std::vector<std::string> toBuild;  // in name order: `selected` is sorted
  // A full copy of the services, so that a build still sees those it doesn't build. The selected
  // ones with a build section also get the project's root as a label.
  Value changed = Value::object();
  for (const auto& [name, service] : services.members()) {
    const Value* buildEntry = objectAt(service, "build");
    if (!selected.contains(name) || buildEntry == nullptr) {
      changed.set(name, service);
      continue;
    }
    std::string image = textAt(service, "image");
    // Without an image name the project and service names are joined: project shop and service web
    // give shop-web.
    if (image.empty()) image = validated->Name + "-" + name;
    bool needed = req->build || textAt(service, "pull_policy") == "build";
    // The Engine is asked only when nothing else has already called for a build. A failed lookup
    // counts as an absent image and leads to a build.
    if (!needed) needed = !proxy.get(r.context(), "/images/" + escapeSegment(image) + "/json").has_value();
    if (needed && std::find(toBuild.begin(), toBuild.end(), name) == toBuild.end()) toBuild.push_back(name);
    const Value* labelsIn = objectAt(*buildEntry, "labels");
    Value labels = withMember(labelsIn != nullptr ? *labelsIn : Value::object(), kProjectRootLabel, proxy.root);
    changed.set(name, withMember(service, "build", withMember(*buildEntry, "labels", std::move(labels))));
  }
  if (toBuild.empty()) {
    w.writeHeader(204);
    return;
  }
  // Tested only once something needs building, so a user without the right to build can still
  // bring up a project whose images exist.
  if (!proxy.rule({"docker", "build"}, user)) {
    return dockerProjectError(w, 403, "Docker builds are not permitted by this user's command rules");
  }

  // The labels go into a copy; the model given to the proxy above stays as it was validated.
  validatedComposeModel buildModel = *validated;
  buildModel.Model = json::encode(withMember(*model, "services", std::move(changed)));
  std::sort(toBuild.begin(), toBuild.end());
  std::vector<std::string> buildArgs = req->buildArgs;
  // Options come first and names last, for example build --no-cache api web. An up contributes
  // just the word build before the names.
  buildArgs.insert(buildArgs.end(), toBuild.begin(), toBuild.end());

  const std::string lockKey = std::string(kBuildLockPrefix) + proxy.root;
  // Doesn't wait: a second build of the same project gets 409 at once and never queues for a
  // command slot. The lock is held until the reply has been written.
  if (!tryAcquireComposeLock(lockKey)) {
    return dockerProjectError(w, 409, "A project build is already running; wait for it to finish");
  }
  base::Defer unlock([&] { releaseComposeLock(lockKey); });

  composeBuildOutcome built = runComposeBuild(r.context(), proxy, buildModel, buildArgs);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // The build's output goes out before the error line, and both are redacted first.
  if (built.error) {
    w.writeHeader(422);
    (void)w.write(redactComposeTerminalOutput(built.output) + "\n");
    (void)w.write("Project image build failed: " + redactComposeOutput(built.error->message()) + "\n");
    return;
  }
  w.writeHeader(200);
  (void)w.write(redactComposeTerminalOutput(built.output));
}

}  // namespace tolvane
