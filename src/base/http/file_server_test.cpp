/*
 * These tests run the file server over one small embedded tree and check status, body and selected
 * headers. The table tests pass each request through `run`, which calls the handler directly with
 * a recorder as the reply, so no socket is involved. The last test sends requests through a router
 * and a real server, where body framing and connection reuse matter. All tests share the tree
 * built on first use by `tree()`. An "ETag" has to be on the reply before the handler runs, since
 * conditional requests are judged against it.
 */
#include "base/http/file_server.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/http/router.h"
#include "support/http_test_client.h"

namespace tolvane::base::http {
namespace {

// The length 8 covers the leading signature and the fill adds 20 zero bytes, so this 28-byte body
// shows whether embedded NULs survive the trip.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
// The double quotes belong to the tag itself. The cases build on that by putting `W/` or another
// quoted tag and a comma in front.
const std::string kEtag = "\"0123456789abcdef0123456789abcdef\"";

// Contents holding a zero byte are given an explicit length, because a view made from the bare
// literal would end at the first NUL; "favicon.ico" would then be empty. "\x00" and "asm" are
// separate literals since `a` is a hex digit and would be taken into the escape. `kPng` has to
// stay above this table, as the objects here are initialised in order.
const embed::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>home</title>"},
    {"css/app.css", "body{color:red}"},
    {"js/app.js", "export const x = 1;"},
    {"js/mod.mjs", "export {};"},
    {"js/app.js.map", "{}"},
    {"img/logo.png", kPng},
    {"img/icon.svg", "<svg/>"},
    {"img/photo.JPG", "\xff\xd8\xff\xe0"},
    {"favicon.ico", std::string_view("\x00\x00\x01\x00", 4)},
    {"fonts/a.woff2", "wOF2...."},
    {"data.json", "{\"a\":1}"},
    {"notes.txt", "0123456789"},
    {"app.wasm", std::string_view("\x00" "asm", 4)},
    {"blob", std::string_view("\x01\x02\x03", 3)},
    {"docs/readme.txt", "read me"},
    {"docs/a&b.txt", "amp"},
    {"docs/sub/x.txt", "x"},
    {"empty.txt", ""},
};

// The tree is built once and every call returns a shared reference to it, so handlers made in
// different tests serve the same nodes.
std::shared_ptr<const embed::EmbeddedTree> tree() {
  static auto t = std::make_shared<const embed::EmbeddedTree>(*embed::EmbeddedTree::build(kFiles));
  return t;
}

// One request and the reply it must get. Status and body are compared in every case, while headers
// are checked only when listed in `expect`, so an empty list says nothing about them.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  testing::HeaderList headers;
  int status;
  std::string body;
  testing::HeaderList expect;  // reply headers that must hold these values ("" = absent)
};

void run(const Case& tc, bool withEtag) {
  SCOPED_TRACE(tc.name);
  auto serve = fileServer(tree());
  auto req = newRequest(tc.method, tc.target);
  // `add` rather than `set`, so a case may list the same request header twice and both values are
  // sent.
  for (const auto& [k, v] : tc.headers) req.headers().add(k, v);
  ResponseRecorder rec;
  // This must come before `serve`: the handler reads the tag from the reply headers and would
  // otherwise have nothing to compare "If-None-Match" or "If-Range" with.
  if (withEtag) rec.header().set("ETag", kEtag);
  serve(rec, req);
  EXPECT_EQ(rec.status(), tc.status);
  EXPECT_EQ(rec.body(), tc.body);
  // `get` gives "" for a missing header, which is why an empty expected value stands for absence.
  for (const auto& [k, v] : tc.expect) EXPECT_EQ(rec.headers().get(k), v) << k;
}

TEST(FileServer, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"/index.html", ""},  // redirected, below
      {"/css/app.css", "text/css; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/js/mod.mjs", "text/javascript; charset=utf-8"},
      {"/js/app.js.map", "application/json"},
      {"/img/logo.png", "image/png"},
      {"/img/icon.svg", "image/svg+xml"},
      {"/img/photo.JPG", "image/jpeg"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/notes.txt", "text/plain; charset=utf-8"},
      {"/app.wasm", "application/wasm"},
      {"/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) {
    // A GET for this path is answered with a redirect, not with the file, so the 200 expected
    // below would fail. The redirect has its own case in PathsAndFolders.
    if (type.empty()) continue;
    // Tree paths have no leading slash, so "/css/app.css" is looked up as "css/app.css".
    auto* node = tree()->lookup(path.substr(1));
    ASSERT_NE(node, nullptr) << path;
    // Body and length are taken from the tree node, so changing a file's content in `kFiles` needs
    // no change here. For "/data.json" the expected length is 7.
    run({path, "GET", path, {}, 200, std::string(node->bytes),
         {{"Content-Type", type}, {"Content-Length", std::to_string(node->bytes.size())},
          {"Accept-Ranges", "bytes"}, {"Last-Modified", ""}}},
        true);
  }
}

TEST(FileServer, ConditionalRequestsAndRanges) {
  // In "/notes.txt" each of the ten digits equals its own offset, so a body shows directly which
  // bytes were sent: "bytes=-3" starts at 10 - 3 = 7 and gives "789". An end beyond the file is
  // cut to the last byte, 9, but a start of 10 has no byte left and gives 416. The empty file is
  // the exception: a range from 0 gets a plain 200.
  const std::vector<Case> cases = {
      {"matching If-None-Match", "GET", "/notes.txt", {{"If-None-Match", kEtag}}, 304, "",
       {{"Content-Type", ""}, {"Content-Length", ""}, {"Etag", kEtag}}},
      {"weak form matches too", "GET", "/notes.txt", {{"If-None-Match", "W/" + kEtag}}, 304, "", {}},
      {"one of a list", "GET", "/notes.txt", {{"If-None-Match", "\"old\", " + kEtag}}, 304, "", {}},
      {"star", "HEAD", "/notes.txt", {{"If-None-Match", "*"}}, 304, "", {}},
      {"other tag", "GET", "/notes.txt", {{"If-None-Match", "\"old\""}}, 200, "0123456789", {}},
      {"unsafe method with a match", "POST", "/notes.txt", {{"If-None-Match", kEtag}}, 412, "", {}},
      {"If-Match fails", "GET", "/notes.txt", {{"If-Match", "\"old\""}}, 412, "", {}},
      {"If-Match holds", "GET", "/notes.txt", {{"If-Match", kEtag}}, 200, "0123456789", {}},
      {"first bytes", "GET", "/notes.txt", {{"Range", "bytes=0-3"}}, 206, "0123",
       {{"Content-Range", "bytes 0-3/10"}, {"Content-Length", "4"}}},
      {"suffix", "GET", "/notes.txt", {{"Range", "bytes=-3"}}, 206, "789", {{"Content-Range", "bytes 7-9/10"}}},
      {"open end", "GET", "/notes.txt", {{"Range", "bytes=5-"}}, 206, "56789", {{"Content-Range", "bytes 5-9/10"}}},
      {"end past the size", "GET", "/notes.txt", {{"Range", "bytes=8-100"}}, 206, "89",
       {{"Content-Range", "bytes 8-9/10"}}},
      {"start past the size", "GET", "/notes.txt", {{"Range", "bytes=10-"}}, 416,
       "invalid range: failed to overlap\n", {{"Content-Range", "bytes */10"}}},
      {"backwards", "GET", "/notes.txt", {{"Range", "bytes=3-1"}}, 416, "invalid range\n", {}},
      {"not bytes", "GET", "/notes.txt", {{"Range", "lines=1-2"}}, 416, "invalid range\n", {}},
      {"several ranges get the whole file", "GET", "/notes.txt", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789",
       {}},
      {"stale If-Range ignores the range", "GET", "/notes.txt", {{"Range", "bytes=0-3"}, {"If-Range", "\"old\""}},
       200, "0123456789", {}},
      {"current If-Range keeps it", "GET", "/notes.txt", {{"Range", "bytes=0-3"}, {"If-Range", kEtag}}, 206, "0123",
       {}},
      {"range of an empty file", "GET", "/empty.txt", {{"Range", "bytes=0-"}}, 200, "", {}},
      {"HEAD sends no body", "HEAD", "/notes.txt", {}, 200, "", {{"Content-Length", "10"}}},
  };
  for (const auto& tc : cases) run(tc, true);
}

TEST(FileServer, PathsAndFolders) {
  // The redirect targets are relative, so they still work when a route prefix was stripped. From
  // "/css/app.css/" the target "../app.css" climbs out of the pretended folder and lands on
  // "/css/app.css". The query is carried along for "/index.html?v=2". In the listing, names are in
  // order, `&` is escaped in both link and text, and a subfolder ends in a slash.
  const std::vector<Case> cases = {
      {"missing", "GET", "/nope.css", {}, 404, "404 page not found\n",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"root serves its index", "GET", "/", {}, 200, "<!doctype html><title>home</title>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"index.html redirects to the folder", "GET", "/index.html?v=2", {}, 301, "", {{"Location", "./?v=2"}}},
      {"folder without slash", "GET", "/docs", {}, 301, "", {{"Location", "docs/"}}},
      {"file with slash", "GET", "/css/app.css/", {}, 301, "", {{"Location", "../app.css"}}},
      {"folder listing", "GET", "/docs/", {}, 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n<a href=\"readme.txt\">readme.txt</a>\n"
       "<a href=\"sub/\">sub/</a>\n</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"no prefix slash after stripping", "GET", "/css/app.css", {}, 200, "body{color:red}", {}},
  };
  // No tag is set here, so these replies depend on the path alone.
  for (const auto& tc : cases) run(tc, false);

  // After a prefix is stripped the path has no leading slash; it is served
  // all the same.
  auto serve = stripPrefix("/static/", fileServer(tree()));
  auto req = newRequest("GET", "/static/css/app.css");
  ResponseRecorder rec;
  serve(rec, req);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "body{color:red}");
  // Checked after the call, because code running after the handler, such as a logger, must still
  // see the full path.
  EXPECT_EQ(req.path(), "/static/css/app.css") << "the request is left as it was";
}

// Over a real connection: 304 and HEAD replies carry no body, yet the
// connection stays usable.
TEST(FileServer, OverTheWire) {
  Router router;
  auto files = stripPrefix("/static/", fileServer(tree()));
  // The lambda refers to `files`, so `files` must outlive the server. It does, because `srv` is
  // declared later and therefore destroyed first.
  router.handlePrefix("/static/", [&](ResponseWriter& w, Request& r) {
    w.header().set("ETag", kEtag);
    w.header().set("Cache-Control", "no-cache");
    files(w, r);
  });
  testing::TestServer srv(router);
  testing::HttpTestClient c(srv.address());
  auto full = c.get("/static/img/logo.png");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->status, 200);
  // A plain comparison keeps the binary bytes out of the failure message.
  EXPECT_TRUE(full->body == kPng);
  EXPECT_EQ(full->headers.get("Etag"), kEtag);
  // A body sent by mistake after this 304 would be read as the start of the next reply, so the
  // requests that follow also test this one.
  auto cached = c.get("/static/img/logo.png", {{"If-None-Match", kEtag}});
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");
  auto head = c.request("HEAD", "/static/notes.txt");
  ASSERT_TRUE(head) << head.error().message();
  // The length describes the body a GET would get; no bytes follow it, and the client must not
  // wait for them.
  EXPECT_EQ(head->headers.get("Content-Length"), "10");
  // Both ends are inclusive: 2 to 4 is three bytes.
  auto part = c.get("/static/notes.txt", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  // Four requests went over one connection, so none of the replies forced a reconnect.
  EXPECT_EQ(c.connectionsOpened(), 1);
}

}  // namespace
}  // namespace tolvane::base::http
