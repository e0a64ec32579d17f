// The route table: every path the console serves, its methods and its
// guard. Built once at start-up and only read afterwards.
#pragma once

#include <memory>

#include "base/embed/embed.h"
#include "base/http/response.h"
#include "base/http/router.h"

namespace tolvane {

// The reply of a route whose subsystem is not part of this build yet: 501
// with {"success":false,"message":"","error":"Not implemented"}, behind the
// route's real guard. Each route leaves it when its handler lands.
void notImplemented(base::http::ResponseWriter& w, base::http::Request& r);

// The router: the "/api" sub-router with its API routes first, then the
// WebSocket endpoints, the sign-in page, the guarded pages and "/static/"
// over `web` (the embedded static tree).
base::http::Router buildRouter(std::shared_ptr<const base::embed::EmbeddedTree> web);

}  // namespace tolvane
