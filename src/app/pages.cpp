/*
 * Serves HTML pages from an embedded file tree and decides who may open them. The page guard turns
 * the session cookie into a session, maps the path to a page key and checks that key against the
 * session's role and permissions. It then calls the page handler or redirects. The page handlers
 * themselves check no access, so a protected page has to be wrapped in the guard when it is
 * routed.
 */
#include "app/pages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "access/sessions.h"
#include "base/text/strings.h"
#include "server/init_tables.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

// An empty key gives the same result as a path missing from the table: the guard then asks for a
// session but checks no role or permission.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPageKeys{{
    {"/", "overview"},
    {"/index.html", "overview"},
    {"/dashboard.html", "dashboard"},
    {"/shell.html", "shell"},
    {"/files.html", "files"},
    {"/scheduler.html", "scheduler"},
    {"/daemons.html", "daemons"},
    {"/audit.html", "audit"},
    {"/reports.html", "reports"},
    {"/settings.html", "settings"},
    {"/system.html", ""},
}};

// The handler shares ownership of the tree and owns the name, but keeps `missing` as a view, so
// that text must outlive the handler; the callers here pass literals. A null tree, an unknown name
// and a directory all give the 404.
http::Handler servePage(std::shared_ptr<const base::embed::EmbeddedTree> web, std::string name,
                        std::string_view missing) {
  return [web = std::move(web), name = std::move(name), missing](http::ResponseWriter& w, http::Request&) {
    const auto* node = web ? web->lookup(name) : nullptr;
    if (node == nullptr || node->isDir) {
      http::httpError(w, missing, 404);
      return;
    }
    setNoStoreHeaders(w);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(node->bytes);
  };
}

}  // namespace

void setNoStoreHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
}

http::Handler serveLoginPage(std::shared_ptr<const base::embed::EmbeddedTree> web) {
  return servePage(std::move(web), "login.html", "Login page not found");
}

http::Handler serveMainApp(std::shared_ptr<const base::embed::EmbeddedTree> web) {
  return servePage(std::move(web), "index.html", "Application not found");
}

http::Handler serveProtectedPage(std::shared_ptr<const base::embed::EmbeddedTree> web, std::string name) {
  return servePage(std::move(web), std::move(name), "Application not found");
}

void redirectToSettings(http::ResponseWriter& w, http::Request& r) { http::redirect(w, r, "/settings.html", 302); }

std::string_view getProtectedAppPage(std::string_view path) {
  for (const auto& [p, key] : kPageKeys) {
    if (p == path) return key;
  }
  return {};
}

// The first matching rule decides: administrator, then the permission table, then developer, then
// the pages open to everyone. The role is trimmed and compared without case, so " Admin " counts
// as an administrator.
bool canAccessProtectedAppPage(std::string_view role, const std::vector<std::string>& permissions,
                               std::string_view page) {
  const std::string_view trimmed = text::trimSpace(role);
  if (text::equalFold(trimmed, "admin")) {
    for (std::string_view p : {"overview", "dashboard", "shell", "files", "settings", "scheduler", "daemons",
                               "audit", "reports"}) {
      if (p == page) return true;
    }
    return false;
  }
  const auto& table = protectedAppPages();
  // A page listed in the table is settled here, whatever the role: one matching permission is
  // enough, and an entry with an empty list admits nobody but administrators.
  if (auto entry = table.find(std::string(page)); entry != table.end()) {
    return std::any_of(entry->second.begin(), entry->second.end(), [&](const std::string& needed) {
      return std::find(permissions.begin(), permissions.end(), needed) != permissions.end();
    });
  }
  if (text::toLower(trimmed) == "developer") {
    if (page == "shell" || page == "files") return true;
  }
  return page == "overview" || page == "settings";
}

// The target must be a page every role can open, or the guard would redirect to it endlessly.
// "/index.html" maps to "overview", which the last rule above grants unless the permission table
// lists it.
std::string_view firstProtectedAppRoute(std::string_view) { return "/index.html"; }

http::Handler requireAuthForMainApp(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto cookie = r.cookie("session");
    SessionRef session = cookie ? getSession(*cookie) : nullptr;
    if (!session) {
      http::redirect(w, r, "/login.html", 302);
      return;
    }
    // Set before the next handler runs, replacing any value already on the request.
    r.headers().set("X-Username", session->Username);
    r.headers().set("X-Role", session->Role);
    const std::string_view page = getProtectedAppPage(r.path());
    if (page.empty() || canAccessProtectedAppPage(session->Role, session->Permissions, page)) {
      next(w, r);
      return;
    }
    http::redirect(w, r, firstProtectedAppRoute(session->Role), 302);
  };
}

}  // namespace tolvane
