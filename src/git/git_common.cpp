#include "git/git_common.h"

#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/remote_url.h"

namespace tolvane {

using base::Error;
namespace text = base::text;

Error makeGitFlowError(std::string code, std::string message, std::map<std::string, base::json::Value> details) {
  auto flow = std::make_shared<gitFlowError>();
  flow->Code = std::move(code);
  flow->Message = std::move(message);
  flow->Details = std::move(details);
  std::string text = flow->Message;
  return Error(std::move(text)).withDetail(std::move(flow));
}

const gitFlowError* findGitFlowError(const Error& err) { return err.findDetail<gitFlowError>(); }

APIResponse apiErrorResponse(const Error& err) {
  APIResponse r;
  r.success = false;
  r.error = err.message();
  if (const gitFlowError* flow = findGitFlowError(err)) {
    r.code = flow->Code;
    if (!flow->Details.empty()) r.details = base::json::encode(flow->Details);
  }
  return r;
}

int gitFailureStatus(std::string_view code) {
  if (code == "GIT_BUSY" || code == "GIT_INDEX_LOCKED" || code == "GIT_NO_OPERATION" || code == "GIT_MERGE_CONFLICT" ||
      code == "GIT_WORKTREE_NOT_CLEAN" || code == "GIT_OPERATION_IN_PROGRESS") {
    return 409;
  }
  if (code == "GIT_INVALID_REQUEST") return 400;
  return 200;
}

int gitFailureStatus(const Error& err) {
  const gitFlowError* flow = findGitFlowError(err);
  return gitFailureStatus(flow != nullptr ? std::string_view(flow->Code) : std::string_view());
}

std::string errorDetail(const Error& err) {
  if (const gitFlowError* flow = findGitFlowError(err)) return flow->Code + ": " + flow->Message;
  return err.message();
}

namespace {

// user@host:path as git reads it: a non-empty user and host before the
// first ":", no "/" before it (git takes such a text for a local path, as
// in "/srv/a@b:c") and no "::" anywhere (git hands "<helper>::<address>" to
// a remote helper, as in "fd::x@y:z").
bool isShortSSHForm(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return false;
  if (url.find("::") != std::string_view::npos) return false;
  const std::string_view userHost = url.substr(0, colon);
  if (userHost.find('/') != std::string_view::npos) return false;
  const size_t at = userHost.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < userHost.size();
}

}  // namespace

base::Result<> validateGitURL(std::string_view raw) {
  const std::string_view url = text::trimSpace(raw);
  if (url.empty()) return base::fail("git URL is required");
  if (url.front() == '-') return base::fail("git URL must not start with '-'");
  const std::string lower = text::toLower(url);
  for (std::string_view transport : {"ext::", "ext:", "remote-ext::", "remote-fd::"}) {
    if (lower.starts_with(transport))
      return base::fail(fmt::format("git URL scheme {} is not allowed", text::quote(transport)));
  }
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    auto parsed = parseRemoteURL(url);
    if (!parsed || parsed->host.empty()) return base::fail("git URL is invalid");
    if (parsed->hasUser) return base::fail("git URL must not contain credentials; configure Git credentials in .env");
    return {};
  }
  if (lower.starts_with("git://") || lower.starts_with("ssh://")) return {};
  if (isShortSSHForm(url)) return {};
  return base::fail("git URL must be http(s)://, git://, ssh://, or git@host:path");
}

base::Result<> rejectFlagArg(std::string_view label, std::string_view value) {
  const std::string_view v = text::trimSpace(value);
  if (v.empty()) return base::fail(fmt::format("{} is required", label));
  if (v.front() == '-') return base::fail(fmt::format("{} must not start with '-'", label));
  return {};
}

base::Result<std::string> ExtractRepoName(std::string_view url) {
  std::string_view rest = url;
  if (rest.size() > 3 && rest.ends_with(".git")) rest.remove_suffix(4);
  std::string name = base::path::base(rest);
  if (name == "." || name == ".." || name == "/" || name.empty()) {
    return base::fail(fmt::format("git URL {} does not name a repository directory", text::quote(url)));
  }
  return name;
}

}  // namespace tolvane
