/*
 * Works out the commit identity from the environment and turns it into git config entries or a
 * start-up log line. Both consumers call configuredGitCommitIdentity afresh, so nothing is cached
 * here. They tell apart an error, an identity with `configured` false, and a complete one.
 */
#include "git/git_identity.h"

#include "base/log.h"
#include "base/text/quote.h"
#include "server/env.h"

namespace tolvane {

base::Result<GitCommitIdentity> configuredGitCommitIdentity() {
  GitCommitIdentity id;
  id.name = appEnv("TOLVANE_GIT_AUTHOR_NAME");
  if (id.name.empty()) id.name = appEnv("TOLVANE_GIT_USERNAME");
  id.email = appEnv("TOLVANE_GIT_AUTHOR_EMAIL");
  // With only TOLVANE_ADMIN_EMAIL set, no name is known, so the address stays empty and the result
  // is "not configured" rather than an error.
  if (id.email.empty() && !id.name.empty()) id.email = appEnv("TOLVANE_ADMIN_EMAIL");
  if (id.name.empty() && id.email.empty()) return id;
  if (id.name.empty())
    return base::fail("TOLVANE_GIT_AUTHOR_NAME is required when TOLVANE_GIT_AUTHOR_EMAIL is configured");
  if (id.email.empty()) {
    return base::fail(
        "Git author email is missing; set TOLVANE_GIT_AUTHOR_EMAIL (TOLVANE_ADMIN_EMAIL is the fallback)");
  }
  // The explicit length 3 keeps the leading NUL in the set; a plain literal would end there and
  // match nothing.
  if (id.name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::fail("TOLVANE_GIT_AUTHOR_NAME contains a forbidden control character");
  }
  if (!validGitAuthorEmail(id.email)) {
    return base::fail(fmt::format("Git author email {} is invalid", base::text::quote(id.email)));
  }
  // Set last, so the early return for an empty identity leaves it false.
  id.configured = true;
  return id;
}

bool validGitAuthorEmail(std::string_view address) {
  const size_t at = address.find('@');
  // Turns away "name" (no "@"), "@host" (at is 0) and "name@" (at + 1 equals the size).
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  return address.find_first_of(std::string_view("\0\r\n\t <>\"", 8)) == std::string_view::npos;
}

std::vector<gitConfigEntry> gitCommitIdentityEntries() {
  auto id = configuredGitCommitIdentity();
  if (!id || !id->configured) return {};
  return {{"user.name", id->name}, {"user.email", id->email}};
}

void logGitCommitIdentity() {
  auto id = configuredGitCommitIdentity();
  if (!id) {
    base::log::printf("startup: WARNING Git commit identity configuration is incomplete: {}", id.error().message());
  } else if (id->configured) {
    base::log::printf("startup: Git commit identity {} <{}> available through per-command config", id->name, id->email);
  } else {
    base::log::print(
        "startup: Git commit identity not configured at app level; automated commits require repository or user Git "
        "config");
  }
}

}  // namespace tolvane
