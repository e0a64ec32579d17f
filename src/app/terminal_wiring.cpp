#include "app/terminal_wiring.h"

#include <optional>
#include <string>

#include "base/fsx/fsx.h"
#include "docker/docker_streams.h"
#include "files/files_project_root.h"
#include "files/scoped_files.h"
#include "git/git_generic_operations.h"
#include "git/git_sync.h"
#include "git/git_terminal_env.h"
#include "sandbox/project_terminal.h"
#include "server/ws_conn.h"
#include "terminal/terminal_services.h"
#include "terminal/terminal_sessions.h"

namespace tolvane {
namespace {

// The existing directory a request names inside the user's file-browser
// scope (links may not lead out of it).
std::optional<std::string> scopedDirectory(std::string_view username, std::string_view requested) {
  auto access = getFileBrowserAccess(username);
  if (!access) return std::nullopt;
  auto scoped = resolveScopedPath(requested, *access);
  if (!scoped) return std::nullopt;
  // Looked up through a handle confined to the user's file root, so a link
  // swapped in after the scope check still cannot lead out.
  auto info = statScopedFile(username, scoped->absolute);
  if (!info || !info->isDir()) return std::nullopt;
  return scoped->absolute;
}

// The folder an interactive shell opened from the file manager starts in:
// none when the path is outside the user's scope, "" when it is not an
// existing directory.
std::optional<std::string> scopedShellDirectory(std::string_view username, std::string_view requested) {
  auto access = getFileBrowserAccess(username);
  if (!access) return std::nullopt;
  auto scoped = resolveScopedPath(requested, *access);
  if (!scoped) return std::nullopt;
  auto info = statScopedFile(username, scoped->absolute);
  if (!info || !info->isDir()) return std::string();
  return scoped->absolute;
}

// The git engine's sync guard as the terminal's admission asks it: the
// status refreshed from the remote first, and a blocked pull or push
// explained.
base::Result<std::optional<GitSyncBlock>> terminalGitSyncBlock(const base::Context& ctx, std::string_view dir,
                                                               std::string_view intent) {
  auto blocked = gitSyncBlockStatus(ctx, dir, intent, true);
  if (!blocked) return base::fail(std::move(blocked.error()));
  if (!blocked->has_value()) return std::optional<GitSyncBlock>();
  return std::optional<GitSyncBlock>(
      GitSyncBlock{gitSyncBlockedMessage(intent, **blocked), base::json::Raw(base::json::encode(**blocked))});
}

}  // namespace

void installTerminalServices() {
  TerminalServices s;
  s.scopedDirectory = &scopedDirectory;
  s.verifyResolvedPathWithinRoot = &verifyResolvedPathWithinRoot;
  s.scopedShellDirectory = &scopedShellDirectory;
  s.readScopedFile = &readScopedFile;
  s.gitSyncBlockStatus = &terminalGitSyncBlock;
  s.adminCommandEnv = &adminTerminalGitEnvironment;
  s.oneShotCommandEnv = &oneShotCommandGitEnvironment;
  s.gitOperationStream = &gitOperationStream;
  s.projectSandboxInvocation = [](std::string_view root, std::string_view workDir, std::string_view line, bool write) {
    return projectSandboxInvocation(root, workDir, line, write);
  };
  s.projectTerminalCommand = &projectTerminalCommand;
  s.startProjectTerminalPTY = &startProjectTerminalPTY;
  s.takeTerminalGitAuthFailure = &takeTerminalGitAuthFailure;
  s.composeOperationStream = &composeOperationStream;
  s.imageOperationStream = &imageOperationStream;
  setTerminalServices(std::move(s));
  setTerminalSessionOutputHook(&broadcastTerminalSessionOutput);
}

}  // namespace tolvane
