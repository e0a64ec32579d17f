// STUB(docker): the image operations arrive with the image stream; until
// then each request is answered with one refusal.
#include "docker/docker_streams.h"

#include "server/ws_message.h"

namespace tolvane {
namespace {

void notImplemented(wsConn& conn) {
  (void)conn.WriteJSON(WSMessage{.Type = "error", .Message = "Not implemented", .Time = wsTimeOfDay(), .IsError = true});
}

}  // namespace

void imageOperationStream(const std::shared_ptr<wsConn>& conn, const std::string&, const ImageOperationMessage&) {
  notImplemented(*conn);
}

}  // namespace tolvane
