/*
 * Serves the admin API for registered daemons: it validates requests, reads and writes their
 * records, and starts, stops or queries the processes behind them. A record is of one of two
 * kinds, told apart by ExecutablePath: empty means a systemd unit, reached through the host's unit
 * control, and non-empty means a program that the Manager supervises itself. Handlers check the
 * path id and the store first, and those helpers write the error reply themselves, so a handler
 * just returns when one yields nothing. Successful changes, and control actions whatever their
 * outcome, are written to the audit log.
 */
#include "daemons/daemon_api.h"

#include <chrono>

#include <fmt/core.h>

#include "access/audit.h"
#include "base/text/strings.h"
#include "daemons/daemon_control.h"
#include "daemons/supervisor.h"
#include "notify/operations_events.h"
#include "scheduler/executable_target.h"
#include "server/api_request.h"
#include "server/api_response.h"

namespace tolvane {

namespace http = base::http;
namespace text = base::text;
using base::Result;

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(10);
// Longer than the write limit because one action covers loading the record, controlling the
// process and recording the event.
constexpr auto kActionLimit = std::chrono::seconds(50);

// A null result means the 503 has already been written, so callers must return without writing
// again. A store object without a database counts as missing too.
const SQLUserStore* storeOr503(http::ResponseWriter& w) {
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) {
    writeAPIError(w, 503, "User store is not initialized");
    return nullptr;
  }
  return store;
}

std::string unitDetail(const Daemon& d) { return d.Name + " (" + d.UnitName + ")"; }

// Uses the request's own context rather than the handler's timed one, so an operation that used up
// its limit can still be audited. Actor and role come from the request headers.
void audit(const http::Request& r, std::string action, int64_t id, std::string detail) {
  auditEvent e;
  e.Actor = std::string(r.headers().get("X-Username"));
  e.ActorRole = std::string(r.headers().get("X-Role"));
  e.Action = std::move(action);
  e.ResourceType = "daemon";
  e.ResourceID = std::to_string(id);
  e.Detail = std::move(detail);
  recordAuditEvent(r.context(), e);
}

}  // namespace

// Builds the record from trimmed input and leaves ID and CreatedBy to the caller. Cheap checks on
// the text come first; the working directory and executable are prepared last.
Result<Daemon> validateDaemonRequest(const DaemonRequest& req) {
  Daemon d;
  d.Name = std::string(text::trimSpace(req.Name));
  if (d.Name.empty()) return base::fail("name is required");
  // A zero-width or control character would make two daemons look alike in
  // lists, events and the audit log.
  if (text::hasControlOrFormat(d.Name)) {
    return base::fail("daemon name cannot contain control or invisible characters");
  }
  if (auto unit = validateDaemonUnitName(req.UnitName); !unit) return base::fail(std::move(unit.error()));
  d.UnitName = std::string(text::trimSpace(req.UnitName));
  // A request that leaves the field out gets a managed daemon; only an explicit false turns it
  // off.
  d.Managed = req.Managed.value_or(true);
  d.Description = std::string(text::trimSpace(req.Description));

  const std::string path(text::trimSpace(req.ExecutablePath));
  const std::string source = text::toLower(text::trimSpace(req.SourceType));
  const std::string kind = text::toLower(text::trimSpace(req.TargetKind));
  // All five fields must be empty for a systemd unit. A request with only a working directory is
  // taken as an incomplete executable and fails on source_type instead of having the field
  // silently dropped.
  if (path.empty() && source.empty() && kind.empty() && req.Arguments.empty() &&
      text::trimSpace(req.WorkingDirectory).empty()) {
    return d;  // a systemd unit
  }
  if (source != "existing" && source != "upload") return base::fail("source_type must be existing or upload");
  if (kind != "script" && kind != "binary") return base::fail("target_kind must be script or binary");
  if (auto args = validateDaemonArguments(req.Arguments); !args) return base::fail(std::move(args.error()));
  auto dir = prepareWorkingDirectory(req.WorkingDirectory);
  if (!dir) return base::fail(std::move(dir.error()));
  auto ready = prepareExecutableTarget(path, kind, source);
  if (!ready) {
    // Adds context to the message but keeps the original error wrapped, so callers can still test
    // for it.
    return base::fail(base::Error::wrap("daemon executable is not ready: " + ready.error().message(), ready.error()));
  }
  d.SourceType = source;
  d.TargetKind = kind;
  // Stores the path that the preparation returned, not the text from the request.
  d.ExecutablePath = ready->Path;
  d.Arguments = req.Arguments;
  d.WorkingDirectory = std::move(*dir);
  return d;
}

// Accepts positive ids only: "0", "-3" and "abc" get a 400. As with the store helper, an empty
// result means the reply has been sent.
std::optional<int64_t> daemonPathID(http::ResponseWriter& w, const http::Request& r) {
  auto id = text::parseInt64(text::trimSpace(r.pathVar("id")));
  if (!id || *id <= 0) {
    writeAPIError(w, 400, "Invalid daemon id");
    return std::nullopt;
  }
  return *id;
}

void listDaemonsHandler(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto daemons = ListDaemons(r.context(), *store);
  if (!daemons) return writeAdminStoreError(w, "list daemons", daemons.error());
  writeAdminData(w, 200, "", *daemons);
}

void createDaemonHandler(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  DaemonRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto daemon = validateDaemonRequest(request);
  if (!daemon) return writeAPIError(w, 400, daemon.error().message());
  // Taken from the header after validation, so the request body has no say in who registered the
  // daemon.
  daemon->CreatedBy = std::string(r.headers().get("X-Username"));

  auto [ctx, cancel] = base::withTimeout(r.context(), kWriteLimit);
  // Releases the timer on each return path below, including the early error returns.
  base::Defer release(cancel);
  auto id = CreateDaemon(ctx, *store, *daemon);
  if (!id) return writeAdminStoreError(w, "register daemon", id.error());
  // Audited before the row is read back: the daemon is registered at this point even if the reload
  // fails and the client sees an error.
  audit(r, "daemon.register", *id, unitDetail(*daemon));
  auto created = GetDaemon(ctx, *store, *id);
  if (!created) return writeAdminStoreError(w, "load registered daemon", created.error());
  writeAdminData(w, 201, "", *created);
}

void getDaemonHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = daemonPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto daemon = GetDaemon(r.context(), *store, *id);
  if (!daemon) return writeAdminStoreError(w, "load daemon", daemon.error());
  writeAdminData(w, 200, "", *daemon);
}

void updateDaemonHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = daemonPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  DaemonRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  auto daemon = validateDaemonRequest(request);
  if (!daemon) return writeAPIError(w, 400, daemon.error().message());
  // The running process was started with the settings now stored, and an edit would leave the
  // record describing something else. Validation comes first, so a bad body gets 400 even while
  // the daemon runs.
  if (managedDaemonRunning(*id)) {
    return writeAPIError(w, 409, "stop this Manager-supervised daemon before editing its executable settings");
  }

  auto [ctx, cancel] = base::withTimeout(r.context(), kWriteLimit);
  base::Defer release(cancel);
  if (auto updated = UpdateDaemon(ctx, *store, *id, *daemon); !updated) {
    return writeAdminStoreError(w, "update daemon", updated.error());
  }
  audit(r, "daemon.update", *id, unitDetail(*daemon));
  auto stored = GetDaemon(ctx, *store, *id);
  if (!stored) return writeAdminStoreError(w, "load updated daemon", stored.error());
  writeAdminData(w, 200, "", *stored);
}

// Stop, delete, forget: the order matters. If the stop fails, the record stays and the process can
// still be controlled through it; if the delete fails, the supervisor keeps its entry.
void deleteDaemonHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = daemonPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto [ctx, cancel] = base::withTimeout(r.context(), kWriteLimit);
  base::Defer release(cancel);
  // Loaded up front because its kind decides whether a stop is needed, and because the audit line
  // needs the name after the row is gone.
  auto daemon = GetDaemon(ctx, *store, *id);
  if (!daemon) return writeAdminStoreError(w, "load daemon", daemon.error());
  // A systemd unit is only unregistered; it keeps running if it was running.
  if (!daemon->ExecutablePath.empty()) {
    // The wait is bounded by the supervisor's grace period, not by the context above.
    daemonActionResult stopped = stopManagedDaemon(daemonSupervisorTimings().stopGrace, *daemon);
    if (!stopped.ok()) {
      return writeAPIError(w, 409, "unable to stop managed daemon before unregistering: " + stopped.error->message());
    }
  }
  // The stop may have used up most of the limit: the delete gets its own.
  auto [deleteCtx, cancelDelete] = base::withTimeout(r.context(), kWriteLimit);
  base::Defer releaseDelete(cancelDelete);
  if (auto deleted = DeleteDaemon(deleteCtx, *store, *id); !deleted) {
    return writeAdminStoreError(w, "delete daemon", deleted.error());
  }
  forgetManagedDaemon(*id);
  audit(r, "daemon.unregister", *id, unitDetail(*daemon));
  writeAPIResponse(w, 200, APIResponse{.success = true, .message = "Daemon unregistered"});
}

void daemonStatusHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = daemonPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto daemon = GetDaemon(r.context(), *store, *id);
  if (!daemon) return writeAdminStoreError(w, "load daemon", daemon.error());
  // Supervised programs are answered from the supervisor's state, so their status works even where
  // systemd is unavailable.
  if (!daemon->ExecutablePath.empty()) return writeAdminData(w, 200, "", managedDaemonStatus(*daemon));
  daemonControlHost& host = daemonUnitHost();
  // 503 says that unit control is not available on this host at all, while 500 below means that
  // the query for this one unit failed.
  if (auto available = host.Available(); !available) return writeAPIError(w, 503, available.error().message());
  auto status = host.Status(r.context(), daemon->UnitName);
  if (!status) return writeAPIError(w, 500, status.error().message());
  writeAdminData(w, 200, "", *status);
}

void daemonActionHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = daemonPathID(w, r);
  if (!id) return;
  // Checked before the store is touched, so an unknown action gets 400 and the normalized name is
  // what goes into the audit and event types.
  auto action = normalizeDaemonAction(r.pathVar("action"));
  if (!action) return writeAPIError(w, 400, action.error().message());
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto [ctx, cancel] = base::withTimeout(r.context(), kActionLimit);
  base::Defer release(cancel);
  auto daemon = GetDaemon(ctx, *store, *id);
  if (!daemon) return writeAdminStoreError(w, "load daemon", daemon.error());

  // Handles both kinds of daemon. A failure does not return early, because it has to be audited
  // and recorded as well.
  daemonActionResult result = controlDaemon(ctx, *action, *daemon);
  const std::string detail = result.ok() ? unitDetail(*daemon) + " -> " + result.status.Message
                                         : unitDetail(*daemon) + " -> failed: " + result.error->message();
  audit(r, "daemon." + *action, *id, detail);
  const bool refused = !result.ok() && result.error->isOrWraps(errDaemonActionInProgress);
  // An action refused because another is in progress changed nothing, so it is audited but makes
  // no operations event; otherwise the daemon would be listed as failed while the other action is
  // still running.
  if (!refused) {
    OperationsEvent e;
    e.ResourceType = "daemon";
    e.ResourceID = daemon->ID;
    e.ResourceName = daemon->Name;
    e.EventType = "daemon." + *action;
    e.Status = result.ok() ? result.status.State : "failed";
    e.TriggerType = "manual";
    e.Actor = std::string(r.headers().get("X-Username"));
    e.Command = daemonCommandSummary(*daemon);
    if (result.ok()) {
      e.Detail = result.status.Message;
      // The pid is added only when there is one; a result without a process, such as after a stop,
      // leaves the message as it is.
      if (result.status.PID > 0) e.Detail += fmt::format(" (pid {})", result.status.PID);
    } else {
      e.Detail = result.error->message();
    }
    (void)recordOperationsEvent(ctx, e);
  }
  if (result.ok()) return writeAdminData(w, 200, result.status.Message, result.status);
  // 409 tells the client that another action is under way and it may try again later; other
  // failures are 500.
  writeAPIError(w, refused ? 409 : 500, result.error->message());
}

}  // namespace tolvane
