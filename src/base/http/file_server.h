// Serving files from an embedded tree, the way a standard static file server
// does.
#pragma once

#include <memory>
#include <string_view>

#include "base/embed/embed.h"
#include "base/http/response.h"

namespace tolvane::base::http {

// A handler serving `tree` at the request path ("/css/app.css"; strip any
// route prefix first, see stripPrefix). Any method is served; HEAD gets the
// headers only.
//  - Content type by extension (.html .css .js .mjs .json .svg .png .jpg
//    .ico .woff2 .txt .map .wasm and a few more), else judged from the
//    bytes; a type the caller set is kept.
//  - Conditional requests against the "ETag" the caller set on the reply
//    before calling (the embedded files have no times, so no
//    "Last-Modified"): a matching "If-None-Match" gives 304 without a body
//    (412 for methods other than GET and HEAD), a failing "If-Match" 412.
//  - One byte range ("Range: bytes=..."; "If-Range" honoured): 206 with
//    "Content-Range", or 416 when it cannot be satisfied. Several ranges in
//    one request are answered with the whole file.
//  - A missing path: 404 "404 page not found". A path ending in
//    "/index.html" redirects (301) to "./"; a folder without a trailing
//    slash redirects to add it, a file with one to drop it.
//  - A folder is served by its "index.html" when it has one, else as a
//    simple HTML listing.
Handler fileServer(std::shared_ptr<const embed::EmbeddedTree> tree);

// The media type of a file extension such as ".css" (case-insensitive), or
// "" when unknown.
std::string_view typeByExtension(std::string_view ext);

}  // namespace tolvane::base::http
