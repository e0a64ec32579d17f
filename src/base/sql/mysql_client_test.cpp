#include "base/sql/mysql_client.h"

#include <gtest/gtest.h>

#include "base/dl/shared_library.h"

namespace tolvane::base::sql::internal {
namespace {

// The client the build found must offer every entry point the engine calls
// (a table naming a macro or a missing function would only show at the
// first MySQL connection, and not at all where no MariaDB server is at hand),
// and a client that cannot be loaded must be refused with a message saying so.
TEST(MySQLClientLibrary, LoadsTheBuiltClientAndRefusesOthers) {
  struct Case {
    std::string soname;
    std::string wantError;  // the start of the message; empty: loads
  };
  const Case cases[] = {
      {mysqlClientSoname(), ""},
      {"libtolvane-missing.so.3", "cannot load libtolvane-missing.so.3: "},
      {"libz.so.1", "libz.so.1 has no mysql_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto r = probeMySQLClient(c.soname);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isOrWraps(dl::errLibraryUnavailable));
    EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
  }
}

}  // namespace
}  // namespace tolvane::base::sql::internal
