/*
 * Stores which Docker image IDs belong to a project root, one row per pair. Recording, reading and
 * forgetting all turn the path into a key through the same hash, so they meet only when given the
 * same path text. The table has to be created before the other calls can work. MySQL and SQLite
 * differ only in the table definition and in how an insert skips duplicates.
 */
#include "store/project_docker_images.h"

#include "base/crypto/crypto.h"
#include "store/user_store.h"

namespace tolvane {

// A SHA-256 in hex is 64 characters whatever the length of the path, which is what the VARCHAR(64)
// key column holds. "/srv/a" and "/srv/a/" get different keys.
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
  // IF NOT EXISTS lets this run again on a database that already has the table. The two-column
  // primary key allows one image under several roots, but only once under each.
  auto r = store.db->exec(ctx, statement);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

base::Result<void> recordProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath,
                                             const std::vector<std::string>& imageIDs) {
  // The duplicate check is the primary key itself, so no lookup is needed before inserting.
  const std::string_view statement =
      store.isMySQL() ? "INSERT IGNORE INTO project_docker_images (root_key, image_id) VALUES (?, ?)"
                      : "INSERT OR IGNORE INTO project_docker_images (root_key, image_id) VALUES (?, ?)";
  const std::string key = projectDockerRootKey(projectRootPath);
  for (const std::string& id : imageIDs) {
    // No transaction is opened here, so each insert stands alone. An empty list runs no statement
    // and succeeds.
    auto r = store.db->exec(ctx, statement, key, id);
    if (!r) return base::fail(base::Error::wrap("record project image: " + r.error().message(), std::move(r.error())));
  }
  return {};
}

base::Result<std::vector<std::string>> projectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                                           std::string_view projectRootPath) {
  auto rows = store.db->query(ctx, "SELECT image_id FROM project_docker_images WHERE root_key = ?",
                              projectDockerRootKey(projectRootPath));
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    // One unreadable row fails the whole call instead of returning a shortened list. A root
    // without rows gives an empty vector.
    if (auto s = row.scan(id); !s) return base::fail(std::move(s.error()));
    out.push_back(std::move(id));
  }
  return out;
}

base::Result<void> forgetProjectDockerImages(const base::Context& ctx, const SQLUserStore& store,
                                             std::string_view projectRootPath) {
  auto r = store.db->exec(ctx, "DELETE FROM project_docker_images WHERE root_key = ?",
                          projectDockerRootKey(projectRootPath));
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

}  // namespace tolvane
