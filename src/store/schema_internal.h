// Pieces shared by the store's own files; not for use outside src/store.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/user_store.h"

namespace tolvane::store_internal {

// "mysql" or "sqlite": the dialect the store's statements take.
inline std::string_view dialectName(const SQLUserStore& store) { return store.isMySQL() ? "mysql" : "sqlite"; }

// The creating statements of the store's dialect, in order, stopping at the
// first failure ("migrate <dialect> user database: ...").
base::Result<void> createTables(const base::Context& ctx, const SQLUserStore& store);

// The ordered steps that bring an older schema forward, stopping at the
// first failure with that step's message.
base::Result<void> migrateSchema(const base::Context& ctx, const SQLUserStore& store);

// The value written to a one-time flag in the metadata table: the current
// time in the store's text layout for times.
std::string metadataTimestamp();

// An integer from a single-row count query.
base::Result<int64_t> scanCount(base::Result<base::sql::Row> row);

// The project columns in record order, notification text made non-null;
// `prefix` qualifies them ("p." in a join).
std::string projectColumns(std::string_view prefix);
inline constexpr size_t kProjectColumnCount = 14;
// Reads the project columns starting at column `first`.
base::Result<ProjectRecord> scanProject(const base::sql::Row& row, size_t first);

}  // namespace tolvane::store_internal
