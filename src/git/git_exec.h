// Every git program the console starts on its own behalf: the child's
// environment (the console's settings and secrets removed, prompts and
// editors off, configuration injected through numbered environment
// variables, never a file), the command line, the default time limit, the
// run log line and the translation of git's failure output into advice.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec/exec.h"
#include "git/git_config_entry.h"
#include "server/runtime_identity.h"
#include "terminal/command_log.h"

namespace tolvane {

// The console's own environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

// True for "SUDO_PASSWORD" and every name beginning with "TOLVANE_" or
// "QUENDRILL_" (the name is the text before the first "="; exact case).
bool isSensitiveGitEnv(std::string_view entry);

// The entries that are not sensitive, in their order.
std::vector<std::string> stripSensitiveGitEnv(std::vector<std::string> env);

// Removes every entry for `name` and appends "name=value".
void setGitEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Injects the entries as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n, numbered
// after an inherited positive GIT_CONFIG_COUNT (whose pairs stay), and
// rewrites GIT_CONFIG_COUNT once, last. No entries: `env` unchanged.
std::vector<std::string> appendGitConfigEnv(std::vector<std::string> env, std::span<const gitConfigEntry> entries);

// Switches off every way git (and ssh under it) could ask for a password:
// GIT_TERMINAL_PROMPT=0, an empty GIT_ASKPASS (which also keeps git from
// core.askPass and SSH_ASKPASS) and SSH_ASKPASS_REQUIRE=never.
void disableGitPrompts(std::vector<std::string>& env);

// "safe.directory" = the absolute, cleaned dir, and a second entry for its
// ".git" when that is a real directory (not a link). An empty dir: none.
std::vector<gitConfigEntry> safeDirectoryEntries(std::string_view dir);

// Restricts git to the network transports the console speaks: https, http,
// ssh and git. GIT_ALLOW_PROTOCOL lists exactly those four (it overrides
// every configuration, a repository's own "protocol.file.allow=always"
// included), the configuration entries say the same (protocol.allow=never,
// protocol.<name>.allow=always for the four), and GIT_PROTOCOL_FROM_USER=0.
// So neither a URL nor a repository's configuration can reach the local
// file transport, "ext::" or "fd::" commands, or any other remote helper.
std::vector<std::string> restrictGitTransports(std::vector<std::string> env);

// "core.sharedRepository" with the sharing value of the file-mode policy in
// force (currentFilePolicy), or no entry for the private policy.
std::vector<gitConfigEntry> gitSharedRepositoryEntries();

// The environment of a git child working on `dir`, built afresh each time
// (so a rotated credential applies to the next command): the process
// environment without sensitive entries; prompts off (`disableGitPrompts`);
// the network transports only (`restrictGitTransports`);
// GIT_MERGE_AUTOEDIT=no and GIT_EDITOR=true so no editor opens;
// then the safe directories, the commit identity, the authorization header
// for the configured HTTPS host (left out when the credential is half set)
// and the shared-repository mode as configuration entries.
std::vector<std::string> gitEnvironment(std::string_view dir);

// The wait for a git child's output streams after it ended or was killed.
inline constexpr std::chrono::seconds kGitPipeWait{3};

// A git command ready to start: killed as soon as `ctx` ends, its output
// streams abandoned kGitPipeWait later.
struct PreparedGitCommand {
  base::Context ctx;
  base::exec::Command command;
  // Set when the command must not start (a confined user's git where no
  // sandbox can confine it): `run` returns it as a command that never ran.
  // Whoever starts `command` another way must check it first.
  std::optional<base::Error> startFailure;

  // Runs it to its end with `options` (pipe wait and kill mode are set here).
  base::Result<base::exec::RunResult> run(base::exec::RunOptions options = {}) const;
};

// The project sandbox's say over a git command for the acting user that
// `ctx` carries: none when the caller builds an ordinary command, else the
// confined command (or one that fails to start). The sandbox lies above the
// git engine, so the wiring installs it at start-up.
using ScopedGitCommandFunc = std::optional<PreparedGitCommand> (*)(const base::Context& ctx, std::string_view dir,
                                                                   const std::vector<std::string>& args);
void setScopedGitCommandFunc(ScopedGitCommandFunc func);

// The command for `args` in `dir`: first the sandbox's answer when `ctx`
// carries an acting user; otherwise "git" with "-C dir" in front of `args`
// when dir is not empty, the environment of `gitEnvironment(dir)` and the
// console's working directory. Until the sandbox's function is installed,
// a command for an acting user fails to start rather than run unconfined.
PreparedGitCommand gitCommand(const base::Context& ctx, std::string_view dir, std::vector<std::string> args);

// One run's raw outcome.
struct GitRawRun {
  std::string output;           // combined output, as written
  std::optional<int> exitCode;  // set once the process ran (-1 after a signal)
  std::optional<base::Error> error;
};

// Runs once for combined output. When it failed on the object database's
// permissions (and the runtime identity is known), repairs the database and
// runs once more if anything was repaired.
GitRawRun runGitCombinedOutputWithPermissionRepair(const base::Context& ctx, std::string_view dir,
                                                   const std::vector<std::string>& args);

// Brings the entries under dir/.git in line with the identity and file-mode
// policy and describes each change. This build changes nothing: the list is
// always empty; an unreadable entry stops the walk with its error.
base::Result<std::vector<std::string>> repairGitObjectDatabase(std::string_view dir, const runtimeIdentity& identity);

// The outcome of `runGitCommand`.
struct GitRunResult {
  std::string output;  // combined output, trimmed
  int exitCode = 0;    // 0 when the process never ran
  std::chrono::nanoseconds duration{};
  bool timedOut = false;
  std::optional<base::Error> error;     // with a translated text
  std::optional<base::Error> runError;  // the untranslated run error, when there was one

  bool ok() const { return !error.has_value(); }
  // What a failed run is reported with: git's own output, else the
  // untranslated run error's text, else the translated one's ("" when none).
  std::string failureText() const {
    if (!output.empty()) return output;
    if (runError) return runError->message();
    return error ? error->message() : std::string();
  }
};

// The standard way to run git: bounded by TOLVANE_COMMAND_TIMEOUT when `ctx`
// has no deadline of its own (an own deadline is never extended), logged
// with `logCommand`, failures translated by `gitCommandError`, and an ended
// context always reported as "git <args> timed out".
GitRunResult runGitCommand(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args);

// The failure text an operator can act on: wrong owner, missing commit
// identity, unwritable object database, a credential prompt, a lock, or
// "git <args> failed: <output or run error>". Credentials are masked.
base::Error gitCommandError(std::span<const std::string> args, std::string_view output, int exitCode,
                            std::chrono::nanoseconds duration, bool timedOut, const base::Error* runError);

// Explains a credential prompt git could not show: the configured host does
// not match the remote's, or no credential is configured.
std::string credentialPromptFailureMessage(std::string_view detail);

// "author identity unknown" / "unable to auto-detect email address".
bool isMissingGitAuthorIdentity(std::string_view output);
// "insufficient permission for adding an object", or "permission denied"
// together with ".git/objects".
bool isGitObjectPermissionFailure(std::string_view output);
// A lock file git could not create because it exists.
bool isGitLockFailure(std::string_view output);

}  // namespace tolvane
