// Shared by the file endpoints' two source files; not for other callers.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"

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

}  // namespace tolvane::files_internal
