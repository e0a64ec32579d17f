// Who may run what where: the admission of a terminal command before it
// reaches a runner. An enabled administrator runs any command, unsandboxed,
// in a directory he may reach, after the git sync guard for pulls and
// pushes. Everyone else may only run a shell line inside an assigned
// project, judged by the command policy and wrapped into the project
// terminal sandbox, which this build does not have: every such request ends
// in a refusal. Also the environment of administrators' commands and the
// sudo password feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/ws_message.h"
#include "store/user.h"
#include "terminal/terminal_request.h"

namespace tolvane {

// The refusal message: "error" with `message`, the current time and the
// error flag.
WSMessage terminalRefusal(std::string message);

// Admits `request` for `username`: records the user's operations
// generation, resolves the working directory, then either marks an enabled
// administrator's request (role exactly "admin") and runs the git sync
// preflight, or takes a non-administrator through the policy and the
// sandbox. Returns the request as prepared and the refusal, if any.
// Refusals: "Project path is not allowed for this user", "User access is
// unavailable", "Use the project terminal command interface" (anything but
// "/bin/bash" "-lc" LINE), "Working directory is outside an assigned
// project", the policy's texts, the sandbox's text, and the preflight's.
std::pair<TerminalRequest, std::optional<WSMessage>> prepareTerminalRequest(std::string_view username,
                                                                            TerminalRequest request);

// For a request that pulls or pushes: refuses without a working directory
// ("git_sync_preflight_failed"), when the repository status cannot be
// refreshed within 30 s ("git_sync_preflight_failed"), or when the guard
// blocks it ("git_sync_blocked" with the change status); each with
// `git_intent`. None when it may run.
std::optional<WSMessage> terminalGitSyncPreflight(const TerminalRequest& request);

// The directory a request may run in: the resolved root of the user's
// assigned project that `requested` names, else the existing directory it
// names inside the user's file-browser scope. None for "" and anything else.
std::optional<std::string> resolveTerminalWorkDir(std::string_view username, std::string_view requested);

// The project identifier of the user's first assignment whose resolved root
// is `directory` or lies above it ("/r/app" contains "/r/app/x", not
// "/r/app2"). None for "" or when no assignment matches.
std::optional<int64_t> projectIDForWorkDir(std::string_view directory, const User& user);

// The environment of administrators' commands: the console's own without its
// settings and secrets, builds and git set up for a terminal
// (BUILDKIT_PROGRESS=plain, GIT_PAGER=cat, GIT_TERMINAL_PROMPT=0), and the
// git credential and shared-repository configuration.
std::vector<std::string> adminTerminalCommandEnv();

// For "sudo" while SUDO_PASSWORD is set and not empty: "-S", "-p", "" before
// `args`, and the password and a line feed as standard input. Otherwise
// `args` unchanged and no input. The password is never logged or shown.
std::pair<std::vector<std::string>, std::optional<std::string>> sudoPasswordStdin(std::string_view name,
                                                                                  std::vector<std::string> args);

}  // namespace tolvane
