#include "app/terminal_wiring.h"

#include "docker/docker_streams.h"
#include "git/git_terminal_env.h"
#include "sandbox/project_terminal.h"
#include "server/ws_conn.h"
#include "terminal/terminal_services.h"
#include "terminal/terminal_sessions.h"

namespace tolvane {

void installTerminalServices() {
  TerminalServices s;
  s.adminCommandEnv = &adminTerminalGitEnvironment;
  s.projectSandboxInvocation = &projectSandboxInvocation;
  s.projectTerminalCommand = &projectTerminalCommand;
  s.startProjectTerminalPTY = &startProjectTerminalPTY;
  s.takeTerminalGitAuthFailure = &takeTerminalGitAuthFailure;
  s.composeOperationStream = &composeOperationStream;
  s.imageOperationStream = &imageOperationStream;
  setTerminalServices(std::move(s));
  setTerminalSessionOutputHook(&broadcastTerminalSessionOutput);
}

}  // namespace tolvane
