/*
 * Keeps daemons in the daemons table and reads them back. Both reads select the same column list
 * and build their result in scanDaemon, so the list and the scan have to change together. The
 * argument list is stored as JSON text, encoded on write and decoded on read. Update and delete
 * pass their result to requireRowAffected with the id, so that a statement that ran without an SQL
 * error is still checked for having met a row.
 */
#include "daemons/daemon_store.h"

#include <fmt/core.h>

#include "scheduler/scheduler_store.h"
#include "server/store_errors.h"

namespace tolvane {

namespace sql = base::sql;
namespace json = base::json;
using base::Context;
using base::Result;

namespace {

// The one place the column order of every daemon SELECT is fixed.
constexpr std::string_view kDaemonColumns =
    "id, name, description, unit_name, source_type, target_kind, executable_path, arguments_json, "
    "working_directory, managed, created_by, created_at, updated_at";

// No arguments are stored as null, the encoding of a missing list.
std::string encodeArguments(const std::vector<std::string>& args) {
  // This is the JSON text of four characters, not an SQL NULL.
  return args.empty() ? std::string("null") : json::encode(args);
}

}  // namespace

Result<Daemon> scanDaemon(const sql::Row& row) {
  Daemon d;
  std::optional<std::string> arguments;
  int64_t managed = 0;
  // Filled by position, so the order must be that of kDaemonColumns. The arguments go into an
  // optional so that an SQL NULL can be read too.
  if (auto r = row.scan(d.ID, d.Name, d.Description, d.UnitName, d.SourceType, d.TargetKind, d.ExecutablePath,
                        arguments, d.WorkingDirectory, managed, d.CreatedBy, d.CreatedAt, d.UpdatedAt);
      !r) {
    return base::fail(std::move(r.error()));
  }
  d.Managed = managed != 0;
  // NULL and empty text both leave the list empty; text that does not decode fails the whole row.
  if (arguments && !arguments->empty()) {
    if (auto decoded = json::decode(*arguments, d.Arguments); !decoded) return base::fail(std::move(decoded.error()));
  }
  return d;
}

Result<int64_t> CreateDaemon(const Context& ctx, const SQLUserStore& store, const Daemon& d) {
  // Id and both times are not in the column list, so whatever d holds there is ignored; the new id
  // comes from the insert.
  auto r = store.db->exec(ctx,
                          "INSERT INTO daemons (name, description, unit_name, source_type, target_kind, "
                          "executable_path, arguments_json, working_directory, managed, created_by) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          d.Name, d.Description, d.UnitName, d.SourceType, d.TargetKind, d.ExecutablePath,
                          encodeArguments(d.Arguments), d.WorkingDirectory, d.Managed, d.CreatedBy);
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return r->lastInsertId;
}

Result<Daemon> GetDaemon(const Context& ctx, const SQLUserStore& store, int64_t id) {
  auto row = store.db->queryRow(ctx, fmt::format("SELECT {} FROM daemons WHERE id = ?", kDaemonColumns), id);
  if (!row) {
    // Only the missing row is turned into the store's not-found error; other failures pass up as
    // they are.
    if (row.error().isOrWraps(sql::errNoRows)) return base::fail(storeNotFoundError());
    return base::fail(std::move(row.error()));
  }
  return scanDaemon(*row);
}

Result<std::vector<Daemon>> ListDaemons(const Context& ctx, const SQLUserStore& store) {
  // The id settles the order of daemons with equal names, so the list comes out the same each
  // time.
  auto rows = store.db->query(ctx, fmt::format("SELECT {} FROM daemons ORDER BY name ASC, id ASC", kDaemonColumns));
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<Daemon> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto d = scanDaemon(row);
    // One unreadable row fails the whole list; no partial list is returned.
    if (!d) return base::fail(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// The row is chosen by the id parameter and d.ID is not used. Creator and creation time keep their
// stored values, and the database sets updated_at.
Result<void> UpdateDaemon(const Context& ctx, const SQLUserStore& store, int64_t id, const Daemon& d) {
  auto r = store.db->exec(ctx,
                          "UPDATE daemons SET name = ?, description = ?, unit_name = ?, source_type = ?, "
                          "target_kind = ?, executable_path = ?, arguments_json = ?, working_directory = ?, "
                          "managed = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          d.Name, d.Description, d.UnitName, d.SourceType, d.TargetKind, d.ExecutablePath,
                          encodeArguments(d.Arguments), d.WorkingDirectory, d.Managed, id);
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return requireRowAffected(ctx, store, *r, "daemons", id);
}

// Removes the row only; a process that is still supervised has to be stopped by the caller
// beforehand.
Result<void> DeleteDaemon(const Context& ctx, const SQLUserStore& store, int64_t id) {
  auto r = store.db->exec(ctx, "DELETE FROM daemons WHERE id = ?", id);
  if (!r) return base::fail(std::move(r.error()));
  return requireRowAffected(ctx, store, *r, "daemons", id);
}

}  // namespace tolvane
