/*
 * Checks routing end to end: buildTable registers a mixed set of routes whose handlers echo their
 * name and variables, and the tests send requests through the router into a ResponseRecorder. The
 * echoed body shows which route won and what it captured. Two further tests cover stale variables
 * on a reused request and templates that registration must reject.
 */
#include "base/http/router.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace tolvane::base::http {
namespace {

// A handler that answers with its name and the variables it was given.
Handler named(std::string name) {
  // The closure owns its name, so it stays valid inside the table after buildTable returns.
  // Variables are written in the order they were set, as in "daemonAction id=3 action=restart".
  return [name = std::move(name)](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.pathVars()) body += " " + k + "=" + v;
    (void)w.write(body);
  };
}

// Registration order matters here: "/git/branches" precedes "/git/{operation}", and "/dup" is
// registered twice to show that the first wins. The local api may go out of scope because root's
// prefix route shares its table.
Router buildTable() {
  Router root;
  Router api = root.subrouter("/api");
  api.handle("/health", named("health"), {"GET"});
  api.handle("/auth/login", named("login"), {"POST"});
  api.handle("/admin/users/{id:[0-9]+}", named("getUser"), {"GET"});
  api.handle("/admin/users/{id:[0-9]+}", named("putUser"), {"PUT"});
  api.handle("/git/branches", named("branches"), {"GET"});
  api.handle("/git/commit", named("commit"), {"POST"});
  api.handle("/git/{operation}", named("gitOperation"), {"POST"});
  api.handle("/processes/{id}/kill", named("kill"), {"POST"});
  // The lower-case "post" is deliberate input: the POST cases pass only if registration
  // upper-cases it.
  api.handle("/daemons/{id:[0-9]+}/{action:start|stop|restart|reload}", named("daemonAction"), {"post"});
  api.handle("/docker/images/{operation}", named("image"), {"GET", "POST"});
  // The pattern's own braces check that the variable ends at its matching brace and not at the
  // first one.
  api.handle("/dates/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", named("date"), {"GET"});
  root.handle("/ws/terminal/watch/{sessionID}", named("watch"));
  root.handle("/login.html", named("loginPage"), {"GET"});
  root.handle("/dup", named("first"));
  root.handle("/dup", named("second"));
  root.handlePrefix("/static/", named("static"));
  return root;
}

TEST(Router, Matching) {
  const Router router = buildTable();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string location = "";
  };
  // Some rows show less obvious rules. POST to "/api/git/branches" skips the GET route and lands
  // on "/git/{operation}". HEAD is not implied by GET and gets 405. An empty segment, as in
  // "/api/processes//kill", is redirected before any variable is tried. "a%2Fb" decodes to a path
  // with an extra slash, which a plain variable cannot span, hence 404. Surplus ".." segments stop
  // at the root.
  const std::vector<Case> cases = {
      {"GET", "/api/health", 200, "health"},
      {"HEAD", "/api/health", 405, ""},
      {"get", "/api/health", 405, ""},
      {"GET", "/api/auth/login", 405, ""},
      {"POST", "/api/git/commit", 200, "commit"},
      {"PUT", "/api/git/commit", 405, ""},
      {"POST", "/api/git/branches", 200, "gitOperation operation=branches"},
      {"GET", "/api/admin/users/abc", 404, "404 page not found\n"},
      {"GET", "/api/admin/users/007", 200, "getUser id=007"},
      {"PUT", "/api/admin/users/7", 200, "putUser id=7"},
      {"DELETE", "/api/admin/users/7", 405, ""},
      {"POST", "/api/processes/abc/kill", 200, "kill id=abc"},
      {"POST", "/api/processes//kill", 301, "", "/api/processes/kill"},
      {"POST", "/api/daemons/3/restart", 200, "daemonAction id=3 action=restart"},
      {"POST", "/api/daemons/3/pause", 404, "404 page not found\n"},
      {"POST", "/api/daemons/3/restartx", 404, "404 page not found\n"},
      {"POST", "/api/daemons/3/xstop", 404, "404 page not found\n"},
      {"GET", "/api/dates/2024-01-31", 200, "date date=2024-01-31"},
      {"GET", "/api/dates/2024-1-31", 404, "404 page not found\n"},
      {"GET", "/api/docker/images/list", 200, "image operation=list"},
      {"POST", "/api/docker/images/prune", 200, "image operation=prune"},
      {"PUT", "/api/docker/images/list", 405, ""},
      {"GET", "/api/health/", 404, "404 page not found\n"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/API/health", 404, "404 page not found\n"},
      {"GET", "/api/no-such-route", 404, "404 page not found\n"},
      {"GET", "/api//health", 301, "", "/api/health"},
      {"POST", "/api//health?x=1&y=a%20b", 301, "", "/api/health?x=1&y=a%20b"},
      {"GET", "/api/./git/../health", 301, "", "/api/health"},
      {"GET", "/api/a/../", 301, "", "/api/"},
      {"GET", "/static/../../etc/passwd", 301, "", "/etc/passwd"},
      {"GET", "/a%20b//c", 301, "", "/a%20b/c"},
      {"DELETE", "/ws/terminal/watch/s1", 200, "watch sessionID=s1"},
      {"GET", "/ws/terminal/watch/a%2Fb", 404, "404 page not found\n"},
      {"GET", "/dup", 200, "first"},
      {"GET", "/static/css/app.css", 200, "static"},
      {"POST", "/static/x", 200, "static"},
      {"GET", "/static", 404, "404 page not found\n"},
      {"GET", "/login.html", 200, "loginPage"},
      {"DELETE", "/login.html", 405, ""},
  };
  for (const auto& tc : cases) {
    // Names the method and target in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto req = newRequest(tc.method, tc.target);
    ResponseRecorder rec;
    router(rec, req);
    EXPECT_EQ(rec.status(), tc.status);
    EXPECT_EQ(rec.body(), tc.body);
    // Rows without a location expect an empty value here, so an unwanted redirect fails too.
    EXPECT_EQ(rec.headers().get("Location"), tc.location);
    EXPECT_FALSE(rec.headers().has("Allow"));
    if (tc.status == 404) {
      EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, VariablesDoNotLeakFromAnEarlierRoute) {
  const Router router = buildTable();
  auto req = newRequest("GET", "/login.html");
  // Plants a variable that the literal "/login.html" route does not define, so the router has to
  // clear it.
  req.setPathVars({{"id", "stale"}});
  ResponseRecorder rec;
  router(rec, req);
  EXPECT_EQ(rec.body(), "loginPage");
  EXPECT_TRUE(req.pathVars().empty());
}

TEST(Router, MalformedTemplatesAreRefused) {
  // In order: unclosed brace, stray closing brace, empty name, empty pattern, empty name with a
  // pattern, capturing group, repeated name, and a pattern RE2 cannot parse.
  const std::vector<std::string> bad = {
      "/x/{id:[0-9]+", "/x/id}", "/x/{}", "/x/{id:}", "/x/{:[0-9]+}", "/x/{id:(a|b)}", "/x/{id}/{id}", "/x/{id:[}",
  };
  for (const auto& tmpl : bad) {
    // A fresh router per template keeps each refusal independent of the ones before.
    Router r;
    EXPECT_THROW(r.handle(tmpl, named("x")), std::invalid_argument) << tmpl;
  }
  Router r;
  // A non-capturing group leaves one capture for one variable, so the group count check passes.
  EXPECT_NO_THROW(r.handle("/x/{id:(?:a|b)}", named("x")));
}

}  // namespace
}  // namespace tolvane::base::http
