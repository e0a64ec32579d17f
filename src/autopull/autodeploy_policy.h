// A project's auto-deploy policy (mode and custom command lines) as stored
// on its record, and the checks a submitted policy must pass: the size and
// shape of the script, the shell operators it may use, the commands that
// would destroy Docker volume data, and the terminal rights of the account
// whose name the custom commands run under.
//
// Everything here is a pure function of its arguments and the global
// terminal command rules, which are fixed after start-up; any thread may
// call it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "store/user.h"

namespace tolvane {

// Limits of a custom deployment script: raw bytes (counted before the
// script is split, line breaks and blank lines included) and command lines.
inline constexpr std::size_t kAutoDeployMaxScriptBytes = 1024;
inline constexpr std::size_t kAutoDeployMaxCommandLines = 20;

// The effective policy of a project.
struct AutoDeployPolicy {
  bool enabled = false;
  std::string mode;  // "auto", "compose" or "custom"
  std::vector<std::string> commands;
};

// The mode trimmed and lower-cased, blank read as "auto" and "script" as
// "custom". Other values come back as they are (callers decide).
std::string normalizeAutoDeployMode(std::string_view mode);

// The project's flag, its stored mode normalised (an unknown one reads as
// "auto") and the lines of its script. Never fails.
AutoDeployPolicy autoDeployPolicy(const ProjectRecord& project);

// The command lines of a script: CR LF read as LF, split at LF, each piece
// trimmed, empty ones dropped, order kept.
std::vector<std::string> splitAutoDeployCommands(std::string_view script);

// The verdict on a whole script.
struct AutoDeployCommandCheck {
  // The split lines as entered; empty on every error but the missing
  // confirmation.
  std::vector<std::string> commands;
  // Some clause removes files ("rm") or takes a Compose project down.
  bool disruptive = false;
  std::optional<base::Error> error;
};

// Checks `script` for `user`, stopping at the first refusal: "custom
// commands may use at most 1024 bytes", "custom mode allows at most 20
// command lines", then per line N "custom command N uses an unsupported
// shell operator" (NUL, a lone CR, ; | ` < > $( ${), "custom command N is
// invalid", "custom command N would delete Docker volume data; remove
// -v/--volumes or volume rm/prune", "custom command N is not allowed: <why>"
// (wrapping the refusal of validateAutoDeployLineForUser), and last
// "confirm the disruptive custom commands before saving" when a disruptive
// script is not `confirmed` (the lines and the mark then come back too).
AutoDeployCommandCheck validateAutoDeployCommands(std::string_view script, bool confirmed, const User& user);

// The form in which `line` runs for `user`: what the project terminal policy
// admits (unchanged for Full access, re-quoted otherwise); failing that, for
// Terminal Write without a personal allow list, a chain of build-tool
// commands (go/cargo build|test; bun, npm, make, pnpm, yarn, composer;
// php artisan; python, python3, .venv/bin/python -m pip|compileall) that no
// deny rule (the personal list, else the global one) matches, each word
// single-quoted and the clauses joined by " && ". Refusals: "custom rebuilds
// require Terminal Write or Full access", "command is not permitted by this
// user's terminal rules", "invalid command".
base::Result<std::string> validateAutoDeployLineForUser(std::string_view line, const User& user);

// Whether the tokenised command deletes Docker volume data: "docker compose
// down" (or "docker-compose down") with "-v" or "--volumes", or "docker
// volume rm|prune"; a leading sudo is looked through as a project sudo
// would run it (a sudo it refuses answers false).
bool autoDeployDeletesDockerVolumes(std::span<const std::string> words);

// The policy an administrators' project request carries.
struct AutoDeployAdminPolicy {
  // False when the request carried no `auto_deploy`: the stored policy then
  // stays as it is and the other members mean nothing.
  bool Present = false;
  bool AutoDeploy = false;
  std::string Mode;  // "auto", "compose" or "custom"
  std::vector<std::string> Commands;
};

// Without `autoDeploy` nothing is checked and `Present` is false. Otherwise
// the mode is normalised and an unknown one refused ("auto-deploy mode must
// be auto, compose, or custom"); the script is checked as for a built-in
// administrator with full terminal access, confirmation given (so only the
// size, line, operator, tokenising and volume rules bite); an enabled custom
// mode without a command fails with "custom mode requires at least one
// command".
base::Result<AutoDeployAdminPolicy> validateAutoDeployAdminRequest(const std::optional<bool>& autoDeploy,
                                                                   std::string_view mode, std::string_view script);

}  // namespace tolvane
