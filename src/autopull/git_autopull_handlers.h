// The auto-pull API: a project's runtime (GET /api/git/auto-pull), its
// settings and the addresses its incident mail would reach (GET
// /api/git/auto-pull/config), turning Auto-Pull and auto-deploy on or off
// (PUT /api/git/auto-pull) and a run at once (POST /api/git/auto-pull/run).
// The route guards have admitted the request and set "X-Username".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/request.h"
#include "base/http/response.h"
#include "store/records.h"

namespace tolvane {

// The calling user and the stored project behind `projectRootPath`, or none
// after the refusal was written: 403 "Project path is not allowed for this
// user"; with `pullRequired` 403 "Auto-Pull needs the same access as running
// git pull yourself: <why>"; 422 "Project is not backed by the project
// database"; 404 "Project record not found".
std::optional<std::pair<std::string, ProjectRecord>> autoPullProjectForRequest(base::http::ResponseWriter& w,
                                                                               base::http::Request& r,
                                                                               std::string_view projectRootPath,
                                                                               bool pullRequired);

void gitAutoPullStatusHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitAutoPullConfigHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitAutoPullSetHandler(base::http::ResponseWriter& w, base::http::Request& r);
void gitAutoPullRunHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
