// The HTTP front through a real socket: the middleware chain, the route
// table with its guards, the pages, /static/ and the status endpoints.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "access/request_auth.h"
#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "app/guards.h"
#include "app/middleware.h"
#include "app/pages.h"
#include "app/routes.h"
#include "app/static_files.h"
#include "base/crypto/crypto.h"
#include "base/http/recorder.h"
#include "base/http/router.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "server/operations_registry.h"
#include "server/origin_policy.h"
#include "server/ready_flag.h"
#include "server/server_test_support.h"
#include "server/ws_conn.h"
#include "store/account_test_support.h"
#include "support/http_test_client.h"

namespace tolvane {
namespace {

namespace http = base::http;
using account_testing::account;
using testing::HeaderList;
using testing::HttpResponse;
using testing::HttpTestClient;
using testing::TestServer;
using testing::WsTestClient;

// The script is 20000 equal bytes, so gzip shrinks it to a small fraction and the size comparison
// in the gzip test can't go either way by chance. It is also longer than the 4096-byte buffer in
// gunzip, which makes that loop run more than once.
const std::string kBigScript(20000, 'a');

// The web tree of the tests: every page, a style sheet and a script large
// enough to compress and to cut into ranges.
std::shared_ptr<const base::embed::EmbeddedTree> fixtureTree() {
  // The list is static, so it is built on the first call and outlives the trees made from it. It
  // has no system.html: the page test expects that path to be redirected for every visitor it
  // tries.
  static const std::vector<base::embed::EmbeddedFile> files = {
      {"audit.html", "<html>audit</html>"},         {"css/global.css", "body{color:red}"},
      {"daemons.html", "<html>daemons</html>"},     {"dashboard.html", "<html>dashboard</html>"},
      {"files.html", "<html>files</html>"},         {"index.html", "<html>overview</html>"},
      {"js/app.js", kBigScript},                    {"login.html", "<html>login</html>"},
      {"reports.html", "<html>reports</html>"},     {"scheduler.html", "<html>scheduler</html>"},
      {"settings.html", "<html>settings</html>"},   {"shell.html", "<html>shell</html>"},
  };
  // A bad list is thrown rather than asserted, because gtest's fatal assertions only work in
  // functions returning void. Thrown from SetUp, it is reported as a failure of that test.
  auto tree = base::embed::EmbeddedTree::build(files);
  if (!tree) throw std::runtime_error(tree.error().message());
  // Each call gives a separate tree with the same content. StaticFilesCarryTheTreeETag relies on
  // this when it computes the ETag from a second tree and compares it with what the server sends.
  return std::make_shared<const base::embed::EmbeddedTree>(std::move(*tree));
}

// A missing or unknown credential is answered in plain text, while the permission refusals below
// are JSON. Tests can therefore tell a 401 from a guard's 403 by body and Content-Type as well as
// by status.
const std::string kUnauthorized = "Unauthorized\n";
const std::string kNotImplemented = "{\"success\":false,\"message\":\"\",\"error\":\"Not implemented\"}\n";
const std::string kAdminRefusal =
    "{\"success\":false,\"message\":\"\",\"error\":\"Administrator access is required\"}\n";
// The refusal of requirePermission, recognisable by its filled-in message member. For
// "shell:write" the error member reads "Required permission: shell:write".
std::string permissionRefusal(const std::string& p) {
  return "{\"success\":false,\"message\":\"Insufficient permissions\",\"error\":\"Required permission: " + p + "\"}\n";
}

// The same error text as permissionRefusal but with an empty message. The route table test uses
// this difference to prove that the generic git handler answered, and not a guard in front of a
// fixed route.
std::string genericGitRefusal(const std::string& p) {
  return "{\"success\":false,\"message\":\"\",\"error\":\"Required permission: " + p + "\"}\n";
}

// Runs the full chain over the real route table on a socket, with a new server and client for each
// test. The user snapshot and the ready flag belong to the process and not to the fixture, so
// TearDown has to put them back.
class FrontTest : public ::testing::Test {
 protected:
  // Roles and accounts are in place before the server exists, so no request can meet an empty
  // snapshot. The client comes last because it needs the address of the running server.
  void SetUp() override {
    account_testing::loadDefaultRoles();
    replaceUserSnapshot({account("root", "admin"), account("viewer", "viewer")});
    server_ = std::make_unique<TestServer>(buildMiddlewareChain(buildRouter(fixtureTree())));
    client_ = std::make_unique<HttpTestClient>(server_->address());
  }
  // The client goes before the server it is connected to. Clearing the ready flag matters to the
  // health test, which expects 503 "starting" on its first request and would fail if an earlier
  // test left the flag set.
  void TearDown() override {
    client_.reset();
    server_.reset();
    replaceUserSnapshot({});
    clearReadyFlag();
  }

  // A transport failure is recorded as a test failure, and the caller then gets a default
  // response. Its checks run on against that value instead of dereferencing an error; a fatal
  // assertion isn't possible here because the function returns a value.
  HttpResponse send(std::string_view method, std::string_view target, const HeaderList& headers = {},
                    std::string_view body = {}) {
    auto r = client_->request(method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r ? "" : r.error().message());
    return r.value_or(HttpResponse{});
  }
  // The session must not be null, as its ID is read without a check.
  static std::string cookie(const SessionRef& s) { return "session=" + s->ID; }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<HttpTestClient> client_;
};

// ---- status endpoints ---------------------------------------------------------------------

TEST_F(FrontTest, HealthFollowsTheReadyFlagAndVersionAlwaysAnswers) {
  auto starting = send("GET", "/api/health");
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.headers.get("Content-Type"), "application/json");
  // Only the start of the body is compared, up to the opening quote of the timestamp, because the
  // rest changes with each request.
  EXPECT_TRUE(starting.body.starts_with(
      "{\"success\":false,\"message\":\"Startup validation has not completed\",\"data\":{\"bootstrap\":\"pending\","
      "\"database\":\"uninitialized\",\"features\":\"Terminal Support, PTY, Real-time Streaming\",\"status\":"
      "\"starting\",\"timestamp\":\""))
      << starting.body;
  EXPECT_EQ(starting.body.find("\"docker\""), std::string::npos);  // no probe recorded here

  // Nothing but the flag changes between the two health requests, so the move from 503 to 200 is
  // due to it alone.
  setReadyFlag();
  auto ready = send("GET", "/api/health");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(ready.body.starts_with("{\"success\":true,\"message\":\"Quendrill Manager API is running\""))
      << ready.body;
  EXPECT_NE(ready.body.find("\"status\":\"ready\""), std::string::npos);

  // Without a store the console is not ready, whatever the flag says.
  auto notReady = send("GET", "/api/ready");
  // Health is already 200 at this point, yet ready still refuses: its startup check is "ok" while
  // bootstrap and database are not. The two endpoints must not be taken for one another.
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body,
            "{\"success\":false,\"message\":\"not ready\",\"data\":{\"checks\":{\"bootstrap\":\"pending\",\"database\":"
            "\"uninitialized\",\"startup\":\"ok\"},\"ready\":false}}\n");

  // The flag is cleared first so that the version endpoint is shown to answer without it.
  clearReadyFlag();
  auto version = send("GET", "/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_TRUE(version.body.starts_with("{\"success\":true,\"message\":\"\",\"data\":{\"timestamp\":\""))
      << version.body;
  // The timestamp comes before the version in the data object, so the version is looked for
  // together with the two braces that close the reply.
  EXPECT_NE(version.body.find("\"version\":\"" + appConfig().Version + "\"}}"), std::string::npos) << version.body;
  EXPECT_EQ(send("HEAD", "/api/health").status, 405);  // HEAD is not GET
}

// ---- origin policy and security headers ------------------------------------------------------

TEST_F(FrontTest, OriginPolicy) {
  struct Case {
    std::string name;
    std::optional<std::string> allowed;  // TOLVANE_ALLOWED_ORIGINS
    std::string method;
    std::string origin;  // "" sends none
    int status;
    std::string allowOrigin;  // expected Access-Control-Allow-Origin
    bool credentials;
  } cases[] = {
      {"localhost with a port", std::nullopt, "GET", "http://localhost:3000", 200, "http://localhost:3000", true},
      {"loopback address", "", "GET", "https://127.0.0.1", 200, "https://127.0.0.1", true},
      {"longer localhost name", std::nullopt, "GET", "http://localhost.evil.com", 403, "", false},
      {"IPv6 loopback is not localhost", std::nullopt, "GET", "http://[::1]:80", 403, "", false},
      {"localhost once a list is set", "https://ops.example.com", "GET", "http://localhost:3000", 403, "", false},
      {"listed, any case and blanks", " https://OPS.example.com ,,", "GET", "https://ops.example.com", 200,
       "https://ops.example.com", true},
      {"allow all", "*", "GET", "https://anything.example", 200, "*", false},
      {"same host under any setting", "https://ops.example.com", "GET", "http://console.test:8080", 200,
       "http://console.test:8080", true},
      {"only commas: no localhost mode", " , ", "GET", "http://localhost", 403, "", false},
      {"preflight allowed", "https://ops.example.com", "OPTIONS", "https://ops.example.com", 200,
       "https://ops.example.com", true},
      {"preflight refused", "https://ops.example.com", "OPTIONS", "https://evil.example", 403, "", false},
      {"preflight without origin", std::nullopt, "OPTIONS", "", 200, "", false},
      {"no origin always passes", "https://ops.example.com", "GET", "", 200, "", false},
  };
  for (const auto& c : cases) {
    // The second variable is unset in each case so that a value from the surrounding environment
    // can't influence the result.
    ScopedEnv env{{"TOLVANE_ALLOWED_ORIGINS", c.allowed}, {"QUENDRILL_ALLOWED_ORIGINS", std::nullopt}};
    // The reload has to come after the environment is changed and before the request, so that the
    // case is judged by its own setting and not by the previous one.
    reloadOriginSettingsForTesting();
    HeaderList h{{"Host", "console.test:8080"}};
    // An empty origin means that the header is left out, which is a different request from one
    // carrying an empty Origin.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto r = send(c.method, "/api/version", h);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    // Credentials are offered only together with a named origin. Under "*" the reply says "*" and
    // must lack this header, since browsers refuse that combination.
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Credentials"), c.credentials) << c.name;
    // Vary is expected on refusals and on requests without an Origin too. Otherwise a shared cache
    // could hand the answer made for one origin to another.
    EXPECT_EQ(r.headers.get("Vary"), "Origin") << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "origin not allowed\n") << c.name;
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(r.body, c.status == 200 ? "" : "origin not allowed\n") << c.name;
      // A preflight without an Origin gets 200 but no CORS headers, so the presence of the methods
      // header follows the allowed origin and not the status.
      EXPECT_EQ(r.headers.has("Access-Control-Allow-Methods"), !c.allowOrigin.empty()) << c.name;
    }
    if (!c.allowOrigin.empty()) {
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << c.name;
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization") << c.name;
      EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "86400") << c.name;
    }
  }
  // The last case leaves a list with only ops.example.com loaded. Reloading once more with the
  // variable unset keeps that list from reaching later tests in the same process.
  ScopedEnv reset{{"TOLVANE_ALLOWED_ORIGINS", std::nullopt}};
  reloadOriginSettingsForTesting();
}

TEST_F(FrontTest, SecurityHeadersAndHSTSOnlyBehindATrustedProxy) {
  // HSTS needs both conditions at once: the variable set to "true" and a forwarded protocol of
  // https in any letter case. The rows break one condition at a time.
  struct Case {
    std::optional<std::string> trust;
    std::string proto;
    bool hsts;
  } cases[] = {
      {std::nullopt, "https", false},
      {"true", "HTTPS", true},
      {"true", "http", false},
      {"false", "https", false},
  };
  for (const auto& c : cases) {
    // The server is already running when the variable changes, and no reload follows, unlike for
    // the origin list. The chain therefore has to notice the new value by the time of the request.
    ScopedEnv env{{"TOLVANE_TRUST_PROXY_HEADERS", c.trust}};
    // A path without a route is used on purpose, to show that the security headers come from the
    // chain and are present even when no handler is found.
    auto r = send("GET", "/api/nowhere", {{"X-Forwarded-Proto", c.proto}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
    // An absent header reads as an empty string, so one comparison covers both outcomes. The age
    // is 365 days of 86400 seconds, which is 31536000.
    EXPECT_EQ(r.headers.get("Strict-Transport-Security"),
              c.hsts ? "max-age=31536000; includeSubDomains" : "")
        << c.trust.value_or("unset") << " " << c.proto;
  }
}

// ---- compression ------------------------------------------------------------------------------

std::string gunzip(const std::string& in) {
  // Zeroing the structure leaves the allocator fields null, which tells zlib to use its own
  // allocation functions.
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept only the gzip format. A raw
  // zlib stream or uncompressed text ends in an error instead of being let through.
  inflateInit2(&zs, 15 + 16);
  // zlib declares the input pointer as non-const, hence the cast; inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // The loop goes on while inflate makes progress. The end of the stream, damaged data and input
  // that stops too early each give another code and end it, so a truncated body can't loop for
  // ever.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // What remains in avail_out was not written, so the difference is the output of this round.
    // For the 20000-byte script that is 4096 bytes four times and then 3616.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Only a stream that reached its proper end counts. The marker text equals none of the expected
  // bodies, so a damaged reply fails the caller's comparison.
  return rc == Z_STREAM_END ? out : "<corrupt gzip>";
}

TEST_F(FrontTest, GzipForClientsThatAskExceptEmptyRepliesAndHandshakes) {
  auto plain = send("GET", "/static/js/app.js");
  EXPECT_EQ(plain.body, kBigScript);
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));

  // gzip stands second in the list here, so finding it must not depend on its position.
  auto zipped = send("GET", "/static/js/app.js", {{"Accept-Encoding", "deflate, gzip"}});
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.headers.get("Content-Encoding"), "gzip");
  EXPECT_LT(zipped.body.size(), kBigScript.size());
  EXPECT_EQ(gunzip(zipped.body), kBigScript);
  // The values are compared in order and as separate entries: the one for the origin policy first,
  // then the one for compression. Replacing the header instead of adding to it would lose the
  // first.
  EXPECT_EQ(zipped.headers.values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));

  // The plain-text 404 is compressed too.
  auto missing = send("GET", "/static/none.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(gunzip(missing.body), "404 page not found\n");

  // The test is a case-sensitive substring test.
  EXPECT_FALSE(send("GET", "/static/js/app.js", {{"Accept-Encoding", "GZIP"}}).headers.has("Content-Encoding"));

  const std::string etag(zipped.headers.get("ETag"));
  // The tag from the compressed reply is sent back with gzip still accepted. A 304 has no body, so
  // it must not claim an encoding, and an empty gzip stream would not be an empty body.
  auto notModified = send("GET", "/static/js/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.headers.has("Content-Encoding"));
  EXPECT_EQ(notModified.body, "");
}

// ---- /static/ -----------------------------------------------------------------------------------

TEST(StaticETag, DigestOfPathsLengthsAndBytesInWalkOrder) {
  // The files are given out of order on purpose. The walk enters directory "b" before file
  // "b.txt", so b/c.txt precedes b.txt; sorting whole paths would swap them, because '.' sorts
  // before '/'.
  const std::vector<base::embed::EmbeddedFile> files = {{"b/c.txt", "yz"}, {"a.txt", "x"}, {"b.txt", ""}};
  auto tree = base::embed::EmbeddedTree::build(files);
  ASSERT_TRUE(tree.has_value());
  // Each file adds its path, its length in bytes and its content, with a colon after the path and
  // the length. The empty b.txt still contributes "b.txt:0:", so adding or renaming an empty file
  // changes the tag.
  const auto digest = base::crypto::sha256("a.txt:1:xb/c.txt:2:yzb.txt:0:");
  // Only the first 16 bytes of the SHA-256 digest are used: 32 hex digits and two quotes give the
  // 34 characters checked below.
  const std::string want =
      "\"" + base::crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)) + "\"";
  EXPECT_EQ(computeStaticETag(&*tree), want);
  EXPECT_EQ(want.size(), 34u);
  // Without a tree there is no tag, not even a quoted empty one.
  EXPECT_EQ(computeStaticETag(nullptr), "");
}

TEST_F(FrontTest, StaticFilesCarryTheTreeETag) {
  // The tag covers the whole tree and not the single file, so a change to any file makes clients
  // fetch all of them again.
  const std::string etag = computeStaticETag(fixtureTree().get());
  auto css = send("GET", "/static/css/global.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.headers.get("ETag"), etag);
  // no-cache lets a client keep its copy but makes it ask again before each use, which is where
  // the If-None-Match requests below come from.
  EXPECT_EQ(css.headers.get("Cache-Control"), "no-cache");
  EXPECT_TRUE(css.headers.get("Content-Type").starts_with("text/css"));
  EXPECT_FALSE(css.headers.has("Last-Modified"));

  EXPECT_EQ(send("GET", "/static/css/global.css", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(send("GET", "/static/css/global.css", {{"If-None-Match", "\"other\""}}).status, 200);

  // Range ends are inclusive and count from 0. In "body{color:red}" the bytes 0 to 4 are "body{",
  // so 5-9 is "color", out of 15 bytes in all.
  auto range = send("GET", "/static/css/global.css", {{"Range", "bytes=5-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "color");
  EXPECT_EQ(range.headers.get("Content-Range"), "bytes 5-9/15");

  EXPECT_EQ(send("GET", "/static/missing.css").status, 404);
  EXPECT_EQ(send("GET", "/static").status, 404);  // no trailing slash: no route
  EXPECT_EQ(send("POST", "/static/css/global.css").status, 200);  // any method reaches the files
}

// ---- the route table ------------------------------------------------------------------------------

TEST_F(FrontTest, RouterAnswersUncleanMissingAndWrongMethodRequests) {
  // The path is cleaned in steps: the double slash goes, then "health/.." cancels out, leaving
  // /api/version. The query has to survive the redirect unchanged, and a POST is redirected just
  // like a GET.
  auto moved = send("POST", "/api//health/../version?x=1&y=2");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.get("Location"), "/api/version?x=1&y=2");
  EXPECT_EQ(moved.body, "");

  for (const char* path : {"/api/no-such-route", "/api", "/API/health", "/api/health/", "/api/admin/users/abc",
                           "/api/daemons/3/pause"}) {
    // The paths miss for different reasons: unknown name, missing rest, letter case, trailing
    // slash, a user id of "abc" that its pattern rejects, and a daemon action that doesn't exist.
    // All must give the same plain 404.
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  for (auto [method, path] : {std::pair{"GET", "/api/auth/login"}, {"PUT", "/api/git/commit"},
                              {"DELETE", "/login.html"}, {"PUT", "/api/docker/images/prune"},
                              {"POST", "/index.html"}}) {
    // Here the path is known but not for this method, which is 405 and not 404. The reply names no
    // allowed methods and has no body.
    auto r = send(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_FALSE(r.headers.has("Allow")) << path;
  }
}

TEST_F(FrontTest, RoutesReachTheirGuards) {
  // The viewer is given read access to the terminal so that shell:write is still missing while the
  // /ws/terminal routes get past authentication to their own refusals.
  User limited = account("limited", "viewer");
  limited.TerminalAccess = "read";
  // The call replaces the whole snapshot, so root is listed again. It has to come before
  // createSession, which makes the session from the record found there.
  replaceUserSnapshot({account("root", "admin"), limited});
  const std::string as = cookie(createSession("limited"));
  // Most rows expect 403, so the status alone proves little. The body shows who refused: a changed
  // route order would, for example, swap the two wordings of the git refusals.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      // Fixed git routes win over the generic one; the others fall through to it.
      {"POST", "/api/git/commit", 403, permissionRefusal("shell:write")},
      {"POST", "/api/git/operation", 403, permissionRefusal("shell:write")},
      {"POST", "/api/git/auto-pull/run", 403, permissionRefusal("autopull:manage")},
      // The generic handler checks its git permission itself.
      {"POST", "/api/git/status", 403, genericGitRefusal("git:read")},
      {"POST", "/api/git/repositories", 403, genericGitRefusal("git:write")},
      {"POST", "/api/git/state", 403, genericGitRefusal("git:write")},
      {"POST", "/api/git/auto-pull", 403, genericGitRefusal("git:write")},
      // Variables with and without patterns.
      {"GET", "/api/admin/users/007", 403, kAdminRefusal},
      {"POST", "/api/processes/abc/kill", 200, "{\"success\":false,\"message\":\"\",\"error\":\"Process not found\"}\n"},
      {"POST", "/api/daemons/3/restart", 403, permissionRefusal("daemon:write")},
      {"GET", "/api/operations/reports/daily/2026-01-02", 403, permissionRefusal("reports:read")},
      {"GET", "/api/docker/images/list", 403, kAdminRefusal},
      {"POST", "/api/docker/images/pull", 403, kAdminRefusal},
      // Unguarded routes reach their handlers (the terminal's authenticate
      // themselves, then refuse what is no upgrade or names no session); the
      // dashboard's WebSocket is not in this build yet.
      {"POST", "/api/auth/forgot", 400, "{\"success\":false,\"message\":\"\",\"error\":\"Invalid request body\"}\n"},
      {"GET", "/ws/terminal", 400, "Bad Request\n"},
      {"DELETE", "/ws/terminal/watch/abc", 404, "Not found\n"},
      {"GET", "/ws/dashboard", 403, "Forbidden: System read access required\n"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, {{"Cookie", as}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

// ---- guards ------------------------------------------------------------------------------------------

// The session is made from the first record; the second is the live one
// when the request arrives.
TEST_F(FrontTest, GuardsFollowSessionOrLiveRecordAsEachShould) {
  // Builds a record named "u" and lets the caller alter it. The name is fixed because the session
  // is opened for "u" and a live record is found again by that name.
  auto with = [](std::string role, auto change) {
    User u = account("u", std::move(role));
    change(u);
    return u;
  };
  auto same = [](User&) {};
  auto disable = [](User& u) { u.Enabled = false; };
  // Each row gives the two records different rights, so the result shows which of them the guard
  // consulted. For instance, "admin promoted" succeeds only if the live record decides, and
  // "scheduler:write, live lacks it" passes only if the session does.
  struct Case {
    std::string name;
    User atSignIn;
    std::optional<User> live;  // nullopt: gone from the snapshot
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      // requireAuth: the session alone.
      {"auth, user gone", with("viewer", same), std::nullopt, "GET", "/api/account/settings", 404,
       "{\"success\":false,\"message\":\"\",\"error\":\"User not found\"}\n"},
      // requireAdmin: the live record.
      {"admin demoted", with("admin", same), with("viewer", same), "GET", "/api/admin/users", 403, kAdminRefusal},
      {"admin promoted, other case", with("viewer", same), with("ADMIN", same), "GET", "/api/admin/config", 200,
       "{\"success\":true,\"message\":\"\",\"data\":{\"root_path\":" +
           base::json::encode(std::string(base::text::trimSpace(appConfig().RootPath))) + "}}\n"},
      {"admin disabled", with("admin", same), with("admin", disable), "DELETE", "/api/admin/users/1", 403,
       kAdminRefusal},
      // requirePermission with an operations permission: the live record.
      {"shell:write, live disabled", with("viewer", [](User& u) { u.TerminalAccess = "write"; }),
       with("viewer", [](User& u) { u.TerminalAccess = "write";
         u.Enabled = false; }), "POST", "/api/git/commit", 403,
       permissionRefusal("shell:write")},
      {"shell:write, live gone", with("viewer", [](User& u) { u.TerminalAccess = "write"; }), std::nullopt, "POST",
       "/api/git/commit", 403, permissionRefusal("shell:write")},
      {"shell:write, live lacks it", with("viewer", [](User& u) { u.TerminalAccess = "write"; }), with("viewer", same),
       "POST", "/api/git/commit", 403, permissionRefusal("shell:write")},
      {"file:read, session lacks it", with("viewer", [](User& u) { u.FilesAccess = "none"; }), with("viewer", same),
       "GET", "/api/files/load", 200,
       "{\"success\":false,\"message\":\"\",\"error\":\"The 'path' parameter is required\"}\n"},
      // requirePermission with another permission: the session alone.
      {"scheduler:write, live lacks it", with("operator", [](User& u) { u.SchedulerAccess = "write"; }),
       with("operator", same), "POST", "/api/scheduler/uploads", 400,
       "{\"success\":false,\"message\":\"\",\"error\":\"upload too large or malformed: request Content-Type "
       "isn't multipart/form-data\"}\n"},
      {"scheduler:write, session lacks it", with("operator", same),
       with("operator", [](User& u) { u.SchedulerAccess = "write"; }), "POST", "/api/scheduler/uploads", 403,
       permissionRefusal("scheduler:write")},
      // requireAnyPermission: the session alone, operations permissions too.
      {"any, live disabled", with("viewer", same), with("viewer", disable), "POST", "/api/files/save", 200,
       "{\"success\":false,\"message\":\"\",\"error\":\"Invalid request body\"}\n"},
      {"any, session lacks both", with("viewer", [](User& u) { u.FilesAccess = "none"; }), with("viewer", same),
       "POST", "/api/files/save", 403,
       "{\"success\":false,\"message\":\"Insufficient permissions\",\"error\":\"Required one of: file:read, "
       "file:write\"}\n"},
  };
  for (const auto& c : cases) {
    // The order is what makes the case: the first record goes in, the session is made from it, and
    // only then is the snapshot replaced. With the second record in place earlier, session and
    // live record would agree and the row would prove nothing.
    replaceUserSnapshot({c.atSignIn});
    SessionRef s = createSession("u");
    // Fatal, because the lines below read the session's ID.
    ASSERT_NE(s, nullptr) << c.name;
    replaceUserSnapshot(c.live ? std::vector<User>{*c.live} : std::vector<User>{});
    // Each row runs once with the cookie and once with a bearer token for the same session, since
    // a guard must decide alike for both.
    for (bool bearer : {false, true}) {
      // The session ID is part of the token, so each case has a token of its own and can't pick up
      // the session of an earlier one.
      registerTokenSession("tok-" + s->ID, s);
      HeaderList h = bearer ? HeaderList{{"Authorization", "Bearer tok-" + s->ID}} : HeaderList{{"Cookie", cookie(s)}};
      auto r = send(c.method, c.path, h);
      EXPECT_EQ(r.status, c.status) << c.name << (bearer ? " (bearer)" : "");
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << c.name;
    }
    // Ends the session before the next row opens another one for the same user.
    revokeSessionByID(s->ID);
  }

  // Without a credential, or with one that finds nothing: 401 from every guard.
  for (auto [method, path] : {std::pair{"GET", "/api/account/settings"}, {"GET", "/api/admin/users"},
                              {"POST", "/api/git/commit"}, {"POST", "/api/files/save"}}) {
    // Covers no credential at all, an unknown token and an unknown cookie. All three must look the
    // same to the client, so the reply doesn't reveal which lookup failed.
    for (const HeaderList& h : {HeaderList{}, HeaderList{{"Authorization", "Bearer nope"}}, HeaderList{{"Cookie", "session=x"}}}) {
      auto r = send(method, path, h);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body, kUnauthorized) << path;
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Uses a small router of its own behind the real chain, so that a handler can report which
// identity it was given. Without the fixture, the test loads the roles and clears the snapshot
// itself.
TEST(FrontIdentity, ForgedIdentityHeadersNeverReachAHandler) {
  account_testing::loadDefaultRoles();
  replaceUserSnapshot({account("dev", "developer")});
  // Replies with username header, role header and actor, separated by bars; "-" stands for no
  // actor. Thus "||-" means that the handler saw no identity at all.
  auto echo = [](http::ResponseWriter& w, http::Request& r) {
    const auto* actor = operationsActorFrom(r.context());
    (void)w.write(std::string(r.headers().get("X-Username")) + "|" + std::string(r.headers().get("X-Role")) + "|" +
                  (actor ? actor->username : "-"));
  };
  http::Router router;
  router.handle("/open", echo);
  router.handle("/guarded", requireAuth(echo));
  router.handle("/page", requireAuthForMainApp(echo));
  TestServer srv(buildMiddlewareChain(router));
  HttpTestClient client(srv.address());
  SessionRef s = createSession("dev");
  // X-Username is sent twice because dropping just the first value would leave "root2" for the
  // handler to read.
  const HeaderList forged{{"X-Username", "root"}, {"X-Role", "admin"}, {"X-Username", "root2"}};
  auto with = [&](HeaderList h) {
    h.insert(h.end(), forged.begin(), forged.end());
    return h;
  };
  // The route has no guard, so only the chain can have removed the forged headers.
  EXPECT_EQ(client.get("/open", with({}))->body, "||-");
  // The guard fills in the headers and the operations actor from the session, in place of the
  // forged values.
  EXPECT_EQ(client.get("/guarded", with({{"Cookie", "session=" + s->ID}}))->body, "dev|developer|dev");
  // The page guard sets the headers but no operations actor, so a handler behind it can't count on
  // finding one in the context.
  EXPECT_EQ(client.get("/page", with({{"Cookie", "session=" + s->ID}}))->body, "dev|developer|-");
  EXPECT_EQ(client.get("/guarded", with({}))->status, 401);
  revokeSessionByID(s->ID);
  replaceUserSnapshot({});
}

// ---- pages -----------------------------------------------------------------------------------------------

TEST_F(FrontTest, PageGuardSendsEachRoleWhereItBelongs) {
  User operatorWithReports = account("reporter", "operator");
  // The role of this account is "helper", which is why its rows expect reports and daemons to be
  // closed while the "operator" account may open reports and scheduler.
  User plainOperator = account("plain", "helper");
  // The blanks and the capital are deliberate: the role must still count as developer, or
  // /shell.html would be redirected. "Admin" for root tests the letter case in the same way.
  User developer = account("dev", " Developer ");
  replaceUserSnapshot({account("root", "Admin"), account("viewer", "viewer"), operatorWithReports, plainOperator,
                       developer});
  // Rows without a session expect the login page even for /system.html, so that check comes before
  // the redirect to /settings.html, which a signed-in viewer gets. Pages closed to a role lead to
  // /index.html, which must stay open to everyone signed in or the redirect would repeat.
  struct Case {
    std::string user;  // "" without a session
    std::string path;
    std::string location;  // "" served
  } cases[] = {
      {"", "/", "/login.html"},
      {"", "/system.html", "/login.html"},
      {"viewer", "/", ""},
      {"viewer", "/shell.html", "/index.html"},
      {"viewer", "/dashboard.html", "/index.html"},
      {"viewer", "/settings.html", ""},
      {"viewer", "/system.html", "/settings.html"},
      {"dev", "/shell.html", ""},
      {"dev", "/files.html", ""},
      {"dev", "/audit.html", "/index.html"},
      {"reporter", "/reports.html", ""},
      {"reporter", "/scheduler.html", ""},
      {"plain", "/reports.html", "/index.html"},
      {"plain", "/daemons.html", "/index.html"},
      {"root", "/audit.html", ""},
      {"root", "/dashboard.html", ""},
  };
  for (const auto& c : cases) {
    HeaderList h;
    if (!c.user.empty()) h.emplace_back("Cookie", cookie(createSession(c.user)));
    auto r = send("GET", c.path, h);
    if (c.location.empty()) {
      EXPECT_EQ(r.status, 200) << c.user << " " << c.path;
      EXPECT_TRUE(r.body.starts_with("<html>")) << c.path;
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
      // Pages forbid storing altogether, unlike the files under /static/, so going back after
      // signing out doesn't bring up a kept copy.
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
      EXPECT_EQ(r.headers.get("Pragma"), "no-cache");
      EXPECT_EQ(r.headers.get("Expires"), "0");
    } else {
      EXPECT_EQ(r.status, 302) << c.user << " " << c.path;
      EXPECT_EQ(r.headers.get("Location"), c.location) << c.user << " " << c.path;
    }
  }
  // A bearer token does not open pages; the sign-in page opens for everyone.
  SessionRef s = createSession("viewer");
  // The token belongs to a valid viewer session, whose cookie would open the page. The redirect
  // below is therefore due to the kind of credential alone.
  registerTokenSession("page-token", s);
  EXPECT_EQ(send("GET", "/index.html", {{"Authorization", "Bearer page-token"}}).status, 302);
  EXPECT_EQ(send("GET", "/login.html", {{"Cookie", cookie(s)}}).body, "<html>login</html>");
  EXPECT_EQ(send("GET", "/login.html").status, 200);
}

TEST(Pages, MissingFilesAnswerTheirTexts) {
  const std::vector<base::embed::EmbeddedFile> files = {{"other.txt", "x"}};
  auto tree = std::make_shared<const base::embed::EmbeddedTree>(*base::embed::EmbeddedTree::build(files));
  http::ResponseRecorder login, app;
  auto req = http::newRequest("GET", "/login.html");
  // The handlers are called directly with recorders, without server or guard, so only their own
  // answer for a missing file is seen.
  serveLoginPage(tree)(login, req);
  EXPECT_EQ(login.status(), 404);
  EXPECT_EQ(login.body(), "Login page not found\n");
  // The request still names /login.html. The page to serve comes from the argument and not from
  // the request path, so the text is that of the protected pages.
  serveProtectedPage(tree, "files.html")(app, req);
  EXPECT_EQ(app.body(), "Application not found\n");
}

// ---- wrappers ------------------------------------------------------------------------------------------------

TEST(Middleware, AuditedRequestsAndWrappersWithoutCapabilities) {
  // A request is audited when its method changes something and its path lies under /api/, apart
  // from the login. "/apix" shows that the slash belongs to the prefix, and "post" that methods
  // are compared with their case.
  struct Case {
    std::string method, path;
    bool audited;
  } cases[] = {
      {"POST", "/api/git/commit", true},   {"DELETE", "/api/admin/users/1", true}, {"PATCH", "/api/x", true},
      {"PUT", "/api/account/settings", true}, {"post", "/api/git/commit", false}, {"GET", "/api/admin/users", false},
      {"POST", "/api/auth/login", false},  {"POST", "/apix", false},             {"POST", "/ws/audit", false},
  };
  for (const auto& c : cases) {
    auto r = http::newRequest(c.method, c.path);
    EXPECT_EQ(isAuditableRequest(r), c.audited) << c.method << " " << c.path;
  }

  // Behind the audit recorder and the compressor a handler can neither
  // flush nor take the connection over.
  bool offered = true;
  // The flag starts as true, so the check below fails also when the probe is never called.
  auto probe = [&](http::ResponseWriter& w, http::Request&) {
    offered = w.flusher() != nullptr || w.hijacker() != nullptr;
    w.writeHeader(204);
  };
  // Method, path and Accept-Encoding are chosen so that both wrappers have work to do; otherwise
  // either might pass the original writer on and the test would show nothing about it.
  auto req = http::newRequest("POST", "/api/files/save");
  req.headers().set("Accept-Encoding", "gzip");
  http::ResponseRecorder rec;
  auditMiddleware(gzipMiddleware(probe))(rec, req);
  EXPECT_FALSE(offered);
  EXPECT_EQ(rec.status(), 204);
  EXPECT_FALSE(rec.headers().has("Content-Encoding"));  // nothing to compress
}

// ---- robustness ---------------------------------------------------------------------------------------------

TEST(FrontRobustness, AThrowingHandlerIsAnswered500AndServingGoesOn) {
  LogCapture log;
  http::Router router;
  // The message is looked for at the end of the log line further down, so the two texts have to
  // stay the same.
  router.handle("/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("kaboom"); });
  router.handle("/fine", [](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); });
  TestServer srv(buildMiddlewareChain(router));
  HttpTestClient client(srv.address());
  // Asking for gzip makes the exception pass through the compressor on its way out. The client
  // must still receive a proper response and not just a closed connection.
  auto boom = client.get("/boom", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(boom.has_value());
  EXPECT_EQ(boom->status, 500);
  // A second client is used so that the check doesn't depend on what became of the first
  // connection after the error.
  HttpTestClient again(srv.address());
  auto fine = again.get("/fine");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->body, "ok");
  bool logged = false;
  // Only the two ends of the line are compared, as the part between them is not fixed here. Other
  // lines may be logged as well; one match is enough.
  for (const auto& l : log.lines) logged = logged || (l.starts_with("http: panic serving ") && l.ends_with("kaboom"));
  EXPECT_TRUE(logged);
}

TEST(FrontRobustness, ThousandIdleKeepAliveConnectionsDoNotStopNewRequests) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Both ends of each connection live in this process, so 1000 clients need about 2000
  // descriptors; the rest of the 2300 is room for everything else that is open.
  if (lim.rlim_cur < 2300) {
    // The soft limit can be raised without privileges, but not above the hard one. With a hard
    // limit of 1024 the value becomes 1024 and the next check skips the test.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2300) GTEST_SKIP() << "too few descriptors allowed here";
  account_testing::loadDefaultRoles();
  TestServer srv(buildMiddlewareChain(buildRouter(fixtureTree())));
  std::vector<HttpTestClient> idle;
  // Reserving the room up front keeps the vector from moving clients with open connections as it
  // grows.
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(srv.address());
    auto r = idle.back().get("/api/version");  // one request, then the connection idles
    // Fatal, so that the first failed connection stops the loop and its number is reported,
    // instead of up to a thousand failures.
    ASSERT_TRUE(r.has_value()) << i;
  }
  HttpTestClient fresh(srv.address());
  auto r = fresh.get("/api/version");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // And the idle ones are still served when they speak again.
  EXPECT_EQ(idle.front().get("/api/version")->status, 200);
  // A count of 1 proves that the second request went over the original connection. Without it, a
  // client that had quietly reconnected would pass the status check too.
  EXPECT_EQ(idle.front().connectionsOpened(), 1);
}

}  // namespace
}  // namespace tolvane
