// The store's record of which Docker images belong to which project root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Records `imageIDs` for a project root, one statement per ID in order;
// an ID already recorded keeps its row (and its first time). Stops at the
// first failure: "record project image: <cause>"; rows written before stay.
base::Result<void> recordProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath,
                                             const std::vector<std::string>& imageIDs);

// The image IDs recorded for a project root under exactly this spelling, in
// the order the database gives them.
base::Result<std::vector<std::string>> projectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                                           std::string_view projectRootPath);

// Forgets every image recorded for a project root; no error when none was.
base::Result<void> forgetProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath);

}  // namespace tolvane
