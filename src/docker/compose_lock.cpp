/*
 * Answers three questions for a Compose run: which file a user's path means, whether that user may
 * run the operation, and whether the project is free. The busy keys are the one piece of state
 * shared between calls; they live in a process-wide set behind a mutex. Authorisation starts a
 * docker process only for "up" by a user with Docker read access, and otherwise decides from the
 * user's record and project permissions.
 */
#include "docker/compose_lock.h"

#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "access/project_access.h"
#include "access/user_snapshot.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

// A key present in the set is held. No owner is stored, so a caller must release only what its own
// acquire returned true for.
struct ComposeBusyKeys {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};

// composeBusyKeys: lives as long as the process.
ComposeBusyKeys& composeBusyKeys() {
  // Never deleted, so a thread that still releases a key during process exit finds the mutex and
  // the set alive.
  static auto* busy = new ComposeBusyKeys;
  return *busy;
}

constexpr auto kDownProbeTimeout = std::chrono::seconds(10);

// Empty when getcwd fails, also for a directory too long for the buffer; resolveComposeFile turns
// that into a refusal.
std::string workingDirectory() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

bool tryAcquireComposeLock(const std::string& key) {
  auto& busy = composeBusyKeys();
  std::lock_guard lock(busy.mu);
  // insert reports false in second when the key was already there, so testing and taking are one
  // step under the mutex.
  return busy.keys.insert(key).second;
}

void releaseComposeLock(const std::string& key) {
  auto& busy = composeBusyKeys();
  std::lock_guard lock(busy.mu);
  busy.keys.erase(key);
}

base::Result<bool> composeProjectIsDown(const base::Context& ctx, std::string_view composeFile) {
  auto [probeCtx, cancel] = base::withTimeout(ctx, kDownProbeTimeout);
  base::Defer release(cancel);
  base::exec::Command cmd;
  cmd.path = "docker";
  cmd.args = {"compose", "-f", std::string(composeFile), "ps", "-q"};
  // The probe reads a project user's Compose file, which Compose
  // interpolates from the environment.
  cmd.env = stripSensitiveGitEnv(processEnvironment());
  base::exec::RunOptions options;
  // Docker's error text lands in the output, where the failure message below can quote it.
  options.combinedOutput = true;
  options.pipeWait = std::chrono::seconds(3);
  auto ran = base::exec::run(probeCtx, cmd, options);
  std::optional<base::Error> failure;
  std::string output;
  // A probe can fail without a result or return a result that carries an error. Both end in
  // failure, so empty output from a failed run is never taken for a project that is down.
  if (!ran) {
    failure = std::move(ran.error());
  } else {
    output = std::string(base::text::trimSpace(ran->output));
    failure = std::move(ran->error);
  }
  if (failure) {
    return base::fail(base::Error::wrap(
        "unable to verify whether the project is down: " + (output.empty() ? failure->message() : output), *failure));
  }
  return output.empty();
}

base::Result<void> authorizeDockerProjectOperation(const base::Context& ctx, std::string_view username,
                                                   std::string_view projectPath, std::string_view operation,
                                                   std::string_view composeFile) {
  auto user = getUser(username);
  if (!user) return base::fail("user not found");
  // Comes before the project lookup, so an administrator needs no project that contains the path.
  if (base::text::equalFold(user->Role, "admin")) return {};
  auto project = projectForContainedPath(username, projectPath);
  if (!project || project->permissions.DockerAccess == "none") {
    return base::fail("Docker access is not enabled for this project");
  }
  if (project->permissions.DockerAccess == "write") return {};
  // Reached only with Docker access other than "none" and "write", so it narrows read access: "ps"
  // is refused here although the next rule would allow it.
  if (userTerminalAccess(*user) == "read" && operation != "status" && operation != "logs" &&
      operation != "validate") {
    return base::fail("Terminal Read does not permit Docker changes");
  }
  if (operation == "ps" || operation == "status") return {};
  if (operation == "up") {
    if (composeFile.empty()) return base::fail("Docker read access requires a Compose project before running up");
    auto down = composeProjectIsDown(ctx, composeFile);
    if (!down) return base::fail(std::move(down.error()));
    if (!*down) return base::fail("Docker read access can only run compose up while the project is down");
    return {};
  }
  return base::fail("Docker read access only allows docker ps and compose up while the project is down");
}

base::Result<std::string> resolveComposeFile(std::string_view username, std::string_view path) {
  std::string_view trimmed = base::text::trimSpace(path);
  if (trimmed.empty()) return base::fail("compose file path is required");
  std::string absolute(trimmed);
  if (!base::path::isAbs(absolute)) {
    const std::string cwd = workingDirectory();
    if (cwd.empty()) return base::fail("invalid compose file path");
    absolute = base::path::join({cwd, absolute});
  }
  // Resolves ".." before the containment test: /srv/app/down/../compose.yml is compared as
  // /srv/app/compose.yml.
  absolute = base::path::clean(absolute);

  auto user = getUser(username);
  if (!user) return base::fail("unknown user");
  for (const auto& repo : user->Repositories) {
    const std::string resolved = resolveRepositoryRootPath(repo);
    if (base::text::trimSpace(resolved).empty()) continue;
    const std::string root = base::path::clean(resolved);
    auto rel = base::path::rel(root, absolute);
    // For root /srv/app, /srv/app-old/compose.yml gives "../app-old/compose.yml" and is skipped,
    // where a plain prefix comparison would accept it.
    if (!rel || *rel == ".." || rel->starts_with("../")) continue;
    // lstat describes a link itself instead of its target. The first root that contains the path
    // decides, and later ones are not tried.
    auto info = base::fsx::lstat(absolute);
    if (!info) return base::fail("compose file not found");
    if (info->isSymlink()) return base::fail("compose file must not be a symlink");
    if (!info->isRegular()) return base::fail("compose file must be a regular file");
    return absolute;
  }
  return base::fail("compose file is outside your allowed project paths");
}

}  // namespace tolvane
