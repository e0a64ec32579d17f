// The store's record of which Docker images belong to which project root.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvane {

class SQLUserStore;

// The key of a project root in that record: the lower-case hex SHA-256 of
// the path text exactly as given (not trimmed, not cleaned).
std::string projectDockerRootKey(std::string_view projectRootPath);

// Creates the `project_docker_images` table when it is missing, in the
// store's dialect; the statement's error comes back unchanged.
base::Result<void> ensureProjectDockerImagesTable(const base::Context& ctx, const SQLUserStore& store);

// Forgets every image recorded for a project root; no error when none was.
base::Result<void> forgetProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath);

}  // namespace tolvane
