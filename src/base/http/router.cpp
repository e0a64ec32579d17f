/*
 * Turns path templates into routes at registration and picks one route for a request. compile
 * builds the Route that handle, handlePrefix and subrouter append to a shared RouterTable; a
 * sub-router's table hangs off a prefix route in its parent. The call operator redirects unclean
 * paths first, then match walks the table and descends into sub-tables, while pathMatches fills a
 * Found with captures that view the path. Nothing here takes a lock, so registration must be
 * finished before requests are served.
 */
#include "base/http/router.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/http/url.h"

namespace tolvane::base::http {

namespace internal {

struct Route {
  bool prefix = false;
  // Without variables the template is compared as text; with them, `text`
  // is the literal part before the first variable, a cheap first filter.
  bool literal = true;
  std::string text;
  // Null for a literal route; pathMatches returns before it would use it.
  std::unique_ptr<re2::RE2> re;
  // Entry i names capture group i + 1, so the order must stay that of the template.
  std::vector<std::string> vars;
  std::vector<std::string> methods;
  Handler handler;
  // When set, match descends into this table and never reports the route itself, so its null
  // handler is not called.
  std::shared_ptr<RouterTable> sub;
};

struct RouterTable {
  // Holds the full path from the root, because nested routes are compared with the whole request
  // path and not with a remainder.
  std::string prefix;  // prepended to templates registered on this table
  std::vector<Route> routes;
};

}  // namespace internal

namespace {

using internal::Route;
using internal::RouterTable;

[[noreturn]] void badTemplate(std::string_view tmpl, std::string_view why) {
  throw std::invalid_argument(fmt::format("router: {} in template \"{}\"", why, tmpl));
}

Route compile(std::string_view tmpl, bool prefix, std::initializer_list<std::string_view> methods, Handler h) {
  Route r;
  r.prefix = prefix;
  r.handler = std::move(h);
  for (auto m : methods) {
    // Only the registered name is upper-cased. The request's method is compared as received, so
    // "get" misses even a route registered as "get".
    std::string upper(m);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    r.methods.push_back(std::move(upper));
  }
  std::string pattern = "^";
  bool sawVar = false;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c == '}') badTemplate(tmpl, "unbalanced braces");
    if (c != '{') {
      std::size_t end = tmpl.find_first_of("{}", i);
      if (end == std::string_view::npos) end = tmpl.size();
      std::string_view lit = tmpl.substr(i, end - i);
      pattern += re2::RE2::QuoteMeta(re2::StringPiece(lit.data(), lit.size()));
      // Stops growing at the first variable: "/d/{id}/x" leaves "/d/" here, while the pattern goes
      // on to include "/x".
      if (!sawVar) r.text.append(lit);
      i = end;
      continue;
    }
    // A variable: find its closing brace, counting the pattern's own braces.
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < tmpl.size() && depth > 0; ++j) {
      if (tmpl[j] == '{') ++depth;
      if (tmpl[j] == '}') --depth;
    }
    if (depth != 0) badTemplate(tmpl, "unbalanced braces");
    // j is one past the closing brace. For "/d/{y:[0-9]{4}}", i is 3 and j is 15, so the 10
    // characters from index 4 give "y:[0-9]{4}".
    std::string_view inner = tmpl.substr(i + 1, j - i - 2);
    auto colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string_view pat = colon == std::string_view::npos ? std::string_view("[^/]+") : inner.substr(colon + 1);
    if (name.empty() || pat.empty()) badTemplate(tmpl, "missing name or pattern");
    if (std::find(r.vars.begin(), r.vars.end(), name) != r.vars.end()) badTemplate(tmpl, "duplicated variable");
    // The group captures the value and also confines alternation; without it, start|stop would
    // split the whole expression in two.
    pattern.append("(").append(pat).append(")");
    r.vars.emplace_back(name);
    sawVar = true;
    i = j;
  }
  if (!sawVar) return r;
  if (!prefix) pattern += "$";
  r.literal = false;
  r.re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!r.re->ok()) badTemplate(tmpl, "invalid pattern (" + r.re->error() + ")");
  // An extra group would shift later captures away from their names in vars.
  if (static_cast<std::size_t>(r.re->NumberOfCapturingGroups()) != r.vars.size()) {
    badTemplate(tmpl, "capturing group in a pattern (use (?:...))");
  }
  return r;
}

enum class Outcome { none, wrongMethod, found };

struct Found {
  const Route* route = nullptr;
  // Captures of the winning route; small templates need no allocation.
  std::array<re2::StringPiece, 9> small;
  std::vector<re2::StringPiece> large;
  // Points into small or large of this same object, so a copy of a Found would still refer to the
  // original's storage.
  const re2::StringPiece* caps = nullptr;
};

bool pathMatches(const Route& r, std::string_view path, Found& f) {
  if (r.literal) return r.prefix ? path.starts_with(r.text) : path == r.text;
  if (!path.starts_with(r.text)) return false;
  const int n = static_cast<int>(r.vars.size()) + 1;
  re2::StringPiece* caps = f.small.data();
  // Nine slots hold the whole match and eight variables; a ninth variable needs ten slots and
  // moves to the vector.
  if (static_cast<std::size_t>(n) > f.small.size()) {
    f.large.resize(static_cast<std::size_t>(n));
    caps = f.large.data();
  }
  re2::StringPiece text(path.data(), path.size());
  // UNANCHORED suffices because the pattern carries its own ^ and, for an exact route, $.
  if (!r.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, caps, n)) return false;
  f.caps = caps;
  return true;
}

// A wrong method is only remembered, since a later route may still accept the request. Likewise a
// sub-table without a match does not end the search: the parent's next routes are tried.
Outcome match(const RouterTable& t, std::string_view path, const std::string& method, Found& f) {
  bool wrongMethod = false;
  for (const auto& r : t.routes) {
    if (!pathMatches(r, path, f)) continue;
    if (r.sub) {
      auto o = match(*r.sub, path, method, f);
      if (o == Outcome::found) return o;
      wrongMethod = wrongMethod || o == Outcome::wrongMethod;
      continue;
    }
    if (!r.methods.empty() && std::find(r.methods.begin(), r.methods.end(), method) == r.methods.end()) {
      wrongMethod = true;
      continue;
    }
    f.route = &r;
    return Outcome::found;
  }
  return wrongMethod ? Outcome::wrongMethod : Outcome::none;
}

// True when cleaning would leave `p` unchanged; spares the common case an
// allocation.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // "//"
    i = end + 1;
  }
  return true;
}

// Strips slashes from the prefix only, so "/api/" and "/health" give "/api/health", but "x"
// without a leading slash would give "/apix".
std::string joinTemplate(const std::string& prefix, std::string_view tmpl) {
  std::string_view base = prefix;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out.append(tmpl);
  return out;
}

}  // namespace

Router::Router() : table_(std::make_shared<RouterTable>()) {}

void Router::handle(std::string_view tmpl, Handler handler, std::initializer_list<std::string_view> methods) {
  table_->routes.push_back(compile(joinTemplate(table_->prefix, tmpl), false, methods, std::move(handler)));
}

void Router::handlePrefix(std::string_view prefix, Handler handler, std::initializer_list<std::string_view> methods) {
  table_->routes.push_back(compile(joinTemplate(table_->prefix, prefix), true, methods, std::move(handler)));
}

Router Router::subrouter(std::string_view prefix) {
  std::string full = joinTemplate(table_->prefix, prefix);
  // Variables in the prefix are compiled here as a filter and again within each nested template,
  // so the nested match captures all of them anew.
  Route r = compile(full, true, {}, nullptr);
  r.sub = std::make_shared<RouterTable>();
  r.sub->prefix = full;
  // Copied before r is moved away; the route and the returned Router then share the table. The
  // route's place in the parent is fixed now, even for templates added later.
  auto sub = r.sub;
  table_->routes.push_back(std::move(r));
  return Router(std::move(sub));
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path();
  if (!isClean(path)) {
    std::string location = internal::escapePath(internal::cleanRequestPath(path));
    if (!r.rawQuery().empty()) location.append("?").append(r.rawQuery());
    w.header().set("Location", location);
    w.writeHeader(301);
    return;
  }
  Found f;
  switch (match(*table_, path, r.method(), f)) {
    case Outcome::found: {
      const Route& route = *f.route;
      if (!route.vars.empty()) {
        std::vector<std::pair<std::string, std::string>> vars;
        vars.reserve(route.vars.size());
        for (std::size_t i = 0; i < route.vars.size(); ++i) {
          const auto& cap = f.caps[i + 1];
          // Copies the text, because the capture is only a view into the path.
          vars.emplace_back(route.vars[i], std::string(cap.data(), cap.size()));
        }
        r.setPathVars(std::move(vars));
      } else if (!r.pathVars().empty()) {
        // Drops variables already on the request, so a literal route's handler sees none.
        r.setPathVars({});
      }
      route.handler(w, r);
      return;
    }
    case Outcome::wrongMethod:
      w.writeHeader(405);
      return;
    case Outcome::none:
      notFound(w, r);
      return;
  }
}

}  // namespace tolvane::base::http
