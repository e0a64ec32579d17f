// What a deployment knows about the commit it deploys: the files changed
// since the previous deployment, the dependency groups they touch, and
// whether package.json declares a build. The detected build plan that uses
// them (`runDetectedBuild`) is a method of `gitAutoPullEngine`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

// The most paths a deployment keeps of its change listing.
inline constexpr std::size_t kAutoDeployMaxChangedFiles = 2000;

// The paths changed between `previous` and `commit` in the repository at
// `root` ("git diff --name-only --diff-filter=ACDMRT <previous> <commit>
// --"), or every file of `commit` ("git ls-tree -r --name-only <commit>")
// when `previous` is blank. Git runs as the scope's acting user (the
// sandbox confines it). Lines are trimmed, blank and repeated ones skipped,
// the first 2000 in git's order kept, then sorted by bytes. Either value
// beginning with "-" is refused before git runs. Failures: "compare
// deployment commits: <the first line of git's output, else its error, or
// the refusal>".
base::Result<std::vector<std::string>> collectAutoDeployChanges(const base::Context& ctx, std::string_view root,
                                                                std::string_view previous, std::string_view commit);

// The dependency groups the paths touch, each path counted in the first
// group that matches ("Composer dependencies", "Node.js dependencies",
// "Python dependencies", "Go modules", "Rust crates", "Container
// definition"), distinct and sorted by bytes.
std::vector<std::string> dependencyChanges(const std::vector<std::string>& paths);

// Whether `root`/package.json is a JSON object whose optional "scripts"
// object (text values only) has a non-blank "build". Unreadable or
// malformed: false.
bool packageJSONHasBuild(std::string_view root);

}  // namespace tolvane
