/*
 * Cleans one project assignment into a fresh copy and checks it after trimming, so a URL or name
 * made only of blanks is refused as empty, and the caller's config stays as given.
 */
#include "store/repository_config.h"

#include "base/text/strings.h"

namespace tolvane {

base::Result<RepositoryConfig> validateRepositoryConfig(const RepositoryConfig& config) {
  using base::text::trimSpace;
  RepositoryConfig out;
  out.GitRepo = trimSpace(config.GitRepo);
  out.DefaultBranch = trimSpace(config.DefaultBranch);
  out.ProjectRootPath = trimSpace(config.ProjectRootPath);
  out.ProjectName = trimSpace(config.ProjectName);
  if (out.GitRepo.empty()) return base::fail("repository URL is required");
  if (out.ProjectName.empty()) return base::fail("project name is required");
  return out;
}

}  // namespace tolvane
