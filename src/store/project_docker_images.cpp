#include "store/project_docker_images.h"

#include "base/crypto/crypto.h"
#include "store/user_store.h"

namespace tolvane {

std::string projectDockerRootKey(std::string_view projectRootPath) {
  return base::crypto::sha256Hex(projectRootPath);
}

base::Result<void> ensureProjectDockerImagesTable(const base::Context& ctx, const SQLUserStore& store) {
  // Unlike the other SQLite tables, the time column is declared TIMESTAMP
  // here too; existing databases have it that way.
  std::string_view statement =
      store.isMySQL()
          ? "CREATE TABLE IF NOT EXISTS project_docker_images ("
            "root_key VARCHAR(64) NOT NULL, "
            "image_id VARCHAR(128) NOT NULL, "
            "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
            "PRIMARY KEY (root_key, image_id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"
          : "CREATE TABLE IF NOT EXISTS project_docker_images ("
            "root_key TEXT NOT NULL, "
            "image_id TEXT NOT NULL, "
            "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
            "PRIMARY KEY (root_key, image_id))";
  auto r = store.db->exec(ctx, statement);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

base::Result<void> forgetProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath) {
  auto r = store.db->exec(ctx, "DELETE FROM project_docker_images WHERE root_key = ?",
                          projectDockerRootKey(projectRootPath));
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

}  // namespace tolvane
