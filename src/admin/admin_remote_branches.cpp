/*
 * Decodes the posted JSON, passes its repository URL to the branch lookup, and sends back the
 * status and reply that lookup chose.
 */
#include "admin/admin_remote_branches.h"

#include "git/project_clone.h"
#include "server/api_request.h"

namespace tolvane {

void adminRemoteBranchesHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  RemoteBranchesRequest request;
  // When this returns false the 400 reply is already written, so the handler must write nothing
  // more.
  if (!decodeAdminJSON(w, r, request)) return;
  auto [status, reply] = remoteBranchesReply(r.context(), request.GitRepo);
  writeAPIResponse(w, status, reply);
}

}  // namespace tolvane
