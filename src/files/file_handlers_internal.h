// Shared by the file endpoints' two source files; not for other callers.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane::files_internal {

// The signed-in user the guard put on the request.
std::string_view requestUser(const base::http::Request& r);
// The first value of a query parameter, trimmed of white space.
std::string queryParam(const base::http::Request& r, std::string_view key);
// Replies a failure (empty message) with `status`.
void replyError(base::http::ResponseWriter& w, std::string error, int status = 200);
// Runs the tests' hook, if any.
void afterPathCheck(const std::string& absolute);
// The largest body a JSON request of these endpoints may send.
std::size_t jsonBodyCap();

// Reads a JSON body of at most jsonBodyCap() bytes into `out` leniently
// (unknown members ignored, the first value only). False once the refusal
// is answered: 413 "request body too large", else "Invalid request body".
template <class T>
bool decodeBody(base::http::ResponseWriter& w, base::http::Request& r, T& out) {
  auto raw = r.readBody(jsonBodyCap());
  if (!raw) {
    if (raw.error().isOrWraps(base::http::errBodyTooLarge)) {
      replyError(w, "request body too large", 413);
    } else {
      replyError(w, "Invalid request body");
    }
    return false;
  }
  if (!base::json::decodeFirst(*raw, out)) {
    replyError(w, "Invalid request body");
    return false;
  }
  return true;
}

}  // namespace tolvane::files_internal
