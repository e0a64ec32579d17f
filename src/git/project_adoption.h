// Adoption of git work trees that already sit under the managed root (a
// repository cloned by hand, or left from an earlier installation): each one
// no project knows yet is registered as a project assigned to nobody.
// Adoption never changes a repository and never touches existing projects.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/records.h"

namespace tolvane {

class SQLUserStore;

// Registers every work tree found under `root` whose directory no project
// reaches yet (compared by `canonicalDiscoveredProjectPath`), in ascending
// path order, under a name no project uses ignoring case. Returns the number
// created. Fails with "user database is not initialized" without a store,
// with the discovery's error, or with "adopt Git project "<dir>": <cause>"
// on a store failure (projects created before it stay). Start-up calls it
// once with a 120 s context.
base::Result<int> autoAdoptExistingGitProjects(const base::Context& ctx, const SQLUserStore& store,
                                               const std::string& root);

// The work trees below `root`, sorted by root path: a missing root gives
// none; a root that is not a directory fails with "TOLVANE_ROOT_PATH is not
// a directory". The walk never follows links, never enters a work tree (so
// nested repositories stay unseen) nor a directory named .git, .next, build,
// dist, node_modules or vendor. Unreadable directories and work trees
// without a usable origin are logged and skipped; an ended context fails.
base::Result<std::vector<RepositoryConfig>> discoverExistingGitProjects(const base::Context& ctx,
                                                                        std::string_view root);

// One work tree as a project: the origin's URL without user information, the
// remote's default branch (else the current one, else "main"), the cleaned
// directory as root path and its last element as name. Fails with
// "remote.origin.url is not configured" or the URL's refusal.
base::Result<RepositoryConfig> discoverGitProject(const base::Context& ctx, std::string_view dir);

// The URL to store: an http(s) URL loses its user name and password
// ("origin URL is invalid" when it does not parse or has no host); other
// forms stay. The result must pass `validateGitURL`.
base::Result<std::string> sanitizeDiscoveredGitURL(std::string_view url);

// The identity of a project directory: absolute, links resolved, cleaned;
// as much of that as works (the cleaned input at worst). Two spellings of
// one directory compare equal.
std::string canonicalDiscoveredProjectPath(std::string_view path);

// The trimmed `name` (or "Imported Project" when blank), else "<name> (2)",
// "<name> (3)", ...: the first whose lower-case form is not in `taken`.
std::string nextDiscoveredProjectName(std::string_view name, const std::set<std::string, std::less<>>& taken);

}  // namespace tolvane
