// The author and committer identity of the console's own commits, handed to
// every git command as configuration rather than written to any file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/git_config_entry.h"

namespace tolvane {

// The identity as configured; name and email are set when `configured`.
struct GitCommitIdentity {
  std::string name;
  std::string email;
  bool configured = false;  // false: nothing set, no error
};

// TOLVANE_GIT_AUTHOR_NAME (fallback TOLVANE_GIT_USERNAME) and
// TOLVANE_GIT_AUTHOR_EMAIL (fallback TOLVANE_ADMIN_EMAIL, only when a name is
// known). Fails when only one half is known, when the name holds NUL, CR or
// LF, or when the address fails `validGitAuthorEmail`.
base::Result<GitCommitIdentity> configuredGitCommitIdentity();

// Exactly one "@" with text on both sides, and none of NUL, CR, LF, tab,
// space, "<", ">" or a double quote.
bool validGitAuthorEmail(std::string_view address);

// "user.name" and "user.email" when the identity is configured; nothing when
// it is not or is in error.
std::vector<gitConfigEntry> gitCommitIdentityEntries();

// The start-up line on the identity (configured, not configured, or a
// WARNING naming what is wrong). Never fails.
void logGitCommitIdentity();

}  // namespace tolvane
