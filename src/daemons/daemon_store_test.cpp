/*
 * Runs the daemon store's create, read, list, update and delete against a real database, once for
 * each driver the suite is instantiated with. DaemonStoreTest builds on the shared store fixture,
 * which supplies the context, the store and the raw SQL helpers text and exec. Rows go in through
 * create; the tests then read them back through the store, or look at and damage the stored
 * columns directly. The list test counts rows, so it needs a daemons table that is empty at its
 * start.
 */
#include "daemons/daemon_store.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "server/store_errors.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

class DaemonStoreTest : public test::StoreTest {
 protected:
  // Leaves ExecutablePath empty and Managed at its default of true, so the result is a plain unit;
  // a test that wants an executable daemon fills in the rest.
  Daemon unit(std::string name, std::string unitName) {
    Daemon d;
    d.Name = std::move(name);
    d.UnitName = std::move(unitName);
    d.CreatedBy = "alice";
    return d;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed insert is
  // recorded, 0 is returned and the test carries on.
  int64_t create(const Daemon& d) {
    auto id = CreateDaemon(ctx, *store, d);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
};

TEST_P(DaemonStoreTest, DaemonsRoundTripWithTheirJSONForm) {
  Daemon exe = unit("worker", "worker.service");
  exe.Description = "queue worker";
  exe.SourceType = "upload";
  exe.TargetKind = "binary";
  exe.ExecutablePath = "/srv/root/.tolvane/daemon-uploads/0123456789abcdef-worker";
  exe.Arguments = {"--queue", "", "a b"};
  exe.WorkingDirectory = "/srv/root";
  exe.Managed = false;
  const int64_t exeID = create(exe);
  const int64_t unitID = create(unit("web", "web.service"));

  auto got = GetDaemon(ctx, *store, exeID);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Arguments, exe.Arguments);
  EXPECT_FALSE(got->Managed);
  EXPECT_EQ(got->CreatedBy, "alice");
  EXPECT_FALSE(got->CreatedAt.empty());
  // Looks at the column itself: a round trip alone would also pass if writing and reading shared
  // the same mistake.
  EXPECT_EQ(text(fmt::format("SELECT arguments_json FROM daemons WHERE id = {}", exeID)), R"(["--queue","","a b"])");

  auto plain = GetDaemon(ctx, *store, unitID);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->Managed);
  EXPECT_EQ(text(fmt::format("SELECT arguments_json FROM daemons WHERE id = {}", unitID)), "null");
  // The unit has none of the omitEmpty fields set, so their keys must be missing from the record
  // altogether.
  const std::string json = base::json::encode(*plain);
  for (const char* key : {"\"arguments\"", "\"source_type\"", "\"target_kind\"", "\"executable_path\"",
                          "\"working_directory\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key << " in " << json;
  }
  // One unbroken substring also fixes the field order: managed follows unit_name directly only
  // when the five keys between them are left out.
  EXPECT_NE(json.find(R"("unit_name":"web.service","managed":true,"created_by":"alice")"), std::string::npos) << json;
}

TEST_P(DaemonStoreTest, ListIsOrderedByNameAndFailsOnBrokenArguments) {
  create(unit("zeta", "zeta.service"));
  create(unit("alpha", "alpha.service"));
  create(unit("alpha", "alpha-2.service"));  // names may repeat
  auto all = ListDaemons(ctx, *store);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  // The two alphas tie on name, so the lower id comes first. Ordering by unit name would reverse
  // them, since '-' sorts before '.'.
  EXPECT_EQ((*all)[0].UnitName, "alpha.service");
  EXPECT_EQ((*all)[1].UnitName, "alpha-2.service");
  EXPECT_EQ((*all)[2].Name, "zeta");

  // Shows that the list works just before the column is altered, so the later failure can only
  // come from the broken text.
  EXPECT_TRUE(ListDaemons(ctx, *store).has_value());
  exec("UPDATE daemons SET arguments_json = '' WHERE name = 'zeta'");
  auto empty = ListDaemons(ctx, *store);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->back().Arguments.empty());
  exec("UPDATE daemons SET arguments_json = '{broken' WHERE name = 'zeta'");
  // One unreadable row fails the whole list; the two intact alphas are not returned on their own.
  EXPECT_FALSE(ListDaemons(ctx, *store).has_value());
  EXPECT_FALSE(GetDaemon(ctx, *store, (*all)[2].ID).has_value());
}

TEST_P(DaemonStoreTest, NullArgumentsReadAsNone) {
  const int64_t id = create(unit("web", "web.service"));
  // SQLite's column refuses NULL; MySQL's allows it.
  if (driver() != base::sql::Driver::MySQL) GTEST_SKIP() << "the SQLite column is NOT NULL";
  // CreateDaemon stores the JSON text null for no arguments, so a real SQL NULL has to be written
  // by hand.
  exec(fmt::format("UPDATE daemons SET arguments_json = NULL WHERE id = {}", id));
  auto got = GetDaemon(ctx, *store, id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Arguments.empty());
}

TEST_P(DaemonStoreTest, WritesReportMissingRowsAndDuplicateUnits) {
  const int64_t id = create(unit("web", "web.service"));
  create(unit("api", "api.service"));

  // Only the unit name matches the first row, which pins the refusal on that column.
  auto dup = CreateDaemon(ctx, *store, unit("other", "web.service"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().isOrWraps(errStoreDuplicate)) << dup.error().message();
  // Moves the first row onto the second one's unit name: uniqueness must hold for updates as well
  // as inserts.
  auto clash = UpdateDaemon(ctx, *store, id, unit("web", "api.service"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().isOrWraps(errStoreDuplicate)) << clash.error().message();

  // The same values again: MySQL reports no changed row, which is success.
  Daemon same = unit("web", "web.service");
  EXPECT_TRUE(UpdateDaemon(ctx, *store, id, same).has_value());
  EXPECT_TRUE(UpdateDaemon(ctx, *store, id, same).has_value());
  same.Description = "changed";
  ASSERT_TRUE(UpdateDaemon(ctx, *store, id, same).has_value());
  EXPECT_EQ(GetDaemon(ctx, *store, id)->Description, "changed");
  EXPECT_EQ(GetDaemon(ctx, *store, id)->CreatedBy, "alice");

  // Both calls run while the list is built, before the first check. The id 999 stands for a row
  // this test never created.
  for (auto r : {UpdateDaemon(ctx, *store, 999, same), DeleteDaemon(ctx, *store, 999)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isOrWraps(errStoreNotFound)) << r.error().message();
  }
  auto missing = GetDaemon(ctx, *store, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isOrWraps(errStoreNotFound));
  EXPECT_TRUE(DeleteDaemon(ctx, *store, id).has_value());
  EXPECT_FALSE(GetDaemon(ctx, *store, id).has_value());
}

}  // namespace

// TEST_P only defines the cases; without an instantiation that supplies the drivers none of them
// would run.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(DaemonStoreTest);

}  // namespace tolvane
