// A request router: path templates with variables, exact method sets,
// path-prefix routes and sub-routers, first match in registration order.
//
// Matching, for a request whose decoded path is P:
//  1. P is cleaned ("" -> "/", a leading "/" added, repeated slashes
//     collapsed, "." and ".." resolved, a trailing slash kept). If that
//     changes it, the reply is 301 with "Location" holding the cleaned path
//     (escaped) and the query, and no body, whatever the method.
//  2. Routes are tried in registration order (a sub-router's routes in
//     theirs). A route matches when its template matches the whole of P (a
//     prefix route: the start of P) and, when it has a method set, the
//     request method is in it (exact, upper-case comparison). The first
//     match wins: its variables are set on the request and its handler runs.
//  3. No match, but some template matched P: 405 with an empty body and no
//     "Allow" header.
//  4. Otherwise 404 "404 page not found" (httpError).
//
// Templates: literal text with variables. `{name}` matches one non-empty
// segment without "/"; `{name:pattern}` matches the RE2 pattern, which
// replaces the variable inside the template's anchored expression (so
// "/d/{id:[0-9]+}/{action:start|stop}" is ^/d/([0-9]+)/(start|stop)$).
// Patterns may not hold capturing groups. A malformed template is a
// programming fault: registration throws std::invalid_argument.
//
// Build the table once, then serve: matching is read-only and lock-free.
// Copies of a Router share the same table.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/http/response.h"

namespace tolvane::base::http {

namespace internal {
struct RouterTable;
}

class Router {
 public:
  Router();

  // Routes requests whose path matches `tmpl` exactly to `handler`; `methods`
  // empty means any method.
  void handle(std::string_view tmpl, Handler handler, std::initializer_list<std::string_view> methods = {});
  // Routes requests whose path begins with `prefix` (which may hold
  // variables too) to `handler`. The path is passed on unchanged.
  void handlePrefix(std::string_view prefix, Handler handler,
                    std::initializer_list<std::string_view> methods = {});
  // Registers a prefix route carrying a new router, and returns it. Templates
  // registered on the sub-router are relative to `prefix`
  // (subrouter("/api").handle("/health", ...) serves "/api/health").
  Router subrouter(std::string_view prefix);

  // Routes one request.
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  explicit Router(std::shared_ptr<internal::RouterTable> table) : table_(std::move(table)) {}
  std::shared_ptr<internal::RouterTable> table_;
};

}  // namespace tolvane::base::http
