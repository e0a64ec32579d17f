/*
 * Ties URL paths and methods to handlers and puts a guard around each handler that needs one.
 * buildRouter first installs the hooks that git, the terminal leases and auto-pull depend on, then
 * fills the "/api" sub-router, the WebSocket endpoints and the pages. A request that matches an
 * entry passes through that entry's guard, if it has one, before the handler sees it. Order
 * matters where a fixed path and a pattern overlap, because the earlier entry wins. The hooks are
 * process-wide, so they must be in place before a handler can run.
 */
#include "app/routes.h"

#include <string>
#include <vector>

#include "access/account.h"
#include "access/audit.h"
#include "access/audit_log.h"
#include "access/audit_stream.h"
#include "access/login.h"
#include "access/otp.h"
#include "access/password_reset.h"
#include "access/project_access.h"
#include "access/request_auth.h"
#include "admin/admin_handlers.h"
#include "admin/admin_handlers_projects.h"
#include "admin/admin_remote_branches.h"
#include "app/guards.h"
#include "app/pages.h"
#include "app/static_files.h"
#include "app/status_handlers.h"
#include "autopull/git_autopull_runtime.h"
#include "autopull/git_autopull_handlers.h"
#include "cloud/cloud_provider_config.h"
#include "cloud/cloudflare_purge.h"
#include "cloud/rds_whitelist.h"
#include "daemons/daemon_api.h"
#include "daemons/nginx_control.h"
#include "daemons/nginx_request.h"
#include "docker/compose_operations.h"
#include "docker/docker_handlers.h"
#include "docker/docker_overview.h"
#include "docker/project_services_handlers.h"
#include "files/file_handlers.h"
#include "files/scoped_files.h"
#include "git/git_branches.h"
#include "git/git_generic_operations.h"
#include "git/git_operations.h"
#include "git/git_state.h"
#include "git/git_sync.h"
#include "install/update_checker.h"
#include "notify/operations_events.h"
#include "notify/operations_reports.h"
#include "sandbox/scoped_git_command.h"
#include "sandbox/project_terminal_lease.h"
#include "dockerproxy/docker_proxy.h"
#include "scheduler/executable_upload.h"
#include "scheduler/scheduler_api.h"
#include "server/api_response.h"
#include "terminal/ai_suggest.h"
#include "terminal/dashboard_ws.h"
#include "terminal/processes_api.h"
#include "terminal/shell_presets.h"
#include "terminal/shell_ws.h"
#include "terminal/terminal_sessions.h"
#include "terminal/terminal_ws.h"

namespace tolvane {
namespace {

namespace http = base::http;

using Perms = std::vector<std::string>;

// Short names for the guards keep the table to about one line a route. The wrapping happens once,
// at registration; the check itself runs on each request. `auth` asks for a signed-in user, while
// `perm` and `anyOf` also ask for a named permission.
http::Handler auth(http::Handler h) { return requireAuth(std::move(h)); }
http::Handler admin(http::Handler h) { return requireAdmin(std::move(h)); }
http::Handler perm(std::string p, http::Handler h) { return requirePermission(std::move(p), std::move(h)); }
http::Handler anyOf(Perms ps, http::Handler h) { return requireAnyPermission(std::move(ps), std::move(h)); }

const http::Handler todo = notImplemented;

// The audit row of a report generated on demand.
void auditReportGeneration(const base::Context& ctx, const DailyReportAudit& a) {
  // The report's date serves as the resource id, so the audit log tells which day's report was
  // generated and by whom.
  recordAuditEvent(ctx, auditEvent{.Actor = a.Actor,
                                   .ActorRole = a.Role,
                                   .Action = "report.generate",
                                   .ResourceType = "report",
                                   .ResourceID = a.Date,
                                   .Detail = a.Detail});
}

// Paths are relative to the "/api" sub-router, so "/health" is served as "/api/health". One path
// may appear several times with different methods, and each entry has its own guard: reading tasks
// asks for scheduler:read and creating them for scheduler:write.
void registerAPIRoutes(http::Router& api) {
  // Server core.
  api.handle("/health", healthCheck, {"GET"});
  api.handle("/ready", readyHandler, {"GET"});
  api.handle("/version", versionHandler, {"GET"});

  // Data store and administration.
  api.handle("/admin/users", admin(listAdminUsers), {"GET"});
  // The "/admin" prefix protects nothing by itself. The wrapper on the line is the whole check
  // made at this level, so a new entry written without one would be open to callers who have not
  // signed in.
  api.handle("/admin/users", admin(createAdminUser), {"POST"});
  // The pattern admits digits only, so "/admin/users/abc" never reaches the handler. It does admit
  // 0 and numbers too large for an id, which remain the handler's concern.
  api.handle("/admin/users/{id:[0-9]+}", admin(getAdminUser), {"GET"});
  api.handle("/admin/users/{id:[0-9]+}", admin(updateAdminUser), {"PUT"});
  api.handle("/admin/users/{id:[0-9]+}", admin(deleteAdminUser), {"DELETE"});
  api.handle("/admin/roles", admin(listAdminRoles), {"GET"});
  api.handle("/admin/projects", admin(listAdminProjects), {"GET"});
  api.handle("/admin/projects", admin(createAdminProject), {"POST"});
  api.handle("/admin/projects/{id:[0-9]+}", admin(getAdminProject), {"GET"});
  api.handle("/admin/projects/{id:[0-9]+}", admin(updateAdminProject), {"PUT"});
  api.handle("/admin/projects/{id:[0-9]+}", admin(deleteAdminProject), {"DELETE"});
  api.handle("/admin/config", admin(getAdminConfig), {"GET"});

  // Notifications and operations records.
  // STUB(notify): routes here at `todo` answer 501 until this subsystem lands.
  api.handle("/operations/events", perm("operations:read", listOperationsEventsHandler), {"GET"});
  api.handle("/operations/reports/daily", perm("reports:read", listDailyReportsHandler), {"GET"});
  // {date} has no pattern, unlike the numeric ids, so the handler receives whatever text stands in
  // that segment.
  api.handle("/operations/reports/daily/{date}", perm("reports:read", getDailyReportHandler), {"GET"});
  // generateDailyReportHandler is called once, here, and returns the handler. The audit writer is
  // passed in, so the report code needs no knowledge of the audit event's layout.
  api.handle("/operations/reports/daily/{date}/generate",
             perm("reports:read", generateDailyReportHandler(auditReportGeneration)), {"POST"});

  // Identity and access control.
  api.handle("/auth/login", login, {"POST"});
  api.handle("/auth/logout", logout, {"POST"});
  api.handle("/auth/status", authStatus, {"GET"});
  // The recovery and one-time-code routes carry no guard, as their callers have no session yet.
  api.handle("/auth/forgot", forgotCredentials, {"POST"});
  api.handle("/auth/reset", resetPassword, {"POST"});
  api.handle("/auth/otp/verify", otpVerifyHandler, {"POST"});
  api.handle("/auth/otp/resend", otpResendHandler, {"POST"});
  // Asks for a session, unlike the sign-in routes above it, since a ticket is issued on behalf of
  // a signed-in user.
  api.handle("/auth/ws-ticket", auth(issueWSTicketHandler), {"POST"});
  api.handle("/account/settings", auth(getAccountSettings), {"GET"});
  api.handle("/account/settings", auth(updateAccountSettings), {"PUT"});
  api.handle("/account/repositories", auth(getAccountRepositories), {"GET"});
  api.handle("/account/repositories", auth(updateAccountRepositories), {"PUT"});
  api.handle("/account/reload", auth(reloadAccountProjects), {"POST"});
  api.handle("/audit", admin(auditLogHandler), {"GET"});
  // Fixed, and also a GET, so it cannot collide with the generic POST "/git/{operation}" further
  // down.
  api.handle("/git/repositories", perm("shell:read", listRepositoriesHandler), {"GET"});

  // Command execution and terminals.
  api.handle("/shell/presets", perm("shell:read", getShellPresets), {"GET"});
  api.handle("/shell/execute", perm("shell:read", executeShellCommand), {"POST"});
  api.handle("/shell/ai-suggest", perm("shell:write", aiSuggestCommand), {"POST"});
  api.handle("/processes", admin(listProcesses), {"GET"});
  api.handle("/processes/{id}/kill", perm("shell:read", killProcess), {"POST"});
  api.handle("/terminal/sessions", perm("shell:read", listTerminalSessionsHandler), {"GET"});

  // Git engine. Every fixed "/git/..." route comes before the generic
  // POST "/git/{operation}", so each fixed POST route wins over it.
  // STUB(git): routes here at `todo` answer 501 until this subsystem lands.
  api.handle("/admin/git/remote-branches", admin(adminRemoteBranchesHandler), {"POST"});
  api.handle("/git/active-branch", perm("shell:read", getActiveGitBranch), {"GET"});
  // Either permission is enough: the change status is of use to someone who only browses files as
  // well as to someone with a shell.
  api.handle("/git/change-status", anyOf({"file:read", "shell:read"}, getGitChangeStatus), {"GET"});
  api.handle("/git/sync-preflight", perm("shell:write", gitSyncPreflightHandler), {"POST"});
  api.handle("/git/resolve-pull", perm("shell:write", resolveGitPullHandler), {"POST"});
  api.handle("/git/branches", perm("shell:read", getGitBranches), {"GET"});
  api.handle("/git/checkout-branch", perm("shell:write", checkoutGitBranch), {"POST"});
  api.handle("/git/fetch-all-branches", perm("shell:write", fetchAllBranchesHandler), {"POST"});
  api.handle("/git/state", anyOf({"file:read", "shell:read"}, getGitRepositoryState), {"GET"});
  api.handle("/git/commit", perm("shell:write", gitCommitHandler), {"POST"});
  api.handle("/git/merge", perm("shell:write", gitMergeHandler), {"POST"});
  api.handle("/git/rebase", perm("shell:write", gitRebaseHandler), {"POST"});
  api.handle("/git/stash", perm("shell:write", gitStashHandler), {"POST"});
  // "operation" is a literal segment here. Placed after the generic entry, a POST to
  // "/git/operation" would be taken by gitOperation with the operation named "operation".
  api.handle("/git/operation", perm("shell:write", gitOperationControlHandler), {"POST"});
  api.handle("/git/conflicts/resolve", perm("shell:write", gitConflictResolveHandler), {"POST"});
  api.handle("/git/locks/clear", perm("shell:write", gitClearLocksHandler), {"POST"});
  // Git auto-pull (its fixed routes also precede the generic one).
  api.handle("/git/auto-pull", anyOf({"file:read", "shell:read"}, gitAutoPullStatusHandler), {"GET"});
  api.handle("/git/auto-pull/config", perm("autopull:manage", gitAutoPullConfigHandler), {"GET"});
  // The same path as the status route but with another method and a stricter guard: a file reader
  // may look at auto-pull, and only a holder of autopull:manage may change it.
  api.handle("/git/auto-pull", perm("autopull:manage", gitAutoPullSetHandler), {"PUT"});
  api.handle("/git/auto-pull/run", perm("autopull:manage", gitAutoPullRunHandler), {"POST"});
  // Must stay the last of the POST "/git/..." routes. Only a session is required here because the
  // operation is a path variable; a permission that depends on it has to be decided in the
  // handler.
  api.handle("/git/{operation}", auth(gitOperation), {"POST"});

  // Docker and Compose management.
  api.handle("/docker/overview", perm("index:read", getDockerOverview), {"GET"});
  api.handle("/docker/containers", admin(getContainers), {"GET"});
  api.handle("/docker/project-usage", auth(getProjectResourceUsageList), {"GET"});
  // The guard asks for the general shell permission; the project's own Docker level is checked
  // later, in the handler, which is why a caller can pass this line and still get a 403 for one
  // project.
  api.handle("/docker/project-services", perm("shell:read", getProjectComposeServices), {"GET"});
  // Reading a project's services is open to developers, but switching its automatic start needs an
  // administrator.
  api.handle("/docker/project-auto-start", admin(updateProjectComposeAutoStart), {"PUT"});
  api.handle("/docker/containers/{name}/{operation}", admin(containerOperation), {"POST"});
  // As with the generic git route, the guard cannot know which operation is meant, so it asks for
  // a session only.
  api.handle("/docker/compose/{operation}", auth(composeOperationHandler), {"POST"});
  // Both methods lead to one handler, so telling apart which image operation belongs to which
  // method is up to that handler.
  api.handle("/docker/images/{operation}", admin(imageOperation), {"GET", "POST"});
  api.handle("/docker/system/{operation}", admin(systemOperation), {"POST"});

  // File manager.
  const Perms fileReadWrite{"file:read", "file:write"};
  api.handle("/files/tree", perm("file:read", getFileTree), {"GET"});
  api.handle("/files/folder", perm("file:read", getFolderContents), {"GET"});
  api.handle("/files/save", anyOf(fileReadWrite, saveFile), {"POST"});
  api.handle("/files/load", perm("file:read", loadFile), {"GET"});
  api.handle("/files/upload", anyOf(fileReadWrite, uploadFile), {"POST"});
  api.handle("/files/create", anyOf(fileReadWrite, createFileEntry), {"POST"});
  api.handle("/files/mkdir", anyOf(fileReadWrite, createFolderEntry), {"POST"});
  api.handle("/files/rename", anyOf(fileReadWrite, renameEntry), {"POST"});
  api.handle("/files/delete", anyOf(fileReadWrite, deleteEntry), {"POST"});
  api.handle("/files/search", perm("file:read", searchWorkspace), {"GET"});
  api.handle("/files/detect", perm("file:read", detectProject), {"GET"});
  api.handle("/files/properties", perm("file:read", entryProperties), {"GET"});

  // Task scheduler.
  api.handle("/scheduler/tasks", perm("scheduler:read", listTaskSchedulesHandler), {"GET"});
  api.handle("/scheduler/tasks", perm("scheduler:write", createTaskScheduleHandler), {"POST"});
  api.handle("/scheduler/uploads", perm("scheduler:write", uploadSchedulerTargetHandler), {"POST"});
  // "/scheduler/tasks/0" matches the pattern, so the handler itself has to refuse 0; it answers
  // 400 "Invalid task id".
  api.handle("/scheduler/tasks/{id:[0-9]+}", perm("scheduler:read", getTaskScheduleHandler), {"GET"});
  api.handle("/scheduler/tasks/{id:[0-9]+}", perm("scheduler:write", updateTaskScheduleHandler), {"PUT"});
  api.handle("/scheduler/tasks/{id:[0-9]+}", perm("scheduler:write", deleteTaskScheduleHandler), {"DELETE"});
  api.handle("/scheduler/tasks/{id:[0-9]+}/trigger", perm("scheduler:write", triggerTaskScheduleHandler), {"POST"});
  api.handle("/scheduler/tasks/{id:[0-9]+}/runs", perm("scheduler:read", listTaskRunsHandler), {"GET"});
  api.handle("/scheduler/runs/{id:[0-9]+}", perm("scheduler:read", getJobRunHandler), {"GET"});
  // Order relative to the "/daemons/{id:[0-9]+}" routes does not matter: "uploads" is not a number
  // and cannot match them.
  api.handle("/daemons/uploads", perm("daemon:write", uploadDaemonTargetHandler), {"POST"});

  // Managed daemons and Nginx control.
  api.handle("/admin/nginx", auth(nginxAdminHandler), {"POST"});
  api.handle("/admin/nginx/service", admin(nginxServiceStatusHandler), {"GET"});
  api.handle("/admin/nginx/service", admin(nginxServiceControlHandler), {"POST"});
  api.handle("/daemons", perm("daemon:read", listDaemonsHandler), {"GET"});
  api.handle("/daemons", perm("daemon:write", createDaemonHandler), {"POST"});
  api.handle("/daemons/{id:[0-9]+}", perm("daemon:read", getDaemonHandler), {"GET"});
  api.handle("/daemons/{id:[0-9]+}", perm("daemon:write", updateDaemonHandler), {"PUT"});
  api.handle("/daemons/{id:[0-9]+}", perm("daemon:write", deleteDaemonHandler), {"DELETE"});
  api.handle("/daemons/{id:[0-9]+}/status", perm("daemon:read", daemonStatusHandler), {"GET"});
  // The alternatives in the pattern are the complete list of actions: "/daemons/7/restart" arrives
  // with id 7 and action "restart", while "/daemons/7/enable" matches no route. A new action needs
  // a change here as well as in the handler.
  api.handle("/daemons/{id:[0-9]+}/{action:start|stop|restart|reload}", perm("daemon:write", daemonActionHandler),
             {"POST"});

  // Installation, diagnostics and self-update.
  api.handle("/updates/status", admin(updateStatusHandler), {"GET"});
  api.handle("/updates/check", admin(updateCheckHandler), {"POST"});
  api.handle("/updates/apply", admin(updateApplyHandler), {"POST"});

  // Cloud integrations.
  api.handle("/account/public-ip", auth(accountPublicIPAddress), {"GET"});
  api.handle("/account/rds/whitelist-ip", auth(whitelistRDSIPAddress), {"POST"});
  api.handle("/admin/cloud-provider", admin(getCloudProviderConfig), {"GET"});
  api.handle("/admin/cloud-provider", admin(updateCloudProviderConfig), {"PUT"});
  api.handle("/admin/cloud-provider", admin(deleteCloudProviderConfig), {"DELETE"});
  api.handle("/cloudflare/purge", perm("shell:write", purgeCloudflareCache), {"POST"});
}

}  // namespace

void notImplemented(http::ResponseWriter& w, http::Request&) {
  // Encoded on the first call and kept, as the body is the same for every route; C++ makes the
  // initialisation of a local static safe under concurrent first requests.
  static const std::string body = encodeAPIResponse(APIResponse{.error = "Not implemented"});
  w.header().set("Content-Type", "application/json");
  // The content type is set before this call, since headers go out with the status line and later
  // changes would be lost.
  w.writeHeader(501);
  (void)w.write(body);
}

// Installs process-wide hooks through which lower layers reach code they do not call directly: the
// sandboxed git command, the Docker proxy of a terminal lease, the auto-pull lookup and the writer
// for resolved conflicts.
void wireGitEngine() {
  installScopedOperationsGitCommand();
  // Every project terminal lease (sandboxed git's too) serves the filtering
  // Docker proxy on its socket.
  setProjectDockerProxyMaker([](const std::string& username, const std::string& root, uint64_t generation) {
    // One proxy is made per call, bound to that user, root and generation. The handler may be
    // copied, so it holds the proxy by shared pointer: the copies serve the same proxy, and it
    // lives until the last of them is gone.
    std::shared_ptr<projectDockerProxy> proxy = newProjectDockerProxy(username, root, generation);
    return http::Handler([proxy](http::ResponseWriter& w, http::Request& r) { proxy->ServeHTTP(w, r); });
  });
  setAutoPullRuntimeLookup(&RuntimeByPath);
  // Content resolved in a conflict is written through the scoped file writer in the acting user's
  // name, instead of straight to the path.
  setGitResolvedContentWriter([](std::string_view user, std::string_view path, std::string_view content) {
    return writeScopedFile(user, path, content, false);
  });
}

http::Router buildRouter(std::shared_ptr<const base::embed::EmbeddedTree> web) {
  // The handlers below run git for acting users: never without the sandbox's say.
  wireGitEngine();
  http::Router root;
  // `api` is a local handle on a part of `root`. The routes added through it remain after it goes
  // out of scope, and `root` alone is returned.
  http::Router api = root.subrouter("/api");
  registerAPIRoutes(api);

  // The WebSocket endpoints sit outside "/api" and have neither a guard wrapper nor a method list,
  // so a change to the guards above does not reach them; checks on the caller belong in these
  // handlers.
  root.handle("/ws/terminal", handleTerminalWebSocket);
  root.handle("/ws/terminal/watch/{sessionID}", handleTerminalWatchWebSocket);
  root.handle("/ws/shell", handleShellWebSocket);
  root.handle("/ws/dashboard", handleDashboardWebSocket);
  root.handle("/ws/audit", auditStreamHandler);

  // Left without the page guard, because visitors who are not signed in need this page. `web` is
  // copied into each handler, which shares ownership of the tree.
  root.handle("/login.html", serveLoginPage(web), {"GET"});
  root.handle("/", requireAuthForMainApp(serveMainApp(web)), {"GET"});
  // Each name serves both as the URL and as the file name in the embedded tree, so a new page
  // needs the file and an entry here. The names are string literals and stay valid for as long as
  // the handlers live.
  for (const char* page : {"index.html", "dashboard.html", "shell.html", "files.html", "scheduler.html",
                           "daemons.html", "audit.html", "reports.html"}) {
    root.handle(std::string("/") + page, requireAuthForMainApp(serveProtectedPage(web, page)), {"GET"});
  }
  // Shows no page of its own; a signed-in user is sent on to the settings, and the guard still
  // runs first.
  root.handle("/system.html", requireAuthForMainApp(redirectToSettings), {"GET"});
  root.handle("/settings.html", requireAuthForMainApp(serveProtectedPage(web, "settings.html")), {"GET"});
  // A prefix route, so it covers everything below "/static/", and without a guard, so the sign-in
  // page can load its assets. This is the last use of `web`: moving it earlier would hand an empty
  // pointer to the handlers registered afterwards.
  root.handlePrefix("/static/", staticFilesHandler(std::move(web)));
  return root;
}

}  // namespace tolvane
