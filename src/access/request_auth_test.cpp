/*
 * Checks that each permission test consults the right source, the live user record or the
 * session's own list. The snapshot holds an enabled and a disabled developer, and hand-made
 * sessions carry lists that disagree with those records, so reading the wrong source would flip a
 * result.
 */
#include "access/request_auth.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "store/account_test_support.h"
#include "store/permissions.h"

namespace tolvane {
namespace {

using account_testing::account;

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override { account_testing::loadDefaultRoles(); }
};

TEST_F(PermissionsTest, LiveChecksFollowTheSnapshotNotTheSession) {
  User dev = account("dev", "developer");
  dev.TerminalAccess = "write";
  User off = account("off", "developer", /*enabled=*/false);
  off.TerminalAccess = "write";
  replaceUserSnapshot({dev, off});

  // The list has just "shell:read" while the record has terminal write, so the two tests must give
  // opposite answers.
  Session session{.Username = "dev", .Permissions = {"shell:read"}};
  EXPECT_TRUE(currentOperationsPermission(&session, "shell:write"));  // live record holds it
  EXPECT_FALSE(sessionHasPermission(&session, "shell:write"));
  // This list, like the next one, claims the permission, so the refusals must come from the live
  // record.
  Session disabled{.Username = "off", .Permissions = {"shell:write"}};
  EXPECT_FALSE(currentOperationsPermission(&disabled, "shell:write"));
  Session gone{.Username = "gone", .Permissions = {"shell:write"}};
  EXPECT_FALSE(currentOperationsPermission(&gone, "shell:write"));
  EXPECT_FALSE(currentOperationsPermission(nullptr, "shell:write"));
  EXPECT_FALSE(sessionHasPermission(nullptr, "shell:read"));

  EXPECT_TRUE(hasPermission("dev", "index:write"));
  EXPECT_TRUE(hasPermission("off", "shell:write"));  // no enabled test here
  EXPECT_FALSE(hasPermission("gone", "index:read"));

  EXPECT_TRUE(isOperationsPermission("domain:read"));
  EXPECT_FALSE(isOperationsPermission("scheduler:write"));
  // Empties the shared snapshot so that later tests do not find these users.
  replaceUserSnapshot({});
}

}  // namespace
}  // namespace tolvane
