// /ws/dashboard: the dashboard's live stream. Every connection receives a
// hardware snapshot at once and then every 2 s, and may ask for one of four
// fixed privileged actions (package lists, upgrade, reboot, shutdown), which
// run through sudo one at a time across the whole process and stream their
// output on the connection that asked.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "server/ws_conn.h"

namespace tolvane {

// The largest client message read on /ws/dashboard (clients only send an
// action name); a larger one ends the connection.
inline constexpr std::uint64_t kDashboardReadLimit = 16 * 1024;

// The handler of /ws/dashboard (no route guard: it authenticates the upgrade
// itself and requires "system:read"; refusal: plain 403 "Forbidden: System
// read access required"). Sends "connected", the "notice" with the
// availability's refusal when actions cannot run, then "metrics".
void handleDashboardWebSocket(base::http::ResponseWriter& w, base::http::Request& r);

// Runs the action named `action` for the connection: refuses a name outside
// the table ("Unsupported dashboard action"), any action while the recorded
// availability (or the lack of one) says they cannot run, and a second
// action while one runs anywhere ("Another dashboard command is already
// running"); otherwise streams "start", the output and "complete". Returns
// when the action has ended.
void executeDashboardCommand(const std::shared_ptr<wsConn>& conn, std::string_view action);

}  // namespace tolvane
