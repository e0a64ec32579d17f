#include "git/project_adoption.h"

namespace tolvane {

// STUB(git): adoption arrives with the git engine; until then no
// repository is adopted.
base::Result<int> autoAdoptExistingGitProjects(const base::Context&, const SQLUserStore&, const std::string&) { return 0; }

}  // namespace tolvane
