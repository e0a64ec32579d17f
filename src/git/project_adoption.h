// Adoption of git repositories that already sit under the managed root.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

class SQLUserStore;

// Registers every git clone found under `root` that no project records yet,
// as an unassigned project; the number of projects added.
base::Result<int> autoAdoptExistingGitProjects(const base::Context& ctx, const SQLUserStore& store,
                                               const std::string& root);

}  // namespace tolvane
