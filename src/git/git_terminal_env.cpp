/*
 * Builds the two command environments by stripping the process environment, setting fixed entries,
 * then appending git configuration.
 */
#include "git/git_terminal_env.h"

#include "git/git_credentials.h"
#include "git/git_exec.h"

namespace tolvane {

std::vector<std::string> adminTerminalGitEnvironment() {
  std::vector<std::string> env = stripSensitiveGitEnv(processEnvironment());
  setGitEnvEntry(env, "BUILDKIT_PROGRESS", "plain");
  setGitEnvEntry(env, "GIT_PAGER", "cat");
  setGitEnvEntry(env, "GIT_TERMINAL_PROMPT", "0");
  // Both groups of entries go into one list, so a single call numbers them together; an unreadable
  // credential just leaves its group out.
  std::vector<gitConfigEntry> entries;
  if (auto auth = gitHTTPAuthEntries()) entries = std::move(*auth);
  for (auto& e : gitSharedRepositoryEntries()) entries.push_back(std::move(e));
  return appendGitConfigEnv(std::move(env), entries);
}

std::vector<std::string> oneShotCommandGitEnvironment() {
  std::vector<std::string> env = stripSensitiveGitEnv(processEnvironment());
  setGitEnvEntry(env, "BUILDKIT_PROGRESS", "plain");
  // Neither the pager, the prompt setting nor the shared-repository entries are added here.
  std::vector<gitConfigEntry> entries;
  if (auto auth = gitHTTPAuthEntries()) entries = std::move(*auth);
  return appendGitConfigEnv(std::move(env), entries);
}

}  // namespace tolvane
