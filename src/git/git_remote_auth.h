// Whether a repository's remote can authenticate with the deployment
// credential: the verdict shown with the repository state, and the coded
// errors that replace git's raw output when a remote refused or could not be
// asked for credentials. Also names the repository's primary remote, the one
// every fetch, pull and push of the console talks to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace tolvane {

// The credential verdict for one remote.
struct GitRemoteAuthInfo {
  bool Configured = false;   // user name and password are both set
  bool HostMatches = false;  // the remote's host is the configured host
  std::string Via;           // "direct" or "proxy"; set only for an HTTP(S) remote on the configured host
  std::string Code;          // GIT_AUTH_MISSING, GIT_AUTH_MISMATCH or GIT_AUTH_UNSUPPORTED
  std::string Message;       // the explanation belonging to Code
};

// The primary remote of a repository with its verdict.
struct GitRemoteState {
  std::string Name;
  std::string Scheme;  // "https", "http", "ssh", "git", "local" or ""
  std::string Host;    // without port, lower case
  GitRemoteAuthInfo Auth;
};

// The remote the console fetches from, pulls from and pushes to: "origin"
// wherever git lists it, else the first remote listed. Fails with git's
// output when `git remote` fails, with "repository has no configured remote"
// when there is none, and with "remote must not start with '-'" for a name
// git would read as an option (a crafted .git/config can hold one).
base::Result<std::string> primaryGitRemote(const base::Context& ctx, std::string_view dir);

// True when git's output shows that the remote refused the credential
// (authentication failed, HTTP 401/403, "permission to ... denied", ...).
bool isGitAuthRejected(std::string_view output);

// GIT_AUTH_REJECTED naming `host` (the configured host when empty), with
// details `host` and, when there was output, `original_error` with the
// credential masked.
base::Error gitAuthRejectedError(std::string_view host, std::string_view output);

// The verdict for a remote of `scheme` on `host`; `sandboxed` for a user
// whose git would go through the project sandbox. Reads the live credential
// settings (one lock per setting).
GitRemoteAuthInfo gitRemoteAuthVerdict(std::string_view scheme, std::string_view host, bool sandboxed);

// The primary remote, its URL's scheme and host, and the verdict for
// `username` (sandboxed: in the user snapshot with a role other than "admin"
// in any letter case). Fails when there is no usable remote (empty state)
// or its URL cannot be read (state holding the name only). Never contacts
// the remote.
struct GitRemoteAuthPreflightResult {
  GitRemoteState state;
  std::optional<base::Error> error;
};
GitRemoteAuthPreflightResult gitRemoteAuthPreflight(const base::Context& ctx, std::string_view dir,
                                                    std::string_view username);

// The coded credential error behind a failed git run's `output`, or none
// when the output shows no credential problem: GIT_AUTH_REJECTED for a
// refused credential; for a prompt git could not show, the verdict's
// GIT_AUTH_MISSING / MISMATCH / UNSUPPORTED with the remote and the output,
// or GIT_AUTH_MISSING with the prompt explanation when the verdict has no
// code.
std::optional<base::Error> classifyCredentialFailure(const base::Context& ctx, std::string_view dir,
                                                     std::string_view username, std::string_view output);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::GitRemoteAuthInfo> {
  using T = tolvane::GitRemoteAuthInfo;
  static constexpr auto list = std::make_tuple(
      field("configured", &T::Configured), field("host_matches", &T::HostMatches), field("via", &T::Via, omitEmpty),
      field("code", &T::Code, omitEmpty), field("message", &T::Message, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitRemoteState> {
  using T = tolvane::GitRemoteState;
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("scheme", &T::Scheme),
                                               field("host", &T::Host, omitEmpty), field("auth", &T::Auth));
};
