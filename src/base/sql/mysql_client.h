// The MariaDB client library behind the MySQL engine. It is not linked: the
// engine opens it by its soname on the first connection (see
// mysql_conn.cpp), so a console on SQLite never loads it. Not for use
// outside src/base/sql.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::base::sql::internal {

// The soname the engine opens the client by: the one of the library it was
// built against ("libmariadb.so.3").
const std::string& mysqlClientSoname();

// Opens the client library by `soname` and takes every entry point the engine
// calls, without initialising the library or keeping the entry points: the
// check the engine's own loader makes before its first connection. Refuses
// (dl::errLibraryUnavailable) with `cannot load <soname>: <the loader's
// reason>` or `<soname> has no <entry point>`; the engine fails every
// connection with that same error when its own load fails.
Result<void> probeMySQLClient(const std::string& soname);

}  // namespace tolvane::base::sql::internal
