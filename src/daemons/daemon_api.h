// The daemons' JSON API: registered, changed, removed, inspected and
// controlled. Every route sits behind the daemons' read or write permission
// (the route table's guards); the acting user is the X-Username and X-Role
// the guard set. Replies are APIResponse envelopes; store failures answer
// as writeAdminStoreError does. Registering or changing a daemon starts
// nothing: only the control route, the console's start and the supervisor's
// relaunches do.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "daemons/daemon_store.h"

namespace tolvane {

// Checks a request in order, the first failure winning: name, unit name,
// then (for an executable daemon: any executable field, argument or working
// directory given) source type, target kind, arguments, working directory
// and the executable's readiness ("daemon executable is not ready: ...").
// Returns the daemon without id, creator or times; the error text is the
// API's 400 message.
base::Result<Daemon> validateDaemonRequest(const DaemonRequest& request);

// The daemon id of the path: a base-10 integer above 0 after trimming, else
// 400 "Invalid daemon id" is written and nullopt returned.
std::optional<int64_t> daemonPathID(base::http::ResponseWriter& w, const base::http::Request& r);

// GET /api/daemons
void listDaemonsHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/daemons: 201 with the stored daemon.
void createDaemonHandler(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/daemons/{id}
void getDaemonHandler(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/daemons/{id}: 409 while its supervised process runs.
void updateDaemonHandler(base::http::ResponseWriter& w, base::http::Request& r);
// DELETE /api/daemons/{id}: stops a supervised process first (grace, then
// SIGKILL); a unit is left alone.
void deleteDaemonHandler(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/daemons/{id}/status: 503 for a unit while the host is unavailable.
void daemonStatusHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/daemons/{id}/{action}: 409 while another action on the daemon runs.
void daemonActionHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
