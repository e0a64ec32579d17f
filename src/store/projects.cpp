// The registered projects: reads, the administrators' changes, the
// single-purpose updates of the git engine, the Compose supervisor and the
// auto-pull engine, and deletion.
#include <string>

#include "base/json/json.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "store/project_docker_images.h"
#include "store/schema_internal.h"

namespace tolvane {

namespace sql = base::sql;
using base::Context;
using base::Error;
using base::Result;
using store_internal::scanCount;

namespace store_internal {

// The prefix goes before every column name: "p." gives "p.id, p.git_repo" and so on, while an
// empty one gives bare names for a query on one table. The order is a contract with scanProject,
// which reads by position, so a column added here needs its read at the same place there. COALESCE
// turns a NULL address list into empty text, which the decoder takes as no addresses.
std::string projectColumns(std::string_view p) {
  return fmt::format(
      "{0}id, {0}git_repo, {0}default_branch, {0}active_branch, {0}project_root_path, {0}project_name, "
      "{0}compose_auto_start, {0}auto_pull, {0}auto_pull_enabled_by, {0}auto_deploy, {0}auto_deploy_mode, "
      "{0}auto_deploy_script, COALESCE({0}auto_deploy_notify_emails, ''), {0}auto_deploy_last_commit",
      p);
}

// Reads the fourteen columns of projectColumns starting at index i, so a query may select other
// columns first. With i = 2 the id is read at 2 and the last commit at 15.
Result<ProjectRecord> scanProject(const sql::Row& row, size_t i) {
  ProjectRecord p;
  std::string notify;
  Result<void> r;
  auto next = [&](auto& out) {
    // After the first failure the remaining reads do nothing, so that error is the one returned
    // and a single check after the list is enough.
    if (!r) return;
    using T = std::remove_reference_t<decltype(out)>;
    Result<T> v;
    // The member's type picks the accessor: int64_t and bool have their own, and everything else
    // is read as text.
    if constexpr (std::is_same_v<T, int64_t>) {
      v = row.int64(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      v = row.boolean(i);
    } else {
      v = row.text(i);
    }
    ++i;
    if (!v) {
      r = base::fail(std::move(v.error()));
      return;
    }
    out = std::move(*v);
  };
  next(p.ID);
  next(p.GitRepo);
  next(p.DefaultBranch);
  next(p.ActiveBranch);
  next(p.ProjectRootPath);
  next(p.ProjectName);
  next(p.ComposeAutoStart);
  next(p.AutoPull);
  next(p.AutoPullEnabledBy);
  next(p.AutoDeploy);
  next(p.AutoDeployMode);
  next(p.AutoDeployScript);
  // Goes to a local first, because the column holds JSON text and not the list itself.
  next(notify);
  next(p.AutoDeployLastCommit);
  if (!r) return base::fail(std::move(r.error()));
  // Bad JSON does not fail the row: the decoder logs it and the project simply reads as having no
  // addresses.
  p.AutoDeployNotifyEmails = decodeProjectNotifyEmails(notify);
  return p;
}

}  // namespace store_internal

namespace {

// After an update by id that changed no row: the row may exist and already
// hold the values (MySQL counts it as unchanged), or be missing.
template <class Runner>
Result<void> requireProjectRow(const Context& ctx, Runner& runner, const Result<sql::ExecResult>& updated,
                               int64_t id) {
  // Takes the failed result as well, so callers can pass on what exec returned without checking it
  // first.
  if (!updated) return base::fail(updated.error());
  if (updated->rowsAffected > 0) return {};
  // Runs on the same database or transaction as the update, so inside a transaction it sees that
  // transaction's own state.
  auto n = scanCount(runner.queryRow(ctx, "SELECT COUNT(*) FROM projects WHERE id = ?", id));
  if (!n) return base::fail(std::move(n.error()));
  if (*n == 0) return base::fail(storeNotFoundError());
  return {};
}

// Cuts only the ends; spaces inside the text stay.
std::string trimmed(std::string_view s) { return std::string(base::text::trimSpace(s)); }

// The branch appears twice in the column list, and both callers bind DefaultBranch to both places,
// so a new project starts on its default branch. The automation columns are left to the table's
// defaults.
constexpr std::string_view kInsertProject =
    "INSERT INTO projects (project_name, git_repo, default_branch, active_branch, project_root_path) VALUES (?, ?, "
    "?, ?, ?)";

}  // namespace

std::optional<std::vector<std::string>> decodeProjectNotifyEmails(std::string_view stored) {
  // Has to come before decoding, since empty text is not valid JSON and would be logged as an
  // error.
  if (base::text::trimSpace(stored).empty()) return std::nullopt;
  // The optional target lets JSON null decode to "no list" instead of failing.
  std::optional<std::vector<std::string>> emails;
  if (auto r = base::json::decode(stored, emails); !r) {
    base::log::printf("project notification emails are invalid JSON: {}", r.error().message());
    return std::nullopt;
  }
  // An empty list means no addresses, as the absent one does.
  if (emails && emails->empty()) emails.reset();
  return emails;
}

Result<std::vector<ProjectRecord>> SQLUserStore::ListProjects(const Context& ctx) const {
  // Built once, on the first call, and reused afterwards.
  static const std::string query =
      "SELECT " + store_internal::projectColumns("") + " FROM projects ORDER BY project_name";
  auto rows = db->query(ctx, query);
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<ProjectRecord> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto p = store_internal::scanProject(row, 0);
    // A row that cannot be read fails the whole listing; no partial list is returned.
    if (!p) return base::fail(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<ProjectRecord> SQLUserStore::GetProject(const Context& ctx, int64_t id) const {
  static const std::string query = "SELECT " + store_internal::projectColumns("") + " FROM projects WHERE id = ?";
  auto row = db->queryRow(ctx, query, id);
  if (!row) {
    // Only the absence of a row becomes the store's not-found error. Other database errors go back
    // unchanged.
    if (row.error().isOrWraps(sql::errNoRows)) return base::fail(storeNotFoundError());
    return base::fail(std::move(row.error()));
  }
  return store_internal::scanProject(*row, 0);
}

Result<int64_t> SQLUserStore::CreateProject(const Context& ctx, const RepositoryConfig& project) const {
  auto r = db->exec(ctx, kInsertProject, project.ProjectName, project.GitRepo, project.DefaultBranch,
                    project.DefaultBranch, project.ProjectRootPath);
  // Statements that write project_name pass their errors through normalizeStoreError; those that
  // leave the name alone return them as they are.
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return r->lastInsertId;
}

Result<void> SQLUserStore::UpdateProject(const Context& ctx, int64_t id, const RepositoryConfig& project) const {
  // The active branch is not in this list on purpose of the contract: it changes only through
  // UpdateProjectActiveBranch, so editing the default branch does not switch what is checked out
  // in the record.
  auto r = db->exec(ctx,
                    "UPDATE projects SET project_name = ?, git_repo = ?, default_branch = ?, project_root_path = ?, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    project.ProjectName, project.GitRepo, project.DefaultBranch, project.ProjectRootPath, id);
  // Must come before requireProjectRow, which would hand the error back without normalising it.
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return requireProjectRow(ctx, *db, r, id);
}

Result<bool> SQLUserStore::UpdateProjectActiveBranch(const Context& ctx, std::string_view rootPath,
                                                     std::string_view branch) const {
  auto r = db->exec(ctx,
                    "UPDATE projects SET active_branch = ?, updated_at = CURRENT_TIMESTAMP WHERE project_root_path = ?",
                    branch, rootPath);
  if (!r) return base::fail(std::move(r.error()));
  // Tells whether a row was counted as changed. Where the database does not count a row that
  // already holds the values, false does not prove that the project is missing.
  return r->rowsAffected > 0;
}

Result<void> SQLUserStore::UpdateProjectComposeAutoStart(const Context& ctx, int64_t id, bool enabled) const {
  auto r = db->exec(ctx, "UPDATE projects SET compose_auto_start = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    enabled, id);
  return requireProjectRow(ctx, *db, r, id);
}

Result<void> SQLUserStore::UpdateProjectAutoPull(const Context& ctx, int64_t id, bool enabled,
                                                 std::string_view username) const {
  // The name is kept only while auto-pull is on. Switching it off stores empty text whatever the
  // caller passes.
  auto r = db->exec(ctx,
                    "UPDATE projects SET auto_pull = ?, auto_pull_enabled_by = ?, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?",
                    enabled, enabled ? trimmed(username) : std::string(), id);
  return requireProjectRow(ctx, *db, r, id);
}

Result<void> SQLUserStore::UpdateProjectAutoPullSetup(const Context& ctx, int64_t id, std::string_view username,
                                                      bool autoDeploy, std::string_view mode,
                                                      std::string_view script) const {
  // The update and the check for the row share one transaction, and a missing project returns
  // before the commit.
  auto tx = db->begin(ctx);
  if (!tx) return base::fail(std::move(tx.error()));
  // Auto-pull is always switched on here. The empty text bound for the addresses reads back as no
  // addresses.
  auto r = tx->exec(ctx,
                    "UPDATE projects SET auto_pull = ?, auto_pull_enabled_by = ?, auto_deploy = ?, "
                    "auto_deploy_mode = ?, auto_deploy_script = ?, auto_deploy_notify_emails = ?, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    true, trimmed(username), autoDeploy, trimmed(mode), trimmed(script), "", id);
  if (auto found = requireProjectRow(ctx, *tx, r, id); !found) return found;
  return tx->commit();
}

Result<void> SQLUserStore::UpdateProjectAutoDeploy(const Context& ctx, int64_t id, bool autoDeploy,
                                                   std::string_view mode, std::string_view script,
                                                   const std::optional<std::vector<std::string>>& notifyEmails) const {
  // The list is stored as JSON: an absent one becomes "null" and an empty one "[]". Mode and
  // script are trimmed, so " ./deploy.sh " is stored as "./deploy.sh".
  auto r = db->exec(ctx,
                    "UPDATE projects SET auto_deploy = ?, auto_deploy_mode = ?, auto_deploy_script = ?, "
                    "auto_deploy_notify_emails = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    autoDeploy, trimmed(mode), trimmed(script), base::json::encode(notifyEmails), id);
  return requireProjectRow(ctx, *db, r, id);
}

Result<void> SQLUserStore::UpdateProjectAutoDeployLastCommit(const Context& ctx, int64_t id,
                                                             std::string_view commit) const {
  // Trimming also removes a line break at the end: " 0123abcd\n" is stored as "0123abcd".
  auto r = db->exec(ctx,
                    "UPDATE projects SET auto_deploy_last_commit = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                    trimmed(commit), id);
  return requireProjectRow(ctx, *db, r, id);
}

Result<void> SQLUserStore::DeleteProject(const Context& ctx, int64_t id) const {
  // Missing or unreadable, the root path only decides whether images are
  // forgotten afterwards.
  std::string rootPath;
  // Has to run before the delete, because afterwards the row that holds the path is gone.
  if (auto row = db->queryRow(ctx, "SELECT project_root_path FROM projects WHERE id = ?", id)) {
    if (auto p = row->text(0)) rootPath = std::move(*p);
  }
  auto r = db->exec(ctx, "DELETE FROM projects WHERE id = ?", id);
  if (!r) return base::fail(std::move(r.error()));
  // A delete has no "unchanged" case, so zero rows already means the project is missing and no
  // extra count is needed.
  if (r->rowsAffected == 0) return base::fail(storeNotFoundError());
  if (!rootPath.empty()) {
    // By now the project row has been deleted, so an error from here concerns only the image
    // records and does not mean the project is still there.
    if (auto forgot = forgetProjectDockerImages(ctx, *this, rootPath); !forgot) {
      return base::fail(Error::wrapPrefix("forget project docker images", std::move(forgot.error())));
    }
  }
  return {};
}

// Looks the project up by name inside the caller's transaction and returns the id of the row it
// updated or inserted. The caller commits.
Result<int64_t> upsertProjectTx(const Context& ctx, sql::Tx& tx, const RepositoryConfig& project) {
  auto row = tx.queryRow(ctx, "SELECT id FROM projects WHERE project_name = ?", project.ProjectName);
  if (!row) {
    // Only "no rows" leads to the insert. Any other error stops here, so a failed lookup is never
    // taken for a new project.
    if (!row.error().isOrWraps(sql::errNoRows)) return base::fail(std::move(row.error()));
    auto inserted = tx.exec(ctx, kInsertProject, project.ProjectName, project.GitRepo, project.DefaultBranch,
                            project.DefaultBranch, project.ProjectRootPath);
    if (!inserted) return base::fail(normalizeStoreError(std::move(inserted.error())));
    return inserted->lastInsertId;
  }
  auto id = row->int64(0);
  if (!id) return base::fail(std::move(id.error()));
  // Leaves out the name and the active branch, so an existing project keeps its stored spelling
  // and its current branch.
  auto updated = tx.exec(ctx,
                         "UPDATE projects SET git_repo = ?, default_branch = ?, project_root_path = ?, updated_at = "
                         "CURRENT_TIMESTAMP WHERE id = ?",
                         project.GitRepo, project.DefaultBranch, project.ProjectRootPath, *id);
  // The number of changed rows is not checked: the id was just read in this transaction, and zero
  // can simply mean that the values were the same.
  if (!updated) return base::fail(std::move(updated.error()));
  return *id;
}

}  // namespace tolvane
