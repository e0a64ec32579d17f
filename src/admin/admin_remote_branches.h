// POST /api/admin/git/remote-branches: the branches of a remote and its
// default branch, which the project form asks for before a clone.
#pragma once

#include "base/http/response.h"

namespace tolvane {

// Reads {"git_repo": ...} strictly (400 on a bad body), then answers with
// `remoteBranchesReply`: 400 for a refused URL, 200 with the list, or 200
// with the git engine's masked failure.
void adminRemoteBranchesHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
