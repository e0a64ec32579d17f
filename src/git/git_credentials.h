// The deployment credential for git remotes over HTTPS: one user name and
// password (an access token) offered to exactly one host. Values come from
// the environment and, while the console runs, from the service and legacy
// environment files, so an edited token takes effect at the next git
// command without a restart. One process-wide lock guards the start-up
// snapshot of those files and their cached readings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "git/git_config_entry.h"

namespace tolvane {

// The host the credential goes to when TOLVANE_GIT_HOST is not set.
inline constexpr std::string_view kDefaultGitHost = "github.com";

// Records the credential values of the service environment file and the
// legacy environment file as the baseline against which later edits are
// recognised. Called once, right after the dotenv files are loaded (and again
// by tests that change the files' baseline). Never fails.
void snapshotGitCredentialFiles();

// The live value of one of TOLVANE_GIT_USERNAME, TOLVANE_GIT_PASSWORD and
// TOLVANE_GIT_HOST (the legacy "QUENDRILL_" twin counts, the current name
// first): a value changed in a credential file since the snapshot wins,
// removal included, unless the process environment holds a value that did
// not come from that file. Empty when unset. Takes the credential lock once.
std::optional<std::string> gitCredentialSetting(std::string_view name);

// TOLVANE_GIT_HOST, live, trimmed and lower-cased; kDefaultGitHost when empty.
std::string gitConfiguredHost();

// The credential pair as every reader sees it: the user name trimmed, the
// password unchanged.
struct GitCredentialPair {
  std::string username;
  std::string password;
  bool configured = false;  // both set; both empty means "not configured"
};

// Fails with "TOLVANE_GIT_USERNAME and TOLVANE_GIT_PASSWORD must be set
// together" when exactly one of them is set.
base::Result<GitCredentialPair> gitHTTPCloneCredentials();

// A credential resolved for one host.
struct gitCredential {
  std::string host;  // the configured host, lower case
  std::string username;
  std::string password;
  std::string source = "environment";

  // One entry: "http.https://<host>/.extraHeader" = "Authorization: Basic
  // <base64(user:password)>". Git sends it only to https:// URLs of that
  // host (and its default port), never over plain HTTP.
  std::vector<gitConfigEntry> configEntries() const;
};

// The credential when it is configured and `host` (trimmed) is the
// configured host, ignoring case; empty for any other host or when not
// configured. The half-set pair is an error.
base::Result<std::optional<gitCredential>> resolveGitCredential(std::string_view host);

// The authorization header entries for the configured host: none when the
// credential is not configured; the half-set pair is an error.
base::Result<std::vector<gitConfigEntry>> gitHTTPAuthEntries();

// True when git's output shows that it wanted a user name or password and
// could not ask for one.
bool isGitCredentialPromptFailure(std::string_view output);

// The text with the password and the Base64 form of "user:password" replaced
// by "***" when the credential is configured; unchanged otherwise. Apply it
// to every text that is stored, mailed, logged or returned.
std::string redactGitSecrets(std::string_view text);

// The scheme (lower case) and host (lower case, without port or brackets)
// of a remote: "https", "http", "ssh" or "git" for URLs, "ssh" for the short
// user@host:path form, "local" with no host for paths and file:// URLs, and
// empty for an empty or unreadable URL.
std::pair<std::string, std::string> classifyGitRemoteURL(std::string_view url);

}  // namespace tolvane
