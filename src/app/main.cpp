#include "app/main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "access/account.h"
#include "access/attempt_limiter.h"
#include "access/audit.h"
#include "access/audit_log.h"
#include "access/login.h"
#include "access/otp.h"
#include "access/otp_config.h"
#include "access/project_access.h"
#include "access/password_reset.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "autopull/git_autopull_engine.h"
#include "admin/admin_handlers.h"
#include "app/middleware.h"
#include "app/root_path_startup.h"
#include "app/routes.h"
#include "app/serve.h"
#include "app/static_files.h"
#include "app/terminal_wiring.h"
#include "base/flags/flags.h"
#include "cloud/rds_whitelist.h"
#include "base/fsx/fsx.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "daemons/nginx_service.h"
#include "autopull/autodeploy_incident.h"
#include "daemons/supervisor.h"
#include "docker/docker_overview.h"
#include "docker/project_compose_watcher.h"
#include "files/file_browser_snapshot.h"
#include "files/files_project_root.h"
#include "git/git_credentials.h"
#include "git/project_adoption.h"
#include "install/doctor.h"
#include "install/service.h"
#include "install/startup_bootstrap.h"
#include "install/update_checker.h"
#include "notify/operations_events.h"
#include "notify/operations_reports.h"
#include "notify/sms.h"
#include "sandbox/sandbox_availability.h"
#include "scheduler/executable_target.h"
#include "scheduler/scheduler_engine.h"
#include "server/config_env.h"
#include "server/env.h"
#include "server/tune_config.h"
#include "server/version.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

// Each start-up step's own limit, counted from the start of that step.
constexpr auto kLegacyImportTimeout = std::chrono::seconds(30);
constexpr auto kAdoptionTimeout = std::chrono::seconds(120);
constexpr auto kAdminCheckTimeout = std::chrono::seconds(5);
// The only server time limit: request headers must arrive within it.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(30);

// Output for the operator; a closed stream is no reason to stop.
void writeFd(int fd, std::string_view s) { (void)base::fsx::writeAll(fd, s); }

std::string_view dropColon(std::string_view port) { return port.starts_with(':') ? port.substr(1) : port; }

// The command line, as its flags are defined (help texts and defaults are
// part of the interface).
struct CommandLine {
  base::flags::FlagSet fs;
  std::string& port;
  std::string& config;
  std::string& service;
  std::string& domain;
  std::string& upstream;
  std::string& email;
  std::string& upload;
  bool& repairPermissions;
  bool& prepareProjectPermissions;
  bool& startupBootstrap;
  bool& doctor;
  bool& check;
  bool& fix;
  bool& dryRun;
  bool& onBoot;
  std::string& output;
  std::string& upgrade;
  bool& version;

  explicit CommandLine(std::string program)
      : fs(std::move(program)),
        port(fs.stringFlag("port", "", "HTTP listen port; overrides PORT when set")),
        config(fs.stringFlag("config", "users.json", "legacy users JSON to import when the database is empty")),
        service(fs.stringFlag("service", "", "Run a systemd or host service action: " + serviceActionList())),
        domain(fs.stringFlag("domain", "", "With -service=nginx: public domain name")),
        upstream(fs.stringFlag("upstream", "", "With -service=nginx: comma-separated HTTP(S) upstream URLs")),
        email(fs.stringFlag("email", "", "With -service=nginx: Let's Encrypt email; defaults to TOLVANE_ADMIN_EMAIL")),
        upload(fs.stringFlag("upload", "", "With -service=nginx: Nginx upload limit such as 50m; default 20m")),
        repairPermissions(fs.boolFlag(
            "repair-permissions", false,
            "Recursively repair ownership and permissions under TOLVANE_ROOT_PATH, then exit")),
        prepareProjectPermissions(fs.boolFlag(
            "prepare-project-permissions", false,
            "Prepare Docker application bind-mount ACLs as root, then exit; supports -dry-run")),
        startupBootstrap(fs.boolFlag(
            "startup-bootstrap", false,
            "Run the idempotent privileged startup permission repair and system preflight, then exit; supports "
            "-dry-run")),
        doctor(fs.boolFlag("doctor", false, "Run full environment diagnostics, then exit")),
        check(fs.boolFlag("check", false, "Run a concise read-only preflight validation, then exit")),
        fix(fs.boolFlag("fix", false,
                        "With -doctor: apply the safe, deterministic repairs (managed-root ownership/permissions)")),
        dryRun(fs.boolFlag("dry-run", false,
                           "With -startup-bootstrap, -doctor -fix, or -service=provision: report intended changes "
                           "without applying them")),
        onBoot(fs.boolFlag("on-boot", false,
                           "With -service=provision: fail-open boot mode used by tolvane-provision.service (always "
                           "exits 0)")),
        output(fs.stringFlag("output", "text", "Diagnostics output format for -doctor/-check: text or json")),
        upgrade(fs.stringFlag("upgrade", "",
                              "Replace the installed binary with the one at this path, restart the service, and roll "
                              "back on failure, then exit")),
        version(fs.boolFlag("version", false, "Print the product name and compiled version, then exit")) {}
};

// The one-shot modes, in their order of precedence; the first that applies
// ends the process with its status.
void runOneShotModes(const CommandLine& cl) {
  setDoctorSandboxProbe([](const base::Context& ctx, const runtimeIdentity& identity) {
    const sandboxAvailability s = probeProjectSandbox(ctx, identity);
    return DoctorSandboxFinding{s.PlatformUnsupported, s.Available, s.Summary(), s.Remedy()};
  });
  const std::string_view service = base::text::trimSpace(cl.service);
  if (!service.empty()) {
    base::exitProcess(dispatchServiceActionWithOptions(service, cl.onBoot, cl.dryRun, false, cl.domain, cl.upstream,
                                                       cl.email, cl.upload));
  }
  if (cl.repairPermissions) base::exitProcess(dispatchPermissionRepair());
  if (cl.startupBootstrap) base::exitProcess(dispatchStartupBootstrap(cl.dryRun));
  // Preparing bind-mount ACLs is a Linux service feature: nothing to do here.
  if (cl.prepareProjectPermissions) base::exitProcess(0);
  if (cl.doctor || cl.check) base::exitProcess(dispatchDoctor(cl.check && !cl.doctor, cl.fix, cl.dryRun, cl.output));
  if (!base::text::trimSpace(cl.upgrade).empty()) {
    writeFd(STDERR_FILENO, "-upgrade manages the installed systemd service and is only supported on Linux.\n");
    base::exitProcess(3);
  }
}

// ---- start-up phases, in their order ----------------------------------------------

// The compiled-version probe answers before any dotenv file is read, so only
// the real environment can trigger it.
void answerCompiledVersionProbe() {
  if (auto probe = lookupAppEnv("TOLVANE_INTERNAL_COMPILED_VERSION_PROBE"); probe && !probe->empty()) {
    writeFd(STDOUT_FILENO, std::string(kCompiledVersion) + "\n");
    base::exitProcess(0);
  }
}

// The update checker's request made in a child process of the console (see
// install/update_checker.h): answered from the environment the console gave
// it, before any settings file is read or anything logs.
void answerUpdateFetch() {
  if (auto status = answerUpdateFetchRequest()) base::exitProcess(*status);
}

// The dotenv files (each sets only what is still unset), the git credential
// baseline and the tuning settings. The service file's path is worked out
// after ".env", which may move it.
void loadSettingsFiles() {
  loadDotEnv(".env");
  loadDotEnv(systemdEnvPath());
  loadDotEnv(std::string(kLegacyEnvFilePath));
  snapshotGitCredentialFiles();
  loadTuneConfig();
}

// Parses the flags; help exits 0, a bad flag 2.
void parseCommandLine(CommandLine& cl, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = cl.fs.parse(args); !parsed) {
    base::exitProcess(parsed.error().isOrWraps(base::flags::errHelp) ? 0 : 2);
  }
}

// The privileged request mode answers the console that started it through
// sudo, which reads this process's whole output back as the reply: nothing
// but the mode's own lines may reach it, so it runs before anything that
// logs (the tuning and configuration summaries). It reads only the dotenv
// files' settings.
void runNginxRequestModeWhenAsked(const CommandLine& cl) {
  if (base::text::trimSpace(cl.service) != "nginx-api") return;
  loadDotEnv(".env");
  loadDotEnv(systemdEnvPath());
  loadDotEnv(std::string(kLegacyEnvFilePath));
  base::exitProcess(dispatchNginxAPIService(std::cin));
}

// -version comes before the configuration, so a broken one does not hide
// the version.
void printVersionWhenAsked(const CommandLine& cl) {
  if (!cl.version) return;
  writeFd(STDOUT_FILENO, fmt::format("{}\nVersion {}\n", envString("TOLVANE_APP_NAME", "Tolvane Manager"),
                                     envString("TOLVANE_APP_VERSION", kCompiledVersion)));
  base::exitProcess(0);
}

// The structural configuration and the one-time-code prerequisites; either
// failing ends the process with status 1.
void loadConfiguration() {
  if (auto loaded = loadEnvironmentConfig(); !loaded) {
    base::log::fatalf("Failed to load environment configuration: {}", loaded.error().message());
  }
  if (auto otp = validateOTPConfiguration(); !otp) {
    base::log::printf("startup: {}", otp.error().message());
    base::exitProcess(1);
  }
}

// The runtime identity, the managed root and the report of the host tools.
void prepareManagedRoot() {
  auto root = prepareRootPathForStartup();
  if (!root) {
    base::log::printf("startup: {}", root.error().message());
    base::exitProcess(1);
  }
  setManagedRootPath(*root);
  // Project folders are found through the one reader of the managed root.
  setManagedRootSource(getFileBrowserRoot);
  // Uploaded and named executables are judged against the same root.
  setExecutableRootSource(getFileBrowserRoot);
}

// Opens, configures and migrates the store (its own 10 s budget) and
// publishes it.
const SQLUserStore& openStore() {
  auto opened = openUserStoreFromEnv();
  if (!opened) base::log::fatalf("Failed to initialize user database: {}", opened.error().message());
  setUserStore(std::move(*opened));
  return *userStore();
}

// Seeds an empty store once from the legacy users file.
void importLegacyUsers(const SQLUserStore& store, const std::string& source) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kLegacyImportTimeout);
  base::Defer release(cancel);
  auto imported = store.importLegacyUsers(ctx, source);
  if (!imported) base::log::fatalf("Failed to bootstrap user database: {}", imported.error().message());
  if (*imported > 0) {
    base::log::printf("Imported {} user(s) and their project assignments into the {} database", *imported,
                      store.driver);
  }
}

// Registers the git repositories already under the root; a failed scan is
// reported and the start-up goes on.
void adoptExistingProjects(const SQLUserStore& store) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kAdoptionTimeout);
  base::Defer release(cancel);
  const std::string& managedRoot = appConfig().RootPath;
  auto adopted = autoAdoptExistingGitProjects(ctx, store, managedRoot);
  if (!adopted) {
    base::log::printf("Project auto-adoption scan failed: {}", adopted.error().message());
  } else if (*adopted > 0) {
    base::log::printf("Auto-adopted {} existing Git project(s) from {}; projects remain unassigned", *adopted,
                      managedRoot);
  }
}

void loadUserSnapshot() {
  if (auto loaded = reloadUsersFromStore(); !loaded) {
    base::log::fatalf("Failed to load users from database: {}", loaded.error().message());
  }
}

// The console is unusable without an enabled administrator.
void requireEnabledAdministrator(const SQLUserStore& store) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kAdminCheckTimeout);
  base::Defer release(cancel);
  auto hasAdmin = store.hasEnabledAdmin(ctx);
  if (!hasAdmin) base::log::fatalf("Failed to validate administrator account: {}", hasAdmin.error().message());
  if (!*hasAdmin) base::log::fatal("User database has no enabled administrator account");
}

// The readiness checks; they set the ready flag.
void completeReadiness(const SQLUserStore& store) {
  if (auto ready = completeApplicationStartupBootstrap(store); !ready) {
    base::log::fatalf("Failed application startup readiness checks: {}", ready.error().message());
  }
}

// The daily report task, kept for the shutdown hook.
dailyReportScheduler* gDailyReports = nullptr;

// The background work, in its order: the daemons between the scheduler
// engine and the daily reports, the Compose supervisor before auto-pull, and
// the update checker last.
void startBackgroundWork() {
  startOTPSweeper();
  startPasswordResetSweeper();
  startFileBrowserWatcher();  // its first snapshot is built here, on this thread
  startOverviewWatcher();     // likewise: the first request never waits for Docker
  startAttemptLimiterSweeper();
  startRDSReauthSweeper();
  startSessionSweeper();
  startAuditRetentionSweeper();
  startJobRunRetentionSweeper();
  startOperationsRetentionSweeper();
  validateSMSConfiguration();
  startSchedulerEngine();
  // After the scheduler engine, before the daily reports.
  startConfiguredManagedDaemons();
  // Lives until the process ends; the shutdown hook stops it.
  gDailyReports = startDailyReportScheduler().release();
  // The supervisor comes before auto-pull: it reports escalated auto-deploy
  // projects into the engine's runtime view and by mail.
  setComposeDeploymentReporter({
      .alert =
          [](const std::string& message, bool failed, const ProjectRecord& project) {
            if (gitAutoPullEngine* autoPull = currentGitAutoPullEngine(); autoPull != nullptr) {
              autoPull->ReportComposeDeploymentAlert(message, failed, project);
            }
          },
      .notify = notifyAutoDeployIncident,
  });
  startProjectComposeWatcher(userStore());
  (void)startGitAutoPullEngine(userStore());
  prepareTimingEqualiser();
  // A reload of the accounts' projects refreshes the administrators' tree.
  addAccountReloadHook(refreshFileBrowserAfterAccountReload);
  setAccountOverviewRefresh([] { refreshOverviewCache(true); });
  clearOverviewSnapshotCache = &clearOverviewSnapshot;
  (void)startUpdateChecker();  // published for the handlers and the shutdown hook
}

// The router, with the /static/ handler over the embedded tree, and the
// terminal's services from the layers above it.
base::http::Router buildConsoleRouter() {
  installTerminalServices();
  auto web = embeddedWebTree();
  if (!web) base::log::fatalf("Failed to create embedded static filesystem: {}", web.error().message());
  return buildRouter(std::move(*web));
}

// The banner goes out before the listener opens, so a port in use still
// shows it.
void printBanner(std::string_view port, const SQLUserStore& store, std::string_view legacyImportSource) {
  writeFd(STDOUT_FILENO,
          fmt::format("🐳 Quendrill Manager server starting on port {}\n"
                      "🗄️  User database: {}\n"
                      "📥 Legacy import source: {}\n"
                      "📱 Web UI: http://localhost:{}\n"
                      "🔌 API: http://localhost:{}/api\n"
                      "💻 Terminal WebSocket: ws://localhost:{}/ws/terminal\n"
                      "🖥️  Shell WebSocket: ws://localhost:{}/ws/shell\n"
                      "✨ Features: Real-time terminal, PTY support, process management\n",
                      port, store.driver, legacyImportSource, port, port, port, port));
}

// Every connection holds a descriptor: raise the soft limit to the hard
// one, so a thousand idle keep-alive connections still leave room.
void raiseDescriptorLimit() {
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Listens on all interfaces and serves until a signal, then drains and
// stops. The server lives until the process ends: exiting never waits for
// handlers still running after the drain.
void serveUntilSignalled(std::string_view port, base::http::Router router) {
  auto listener = base::http::listenTCP(":" + std::string(port));
  if (!listener) base::log::fatalf("cannot listen on port {}: {}", port, listener.error().message());

  auto* server = new base::http::Server(buildMiddlewareChain(std::move(router)),
                                        base::http::ServerOptions{.readHeaderTimeout = kReadHeaderTimeout});
  SignalQueue& signals = SignalQueue::subscribe();

  // The managed daemons stop after the daily reports, while the store still
  // records it; the database is closed last, once the scheduler's runs have
  // recorded their outcome and the audit rows still queued have gone in.
  ShutdownHook hook = [](const base::Context& ctx) {
    // The supervisor first: it reports into the auto-pull engine. Auto-pull
    // next: its last incident mails are among the notifications the
    // scheduler engine's stop waits for. The update checker after it.
    if (projectComposeWatcher* watcher = activeComposeWatcher(); watcher != nullptr) watcher->Stop(ctx);
    if (gitAutoPullEngine* autoPull = currentGitAutoPullEngine(); autoPull != nullptr) autoPull->Stop(ctx);
    if (updateChecker* checker = currentUpdateChecker(); checker != nullptr) checker->Stop(ctx);
    if (schedulerEngine* engine = currentSchedulerEngine(); engine != nullptr) engine->Stop(ctx);
    if (gDailyReports != nullptr) gDailyReports->Stop(ctx);
    stopConfiguredManagedDaemons(ctx);
    flushAuditEvents(ctx);
    if (SQLUserStore* s = userStore(); s != nullptr && s->db) s->db->close();
  };

  if (auto served = serveHTTP(*server, std::move(*listener), signals, tuneConfig().shutdownTimeout, hook);
      !served) {
    base::log::fatalf("server error: {}", served.error().message());
  }
}

}  // namespace

std::string resolvePort(std::string_view flagValue) {
  const std::string_view flag = base::text::trimSpace(flagValue);
  if (!flag.empty()) return std::string(dropColon(flag));
  const char* env = std::getenv("PORT");
  const std::string_view fromEnv = base::text::trimSpace(env ? env : "");
  if (fromEnv.empty()) return "51800";
  return std::string(dropColon(fromEnv));
}

int runMain(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the console.
  std::signal(SIGPIPE, SIG_IGN);

  answerCompiledVersionProbe();
  answerUpdateFetch();
  CommandLine cl(argc > 0 ? argv[0] : "tolvane");
  parseCommandLine(cl, argc, argv);
  runNginxRequestModeWhenAsked(cl);
  loadSettingsFiles();
  printVersionWhenAsked(cl);

  std::string legacyImportSource = "users.json";
  if (auto c = base::text::trimSpace(cl.config); !c.empty()) legacyImportSource = c;
  const std::string port = resolvePort(cl.port);
  loadConfiguration();
  runOneShotModes(cl);

  prepareManagedRoot();
  wireGitEngine();
  const SQLUserStore& store = openStore();
  importLegacyUsers(store, legacyImportSource);
  adoptExistingProjects(store);
  loadUserSnapshot();
  requireEnabledAdministrator(store);
  completeReadiness(store);
  warnAboutLegacyEnvNames();

  startBackgroundWork();
  base::http::Router router = buildConsoleRouter();
  printBanner(port, store, legacyImportSource);
  raiseDescriptorLimit();
  serveUntilSignalled(port, std::move(router));
  base::exitProcess(0);
}

}  // namespace tolvane
