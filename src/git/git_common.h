// What every git feature shares: the coded failure (`gitFlowError`), its
// translation into the reply envelope and an HTTP status, and the guards on
// user-given remote URLs and option-like arguments.
#pragma once

#include <fmt/core.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "server/api_response.h"

namespace tolvane {

// A git failure with a code for clients. Carried as the detail of an
// `base::Error` whose message is exactly `Message`; find it again with
// `findGitFlowError`, also through errors that wrap it.
struct gitFlowError : base::ErrorDetail {
  // "GIT_..." in upper case, or "git_sync_blocked" / "git_sync_preflight_failed".
  std::string Code;
  std::string Message;
  // Extra facts for the client (conflicted files, lock files, ...); may be empty.
  std::map<std::string, base::json::Value> Details;
};

// A record as a JSON value, for the details of a `gitFlowError`.
template <class T>
base::json::Value gitDetailValue(const T& record) {
  auto parsed = base::json::parse(base::json::encode(record));
  return parsed ? std::move(*parsed) : base::json::Value();
}

// An error carrying a `gitFlowError` with these fields.
base::Error makeGitFlowError(std::string code, std::string message,
                             std::map<std::string, base::json::Value> details = {});

// `makeGitFlowError` with a formatted message and no details.
template <class... Args>
base::Error gitFlowErrorf(std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return makeGitFlowError(std::move(code), fmt::format(format, std::forward<Args>(args)...));
}

// The first `gitFlowError` in the error's chain, or nullptr.
const gitFlowError* findGitFlowError(const base::Error& err);

// The failure reply: `success` false, empty `message`, `error` the error's
// text, and from a `gitFlowError` in the chain its `code` and (when not
// empty) its `details`. Sets no status.
APIResponse apiErrorResponse(const base::Error& err);

// 409 for GIT_BUSY, GIT_INDEX_LOCKED, GIT_NO_OPERATION, GIT_MERGE_CONFLICT,
// GIT_WORKTREE_NOT_CLEAN and GIT_OPERATION_IN_PROGRESS; 400 for
// GIT_INVALID_REQUEST; 200 for every other code and for none.
int gitFailureStatus(std::string_view code);

// The status for the code of the `gitFlowError` in the error's chain (200
// when there is none).
int gitFailureStatus(const base::Error& err);

// Writes the status for the error's code, then `apiErrorResponse(err)` with
// `data` (pre-encoded JSON; empty: none). The caller sets "Content-Type:
// application/json" first. `Writer` is the HTTP response writer (anything
// with writeHeader(int) and write(bytes)).
template <class Writer>
void writeGitFailure(Writer& w, const base::Error& err, std::string data = {}) {
  APIResponse reply = apiErrorResponse(err);
  reply.data = std::move(data);
  w.writeHeader(gitFailureStatus(err));
  writeJSON(w, reply);
}

// "CODE: message" for an error carrying a `gitFlowError`, else its text.
// The detail of failure events.
std::string errorDetail(const base::Error& err);

// Accepts the remote URLs the console works with: http(s):// with a host and
// without user information, git://, ssh://, and the short user@host:path
// form exactly (a user and a host, no "/" before the ":", no "::", so no
// local path or remote helper passes for it). Refuses empty and "-"-led
// URLs and the command-running transports (ext::, ext:, remote-ext::,
// remote-fd::). The URL is trimmed first.
base::Result<> validateGitURL(std::string_view url);

// Refuses a value that is blank ("<label> is required") or begins with "-"
// after trimming ("<label> must not start with '-'"), so that it can never
// be read as an option. The caller keeps using its own, untrimmed value.
base::Result<> rejectFlagArg(std::string_view label, std::string_view value);

// The directory name a clone of `url` gets when none is given: the last
// slash-separated element after one trailing ".git" (and trailing slashes)
// is dropped, so ".../team/app.git" and ".../team/app/" give "app". A URL
// whose last element is empty, "." or ".." is refused, since joining it to a
// parent would name the parent itself or the directory above it.
base::Result<std::string> ExtractRepoName(std::string_view url);

}  // namespace tolvane
