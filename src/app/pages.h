// The web UI's pages: the sign-in page for everyone, the application pages
// only for signed-in users whose role or permissions allow the page.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed/embed.h"
#include "base/http/response.h"

namespace tolvane {

// "Cache-Control: no-store, no-cache, must-revalidate, max-age=0",
// "Pragma: no-cache", "Expires: 0", replacing any value.
void setNoStoreHeaders(base::http::ResponseWriter& w);

// "login.html" with the no-store headers, or 404 "Login page not found".
base::http::Handler serveLoginPage(std::shared_ptr<const base::embed::EmbeddedTree> web);
// "index.html" with the no-store headers, or 404 "Application not found".
base::http::Handler serveMainApp(std::shared_ptr<const base::embed::EmbeddedTree> web);
// The page file `name` with the no-store headers, or 404 "Application not
// found".
base::http::Handler serveProtectedPage(std::shared_ptr<const base::embed::EmbeddedTree> web, std::string name);
// 302 to "/settings.html".
void redirectToSettings(base::http::ResponseWriter& w, base::http::Request& r);

// The page guard: without a live cookie session (bearer tokens are not
// accepted) 302 to "/login.html"; otherwise sets "X-Username" and "X-Role"
// from the session and serves the page when the session may open it, else
// 302 to firstProtectedAppRoute.
base::http::Handler requireAuthForMainApp(base::http::Handler next);

// The page key of a guarded path ("/" and "/index.html" are "overview"), or
// "" for a path without one.
std::string_view getProtectedAppPage(std::string_view path);
// Administrators open the nine application pages; pages that need a
// permission ("scheduler", "daemons", "reports") follow the session's list;
// "developer" also opens "shell" and "files"; everyone opens "overview" and
// "settings".
bool canAccessProtectedAppPage(std::string_view role, const std::vector<std::string>& permissions,
                               std::string_view page);
// Where a user who may not open a page is sent: "/index.html" for every role.
std::string_view firstProtectedAppRoute(std::string_view role);

}  // namespace tolvane
