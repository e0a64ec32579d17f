// The "/static/" route: every embedded web file, validated by one ETag
// shared by the whole tree.
#pragma once

#include <memory>
#include <string>

#include "base/embed/embed.h"
#include "base/http/response.h"

namespace tolvane {

// The tree's validator: SHA-256 over each file's "path:length:" and bytes,
// depth first in byte order of names; the first 16 bytes as 32 lower-case
// hex digits in double quotes. Any change of a name, size or content
// changes it. "" when the tree is missing.
std::string computeStaticETag(const base::embed::EmbeddedTree* tree);

// Sets "ETag" and "Cache-Control: no-cache" (or the no-store headers when
// the ETag is empty), strips "/static/" and serves the file from `web` with
// conditional requests and byte ranges. The ETag is computed once, by the
// first request.
base::http::Handler staticFilesHandler(std::shared_ptr<const base::embed::EmbeddedTree> web);

// The embedded "static" tree, built once; fails when the embedded files
// cannot form a tree.
base::Result<std::shared_ptr<const base::embed::EmbeddedTree>> embeddedWebTree();

}  // namespace tolvane
