// STUB(docker): the Compose and image operations arrive with the Docker
// subsystem; until then each request is answered with one refusal.
#include "docker/docker_streams.h"

#include "server/ws_message.h"

namespace tolvane {
namespace {

void notImplemented(wsConn& conn) {
  (void)conn.WriteJSON(WSMessage{.Type = "error", .Message = "Not implemented", .Time = wsTimeOfDay(), .IsError = true});
}

}  // namespace

void composeOperationStream(const std::shared_ptr<wsConn>& conn, const std::string&, const ComposeOperationMessage&) {
  notImplemented(*conn);
}

void imageOperationStream(const std::shared_ptr<wsConn>& conn, const std::string&, const ImageOperationMessage&) {
  notImplemented(*conn);
}

}  // namespace tolvane
