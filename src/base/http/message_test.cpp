// Headers, cookies, query strings, paths and the small reply helpers.
#include <chrono>

#include <gtest/gtest.h>

#include "base/http/cookie.h"
#include "base/http/recorder.h"
#include "base/http/url.h"

namespace tolvane::base::http {
namespace {

// A key is raised after each dash and lowered elsewhere, so acronyms lose their capitals: "ETag"
// becomes "Etag". A key holding a blank is no valid header name and comes back unchanged.
TEST(Headers, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},       {"WWW-Authenticate", "Www-Authenticate"},
      {"x-forwarded-for", "X-Forwarded-For"}, {"ETag", "Etag"},
      {"x-1-a", "X-1-A"},                     {"foo bar", "foo bar"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalHeaderKey(in), out) << in;
}

// Lookups ignore the case of the key, and get() returns the first of several values while values()
// returns them in the order added.
TEST(Headers, MultipleValuesAndOrder) {
  Headers h;
  h.add("set-cookie", "a=1");
  h.add("X-Other", "x");
  h.add("Set-Cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.set("Set-Cookie", "c=3");  // replaces both, in the first one's place
  std::vector<std::string> seen;
  for (const auto& f : h) seen.push_back(f.key + ": " + f.value);
  EXPECT_EQ(seen, (std::vector<std::string>{"Set-Cookie: c=3", "X-Other: x"}));
  h.del("x-other");
  EXPECT_FALSE(h.has("X-Other"));
  EXPECT_EQ(h.get("X-Other"), "");
  h.set("Connection", "keep-alive, Upgrade");
  // The value is matched as a comma-separated list without regard to case, so "upgrade" finds the
  // second element of "keep-alive, Upgrade".
  EXPECT_TRUE(headerHasToken(h, "connection", "upgrade"));
  EXPECT_FALSE(headerHasToken(h, "connection", "close"));
}

TEST(Cookies, SetCookieForm) {
  using namespace std::chrono;
  // sys_days counts in UTC, so the expected Expires text does not depend on the machine's time
  // zone. The single-digit day, hour, minute and second show that each is padded to two digits.
  const auto when = sys_days{2030y / January / 2} + 3h + 4min + 5s;
  struct Case {
    Cookie c;
    std::string want;
  };
  // Bad input is narrowed rather than reported: forbidden characters drop out of a value or path,
  // a bad domain loses only its attribute, and a bad name gives an empty string for the whole
  // cookie. A negative maxAge is written as Max-Age=0, a domain loses its leading dot, and a value
  // with a blank is quoted.
  const std::vector<Case> cases = {
      {{.name = "session", .value = "abc"}, "session=abc"},
      {{.name = "session",
        .value = "abc",
        .path = "/",
        .domain = ".example.com",
        .expires = when,
        .maxAge = 3600,
        .secure = true,
        .httpOnly = true,
        .sameSite = SameSite::strict},
       "session=abc; Path=/; Domain=example.com; Expires=Wed, 02 Jan 2030 03:04:05 GMT; Max-Age=3600; HttpOnly; "
       "Secure; SameSite=Strict"},
      {{.name = "gone", .value = "", .maxAge = -1, .sameSite = SameSite::lax}, "gone=; Max-Age=0; SameSite=Lax"},
      {{.name = "n", .value = "a b", .sameSite = SameSite::none}, "n=\"a b\"; SameSite=None"},
      {{.name = "n", .value = "x;y\"z\\", .path = "/a;b"}, "n=xyz; Path=/ab"},
      {{.name = "n", .value = "v", .domain = "bad domain"}, "n=v"},
      {{.name = "n", .value = "v", .domain = "127.0.0.1"}, "n=v; Domain=127.0.0.1"},
      {{.name = "bad name", .value = "v"}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c.toString(), tc.want);
  ResponseRecorder rec;
  // Two cookies must give two header lines; setting the header instead of adding to it would lose
  // "a=1".
  setCookie(rec, {.name = "a", .value = "1"});
  setCookie(rec, {.name = "b", .value = "2"});
  EXPECT_EQ(rec.header().values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

// The first cookie of a name wins across header lines, so "session" is "abc" with its quotes
// removed, not "second". An invalid pair is skipped without spoiling its neighbours.
TEST(Cookies, ReadFromRequests) {
  auto r = newRequest("GET", "/");
  r.headers().add("Cookie", "theme=dark; bad name=x; session=\"abc\"");
  r.headers().add("Cookie", "session=second; weird=a\\b; empty=");
  EXPECT_EQ(r.cookie("session"), "abc");
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_EQ(r.cookie("empty"), "");
  // A backslash is not allowed in a value, so this cookie counts as absent, unlike "empty", which
  // is present with an empty value.
  EXPECT_EQ(r.cookie("weird"), std::nullopt);
  EXPECT_EQ(r.cookie("missing"), std::nullopt);
}

// A pair with a broken escape or a semicolon is dropped by itself and parsing goes on. A name
// without "=" is present with an empty value.
TEST(Query, Parsing) {
  auto q = parseQuery("a=1&b=x+y&a=%2F&flag&bad=%zz&semi=1;2&&c=%E2%9C%93");
  EXPECT_EQ(q.values("a"), (std::vector<std::string_view>{"1", "/"}));
  EXPECT_EQ(q.get("b"), "x y");
  EXPECT_TRUE(q.has("flag"));
  EXPECT_EQ(q.get("flag"), "");
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("semi"));
  EXPECT_EQ(q.get("c"), "\xE2\x9C\x93");
}

TEST(Request, Targets) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, rawPath, rawQuery, host;
  };
  // Decoding turns "%2F" into a plain slash in path(), so only rawPath() still tells it from a
  // separator. A plus sign stays a plus in a path, though a query reads it as a blank.
  const std::vector<Case> cases = {
      {"/a%20b/c%2Fd?x=1", true, "/a b/c/d", "/a%20b/c%2Fd", "x=1", "example.com"},
      {"/plus+sign", true, "/plus+sign", "/plus+sign", "", "example.com"},
      {"http://other.example:8080/p?q", true, "/p", "/p", "q", "other.example:8080"},
      {"*", true, "*", "*", "", "example.com"},
      {"/bad%2", false},
      {"/bad%zz", false},
      {"relative", false},
  };
  for (const auto& tc : cases) {
    Request r;
    // Set before the target, to show that an absolute target replaces the host while the other
    // forms keep it.
    r.setHost("example.com");
    auto ok = r.setTarget(tc.target);
    ASSERT_EQ(ok.has_value(), tc.ok) << tc.target;
    // The failing rows fill in no expected strings, so there is nothing further to compare.
    if (!tc.ok) continue;
    EXPECT_EQ(r.path(), tc.path);
    EXPECT_EQ(r.rawPath(), tc.rawPath);
    EXPECT_EQ(r.rawQuery(), tc.rawQuery);
    EXPECT_EQ(r.host(), tc.host);
    EXPECT_EQ(r.requestURI(), tc.target);
  }
}

// The result is rooted and ".." cannot climb above the root. A trailing slash survives only if the
// input had one: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/". A name that merely starts with
// dots is ordinary.
TEST(Paths, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"/", "/"},          {"a/b", "/a/b"},         {"//a///b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},  {"/../../x", "/x"},      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  {"/.", "/"},        {"/a/..", "/"},          {"/..hidden/x", "/..hidden/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(internal::cleanRequestPath(in), out) << in;
  // Escaping works on bytes: "ü" is two bytes in UTF-8 and becomes "%C3%BC", while slashes stay.
  EXPECT_EQ(internal::escapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
}

TEST(Replies, Redirect) {
  struct Case {
    std::string method, path, location;
    int code;
    std::string wantLocation, wantBody, wantType;
  };
  // A relative location is resolved against the directory of the request path, so "c" from "/a/b"
  // gives "/a/c". GET gets a type and a body, HEAD the type alone, and POST neither. Non-ASCII
  // bytes are escaped in the header but not in the body's link.
  const std::vector<Case> cases = {
      {"GET", "/a/b", "c", 302, "/a/c", "<a href=\"/a/c\">Found</a>.\n\n", "text/html; charset=utf-8"},
      {"GET", "/a/b/", "../c/?x=1", 301, "/a/c/?x=1", "<a href=\"/a/c/?x=1\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8"},
      {"POST", "/a", "/settings.html", 303, "/settings.html", "", ""},
      {"HEAD", "/a", "https://example.com/x y", 307, "https://example.com/x y", "", "text/html; charset=utf-8"},
      {"GET", "/", "/caf\xc3\xa9", 302, "/caf%C3%A9", "<a href=\"/caf\xc3\xa9\">Found</a>.\n\n",
       "text/html; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.location);
    auto r = newRequest(tc.method, tc.path);
    ResponseRecorder rec;
    redirect(rec, r, tc.location, tc.code);
    EXPECT_EQ(rec.status(), tc.code);
    EXPECT_EQ(rec.headers().get("Location"), tc.wantLocation);
    EXPECT_EQ(rec.body(), tc.wantBody);
    EXPECT_EQ(rec.headers().get("Content-Type"), tc.wantType);
  }
}

TEST(Replies, PlainErrors) {
  ResponseRecorder rec;
  // Headers meant for the reply that was abandoned: a stale length of 999 would not fit the error
  // text, so it has to go, and the type has to be replaced.
  rec.header().set("Content-Length", "999");
  rec.header().set("Content-Type", "application/json");
  httpError(rec, "origin not allowed", 403);
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(rec.body(), "origin not allowed\n");
  EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(rec.headers().has("Content-Length"));
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(299), "");
}

TEST(Replies, ContentSniffing) {
  // Leading blanks are skipped and a tag must end where its name does, so "<p>" is HTML but
  // "<pre-" is not. Lengths are passed explicitly because a string built from a bare pointer stops
  // at the first NUL, which would turn the binary sample "ab\0" into text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<p>hello", "text/html; charset=utf-8"},
      {"<pre-not-html", "text/plain; charset=utf-8"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("ab\x00", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(detectContentType(data), type) << data;
}

// The first write without a status fixes it at 200 and freezes the headers. header() is the live
// set a handler edits; headers() is what the reply carried.
TEST(Replies, RecorderKeepsTheHeadersOfItsStatus) {
  ResponseRecorder rec;
  rec.header().set("X-Before", "1");
  (void)rec.write("body");
  rec.header().set("X-After", "2");  // too late to be part of the reply
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().get("X-Before"), "1");
  EXPECT_FALSE(rec.headers().has("X-After"));
  EXPECT_NE(rec.flusher(), nullptr);
  EXPECT_EQ(rec.hijacker(), nullptr);
}

}  // namespace
}  // namespace tolvane::base::http
