/*
 * Judges whether the configured credentials fit a repository's remote, and turns git's
 * authentication failures into coded errors. gitRemoteAuthPreflight picks the remote, reads its
 * URL and passes scheme and host to gitRemoteAuthVerdict; it reads local configuration and does
 * not contact the remote. classifyCredentialFailure works the other way, from the output of a
 * failed command, and runs the preflight to name the host or the cause. If that preflight fails,
 * the result is a less specific error, not a lost one.
 */
#include "git/git_remote_auth.h"

#include <fmt/core.h>

#include "access/user_snapshot.h"
#include "base/text/strings.h"
#include "git/git_common.h"
#include "git/git_credentials.h"
#include "git/git_exec.h"

namespace tolvane {
namespace {

namespace text = base::text;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Keeps the messages readable when the URL yielded no host.
std::string_view orDash(std::string_view host) { return host.empty() ? std::string_view("-") : host; }

}  // namespace

// Prefers origin wherever it is listed, else takes the first name: "backup, origin" gives origin,
// "backup, fork" gives backup.
base::Result<std::string> primaryGitRemote(const base::Context& ctx, std::string_view dir) {
  auto r = runGitCommand(ctx, dir, {"remote"});
  if (!r.ok()) return base::fail(r.failureText());
  std::string first;
  for (std::string_view line : text::split(r.output, "\n")) {
    line = text::trimSpace(line);
    if (line.empty()) continue;
    if (line == "origin") return std::string(line);
    if (first.empty()) first = line;
  }
  if (first.empty()) return base::fail("repository has no configured remote");
  // Every caller hands the name to git as an argument ("fetch --prune
  // <remote>"): a name like "--upload-pack=..." would run as an option.
  if (auto guard = rejectFlagArg("remote", first); !guard) return base::fail(std::move(guard.error()));
  return first;
}

bool isGitAuthRejected(std::string_view output) {
  // The output is lowered once, so the phrases below must be written in lower case to match.
  const std::string lower = text::toLower(output);
  // The last pair is tested in two halves because the repository's name stands between "permission
  // to" and "denied".
  return contains(lower, "authentication failed for") || contains(lower, "http basic: access denied") ||
         contains(lower, "returned error: 401") || contains(lower, "returned error: 403") ||
         contains(lower, "invalid username or password") ||
         (contains(lower, "remote: permission to") && contains(lower, "denied"));
}

base::Error gitAuthRejectedError(std::string_view host, std::string_view output) {
  // Without a known host the error names the configured one, since that is where the credentials
  // belong.
  std::string named = host.empty() ? gitConfiguredHost() : std::string(host);
  std::map<std::string, base::json::Value> details;
  details.emplace("host", named);
  if (const std::string_view trimmed = text::trimSpace(output); !trimmed.empty()) {
    details.emplace("original_error", redactGitSecrets(trimmed));
  }
  std::string message = fmt::format(
      "{} rejected the deployment's Git credentials: the token is expired or revoked, or it has no access to this "
      "repository. Ask an administrator to update TOLVANE_GIT_PASSWORD.",
      named);
  return makeGitFlowError("GIT_AUTH_REJECTED", std::move(message), std::move(details));
}

// An empty Code means no objection was found, not that a login has been tried. Configured and
// HostMatches are set before the first return, so they are filled in for every scheme.
GitRemoteAuthInfo gitRemoteAuthVerdict(std::string_view scheme, std::string_view host, bool sandboxed) {
  GitRemoteAuthInfo info;
  auto pair = gitHTTPCloneCredentials();
  // Credentials that cannot be read count as not configured.
  info.Configured = pair && pair->configured;
  const std::string configuredHost = gitConfiguredHost();
  // An empty host is excluded explicitly, so it cannot match even if the configured host were
  // empty as well.
  info.HostMatches = !host.empty() && host == configuredHost;
  if (scheme.empty()) return info;
  // These schemes do not use the HTTP credentials, so outside the sandbox there is nothing to
  // object to.
  if (scheme == "ssh" || scheme == "git") {
    if (sandboxed) {
      info.Code = "GIT_AUTH_UNSUPPORTED";
      info.Message =
          "SSH remotes are not available in the project sandbox (no keys are exposed there); use an HTTPS remote "
          "with a token";
    }
    return info;
  }
  if (scheme == "local") return info;
  // Missing credentials are reported before a host mismatch: changing the host setting would not
  // help while there is nothing to send.
  if (!info.Configured) {
    info.Code = "GIT_AUTH_MISSING";
    info.Message = fmt::format(
        "TOLVANE_GIT_USERNAME/TOLVANE_GIT_PASSWORD are not configured; a private remote on {} will fail to "
        "authenticate (public remotes work)",
        orDash(host));
    return info;
  }
  if (info.HostMatches) {
    info.Via = sandboxed ? "proxy" : "direct";
    return info;
  }
  // Example: with TOLVANE_GIT_HOST=a.example and a remote on b.example, the message suggests
  // setting it to b.example.
  info.Code = "GIT_AUTH_MISMATCH";
  info.Message = fmt::format(
      "credentials are scoped to TOLVANE_GIT_HOST={} but this remote is on {}; set TOLVANE_GIT_HOST={} if that "
      "remote needs them",
      configuredHost, orDash(host), orDash(host));
  return info;
}

GitRemoteAuthPreflightResult gitRemoteAuthPreflight(const base::Context& ctx, std::string_view dir,
                                                    std::string_view username) {
  GitRemoteAuthPreflightResult out;
  auto name = primaryGitRemote(ctx, dir);
  if (!name) {
    out.error = std::move(name.error());
    return out;
  }
  out.state.Name = std::move(*name);
  auto url = runGitCommand(ctx, dir, {"config", "--get", "remote." + out.state.Name + ".url"});
  if (!url.ok()) {
    // The remote's name is already in state at this point, so a caller sees which remote had no
    // readable URL.
    out.error = std::move(*url.error);
    return out;
  }
  auto [scheme, host] = classifyGitRemoteURL(url.output);
  out.state.Scheme = std::move(scheme);
  out.state.Host = std::move(host);
  bool sandboxed = false;
  if (auto user = getUser(username); user != nullptr) sandboxed = !text::equalFold(user->Role, "admin");
  out.state.Auth = gitRemoteAuthVerdict(out.state.Scheme, out.state.Host, sandboxed);
  return out;
}

std::optional<base::Error> classifyCredentialFailure(const base::Context& ctx, std::string_view dir,
                                                     std::string_view username, std::string_view output) {
  // A rejection means the host refused the login; a prompt failure means git wanted credentials
  // and could not ask for them. They need different advice, so each has its own path.
  if (isGitAuthRejected(output)) {
    auto preflight = gitRemoteAuthPreflight(ctx, dir, username);
    return gitAuthRejectedError(preflight.error ? std::string_view() : std::string_view(preflight.state.Host), output);
  }
  // None leaves the caller with its own error for the step.
  if (!isGitCredentialPromptFailure(output)) return std::nullopt;
  const std::string trimmed(text::trimSpace(output));
  auto preflight = gitRemoteAuthPreflight(ctx, dir, username);
  // With no objection from the preflight, there is no better cause to name than the prompt failure
  // itself.
  if (preflight.error || preflight.state.Auth.Code.empty()) {
    return makeGitFlowError("GIT_AUTH_MISSING", redactGitSecrets(credentialPromptFailureMessage(trimmed)));
  }
  std::map<std::string, base::json::Value> details;
  details.emplace("remote", gitDetailValue(preflight.state));
  details.emplace("original_error", redactGitSecrets(trimmed));
  // Reuses the verdict's code and message, so a failed command reports the same problem as the
  // preflight, GIT_AUTH_MISMATCH for instance.
  return makeGitFlowError(preflight.state.Auth.Code, preflight.state.Auth.Message, std::move(details));
}

}  // namespace tolvane
